// System-control coprocessor (CP15) registers and operations used by the mode, HYP and
// cache code. Each register is named once, as its (coprocessor, opc1, CRn, CRm, opc2)
// tuple, and reached only through read_cp15 / write_cp15, so an encoding mistake can sit
// in one place only. Some protection-unit registers share an encoding with an MMU
// register of later cores; they get their own names because they mean different things.
#pragma once

// Identification.
#define MIDR          p15, 0, c0, c0, 0   // main ID
#define CTR           p15, 0, c0, c0, 1   // cache type (reads as MIDR where absent)
#define MPIDR         p15, 0, c0, c0, 5   // multiprocessor affinity
#define ID_PFR1       p15, 0, c0, c1, 1   // processor features 1 (virtualisation, GIC)
#define ID_MMFR0      p15, 0, c0, c1, 4   // memory model 0: bits 3:0 VMSA support
#define ID_MMFR1      p15, 0, c0, c1, 5   // memory model 1: bits 19:16 whole-cache ops
#define ID_ISAR4      p15, 0, c0, c2, 4   // instruction set 4: bits 19:16 barrier insns

// System control and translation.
#define SCTLR         p15, 0, c1, c0, 0
#define TTBR0         p15, 0, c2, c0, 0
#define TTBCR         p15, 0, c2, c0, 2
#define DACR          p15, 0, c3, c0, 0
#define VBAR          p15, 0, c12, c0, 0

// Protection unit (ARM740T/940T/946E-S).
#define PU_DCACHEABLE p15, 0, c2, c0, 0   // data (or unified) cacheable bits
#define PU_ICACHEABLE p15, 0, c2, c0, 1   // instruction cacheable bits
#define PU_BUFFERABLE p15, 0, c3, c0, 0   // write-buffer bits
#define PU_DATA_AP    p15, 0, c5, c0, 0   // data (or unified) access permissions
#define PU_INSN_AP    p15, 0, c5, c0, 1   // instruction access permissions
#define PU_REGION7_D  p15, 0, c6, c7, 0   // region 7 base/size, data (or unified)
#define PU_REGION7_I  p15, 0, c6, c7, 1   // region 7 base/size, instruction

// Cache, barrier and TLB operations (written with any value unless named otherwise).
#define CACHE_INV_OLD p15, 0, c7, c0, 0   // invalidate the whole unified cache (ARM7)
#define ICIALLU       p15, 0, c7, c5, 0   // invalidate the whole instruction cache
#define CP15ISB       p15, 0, c7, c5, 4   // instruction barrier (prefetch flush)
#define BPIALL        p15, 0, c7, c5, 6   // invalidate the whole branch predictor
#define DCIALL        p15, 0, c7, c6, 0   // invalidate the whole data cache
#define IDCIALL       p15, 0, c7, c7, 0   // invalidate the instruction and data caches
#define CP15DSB       p15, 0, c7, c10, 4  // data barrier; drains the write buffer
#define DCCIALL       p15, 0, c7, c14, 0  // clean and invalidate the whole data cache
#define DCCIMVAC      p15, 0, c7, c14, 1  // clean and invalidate a line by address
#define DCCIIDX       p15, 0, c7, c14, 2  // clean and invalidate a line by index/segment
#define DCTCI         p15, 0, c7, c14, 3  // test, clean and invalidate (read into flags)
#define UCCIALL       p15, 0, c7, c15, 0  // clean and invalidate the whole unified cache
#define TLBIALL       p15, 0, c8, c7, 0   // invalidate the whole TLB

// HYP mode (virtualisation extensions).
#define VPIDR         p15, 4, c0, c0, 0
#define VMPIDR        p15, 4, c0, c0, 5
#define HSCTLR        p15, 4, c1, c0, 0
#define HCR           p15, 4, c1, c1, 0
#define HDCR          p15, 4, c1, c1, 1
#define HCPTR         p15, 4, c1, c1, 2
#define HSTR          p15, 4, c1, c1, 3
#define HVBAR         p15, 4, c12, c0, 0
#define ICC_HSRE      p15, 4, c12, c9, 5  // GIC system-register enable for HYP
#define ICH_HCR       p15, 4, c12, c11, 0 // GIC virtual interface control

// Control-register bits.
#define SCTLR_M       (1 << 0)
#define SCTLR_A       (1 << 1)
#define SCTLR_C       (1 << 2)
#define SCTLR_W       (1 << 3)
#define SCTLR_P       (1 << 4)
#define SCTLR_D       (1 << 5)
#define SCTLR_CP15BEN (1 << 5)
#define SCTLR_ITD     (1 << 7)
#define SCTLR_SED     (1 << 8)
#define SCTLR_I       (1 << 12)
#define SCTLR_RR      (1 << 14)
#define SCTLR_WXN     (1 << 19)
#define SCTLR_UWXN    (1 << 20)
#define SCTLR_U       (1 << 22)
#define SCTLR_TRE     (1 << 28)

#define PSR_MODE_MASK 0x1f
#define PSR_MODE_HYP  0x1a

#ifdef __ASSEMBLER__
// read_cp15 rX, REG    -> mrc: rX = REG
// write_cp15 rX, REG   -> mcr: REG = rX
// An optional condition goes last: write_cp15 r0, TLBIALL, ne
        .macro read_cp15 reg, cp, opc1, crn, crm, opc2, cond=al
        mrc\cond \cp, \opc1, \reg, \crn, \crm, \opc2
        .endm
        .macro write_cp15 reg, cp, opc1, crn, crm, opc2, cond=al
        mcr\cond \cp, \opc1, \reg, \crn, \crm, \opc2
        .endm

// ISB, DSB as instructions (ARMv7 and the cores with barrier instructions): emitted as
// raw words so that files assembled for ARMv4 can hold them in routines that only run
// on those cores.
        .macro isb_insn
        .inst 0xf57ff06f
        .endm

// One assembly routine: global, hidden (like every symbol of the image), typed.
        .macro func name
        .global \name
        .hidden \name
        .type \name, %function
\name:
        .endm
        .macro endfunc name
        .size \name, . - \name
        .endm
#endif
