// Start-up and hand-off: the code entered at the image's first byte (through the
// prelude's branch) and at the second entry, from the first instruction to the jump into
// the kernel.
//
// State kept in registers from entry to hand-off (survives the self-relocation):
//   r4  kernel destination; bit 0 = caches_deferred
//   r7  machine number
//   r8  tree address (tag list, device tree or 0), from supervisor mode on
//   SPSR of the running mode: the CPSR at entry; mode 0x1a there = entered in HYP.
//
// Everything up to the slot fix-up is position independent and reads no address slot:
// the layout is found through layout_constants, whose words 5 to 8 are position-relative.
// Common-path encodings are ARMv4; HYP instructions appear only on HYP-only branches.

#include "psr.h"
#include "image_layout.h"

        .syntax unified
        .arm

// Run-time value of a position-relative layout word: \reg = address of \word + its value.
        .macro  layout_address reg, tmp, word
        adr     \reg, \word
        ldr     \tmp, [\reg]
        add     \reg, \reg, \tmp
        .endm

// Leave HYP mode for supervisor mode with A, I and F masked; continues at \target.
// In: HYP mode. Clobbers r0, lr.
        .macro  leave_hyp_for_svc target
        .arch   armv7-a
        .arch_extension virt
        mrs     r0, cpsr
        bic     r0, r0, #PSR_CONTROL_BYTE
        orr     r0, r0, #PSR_SVC_MASKED
        orr     r0, r0, #PSR_A
        msr     spsr_cxsf, r0
        adr     lr, \target
        msr     elr_hyp, lr
        eret
        .arch   armv4
        .endm

        .section .text.boot, "ax", %progbits
        .balign 4

// boot_entry: the boot-loader entry, the first code of the code section.
// In: ARM state, any mode; r1 = machine number, r2 = tree address; r0 ignored.
//     MMU off or flat mapping. No stack.
// Out: never returns; enters the kernel.
func boot_entry
        // Until SVC is reached the entry CPSR and the tree wait in r6 and r5: r8-r12
        // are banked in FIQ mode, r0 carries the semihosting request, and
        // install_hyp_monitor clobbers r4 and r7.
        mrs     r6, cpsr                        // entry CPSR, kept for the SPSR
        bl      install_hyp_monitor             // clobbers r4, r7 only
        mov     r7, r1
        mov     r5, r2

        tst     r6, #3                          // user mode: ask the monitor for SVC
        bne     1f
        mov     r0, #SEMIHOSTING_ENTER_SVC
        svc     #SEMIHOSTING_SVC
1:
        mrs     r0, cpsr
        and     r1, r0, #PSR_MODE_MASK
        cmp     r1, #PSR_MODE_HYP
        bne     2f
        leave_hyp_for_svc .Lin_svc
2:
        bic     r0, r0, #PSR_CONTROL_BYTE
        orr     r0, r0, #PSR_SVC_MASKED
        msr     cpsr_c, r0
.Lin_svc:
        msr     spsr_cxsf, r6                   // the entry mode, read at the hand-off
        mov     r8, r5

        mov     r0, pc                          // RAM-base estimate
        and     r0, r0, #RAM_BASE_GRANULE_MASK
        layout_address sp, r1, .Llayout_stack_top
        mov     r1, r8
        bl      validate_ram_start
        add     r4, r0, #KERNEL_LOAD_OFFSET

        // Cache decision: defer when the running code lies below the destination and the
        // destination lies below the running end of the zero-initialised data + limit.
        ldr     r0, .Llayout_cache_limit
.Lcache_limit_pc:
        add     r0, pc, r0
        adr     r1, boot_entry
        cmp     r1, r4
        bhs     .Lcaches_now
        cmp     r4, r0
        bhs     .Lcaches_now
        orr     r4, r4, #1                      // caches_deferred
        b       resume_point
.Lcaches_now:
        bl      start_caching

// resume_point: the overlap test; a moved copy is entered here. A kernel that would end
// past 2^32 halts as a corrupt stream does (decompress_payload refuses it on the roads
// that skip this test).
// In: SVC; r4, r7, r8 and SPSR as above. Out: continues at slot_fixup_and_run or moves.
        .global resume_point
resume_point:
        layout_address sp, r1, .Llayout_stack_top
        add     r0, sp, #OVERLAP_MARGIN
        cmp     r4, r0
        bhs     slot_fixup_and_run              // destination far enough above
        bl      read_unpacked_size
        adds    r0, r0, r4
        bcs     damaged_image_halt              // no room for the kernel below 2^32
        adr     r1, slot_fixup_and_run
        cmp     r0, r1
        bls     slot_fixup_and_run              // kernel ends below the code still needed

// self_relocate: copy the image from resume_point's 32-byte boundary to the end of image
// data to above the kernel's end, then run the copy from resume_point. A copy that would
// not fit below 2^32 with its stack and arena means a damaged size word: halt instead.
// In: r4, r7, r8, SPSR as above. Clobbers every other register. Out: resume_point + offset.
        .global self_relocate
self_relocate:
        copy_dst   .req r11
        copy_src   .req r10
        src_start  .req lr
        copy_len   .req r6

        bl      read_unpacked_size
        add     r0, r0, r4
        adds    r0, r0, #RELOCATION_GAP
        bcs     damaged_image_halt
        bic     copy_dst, r0, #(RELOCATION_COPY_ALIGN - 1)
        adr     r0, resume_point
        bic     r5, r0, #(RELOCATION_STEP - 1)  // source start
        adr     r1, .Llayout_stack_top          // word 6 is relative to word 5
        ldr     r0, [r1, #4]
        add     r1, r1, r0
        sub     r1, r1, r5
        add     r1, r1, #(RELOCATION_STEP - 1)
        bic     copy_len, r1, #(RELOCATION_STEP - 1)
        sub     r0, sp, r5                      // the copy reaches up to its arena's end,
        add     r0, r0, #ARENA_SIZE             // which must lie below 2^32
        cmn     r0, copy_dst
        bcs     damaged_image_halt

        mrs     r0, spsr                        // entered in HYP: the monitor's vectors
        and     r0, r0, #PSR_MODE_MASK          // must be found in the copy
        cmp     r0, #PSR_MODE_HYP
        bne     1f
        ldr     r1, .Lhyp_vectors_rel
.Lhyp_vectors_pc:
        add     r1, pc, r1
        sub     r1, r1, r5
        add     r1, r1, copy_dst
        bl      hyp_call_set_vbar               // preserves r4-r11
1:
        add     copy_src, r5, copy_len
        add     copy_dst, copy_dst, copy_len
        mov     src_start, r5
2:      ldmdb   copy_src!, {r0-r3, r5, r6, r9, r12}   // top down: the copy lies above
        stmdb   copy_dst!, {r0-r3, r5, r6, r9, r12}
        cmp     copy_src, src_start
        bhi     2b

        sub     r5, copy_dst, src_start         // offset, a multiple of 32
        mov     r0, copy_dst
        layout_address r1, r2, .Llayout_stack_top
        add     r1, r1, r5
        bl      clean_range_to_memory           // preserves r4-r8
        adr     r0, resume_point
        add     pc, r0, r5

        .unreq  copy_dst
        .unreq  copy_src
        .unreq  src_start
        .unreq  copy_len

// slot_fixup_and_run: check that the stored data is there, adjust the address slots by
// the load offset, clear the zero-initialised data, unpack, clean, stop caching and hand
// off by the entry mode. Joined by stub_handoff_entry. Nothing below this label is
// needed from here on.
// In: r4 (bit 0 = caches_deferred), r7, r8, SPSR, sp = stack top. Never returns.
        .global slot_fixup_and_run
slot_fixup_and_run:
        adr     r0, layout_constants
        ldr     r1, [r0]                        // word 0: own link address
        sub     r5, r0, r1                      // load offset
        ldr     r2, [r0, #12]                   // address_slots, link addresses
        ldr     r3, [r0, #16]
        ldr     r9, [r0, #4]                    // zero-initialised data, link addresses
        ldr     r10, [r0, #8]
        add     r2, r2, r5
        add     r3, r3, r5
        ldr     r6, [r3, #-4]                   // slot 9 holds arena_start's link address
        sub     r6, r6, r9                      // as stored, unless the file was cut
        cmp     r6, #BSS_ARENA_START            // short and its stored data is missing
        bne     damaged_image_halt
        cmp     r5, #0
        beq     2f                              // at the link address: slots as stored
        .global adjust_address_slots
adjust_address_slots:
1:      ldr     r6, [r2]
        add     r6, r6, r5
        str     r6, [r2], #4
        cmp     r2, r3
        blo     1b
2:
        add     r9, r9, r5
        add     r10, r10, r5
        mov     r0, #0
        mov     r1, #0
        mov     r2, #0
        mov     r3, #0
3:      sub     r6, r10, r9                     // four words per step while they fit
        cmp     r6, #16
        blo     4f
        stmia   r9!, {r0-r3}
        b       3b
4:      cmp     r9, r10                         // then single words up to the end
        strlo   r0, [r9], #4
        blo     4b

        tst     r4, #1                          // deferred caches go on now
        bicne   r4, r4, #1
        blne    start_caching

        mov     r0, r4
        layout_address r1, r2, .Llayout_stack_top
        add     r2, r1, #ARENA_SIZE
        mov     r3, r7
        bl      decompress_payload

        bl      read_unpacked_size
        add     r1, r4, r0
        mov     r0, r4
        bl      clean_range_to_memory
        bl      stop_caching

        mrs     r0, spsr
        and     r0, r0, #PSR_MODE_MASK
        cmp     r0, #PSR_MODE_HYP
        bne     kernel_handoff_jump
        ldr     r1, .Lhandoff_vectors_rel
.Lhandoff_vectors_pc:
        add     r1, pc, r1
        bl      hyp_call_set_vbar
        .arch   armv7-a
        .arch_extension virt
        hvc     #0                              // taken at handoff_hyp_vectors + 0x14
        .arch   armv4
        b       .
endfunc boot_entry

// read_unpacked_size: decompressed_size_word, read byte by byte (2-byte aligned only).
// In: nothing. Out: r0 = size. Clobbers r1, r2. No stack.
func read_unpacked_size
        layout_address r2, r1, .Llayout_size_word
        ldrb    r0, [r2]
        ldrb    r1, [r2, #1]
        orr     r0, r0, r1, lsl #8
        ldrb    r1, [r2, #2]
        orr     r0, r0, r1, lsl #16
        ldrb    r1, [r2, #3]
        orr     r0, r0, r1, lsl #24
        mov     pc, lr
endfunc read_unpacked_size

// layout_constants: words 0-4 are link addresses (used with the load offset), words 5-8
// are position-relative and give running addresses before and after a move.
        .balign 4
        .global layout_constants
layout_constants:
        .word   layout_constants                // 0
        .word   _bss_start                      // 1
        .word   _bss_end                        // 2
        .word   address_slots                   // 3
        .word   address_slots_end               // 4
.Llayout_stack_top:
        .word   _stack_top - .Llayout_stack_top          // 5
        .word   _image_data_end - .Llayout_stack_top     // 6
.Llayout_cache_limit:
        .word   _bss_end + CACHE_DEFER_LIMIT - (.Lcache_limit_pc + 8)  // 7
.Llayout_size_word:
        .word   decompressed_size_word - .Llayout_size_word  // 8
        .size   layout_constants, . - layout_constants

// Distances to the HYP vector tables in other sections, for the start-up code above.
.Lhyp_vectors_rel:
        .word   hyp_monitor_vectors - (.Lhyp_vectors_pc + 8)
.Lhandoff_vectors_rel:
        .word   handoff_hyp_vectors - (.Lhandoff_vectors_pc + 8)

// The code that runs once the MMU is off. The linker script places this section directly
// after .text.cache_ops; the second entry cleans both.
        .section .text.handoff, "ax", %progbits

// handoff_hyp_vectors: HYP vector table for the hand-off; only the HYP-call and the
// HYP-trap entries are live.
        .balign 32
        .global handoff_hyp_vectors
handoff_hyp_vectors:
        b       .
        b       .
        b       hyp_mmu_off_then_kernel
        b       .
        b       .
        b       kernel_handoff_jump
        b       .
        b       .

// kernel_handoff_jump: enter the kernel. In: r4 = destination, r7, r8. Never returns.
func kernel_handoff_jump
        mov     r0, #0
        mov     r1, r7
        mov     r2, r8
        bic     r4, r4, #1
        mov     pc, r4
endfunc kernel_handoff_jump

// hyp_mmu_off_then_kernel: HYP MMU and data cache off, then the kernel.
// In: HYP mode; r4, r7, r8. Never returns.
func hyp_mmu_off_then_kernel
        .arch   armv7-a
        read_cp15 r0, HSCTLR
        bic     r0, r0, #(SCTLR_M | SCTLR_C)
        write_cp15 r0, HSCTLR
        isb_insn
        .arch   armv4
        b       kernel_handoff_jump
endfunc hyp_mmu_off_then_kernel

// stub_handoff_entry: the second entry, called once by the UEFI stub.
// In: r0 = kernel destination, r1 = device tree, r2 = its size; the firmware's mode.
// Out: never returns; joins the boot path at slot_fixup_and_run.
func stub_handoff_entry
        bic     r4, r0, #1
        mov     r8, r1
        mov     r5, r2                          // tree size; the cleans keep r4-r8
        ldr     r0, .Lmmu_off_code_rel
.Lmmu_off_code_pc:
        add     r0, pc, r0
        adr     r1, .Lstub_handoff_end
        bl      clean_range_to_memory

        mrs     r0, cpsr
        msr     spsr_cxsf, r0
        and     r1, r0, #PSR_MODE_MASK
        cmp     r1, #PSR_MODE_HYP
        bne     .Lsecond_not_hyp
        .arch   armv7-a
        read_cp15 r2, HSCTLR
        tst     r2, #SCTLR_M
        beq     .Lsecond_hyp_mmu_off
        bic     r2, r2, #HSCTLR_TE              // HYP exceptions in ARM state
        write_cp15 r2, HSCTLR
        adr     r2, handoff_hyp_vectors
        write_cp15 r2, HVBAR
        isb_insn
        .arch   armv4
        b       .Lsecond_tree

.Lsecond_hyp_mmu_off:
        mov     r9, r4
        bl      install_hyp_monitor             // clobbers r4, r7
        leave_hyp_for_svc .Lsecond_in_svc
.Lsecond_in_svc:
        mov     r0, #PSR_MODE_HYP
        msr     spsr_cxsf, r0
        orr     r4, r9, #1                      // caches_deferred
        b       .Lsecond_tree

.Lsecond_not_hyp:
        read_cp15 r2, SCTLR
        tst     r2, #SCTLR_M
        orreq   r4, r4, #1                      // MMU off: caches go on before unpacking

.Lsecond_tree:
        mov     r0, r8
        add     r1, r8, r5
        bl      clean_range_to_memory
        layout_address sp, r1, .Lsecond_stack_top
        mvn     r7, #0                          // machine number 0xffffffff
        b       slot_fixup_and_run

.Lmmu_off_code_rel:
        .word   _mmu_off_code_start - (.Lmmu_off_code_pc + 8)
.Lsecond_stack_top:
        .word   _stack_top - .Lsecond_stack_top
.Lstub_handoff_end:
endfunc stub_handoff_entry

// address_slots: the only absolute addresses besides layout_constants words 0-4. Adjusted
// once by the load offset at slot_fixup_and_run; read by the decompression driver.
        .section .data.address_slots, "aw", %progbits
        .balign 4
        .global address_slots
address_slots:
        .word   _payload_end                    // 0 end of the decoder's input
        .word   arena_cursor                    // 1
        .word   _payload_start                  // 2 start of the decoder's input
        .word   arena_live_count                // 3
        .word   xz_crc32_table                  // 4
        .word   arena_end                       // 5
        .word   fatal_halt                      // 6 the decoder's error routine
        .word   unpack_target                   // 7
        .word   machine_number                  // 8
        .word   arena_start                     // 9, last: slot_fixup_and_run checks it
        .global address_slots_end
address_slots_end:
