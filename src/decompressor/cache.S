// Cache and MMU control, chosen at run time by the main ID register through
// cpu_cache_table.
//
// Every routine here runs before and after the image moves itself and before any address
// is fixed up: it reaches its code and the table relative to the program counter, uses no
// stack, and writes no memory but the 16 KiB translation table below the kernel
// destination. None changes the processor mode, the interrupt masks or sp.
//
// State shared with start-up: r4 = kernel destination, bit 0 = caches_deferred (set while
// this program has not turned caches on: the clean routines then leave the data cache
// alone). The dispatcher leaves the main ID in r9 for flush_by_displacement.
//
// Assembled for ARMv4, the oldest core the table serves. Instructions of later
// architectures appear only in routines that run on rows whose cores have them.

#include "cp15.h"
#include "cache_table.h"

        .syntax unified
        .arch   armv4
        .arm

// Operation slots, as offsets into a row.
        .equ    OP_ENABLE, CACHE_ROW_ENABLE
        .equ    OP_DISABLE, CACHE_ROW_DISABLE
        .equ    OP_CLEAN, CACHE_ROW_CLEAN

// First-level translation table: 4096 section descriptors, one per MiB.
        .equ    TT_SIZE, 0x4000
        .equ    TT_SECTION, 0x002               // section descriptor type
        .equ    TT_AP_RW, 0xc00                 // access permissions 3
        .equ    TT_XN, 0x010                    // execute never (bit 4 before the CPUID scheme)
        .equ    TT_B, 0x004                     // bufferable
        .equ    SECTION_SHIFT, 20
        .equ    WINDOW_ALIGN_SHIFT, 18          // the window starts at T rounded to 256 KiB
        .equ    WINDOW_SIZE, 0x10000000         // 256 MiB of cacheable sections
        .equ    WINDOW_LEGACY, 0x1e             // section type, C, B, bit 4
        .equ    WINDOW_CPUID, 0x0e              // section type, C, B

// Control-register values of the enable routines.
        .equ    LEGACY_ON_BITS, SCTLR_I | SCTLR_RR | SCTLR_P | SCTLR_D
        .equ    TAIL_ON_BITS, SCTLR_M | SCTLR_C | SCTLR_W
        .equ    CPUID_ON_BITS, SCTLR_I | SCTLR_RR | SCTLR_U | 0x3c  // 0x3c: C, bits 3-4, CP15BEN
        .equ    DACR_ALL_MANAGER, 0xffffffff
        .equ    DACR_D0_CLIENT, 0xfffffffd
        .equ    TTBCR_SHORT_TTBR0, 0x80000017   // EAE, PD0, N: cleared

// Protection unit: region 7 covers the whole address space.
        .equ    PU_REGION_ALL, 0x3f             // base 0, size 2^32, enabled
        .equ    PU_REGION7_BIT, 0x80
        .equ    PU_REGION7_FULL, 0xc000         // access permissions of region 7 = 3
        .equ    PU_ON_BITS, 0x102d              // unit on, C, W, bit 5, I
        .equ    PU_OLD_ON_BITS, 0x0d            // unit on, C, W

        .equ    CACHES_DEFERRED, 1

// set_cp15ben tmp, tmp2: turn on the CP15 barrier operations if they are off. The change
// is synchronised with an ISB instruction where the core has barrier instructions
// (ID_ISAR4 bits 19:16), else with the CP15 form, which is always enabled on such cores.
        .macro set_cp15ben tmp, tmp2
        read_cp15 \tmp, SCTLR
        tst     \tmp, #SCTLR_CP15BEN
        bne     .Lben_done\@
        orr     \tmp, \tmp, #SCTLR_CP15BEN
        write_cp15 \tmp, SCTLR
        read_cp15 \tmp2, ID_ISAR4
        tst     \tmp2, #0xf0000
        beq     .Lben_cp15\@
        isb_insn
        b       .Lben_done\@
.Lben_cp15\@:
        mov     \tmp, #0
        write_cp15 \tmp, CP15ISB
.Lben_done\@:
        .endm

// One row of cpu_cache_table: id, mask and one instruction per operation; "none" is a
// plain return, so the operation does nothing on that CPU type.
        .macro cache_slot routine
        .ifc    \routine, none
        mov     pc, lr
        .else
        b       \routine
        .endif
        .endm
        .macro cache_row id, mask, enable, disable, clean
        .word   \id, \mask
        cache_slot \enable
        cache_slot \disable
        cache_slot \clean
        .endm

// ============================================================================
// Turning caching on
// ============================================================================
        .section .text.cache_enable, "ax", %progbits

// start_caching: caches (and MMU or protection unit, by CPU type) on.
// In:  r4 = kernel destination (bit 0 clear); MMU and data cache off; the 16 KiB
//      below the destination (rounded to 16 KiB) free for the translation table.
// Changes: r0-r3, r6, r9-r12, lr, flags; the translation table.
// Preserves: r4, r5, r7, r8, sp.
func start_caching
        mov     r3, #OP_ENABLE
        b       dispatch_cache_op
endfunc start_caching

// enable_legacy_mmu_unaligned: as enable_legacy_mmu, with alignment checking off and
// unaligned access support on first. Falls through.
func enable_legacy_mmu_unaligned
        read_cp15 r0, SCTLR
        bic     r0, r0, #SCTLR_A
        orr     r0, r0, #SCTLR_U
        write_cp15 r0, SCTLR
endfunc enable_legacy_mmu_unaligned

// enable_legacy_mmu: identity-mapped MMU, caches and write buffer on (cores before the
// CPUID scheme).
// In: r4 = kernel destination; lr = return address.
// Changes: r0-r3, r6, r9, r10, r12, flags. Preserves: r4, r5, r7, r8, r11, sp.
func enable_legacy_mmu
        mov     r12, lr
        mov     r6, #WINDOW_LEGACY
        bl      build_section_map
        mov     r0, #0
        write_cp15 r0, CP15DSB
        write_cp15 r0, TLBIALL
        read_cp15 r0, SCTLR
        orr     r0, r0, #(LEGACY_ON_BITS & 0xff)
        orr     r0, r0, #(LEGACY_ON_BITS & 0xff00)
        bl      mmu_enable_tail
        mov     r0, #0
        write_cp15 r0, TLBIALL
        mov     pc, r12
endfunc enable_legacy_mmu

// enable_legacy_mmu_after_invalidate: as enable_legacy_mmu, but both caches are
// invalidated first and only I is added to the control register before the tail.
// In: r4 = kernel destination. Changes: r0-r3, r6, r9, r10, r12, flags.
func enable_legacy_mmu_after_invalidate
        mov     r12, lr
        mov     r6, #WINDOW_LEGACY
        bl      build_section_map
        mov     r0, #0
        write_cp15 r0, IDCIALL
        write_cp15 r0, CP15DSB
        write_cp15 r0, TLBIALL
        read_cp15 r0, SCTLR
        orr     r0, r0, #SCTLR_I
        bl      mmu_enable_tail
        mov     r0, #0
        write_cp15 r0, TLBIALL
        mov     pc, r12
endfunc enable_legacy_mmu_after_invalidate

// enable_cpuid_mmu: cores of the CPUID scheme. With an MMU (ID_MMFR0 bits 3:0 not 0):
// identity map, short-descriptor format, domain 0 client; without one only the caches.
// In: r4 = kernel destination; lr = return address.
// Changes: r0-r3, r6, r9-r12, flags. Preserves: r4, r5, r7, r8, sp.
func enable_cpuid_mmu
        set_cp15ben r0, r1
        mov     r12, lr
        read_cp15 r11, ID_MMFR0
        ands    r11, r11, #0xf                  // r11 != 0: MMU present
        movne   r6, #WINDOW_CPUID
        blne    build_section_map
        mov     r0, #0
        write_cp15 r0, CP15DSB
        cmp     r11, #0
        write_cp15 r0, TLBIALL, ne
        read_cp15 r0, SCTLR
        bic     r0, r0, #SCTLR_TRE
        bic     r0, r0, #SCTLR_A
        orr     r0, r0, #(CPUID_ON_BITS & 0xff)
        orr     r0, r0, #(CPUID_ON_BITS & 0xff00)
        orr     r0, r0, #(CPUID_ON_BITS & 0xff0000)
        cmp     r11, #0
        beq     1f
        orr     r0, r0, #SCTLR_M
        read_cp15 r1, TTBCR
        bic     r1, r1, #(TTBCR_SHORT_TTBR0 & 0xff)
        bic     r1, r1, #(TTBCR_SHORT_TTBR0 & 0xff000000)
        write_cp15 r3, TTBR0
        ldr     r2, =DACR_D0_CLIENT
        write_cp15 r2, DACR
        write_cp15 r1, TTBCR
1:      mov     r1, #0
        write_cp15 r1, CP15ISB
        write_cp15 r0, SCTLR
        read_cp15 r0, SCTLR
        write_cp15 r1, CP15ISB
        mov     pc, r12
endfunc enable_cpuid_mmu

// enable_region_unit: protection unit with region 7 over the whole address space,
// cacheable, bufferable, full access (separate instruction and data registers). The
// attribute registers are written whole, so regions 0-6 lose theirs.
// In: lr = return address. Changes: r0, flags.
func enable_region_unit
        mov     r0, #PU_REGION_ALL
        write_cp15 r0, PU_REGION7_D
        write_cp15 r0, PU_REGION7_I
        mov     r0, #PU_REGION7_BIT
        write_cp15 r0, PU_DCACHEABLE
        write_cp15 r0, PU_ICACHEABLE
        write_cp15 r0, PU_BUFFERABLE
        mov     r0, #PU_REGION7_FULL
        write_cp15 r0, PU_INSN_AP
        write_cp15 r0, PU_DATA_AP
        mov     r0, #0
        write_cp15 r0, CP15DSB
        write_cp15 r0, ICIALLU
        write_cp15 r0, DCIALL
        read_cp15 r0, SCTLR
        orr     r0, r0, #(PU_ON_BITS & 0xff)
        orr     r0, r0, #(PU_ON_BITS & 0xff00)
        write_cp15 r0, SCTLR
        mov     r0, #0
        write_cp15 r0, ICIALLU
        write_cp15 r0, DCIALL
        mov     pc, lr
endfunc enable_region_unit

// enable_region_unit_old: as enable_region_unit for the unified-cache protection unit.
// In: lr = return address. Changes: r0, flags.
func enable_region_unit_old
        mov     r0, #PU_REGION_ALL
        write_cp15 r0, PU_REGION7_D
        mov     r0, #PU_REGION7_BIT
        write_cp15 r0, PU_DCACHEABLE
        write_cp15 r0, PU_BUFFERABLE
        mov     r0, #PU_REGION7_FULL
        write_cp15 r0, PU_DATA_AP
        mov     r0, #0
        write_cp15 r0, CACHE_INV_OLD
        read_cp15 r0, SCTLR
        orr     r0, r0, #PU_OLD_ON_BITS
        write_cp15 r0, SCTLR
        mov     r0, #0
        write_cp15 r0, CACHE_INV_OLD
        mov     pc, lr
endfunc enable_region_unit_old

// build_section_map: write the identity-mapped first-level table below the destination.
// Sections in the 256 MiB window from T rounded down to 256 KiB get the window flags,
// all others are uncached (and execute-never on the CPUID row). The code sections, from
// the one holding _code_start to the one after the one holding the last byte before
// _text_end, always get the window flags: all code that runs with the MMU on stays
// executable, and flush_by_displacement's area cacheable, wherever the image runs. The
// code must end below the last MiB.
// In:  r4 = kernel destination, r6 = window flags (WINDOW_LEGACY or WINDOW_CPUID).
// Out: r3 = T = (r4 - 16 KiB) rounded down to 16 KiB.
// Changes: r0-r2, r9, r10, flags. Preserves: r4-r8, r11, r12, sp.
func build_section_map
        table   .req r3
        base    .req r0
        entry   .req r1
        cursor  .req r2
        w_start .req r9
        w_end   .req r10
        sub     table, r4, #TT_SIZE
        mov     table, table, lsr #14
        mov     table, table, lsl #14
        mov     w_start, table, lsr #WINDOW_ALIGN_SHIFT
        mov     w_start, w_start, lsl #WINDOW_ALIGN_SHIFT
        add     w_end, w_start, #WINDOW_SIZE    // modulo 2^32: empty at the top
        mov     cursor, table
        mov     base, #0
1:      cmp     base, w_start
        cmphs   w_end, base                     // hi: w_start <= base < w_end
        orrhi   entry, base, r6
        orrls   entry, base, #TT_XN
        orr     entry, entry, #TT_AP_RW
        orr     entry, entry, #TT_SECTION
        str     entry, [cursor], #4
        adds    base, base, #(1 << SECTION_SHIFT)
        bne     1b                              // 4096 sections, until the base wraps
        ldr     base, .Lcode_start_rel
.Lcode_start_pc:
        add     base, pc, base
        ldr     w_end, .Lcode_limit_rel
.Lcode_limit_pc:
        add     w_end, pc, w_end                // running _text_end + 1 MiB
        mov     base, base, lsr #SECTION_SHIFT
        mov     base, base, lsl #SECTION_SHIFT
2:      orr     entry, base, r6
        orr     entry, entry, #TT_AP_RW
        orr     entry, entry, #TT_B
        str     entry, [table, base, lsr #(SECTION_SHIFT - 2)]
        add     base, base, #(1 << SECTION_SHIFT)
        cmp     base, w_end
        blo     2b
        mov     pc, lr
.Lcode_start_rel:
        .word   _code_start - (.Lcode_start_pc + 8)
.Lcode_limit_rel:
        .word   _text_end + (1 << SECTION_SHIFT) - (.Lcode_limit_pc + 8)
        .unreq  table
        .unreq  base
        .unreq  entry
        .unreq  cursor
        .unreq  w_start
        .unreq  w_end
endfunc build_section_map

// mmu_enable_tail: set the table base and domains, then turn the MMU on from one
// 32-byte-aligned block, so the switch happens with the block already fetched.
// In:  r0 = control-register value (M, C, W are added), r3 = table address, lr.
// Changes: r0, r1. Preserves everything else.
func mmu_enable_tail
        orr     r0, r0, #TAIL_ON_BITS
        write_cp15 r3, TTBR0
        ldr     r1, =DACR_ALL_MANAGER
        write_cp15 r1, DACR
        b       1f
        .balign 32
1:      write_cp15 r0, SCTLR
        read_cp15 r0, SCTLR
        sub     pc, lr, r0, lsr #32             // returns once the read has completed
endfunc mmu_enable_tail

// ============================================================================
// Dispatch, turning caching off, cleaning. This section runs after the MMU goes off on
// the second entry, and is cleaned from the data cache there as one range.
// ============================================================================
        .section .text.cache_ops, "ax", %progbits

// dispatch_cache_op: run one operation of the row that matches the main ID.
// In:  r3 = slot offset (OP_ENABLE, OP_DISABLE, OP_CLEAN); lr = the entry point
//      caller's return address, which the slot or its routine returns to.
// Out: r9 = main ID, r12 = the matching row. Changes: r1, r2, flags.
func dispatch_cache_op
        adr     r12, cpu_cache_table
        read_cp15 r9, MIDR
1:      ldr     r1, [r12, #CACHE_ROW_ID]
        ldr     r2, [r12, #CACHE_ROW_MASK]
        eor     r1, r1, r9
        tst     r1, r2
        addeq   pc, r12, r3                     // execute the slot
        add     r12, r12, #CACHE_ROW_SIZE
        b       1b
endfunc dispatch_cache_op

// cpu_cache_table: the first row whose masked ID matches is used; the last row matches
// every ID. Specific implementers and parts come before the architecture rows.
        .balign 4
        .global cpu_cache_table
        .hidden cpu_cache_table
        .type   cpu_cache_table, %object
cpu_cache_table:
        // ARM6 and earlier: no caching
        cache_row 0x41000000, 0xff00f000, none, none, none
        // ARM7 without a protection unit: no caching
        cache_row 0x41007000, 0xfff8fe00, none, none, none
        // ARM720T
        cache_row 0x41807200, 0xffffff00, enable_legacy_mmu, disable_legacy_mmu, none
        // ARM740T, ARM940T: protection unit, unified or early split cache
        cache_row 0x41007400, 0xff00ff00, enable_region_unit_old, disable_region_unit_old, flush_unified_old
        // ARM946E-S: protection unit
        cache_row 0x41009400, 0xff00ff00, enable_region_unit, disable_region_unit, flush_region_unit_by_index
        // ARM926EJ-S
        cache_row 0x41069260, 0xff0ffff0, enable_legacy_mmu, disable_legacy_mmu, flush_by_test_clean
        // other ARM7 variants: no caching
        cache_row 0x00007000, 0x0000f000, none, none, none
        // StrongARM SA-110/SA-1100
        cache_row 0x4401a100, 0xffffffe0, enable_legacy_mmu, disable_legacy_mmu, flush_by_displacement
        // StrongARM SA-1110
        cache_row 0x6901b110, 0xfffffff0, enable_legacy_mmu, disable_legacy_mmu, flush_by_displacement
        // Marvell cores
        cache_row 0x56056900, 0xffffff00, enable_legacy_mmu, disable_legacy_mmu, flush_by_displacement
        cache_row 0x56158000, 0xfffff000, enable_legacy_mmu, disable_legacy_mmu, flush_by_test_clean
        cache_row 0x56050000, 0xff0f0000, enable_legacy_mmu, disable_legacy_mmu, flush_by_test_clean
        // Faraday cores
        cache_row 0x66015261, 0xff01fff1, enable_legacy_mmu_after_invalidate, disable_legacy_mmu, flush_whole_dcache
        // architecture 4 (2), 5TE (5), 5TEJ (6)
        cache_row 0x00020000, 0x000f0000, enable_legacy_mmu, disable_legacy_mmu, flush_by_displacement
        cache_row 0x00050000, 0x000f0000, enable_legacy_mmu, disable_legacy_mmu, flush_by_displacement
        cache_row 0x00060000, 0x000f0000, enable_legacy_mmu, disable_legacy_mmu, flush_by_test_clean
        // ARM11 before the CPUID scheme (architecture 7, part 0xbXX)
        cache_row 0x0007b000, 0x000ff000, enable_legacy_mmu_unaligned, disable_legacy_mmu, flush_whole_dcache_unified
        // CPUID scheme (ARMv6 and later)
        cache_row 0x000f0000, 0x000f0000, enable_cpuid_mmu, disable_cpuid_mmu, flush_cpuid_dcache
        // anything else: no caching
        cache_row 0x00000000, 0x00000000, none, none, none
        .size   cpu_cache_table, . - cpu_cache_table
        .if     (. - cpu_cache_table) != CACHE_TABLE_ROWS * CACHE_ROW_SIZE
        .error  "cpu_cache_table: wrong number of rows"
        .endif

// stop_caching: MMU or protection unit and caches off. The kernel must already be
// cleaned to memory by clean_range_to_memory (which also enables the CP15 barriers
// used here on the CPUID row).
// Changes: r0-r3, r9, r12, flags. Preserves: r4-r8, r10, r11, sp.
func stop_caching
        mov     r3, #OP_DISABLE
        b       dispatch_cache_op
endfunc stop_caching

// The disable routines: clear the named control bits, then invalidate. None cleans the
// data cache or touches I. In: lr = return address. Changes: r0, flags.

// disable_legacy_mmu: M, C, W off; invalidate both caches and the TLB.
func disable_legacy_mmu
        read_cp15 r0, SCTLR
        bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        write_cp15 r0, SCTLR
        mov     r0, #0
        write_cp15 r0, IDCIALL
        write_cp15 r0, TLBIALL
        mov     pc, lr
endfunc disable_legacy_mmu

// disable_cpuid_mmu: M, C off; invalidate the TLB and branch predictor; barriers.
func disable_cpuid_mmu
        read_cp15 r0, SCTLR
        bic     r0, r0, #(SCTLR_M | SCTLR_C)
        write_cp15 r0, SCTLR
        mov     r0, #0
        write_cp15 r0, TLBIALL
        write_cp15 r0, BPIALL
        write_cp15 r0, CP15DSB
        write_cp15 r0, CP15ISB
        mov     pc, lr
endfunc disable_cpuid_mmu

// disable_region_unit: protection unit, C, W off; drain; invalidate D then I.
func disable_region_unit
        read_cp15 r0, SCTLR
        bic     r0, r0, #PU_OLD_ON_BITS
        write_cp15 r0, SCTLR
        mov     r0, #0
        write_cp15 r0, CP15DSB
        write_cp15 r0, DCIALL
        write_cp15 r0, ICIALLU
        mov     pc, lr
endfunc disable_region_unit

// disable_region_unit_old: protection unit, C, W off; invalidate the unified cache.
func disable_region_unit_old
        read_cp15 r0, SCTLR
        bic     r0, r0, #PU_OLD_ON_BITS
        write_cp15 r0, SCTLR
        mov     r0, #0
        write_cp15 r0, CACHE_INV_OLD
        mov     pc, lr
endfunc disable_region_unit_old

// clean_range_to_memory: write the data cache back to memory and invalidate the
// instruction cache. Only the CPUID row's by-address path uses the range; the other
// routines work on the whole cache.
// In:  r0 = start, r1 = end (exclusive); r4 bit 0 = caches_deferred.
// Changes: r0-r3, r9-r12, flags. Preserves: r4-r8, sp.
func clean_range_to_memory
        mov     r3, #OP_CLEAN
        mov     r11, r1                         // the dispatcher overwrites r1 and r2
        b       dispatch_cache_op
endfunc clean_range_to_memory

// The clean routines. In: r4 bit 0 = caches_deferred, lr = return address; see each
// routine for more. Changes: r0-r3, r9-r12, flags at most.

// flush_region_unit_by_index: clean and invalidate the 512 data-cache entries by index
// (segments 7 to 0, indices 63 to 0). Changes: r0-r2, flags.
func flush_region_unit_by_index
        tst     r4, #CACHES_DEFERRED
        movne   pc, lr
        mov     r1, #(7 << 5)                   // segment in bits 7:5
1:      orr     r2, r1, #(63 << 26)             // index in bits 31:26
2:      write_cp15 r2, DCCIIDX
        subs    r2, r2, #(1 << 26)
        bcs     2b                              // until index 0 is done
        subs    r1, r1, #(1 << 5)
        bcs     1b                              // until segment 0 is done
        mov     r0, #0
        write_cp15 r0, ICIALLU
        write_cp15 r0, CP15DSB
        mov     pc, lr
endfunc flush_region_unit_by_index

// flush_whole_dcache: clean and invalidate the whole data cache. Changes: r0, flags.
func flush_whole_dcache
        tst     r4, #CACHES_DEFERRED
        movne   pc, lr
        mov     r0, #0
        write_cp15 r0, DCCIALL
        write_cp15 r0, ICIALLU
        write_cp15 r0, CP15DSB
        mov     pc, lr
endfunc flush_whole_dcache

// flush_whole_dcache_unified: as flush_whole_dcache plus the unified cache. While caches
// are deferred only the instruction-cache invalidation and the drain run.
// Changes: r0, flags.
func flush_whole_dcache_unified
        mov     r0, #0
        tst     r4, #CACHES_DEFERRED
        write_cp15 r0, DCCIALL, eq
        write_cp15 r0, ICIALLU
        write_cp15 r0, UCCIALL, eq
        write_cp15 r0, CP15DSB
        mov     pc, lr
endfunc flush_whole_dcache_unified

// flush_by_test_clean: test, clean and invalidate until the data cache reports clean.
// Changes: r0, flags.
func flush_by_test_clean
        tst     r4, #CACHES_DEFERRED
        movne   pc, lr
1:      read_cp15 APSR_nzcv, DCTCI
        bne     1b
        mov     r0, #0
        write_cp15 r0, ICIALLU
        write_cp15 r0, CP15DSB
        mov     pc, lr
endfunc flush_by_test_clean

// flush_by_displacement: evict the data cache by reading one word per line over an area
// twice its size, starting in this code's own (always cacheable) sections; then
// invalidate. Without a cache type register (it reads as the main ID): 64 KiB, 32-byte
// lines.
// In: r9 = main ID. Changes: r0-r3, flags.
func flush_by_displacement
        tst     r4, #CACHES_DEFERRED
        movne   pc, lr
        read_cp15 r1, CTR
        cmp     r1, r9
        moveq   r2, #0x10000                    // area
        moveq   r3, #32                         // step
        beq     1f
        mov     r0, r1, lsr #12                 // step = 8 << bits 13:12
        and     r0, r0, #3
        mov     r3, #8
        mov     r3, r3, lsl r0
        mov     r0, r1, lsr #18                 // area = 1024 << bits 20:18
        and     r0, r0, #7
        mov     r2, #1024
        mov     r2, r2, lsl r0
        tst     r1, #(1 << 14)                  // times 1.5 for the M bit
        addne   r2, r2, r2, lsr #1
1:      adr     r0, flush_by_displacement
        bic     r0, r0, #0x3f
        add     r2, r0, r2                      // end of the area
2:      ldr     r1, [r0], r3
        teq     r0, r2
        bne     2b
        mov     r0, #0
        write_cp15 r0, ICIALLU
        write_cp15 r0, DCIALL
        write_cp15 r0, CP15DSB
        mov     pc, lr
endfunc flush_by_displacement

// flush_unified_old: invalidate the whole unified cache (write-through).
// Changes: r0, flags.
func flush_unified_old
        tst     r4, #CACHES_DEFERRED
        movne   pc, lr
        mov     r0, #0
        write_cp15 r0, CACHE_INV_OLD
        mov     pc, lr
endfunc flush_unified_old

// flush_cpuid_dcache: CPUID scheme. Whole-cache clean where ID_MMFR1 bits 19:16 say it
// exists, else by address over every line that holds a byte of [r0, r11). Barriers and
// the instruction-cache invalidation run even while caches are deferred.
// In: r0 = start, r11 = end (exclusive; 0 = top of the address space).
// Changes: r0-r3, r11, flags.
func flush_cpuid_dcache
        set_cp15ben r1, r2
        tst     r4, #CACHES_DEFERRED
        bne     .Lcpuid_clean_done
        read_cp15 r1, ID_MMFR1
        tst     r1, #0xf0000
        beq     .Lcpuid_clean_by_line
        mov     r1, #0
        write_cp15 r1, DCCIALL
        b       .Lcpuid_clean_done
.Lcpuid_clean_by_line:
        line    .req r0
        last    .req r11
        step    .req r1
        mask    .req r2
        read_cp15 r3, CTR
        mov     r3, r3, lsr #16                 // DminLine: log2 of words per line
        and     r3, r3, #0xf
        mov     step, #4
        mov     step, step, lsl r3
        sub     mask, step, #1
        cmp     line, last
        beq     .Lcpuid_clean_done              // empty range
        sub     last, last, #1
        bic     last, last, mask                // line holding the last byte
        bic     line, line, mask
        cmp     line, last
        bhi     .Lcpuid_clean_done              // start above end: nothing in range
1:      write_cp15 line, DCCIMVAC
        teq     line, last
        add     line, line, step
        bne     1b
        .unreq  line
        .unreq  last
        .unreq  step
        .unreq  mask
.Lcpuid_clean_done:
        mov     r1, #0
        write_cp15 r1, CP15DSB
        write_cp15 r1, ICIALLU
        write_cp15 r1, CP15DSB
        write_cp15 r1, CP15ISB
        mov     pc, lr
endfunc flush_cpuid_dcache
