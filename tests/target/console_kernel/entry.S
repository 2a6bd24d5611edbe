// The console kernel's entry and its way out.

#include "cp15.h"

        .syntax unified
        .arch   armv7-a
        .arch_extension virt
        .arm

        .equ    PSCI_SYSTEM_OFF, 0x84000008

        .section .text.entry, "ax", %progbits

// console_start: the image's first byte.
// In:  r2 = device tree (console_main checks it); SVC mode, MMU and caches off, no stack.
// Out: never returns.
func console_start
        adr     r0, console_start
        ldr     r1, .Lstack_top
        add     sp, r0, r1
        mov     r0, r2
        bl      console_main
        b       .
.Lstack_top:    .word   __stack_top - console_start
endfunc console_start

        .text
// psci_system_off(): asks the machine to power off. QEMU virt without EL2 takes PSCI
// calls through HVC, with and without EDK2 before us.
// Out: returns only when no PSCI answered. Clobbers r0-r3.
func psci_system_off
        ldr     r0, =PSCI_SYSTEM_OFF
        hvc     #0
        bx      lr
        .ltorg
endfunc psci_system_off
