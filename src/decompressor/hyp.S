// HYP-mode monitor: a HYP vector table whose only live entry runs a two-function call
// handler, so that supervisor-mode code can move the HYP vector base (function 0) or
// continue in HYP mode (function 1) with a hypervisor call. HVBAR is its only state.
//
// Call protocol: r0 = function, r1 = argument, HVC immediate 0 (not looked at);
// result in r0. Unknown functions return HYP_CALL_UNKNOWN.
//
// install_hyp_monitor runs on every core at the first instruction of the image, so its
// mode test is ARMv4 code; everything after it runs in HYP mode only.

#include "cp15.h"

        .syntax unified
        .arch   armv4
        .arm
        .section .text.hyp, "ax", %progbits

        .equ    HYP_CALL_SET_VBAR, 0
        .equ    HYP_CALL_CONTINUE_AT, 1
        .equ    HYP_CALL_UNKNOWN, 0x0badca11
        .equ    HDCR_HPMN, 0x1f
        .equ    ID_PFR1_GIC, 0xf0000000         // GIC system-register interface
        .equ    ICC_HSRE_SRE, 1 << 0
        .equ    ICC_HSRE_ENABLE, 1 << 3

// install_hyp_monitor: in HYP mode, make hyp_monitor_vectors the HYP vector base and put
// the HYP configuration into a state where nothing traps to HYP mode; anywhere else,
// return at once with no system register touched.
// In: lr = return address. Uses no stack or memory.
// Changes: r4, r7 (scratch), flags. Preserves: r0-r3, r5, r6, r8-r12, sp.
func install_hyp_monitor
        mrs     r4, cpsr
        and     r4, r4, #PSR_MODE_MASK
        cmp     r4, #PSR_MODE_HYP
        movne   pc, lr
        .arch   armv7-a
        .arch_extension virt
        adr     r4, hyp_monitor_vectors
        write_cp15 r4, HVBAR
        mov     r4, #0
        write_cp15 r4, HCR
        write_cp15 r4, HCPTR
        write_cp15 r4, HSTR
        write_cp15 r4, HSCTLR                   // HYP MMU and caches off, ARM state
        read_cp15 r4, HDCR
        and     r4, r4, #HDCR_HPMN              // counters left to lower modes stay
        write_cp15 r4, HDCR
        read_cp15 r4, SCTLR
        orr     r4, r4, #SCTLR_CP15BEN
        bic     r4, r4, #(SCTLR_ITD | SCTLR_SED)
        bic     r4, r4, #(SCTLR_WXN | SCTLR_UWXN)
        write_cp15 r4, SCTLR
        read_cp15 r4, MIDR                      // lower modes see the real IDs
        write_cp15 r4, VPIDR
        read_cp15 r4, MPIDR
        write_cp15 r4, VMPIDR
        read_cp15 r4, ID_PFR1
        tst     r4, #ID_PFR1_GIC
        moveq   pc, lr
        read_cp15 r4, ICC_HSRE
        orr     r4, r4, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
        write_cp15 r4, ICC_HSRE
        isb
        read_cp15 r4, ICC_HSRE
        tst     r4, #ICC_HSRE_SRE
        moveq   pc, lr                          // system registers not usable
        mov     r4, #0
        write_cp15 r4, ICH_HCR
        mov     pc, lr
        .arch   armv4
endfunc install_hyp_monitor

// hyp_monitor_vectors: HYP vector table; a HYP trap (a hypervisor call from a lower
// mode, among others) runs the call handler, every other exception stops here.
        .balign 32
        .global hyp_monitor_vectors
        .hidden hyp_monitor_vectors
        .type   hyp_monitor_vectors, %function
hyp_monitor_vectors:
        b       .                               // not used
        b       .                               // undefined instruction in HYP mode
        b       .                               // hypervisor call in HYP mode
        b       .                               // prefetch abort in HYP mode
        b       .                               // data abort in HYP mode
        b       hyp_monitor_call_handler        // HYP trap
        b       .                               // IRQ
        b       .                               // FIQ
        .size   hyp_monitor_vectors, . - hyp_monitor_vectors

        .arch   armv7-a
        .arch_extension virt

// hyp_monitor_call_handler: the HYP trap entry. Whatever arrives here is taken as a call;
// the syndrome is not read.
// In: r0 = function, r1 = argument (HYP mode, ELR_hyp/SPSR_hyp = the caller).
// Out: function 0: HVBAR = r1, r0 = 0, back to the caller; function 1: continue at r1
// in HYP mode; otherwise r0 = HYP_CALL_UNKNOWN, back to the caller.
// Changes: r0 only.
func hyp_monitor_call_handler
        cmp     r0, #HYP_CALL_SET_VBAR
        beq     1f
        cmp     r0, #HYP_CALL_CONTINUE_AT
        moveq   pc, r1
        movw    r0, #:lower16:HYP_CALL_UNKNOWN
        movt    r0, #:upper16:HYP_CALL_UNKNOWN
        eret
1:      write_cp15 r1, HVBAR
        eret
endfunc hyp_monitor_call_handler

// hyp_call_set_vbar: from supervisor mode, make r1 (32-byte aligned) the HYP vector base.
// Issued in HYP mode the call is taken at entry 0x08 of the table HVBAR holds.
// In: r1 = vector table address. Out: r0 = 0. Preserves: r1-r12, sp.
func hyp_call_set_vbar
        mov     r0, #HYP_CALL_SET_VBAR
        hvc     #0
        mov     pc, lr
endfunc hyp_call_set_vbar

// hyp_call_continue_at: continue at r1 in HYP mode. Does not return.
// In: r1 = address (ARM code).
func hyp_call_continue_at
        mov     r0, #HYP_CALL_CONTINUE_AT
        hvc     #0
        b       .
endfunc hyp_call_continue_at
