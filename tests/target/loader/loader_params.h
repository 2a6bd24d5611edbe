// The test loader's parameter block: at LOADER_PARAMS in loader.bin, after the magic
// word. The target tests patch a copy of loader.bin (tests/target/loader.py reads the
// defines below from this file).
#pragma once

#define LOADER_MAGIC_OFFSET 4
#define LOADER_MAGIC 0x52444c56          // "VLDR"
#define LOADER_PARAMS 8

#define PARAM_IMAGE 0                    // address the image was placed at
#define PARAM_ENTRY 4                    // offset of the entry point in the image
#define PARAM_MODE 8                     // CPSR mode to enter in (any; 0x1a: stay in HYP)
#define PARAM_FLAGS 12
#define PARAM_R0 16
#define PARAM_R1 20
#define PARAM_R2 24
#define PARAM_TABLE 28                   // FLAG_MMU_ON: where to build the translation table
#define PARAMS_SIZE 32

#define FLAG_R1_FROM_BOOT 0x1            // r1 = the r1 the loader was given
#define FLAG_R2_FROM_BOOT 0x2            // r2 = the r2 the loader was given
#define FLAG_R1_TREE_FROM_BOOT 0x4       // r1 = the r2 the loader was given (its tree)
#define FLAG_R2_TREE_SIZE 0x8            // r2 = the totalsize of the device tree at r1
#define FLAG_VECTORS 0x10                // install the loader's vectors (VBAR, ARMv7)
#define FLAG_MMU_ON 0x20                 // enter with an identity-mapped MMU and caches on
                                         // (as firmware does): short-descriptor sections
                                         // in SVC, long-descriptor blocks in HYP (ARMv7)
#define FLAG_HSCTLR_TE 0x40               // HYP with FLAG_MMU_ON: HYP exceptions in Thumb
                                         // state (HSCTLR.TE), as Thumb firmware leaves it

#define LOADER_STACK_SIZE 0x400
