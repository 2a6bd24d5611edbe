// Bare-metal probe of the cache and HYP routines: entry, optional move to another
// address, stacks, exception vectors that report, the call shim that checks register
// contracts, and CP15 accessors for the C++ part. Position independent: QEMU loads it at
// each machine's own address.

#include "cp15.h"

        .syntax unified
        .arch   armv4
        .arm

        .equ    MODE_SVC_MASKED, 0xd3           // SVC, IRQ and FIQ masked
        .equ    PSR_A, 0x100
        .equ    SEMIHOST_SWI, 0x123456

        .section .text.probe_entry, "ax", %progbits

// Image byte 0. The parameter block follows at offset 4; the tests patch it.
func probe_start
        b       probe_reset
endfunc probe_start
        .global probe_params
        .hidden probe_params
        .type   probe_params, %object
probe_params:
        .word   0x31425250                      // "PRB1"
        .word   0                               // kernel destination for the routines
        .word   0                               // run address (0: where loaded)
        .word   0                               // flags
        .size   probe_params, . - probe_params

// probe_reset: r9 = entry CPSR for the rest of the run.
func probe_reset
        mrs     r9, cpsr
        adr     r4, probe_start
        ldr     r5, probe_params + 8
        cmp     r5, #0
        cmpne   r5, r4
        beq     2f
        ldr     r6, .Limage_size                // move to the run address, then restart
        mov     r0, #0
1:      ldr     r1, [r4, r0]
        str     r1, [r5, r0]
        add     r0, r0, #4
        cmp     r0, r6
        blo     1b
        add     pc, r5, #(probe_reset - probe_start)
2:      ldr     r0, .Lbss_start
        add     r0, r0, r4
        ldr     r1, .Lbss_end
        add     r1, r1, r4
        mov     r2, #0
3:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     3b
        ldr     sp, .Lstack_top
        add     sp, sp, r4
        and     r0, r9, #PSR_MODE_MASK
        cmp     r0, #PSR_MODE_HYP
        bne     4f
        .arch   armv7-a
        .arch_extension virt
        adr     r0, probe_hyp_vectors
        write_cp15 r0, HVBAR
        mov     r0, r9
        bl      probe_hyp_stage
        mrs     r0, cpsr                        // to SVC, as start-up leaves HYP
        bic     r0, r0, #0xff
        orr     r0, r0, #MODE_SVC_MASKED
        orr     r0, r0, #PSR_A
        msr     spsr_cxsf, r0
        adr     r0, 5f
        msr     elr_hyp, r0
        eret
        .arch   armv4
5:      adr     r4, probe_start
        ldr     sp, .Lstack_top
        add     sp, sp, r4
        mov     r0, r9
        mov     r1, #1
        b       6f
4:      mov     r0, r9
        mov     r1, #0
6:      bl      probe_main
        b       probe_exit

.Limage_size:   .word   __probe_image_end - probe_start
.Lbss_start:    .word   __bss_start - probe_start
.Lbss_end:      .word   __bss_end - probe_start
.Lstack_top:    .word   __stack_top - probe_start
endfunc probe_reset

// probe_exit(code): end QEMU through semihosting; code 0 passes, anything else fails.
func probe_exit
        cmp     r0, #0
        ldreq   r1, =0x20026                    // application exit
        ldrne   r1, =0x20023                    // run-time error
        mov     r0, #0x18
        svc     #SEMIHOST_SWI
        b       .
        .ltorg
endfunc probe_exit

// probe_semihost(op, arg) -> r0.
func probe_semihost
        svc     #SEMIHOST_SWI
        mov     pc, lr
endfunc probe_semihost

// probe_call(target, frame): load r0-r12 from frame[0..12], call target with sp as it
// is here, store r0-r12 back, frame[13] = sp after, frame[14] = sp before. The target
// may use any register but sp (and must return with sp intact).
func probe_call
        stmfd   sp!, {r4-r11, lr}
        sub     r2, sp, #8
        str     r2, [r1, #(14 * 4)]             // sp as the target sees it
        stmfd   sp!, {r0, r1}                   // target at [sp], frame at [sp, #4]
        ldmia   r1, {r0-r12}
        adr     lr, 1f
        ldr     pc, [sp]
1:      stmfd   sp!, {r0}
        ldr     r0, [sp, #8]
        stmib   r0, {r1-r12}
        ldmfd   sp!, {r1}
        str     r1, [r0]
        str     sp, [r0, #(13 * 4)]
        add     sp, sp, #8
        ldmfd   sp!, {r4-r11, pc}
endfunc probe_call

// probe_hvc: hypervisor call with r0, r1 as given; r0 = its result.
func probe_hvc
        .arch   armv7-a
        .arch_extension virt
        hvc     #0
        mov     pc, lr
        .arch   armv4
endfunc probe_hvc

// probe_read_cntvct() -> r0 = low word of the virtual counter (generic timer cores).
func probe_read_cntvct
        .arch   armv7-a
        isb
        mrrc    p15, 1, r0, r1, c14
        mov     pc, lr
        .arch   armv4
endfunc probe_read_cntvct

// probe_read_cpsr() -> r0.
func probe_read_cpsr
        mrs     r0, cpsr
        mov     pc, lr
endfunc probe_read_cpsr

// probe_set_vbar(address): vector base for cores that have VBAR.
func probe_set_vbar
        write_cp15 r0, VBAR
        mov     pc, lr
endfunc probe_set_vbar

// probe_install_low_vectors(): a table at address 0 that jumps to the reporting
// handlers at their running addresses.
func probe_install_low_vectors
        mov     r0, #0
        ldr     r1, =0xe59ff018                 // ldr pc, [pc, #24]
        mov     r2, #8
1:      str     r1, [r0], #4
        subs    r2, r2, #1
        bne     1b
        adr     r1, probe_vectors
2:      str     r1, [r0], #4                    // each entry of probe_vectors
        add     r1, r1, #4
        cmp     r0, #0x40
        blo     2b
        mov     pc, lr
        .ltorg
endfunc probe_install_low_vectors

// CP15 accessors: probe_read_NAME() -> r0, probe_write_NAME(value).
        .macro cp15_access name, reg:vararg
func probe_read_\name
        read_cp15 r0, \reg
        mov     pc, lr
endfunc probe_read_\name
func probe_write_\name
        write_cp15 r0, \reg
        mov     pc, lr
endfunc probe_write_\name
        .endm
        cp15_access midr, MIDR
        cp15_access ctr, CTR
        cp15_access mpidr, MPIDR
        cp15_access id_pfr1, ID_PFR1
        cp15_access id_mmfr0, ID_MMFR0
        cp15_access id_mmfr1, ID_MMFR1
        cp15_access id_isar4, ID_ISAR4
        cp15_access sctlr, SCTLR
        cp15_access ttbr0, TTBR0
        cp15_access ttbcr, TTBCR
        cp15_access dacr, DACR
        cp15_access pu_region7, PU_REGION7_D
        cp15_access pu_dcacheable, PU_DCACHEABLE
        cp15_access pu_bufferable, PU_BUFFERABLE
        cp15_access pu_data_ap, PU_DATA_AP
        cp15_access vpidr, VPIDR
        cp15_access vmpidr, VMPIDR
        cp15_access hsctlr, HSCTLR
        cp15_access hcr, HCR
        cp15_access hdcr, HDCR
        cp15_access hcptr, HCPTR
        cp15_access hstr, HSTR
        cp15_access hvbar, HVBAR
        cp15_access icc_hsre, ICC_HSRE
        cp15_access ich_hcr, ICH_HCR

// probe_vectors: PL1 vector table (through VBAR, or copied to address 0); every entry
// reports the exception and ends the run.
        .balign 32
func probe_vectors
        b       .Lexc_reset
        b       .Lexc_undef
        b       .Lexc_svc
        b       .Lexc_pabt
        b       .Lexc_dabt
        b       .Lexc_hyp
        b       .Lexc_irq
        b       .Lexc_fiq
endfunc probe_vectors

// probe_hyp_vectors: HYP vector table of the probe. The HYP trap entry answers calls
// so that a test can see which table is live: r0 = 0 sets HVBAR = r1 and returns 0,
// any other r0 returns HVBAR.
        .balign 32
func probe_hyp_vectors
        b       .Lexc_reset
        b       .Lexc_undef
        b       .Lexc_svc
        b       .Lexc_pabt
        b       .Lexc_dabt
        b       .Lprobe_hyp_trap
        b       .Lexc_irq
        b       .Lexc_fiq
endfunc probe_hyp_vectors

        .arch   armv7-a
        .arch_extension virt
.Lprobe_hyp_trap:
        cmp     r0, #0
        write_cp15 r1, HVBAR, eq
        read_cp15 r0, HVBAR, ne
        eret
        .arch   armv4

.Lexc_reset:    mov     r0, #0
                b       .Lexc_report
.Lexc_undef:    mov     r0, #1
                b       .Lexc_report
.Lexc_svc:      mov     r0, #2
                b       .Lexc_report
.Lexc_pabt:     mov     r0, #3
                b       .Lexc_report
.Lexc_dabt:     mov     r0, #4
                b       .Lexc_report
.Lexc_hyp:      mov     r0, #5
                b       .Lexc_report
.Lexc_irq:      mov     r0, #6
                b       .Lexc_report
.Lexc_fiq:      mov     r0, #7
.Lexc_report:
        mov     r1, lr
        mrs     r2, cpsr
        ldr     r3, .Lexc_stack
.Lexc_anchor:
        add     sp, pc, r3
        bl      probe_exception                 // does not return
        b       .
.Lexc_stack:    .word   __exc_stack_top - (.Lexc_anchor + 8)

// probe_hyp_final_entry: reached in HYP mode through hyp_call_continue_at.
func probe_hyp_final_entry
        ldr     r3, .Lfinal_stack
.Lfinal_anchor:
        add     sp, pc, r3
        bl      probe_hyp_final
        b       probe_exit
.Lfinal_stack:  .word   __stack_top - (.Lfinal_anchor + 8)
endfunc probe_hyp_final_entry
