// Entry of the bare-metal decoding run: stack, cleared zero-initialised data, the C++
// part, then the end of QEMU through semihosting.
        .syntax unified
        .arch   armv7-a
        .arm

        .equ    SEMIHOST_SWI, 0x123456
        .equ    SYS_EXIT, 0x18
        .equ    ADP_EXIT_OK, 0x20026
        .equ    ADP_EXIT_FAILED, 0x20023

        .section .text.bench_entry, "ax", %progbits
        .global bench_start
        .type   bench_start, %function
// bench_start: entered by QEMU's boot code; nothing preserved.
bench_start:
        ldr     sp, =__stack_top
        ldr     r0, =__bss_start
        ldr     r1, =__bss_end
        mov     r2, #0
1:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     1b
        bl      bench_main
        mov     r0, #SYS_EXIT
        ldr     r1, =ADP_EXIT_OK
        svc     #SEMIHOST_SWI
        b       .
        .ltorg
        .size   bench_start, . - bench_start

// bench_cntvct() -> r0, r1: the virtual counter (low, high word).
        .global bench_cntvct
        .type   bench_cntvct, %function
bench_cntvct:
        isb
        mrrc    p15, 1, r0, r1, c14
        mov     pc, lr
        .size   bench_cntvct, . - bench_cntvct

// bench_write0(text): semihosting SYS_WRITE0 of a zero-terminated text.
        .global bench_write0
        .type   bench_write0, %function
bench_write0:
        mov     r1, r0
        mov     r0, #4
        svc     #SEMIHOST_SWI
        mov     pc, lr
        .size   bench_write0, . - bench_write0

// bench_fail(): ends QEMU with status 1.
        .global bench_fail
        .type   bench_fail, %function
bench_fail:
        mov     r0, #SYS_EXIT
        ldr     r1, =ADP_EXIT_FAILED
        svc     #SEMIHOST_SWI
        b       .
        .ltorg
        .size   bench_fail, . - bench_fail
