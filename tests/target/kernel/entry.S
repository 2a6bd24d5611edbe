// The test kernel's entry: records how it was entered, checksums its own bytes, then
// sets a stack past its end and hands over to kernel_main.

#include "entry_facts.h"
#include "semihosting.h"

#define MIDR    p15, 0, c0, c0, 0
#define ID_PFR1 p15, 0, c0, c1, 1
#define SCTLR   p15, 0, c1, c0, 0
#define HSCTLR  p15, 4, c1, c0, 0

.macro read_cp15 reg, cp, opc1, crn, crm, opc2
    mrc     \cp, \opc1, \reg, \crn, \crm, \opc2
.endm

    .syntax unified
    .arm
    .section .text.entry, "ax"
    .global _start

/*
 * _start: the image's first byte.
 * In:  r0, r1, r2, lr as the boot loader left them; any privileged mode (SVC or HYP
 *      expected); ARM state; MMU and caches off normally; no stack.
 * Out: never returns: kernel_main(facts) with sp = image end + KERNEL_STACK_SIZE.
 * No memory is written before the checksum over the whole image has been taken, and
 * nothing is written below the image end afterwards.
 */
_start:
    mov     r4, r0
    mov     r5, r1
    mov     r6, r2
    mov     r7, lr
    mrs     r8, cpsr
    adr     r9, _start

    // CNTVCT as early as possible: under -icount shift=4,sleep=off it counts the guest
    // instructions since reset. CNTVCT_PREFIX is the number of instructions of this
    // image that precede the read on a CPU that has the generic timer.
    mov     lr, #0                      // flags
    mov     r10, #0
    mov     r11, #0
    read_cp15 r0, MIDR
    and     r1, r0, #0x000f0000
    cmp     r1, #0x000f0000             // CPUID scheme: ID_PFR1 exists
    bne     1f
    read_cp15 r1, ID_PFR1
    tst     r1, #0x000f0000             // generic timer implemented
    beq     1f
    .arch   armv7-a
.Lread_cntvct:
    mrrc    p15, 1, r10, r11, c14       // CNTVCT
    .arch   armv4
    orr     lr, lr, #FLAG_CNTVCT
1:
    // Checksum [_start, image_end) using registers only.
    adr     r0, image_end_offset
    ldr     r1, image_end_offset
    add     r1, r1, r0                  // running image end
    mov     r0, r9
    ldr     r2, =CHECKSUM_SEED
    ldr     r12, =CHECKSUM_PRIME
2:  ldr     r3, [r0], #4
    eor     r2, r2, r3
    mul     r2, r12, r2
    cmp     r0, r1
    blo     2b

    // Only now may memory be written: the stack lies past the image end, unless what r2
    // points at starts in the image or that stack, where the kernel may not write.
    add     r3, r1, #KERNEL_STACK_SIZE
    cmp     r6, r9
    blo     5f
    cmp     r6, r3
    blo     tree_in_the_way
5:  mov     sp, r3
    bic     sp, sp, #7
    sub     sp, sp, #FACTS_SIZE
    str     r4, [sp, #FACT_R0]
    str     r5, [sp, #FACT_R1]
    str     r6, [sp, #FACT_R2]
    str     r7, [sp, #FACT_LR]
    str     r8, [sp, #FACT_CPSR]
    str     r9, [sp, #FACT_LOAD]
    sub     r3, r1, r9
    str     r3, [sp, #FACT_SIZE]
    str     r2, [sp, #FACT_CHECKSUM]
    read_cp15 r0, MIDR
    str     r0, [sp, #FACT_MIDR]
    read_cp15 r0, SCTLR
    str     r0, [sp, #FACT_SCTLR]
    mov     r0, #0
    and     r1, r8, #MODE_MASK
    cmp     r1, #MODE_HYP
    bne     3f
    read_cp15 r0, HSCTLR                // only defined in HYP mode
    orr     lr, lr, #FLAG_HYP
3:  str     r0, [sp, #FACT_HSCTLR]
    str     r10, [sp, #FACT_CNTVCT_LO]
    str     r11, [sp, #FACT_CNTVCT_HI]
    str     lr, [sp, #FACT_FLAGS]
    mov     r0, sp
    bl      kernel_main
4:  b       4b

/*
 * tree_in_the_way: r2 points into the image or its stack; says so and ends the run.
 * In: nothing. Out: never returns. Uses no memory but its own string.
 */
tree_in_the_way:
    mov     r0, #SYS_WRITE0
    adr     r1, tree_in_the_way_text
    svc     0x123456
    mov     r0, #SYS_EXIT
    ldr     r1, =EXIT_RUNTIME_ERROR
    svc     0x123456
6:  b       6b

tree_in_the_way_text:
    .asciz  "VELMO error=r2 points into the kernel image or its stack\n"
    .balign 4

    .ltorg
image_end_offset:
    .word   image_end - image_end_offset

    .if (.Lread_cntvct - _start) != CNTVCT_PREFIX * 4
    .error "CNTVCT_PREFIX no longer counts the instructions before the CNTVCT read"
    .endif
