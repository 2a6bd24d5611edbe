// What the test kernel's entry code records before anything else runs, shared by the
// assembly that fills it and the C++ that reports it.
#pragma once

#define FACT_R0        0
#define FACT_R1        4
#define FACT_R2        8
#define FACT_LR        12
#define FACT_CPSR      16
#define FACT_LOAD      20   // running address of the image's first byte
#define FACT_SIZE      24   // bytes of the image, a multiple of 4
#define FACT_CHECKSUM  28   // image_checksum over [load, load + size)
#define FACT_MIDR      32
#define FACT_SCTLR     36
#define FACT_HSCTLR    40   // read only when entered in HYP mode
#define FACT_CNTVCT_LO 44   // read only when the CPU has the generic timer
#define FACT_CNTVCT_HI 48
#define FACT_FLAGS     52
#define FACTS_SIZE     56

#define FLAG_CNTVCT    1    // CNTVCT was read
#define FLAG_HYP       2    // entered in HYP mode; HSCTLR was read

// Instructions of the image that run before its CNTVCT read (straight-line code).
#define CNTVCT_PREFIX  16

#define MODE_MASK      0x1f
#define MODE_HYP       0x1a

// The image checksum: FNV-1a over little-endian 32-bit words. The host side computes the
// same over the file.
#define CHECKSUM_SEED  0x811c9dc5
#define CHECKSUM_PRIME 0x01000193

// Stack (and nothing else) just past the image end: it never overlaps the image itself.
#define KERNEL_STACK_SIZE 0x2000

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

struct entry_facts {
    uint32_t r0, r1, r2, lr, cpsr, load, size, checksum, midr, sctlr, hsctlr;
    uint32_t cntvct_lo, cntvct_hi, flags;
};
static_assert(offsetof(entry_facts, r0) == FACT_R0);
static_assert(offsetof(entry_facts, lr) == FACT_LR);
static_assert(offsetof(entry_facts, cpsr) == FACT_CPSR);
static_assert(offsetof(entry_facts, load) == FACT_LOAD);
static_assert(offsetof(entry_facts, checksum) == FACT_CHECKSUM);
static_assert(offsetof(entry_facts, midr) == FACT_MIDR);
static_assert(offsetof(entry_facts, hsctlr) == FACT_HSCTLR);
static_assert(offsetof(entry_facts, cntvct_lo) == FACT_CNTVCT_LO);
static_assert(offsetof(entry_facts, flags) == FACT_FLAGS);
static_assert(sizeof(entry_facts) == FACTS_SIZE);

extern "C" [[noreturn]] void kernel_main(const entry_facts* facts);
#endif
