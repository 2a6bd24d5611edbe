// The test kernel's report: how it was entered, then what r2 points at, then exit.
// Each step is one function so that later checks (tree properties, memory ranges named
// by the tree, firmware tables) slot in as further steps using report.h.
//
// Keys: r0 r1 r2 lr cpsr midr sctlr, hsctlr (HYP only), cntvct and cntvct_prefix (CPUs
// with the generic timer), load size checksum, tree (fdt, atags, none, unknown) with
// fdt_size or atags_size, error (on a failure), and end=ok last.
// Files: fdt.dtb (the tree, totalsize bytes) or atags.bin (the tag list to ATAG_NONE).
// After the UEFI stub (a tree naming the system table): uefi_table_count, seed_record,
// tpm_log_copy (files seed_record.bin, tpm_log_copy.bin), pci_ecam and pci.B.D.F.
// And the hand-off itself: uefi_mmap, uefi_mmap_size, uefi_mmap_desc_size,
// uefi_mmap_desc_ver, uefi_systab, uefi_config_count, uefi_config (files mmap.bin,
// systab.bin, config.bin, tables.bin; uefi_report.h).

#include "entry_facts.h"
#include "report.h"
#include "semihosting.h"
#include "uefi_report.h"
#include "stub_records_report.h"

namespace {

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint32_t FDT_HEADER_SIZE = 40;
constexpr uint32_t FDT_DUMP_LIMIT = 0x400000;  // a larger "tree" is reported, not dumped
constexpr uint32_t ATAG_CORE = 0x54410001;
constexpr uint32_t ATAG_NONE = 0;
constexpr uint32_t ATAG_LIST_LIMIT = 0x10000;  // bytes walked before giving up

uint32_t load_be32(const void* at)
{
    const auto* b = static_cast<const volatile uint8_t*>(at);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

void report_entry(const entry_facts& f)
{
    report_hex("r0", f.r0);
    report_hex("r1", f.r1);
    report_hex("r2", f.r2);
    report_hex("lr", f.lr);
    report_hex("cpsr", f.cpsr);
    report_hex("midr", f.midr);
    report_hex("sctlr", f.sctlr);
    if (f.flags & FLAG_HYP)
        report_hex("hsctlr", f.hsctlr);
    if (f.flags & FLAG_CNTVCT) {
        report_hex64("cntvct", f.cntvct_hi, f.cntvct_lo);
        report_hex("cntvct_prefix", CNTVCT_PREFIX);
    }
    report_hex("load", f.load);
    report_hex("size", f.size);
    report_hex("checksum", f.checksum);
}

// Bytes of the tag list at LIST up to and including its ATAG_NONE; 0 when it does not
// end properly within ATAG_LIST_LIMIT.
uint32_t atag_list_size(const volatile uint32_t* list)
{
    uint32_t offset = 0;
    while (offset + 8 <= ATAG_LIST_LIMIT) {
        const uint32_t words = list[offset / 4];
        const uint32_t tag = list[offset / 4 + 1];
        if (tag == ATAG_NONE)
            return offset + 8;
        if (words < 2)
            return 0;
        offset += words * 4;
    }
    return 0;
}

// r2: a device tree is dumped to "fdt.dtb", a tag list to "atags.bin".
void report_tree(uint32_t addr)
{
    if (addr == 0 || addr % 4 != 0) {
        report_text("tree", "none");
        return;
    }
    const auto* words = reinterpret_cast<const volatile uint32_t*>(addr);
    if (load_be32(reinterpret_cast<const void*>(addr)) == FDT_MAGIC) {
        const uint32_t size = load_be32(reinterpret_cast<const void*>(addr + 4));
        report_text("tree", "fdt");
        report_hex("fdt_size", size);
        if (size >= FDT_HEADER_SIZE && size <= FDT_DUMP_LIMIT)
            dump_to_host("fdt.dtb", reinterpret_cast<const void*>(addr), size);
        report_firmware_handoff(reinterpret_cast<const void*>(addr));
        return;
    }
    if (words[1] == ATAG_CORE) {
        const uint32_t size = atag_list_size(words);
        report_text("tree", "atags");
        report_hex("atags_size", size);
        if (size != 0)
            dump_to_host("atags.bin", reinterpret_cast<const void*>(addr), size);
        return;
    }
    report_text("tree", "unknown");
}

}  // namespace

extern "C" void kernel_main(const entry_facts* facts)
{
    report_entry(*facts);
    report_tree(facts->r2);
    report_uefi_handoff(facts->r2);
    report_text("end", "ok");
    semihost_exit(true);
}
