// Register reads for the CPU-state check and record (AAPCS leaf routines, no stack).

#include "../decompressor/cp15.h"

        .syntax unified
        .arm
        .text

// read_cpsr: Out r0 = CPSR. Preserves everything else.
        .section .text.read_cpsr, "ax", %progbits
        .balign 4
func read_cpsr
        mrs     r0, cpsr
        bx      lr
endfunc read_cpsr

// read_sctlr: Out r0 = SCTLR. Any privileged mode.
        .section .text.read_sctlr, "ax", %progbits
        .balign 4
func read_sctlr
        read_cp15 r0, SCTLR
        bx      lr
endfunc read_sctlr

// read_hsctlr: Out r0 = HSCTLR. HYP mode only (undefined elsewhere).
        .section .text.read_hsctlr, "ax", %progbits
        .balign 4
func read_hsctlr
        read_cp15 r0, HSCTLR
        bx      lr
endfunc read_hsctlr

// read_id_mmfr0: Out r0 = ID_MMFR0 (bits 3:0 VMSA support).
        .section .text.read_id_mmfr0, "ax", %progbits
        .balign 4
func read_id_mmfr0
        read_cp15 r0, ID_MMFR0
        bx      lr
endfunc read_id_mmfr0
