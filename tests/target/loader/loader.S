// Test loader: booted by QEMU with -kernel, it enters a boot image placed elsewhere (by
// -device loader) at a chosen entry, in a chosen mode, with chosen registers, as its
// parameter block says. With FLAG_VECTORS its own vectors answer the semihosting request
// to enter supervisor mode (0x17), which QEMU does not take from user mode, and report
// it; any other exception ends QEMU with status 1. Every mode is entered with A clear,
// and r3-r12 hold ENTRY_POISON, whose mode field reads as HYP: an image that takes its
// state from a register it was not given shows it.
//
// Reports (semihosting lines): "VELMO loader_enter_svc=1" per 0x17 request,
// "VELMO error=..." on a fault. Common path: ARMv4 encodings (the loader runs on every
// machine); VBAR and HYP instructions only on the branches that need them.

#include "loader_params.h"

#define MODE_MASK 0x1f
#define MODE_SVC 0x13
#define MODE_HYP 0x1a
#define PSR_IF 0xc0
#define PSR_A 0x100
#define SEMIHOSTING_SVC 0x123456
#define SYS_WRITE0 0x04
#define SYS_EXIT 0x18
#define EXIT_FAILURE 0x20023
#define ENTER_SVC 0x17
#define ENTRY_POISON 0xbad0001a
#define HSCTLR_TE 0x40000000


        .syntax unified
        .arm

// r3-r12 = ENTRY_POISON.
        .macro  poison_r3_to_r12
        ldr     r3, =ENTRY_POISON
        .irp    reg, r4, r5, r6, r7, r8, r9, r10, r11, r12
        mov     \reg, r3
        .endr
        .endm

        .section .text.start, "ax", %progbits
        .global _start
_start:
        b       loader_main
        .word   LOADER_MAGIC
params:
        .space  PARAMS_SIZE

// loader_main. In: r1, r2 from QEMU's boot code; SVC or HYP. Never returns.
loader_main:
        mov     r10, r1
        mov     r11, r2
        adr     r12, params
        ldr     r3, [r12, #PARAM_FLAGS]
        ldr     r4, [r12, #PARAM_R0]
        ldr     r5, [r12, #PARAM_R1]
        ldr     r6, [r12, #PARAM_R2]
        tst     r3, #FLAG_R1_FROM_BOOT
        movne   r5, r10
        tst     r3, #FLAG_R2_FROM_BOOT
        movne   r6, r11
        tst     r3, #FLAG_R1_TREE_FROM_BOOT
        movne   r5, r11
        tst     r3, #FLAG_R2_TREE_SIZE          // big-endian totalsize at tree + 4
        beq     1f
        ldrb    r6, [r5, #4]
        ldrb    r0, [r5, #5]
        orr     r6, r0, r6, lsl #8
        ldrb    r0, [r5, #6]
        orr     r6, r0, r6, lsl #8
        ldrb    r0, [r5, #7]
        orr     r6, r0, r6, lsl #8
1:      ldr     r7, [r12, #PARAM_IMAGE]
        ldr     r0, [r12, #PARAM_ENTRY]
        add     r7, r7, r0                      // entry address
        ldr     r8, [r12, #PARAM_MODE]

        mrs     r0, cpsr
        and     r1, r0, #MODE_MASK
        cmp     r1, #MODE_HYP
        bne     .Lprivileged
        cmp     r8, #MODE_HYP                   // enter in HYP: stay
        bne     .Lleave_hyp
        tst     r3, #FLAG_MMU_ON
        ldrne   r0, [r12, #PARAM_TABLE]
        blne    hyp_mmu_on
        .arch   armv7-a
        cpsie   a
        .arch   armv4
        b       .Lenter
.Lleave_hyp:
        .arch   armv7-a
        .arch_extension virt
        bic     r0, r0, #MODE_MASK              // otherwise drop to SVC
        orr     r0, r0, #(MODE_SVC | PSR_IF)
        orr     r0, r0, #PSR_A
        msr     spsr_cxsf, r0
        adr     lr, .Lprivileged
        msr     elr_hyp, lr
        eret
        .arch   armv4

.Lprivileged:
        msr     cpsr_c, #(MODE_SVC | PSR_IF)
        adrl    sp, loader_stack_top
        tst     r3, #FLAG_VECTORS
        beq     2f
        adr     r0, loader_vectors
        mcr     p15, 0, r0, c12, c0, 0          // VBAR
2:      cmp     r8, #MODE_HYP
        beq     .Lfail_no_hyp                   // asked for HYP, not entered in HYP
        tst     r3, #FLAG_MMU_ON
        ldrne   r0, [r12, #PARAM_TABLE]
        blne    svc_mmu_on
        orr     r0, r8, #PSR_IF
        msr     spsr_cxsf, r0
        mov     lr, r7
        mov     r0, r4
        mov     r1, r5
        mov     r2, r6
        poison_r3_to_r12
        movs    pc, lr                          // into the image in the chosen mode

.Lenter:
        mov     lr, r7
        mov     r0, r4
        mov     r1, r5
        mov     r2, r6
        poison_r3_to_r12
        mov     pc, lr

// svc_mmu_on: identity map of 1 MiB sections, all normal cacheable, full access;
// MMU, data and instruction caches on. In: r0 = 16 KiB aligned table.
// Clobbers r0-r2, r12.
        .arch   armv7-a
svc_mmu_on:
        mov     r1, #0
        movw    r2, #0x0c0e                     // section, C, B, AP = 3
1:      orr     r12, r2, r1, lsl #20
        str     r12, [r0, r1, lsl #2]
        add     r1, r1, #1
        cmp     r1, #4096
        bne     1b
        mcr     p15, 0, r0, c2, c0, 0           // TTBR0
        mov     r1, #0
        mcr     p15, 0, r1, c2, c0, 2           // TTBCR: short descriptors, TTBR0 only
        mvn     r1, #0
        mcr     p15, 0, r1, c3, c0, 0           // DACR: all domains manager
        mcr     p15, 0, r1, c8, c7, 0           // TLBIALL
        dsb
        isb
        mrc     p15, 0, r1, c1, c0, 0
        movw    r2, #0x1005                     // M, C, I
        orr     r1, r1, r2
        mcr     p15, 0, r1, c1, c0, 0
        isb
        mov     pc, lr

// hyp_mmu_on: HYP identity map of four 1 GiB blocks (long descriptors), normal
// write-back memory; HYP MMU, data and instruction caches on; with FLAG_HSCTLR_TE also
// HYP exceptions in Thumb state.
// In: HYP mode, r0 = 32-byte aligned table, r3 = flags. Clobbers r0-r2, r12.
        .arch_extension virt
hyp_mmu_on:
        mov     r1, #0
1:      mov     r12, r1, lsl #30
        orr     r12, r12, #0x740                // AF, inner shareable, AP[1]
        orr     r12, r12, #0x1                  // block, attribute index 0
        add     r2, r0, r1, lsl #3
        str     r12, [r2]
        mov     r12, #0
        str     r12, [r2, #4]                   // upper word: below 4 GiB
        add     r1, r1, #1
        cmp     r1, #4
        bne     1b
        mov     r1, #0xff
        mcr     p15, 4, r1, c10, c2, 0          // HMAIR0: attribute 0 normal write-back
        mov     r1, #0x80000000
        mcr     p15, 4, r1, c2, c0, 2           // HTCR: T0SZ 0
        mov     r1, #0
        mcrr    p15, 4, r0, r1, c2              // HTTBR
        mcr     p15, 4, r1, c8, c7, 0           // TLBIALLH
        dsb
        isb
        mrc     p15, 4, r1, c1, c0, 0
        movw    r2, #0x1005                     // M, C, I
        orr     r1, r1, r2
        tst     r3, #FLAG_HSCTLR_TE
        orrne   r1, r1, #HSCTLR_TE
        mcr     p15, 4, r1, c1, c0, 0
        isb
        mov     pc, lr
        .arch   armv4

.Lfail_no_hyp:
        adr     r1, msg_no_hyp
        b       fail

// fail: report r1 and end QEMU with status 1. In: r1 = message. Never returns.
fail:
        mov     r0, #SYS_WRITE0
        svc     #SEMIHOSTING_SVC
        mov     r0, #SYS_EXIT
        ldr     r1, =EXIT_FAILURE
        svc     #SEMIHOSTING_SVC
        b       .

        .balign 32
loader_vectors:
        b       .                               // reset
        b       on_undef
        b       on_svc
        b       on_pabort
        b       on_dabort
        b       .
        b       on_irq
        b       on_irq

// on_svc: SVC mode, lr = the caller's next instruction. Answers request 0x17 by
// returning to the caller in SVC mode; changes nothing but r0.
on_svc:
        cmp     r0, #ENTER_SVC
        bne     1f
        push    {r1}
        adr     r1, msg_enter_svc
        mov     r0, #SYS_WRITE0
        svc     #SEMIHOSTING_SVC                // taken by QEMU: lr and SPSR stay
        pop     {r1}
        mov     r0, #0
        mov     pc, lr
1:      adr     r1, msg_bad_svc
        b       fail
on_undef:
        adr     r1, msg_undef
        b       fail
on_pabort:
        adr     r1, msg_pabort
        b       fail
on_dabort:
        adr     r1, msg_dabort
        b       fail
on_irq:
        adr     r1, msg_irq
        b       fail

        .ltorg
msg_enter_svc:  .asciz "VELMO loader_enter_svc=1\n"
msg_bad_svc:    .asciz "VELMO error=loader: unexpected svc request\n"
msg_undef:      .asciz "VELMO error=loader: undefined instruction\n"
msg_pabort:     .asciz "VELMO error=loader: prefetch abort\n"
msg_dabort:     .asciz "VELMO error=loader: data abort\n"
msg_irq:        .asciz "VELMO error=loader: interrupt\n"
msg_no_hyp:     .asciz "VELMO error=loader: HYP entry asked outside HYP mode\n"

        .balign 8
loader_stack:
        .space  LOADER_STACK_SIZE
loader_stack_top:
