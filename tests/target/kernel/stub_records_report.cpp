// Finds the stub's tables in the firmware's configuration table. After the runtime
// virtual map is installed the system table's array pointer is a virtual address; it is
// turned back into a physical one through the runtime descriptors of the memory map that
// "/chosen" describes (the kernel runs with the MMU off).
#include "stub_records_report.h"

#include <stdint.h>

#include "libfdt.h"
#include "pci_report.h"
#include "report.h"

namespace {

constexpr uint32_t SYSTEM_TABLE_ENTRY_COUNT = 64;
constexpr uint32_t SYSTEM_TABLE_ENTRIES = 68;
constexpr uint32_t TABLE_ENTRY_SIZE = 20;  // GUID, then the 32-bit table address
constexpr uint32_t TABLE_ENTRY_LIMIT = 256;
constexpr uint32_t DESC_PHYSICAL = 8;
constexpr uint32_t DESC_VIRTUAL = 16;
constexpr uint32_t DESC_PAGES = 24;
constexpr uint32_t DESC_ATTRIBUTE_HIGH = 36;
constexpr uint32_t ATTRIBUTE_RUNTIME_HIGH = 0x80000000u;
constexpr uint32_t PAGE_SHIFT = 12;

constexpr uint32_t SEED_DUMP_LIMIT = 0x1000;
constexpr uint32_t TPM_DUMP_LIMIT = 0x100000;
constexpr uint32_t TPM_COPY_OVERHEAD = 12;  // size words and format before, padding after

// In memory order.
constexpr uint8_t SEED_GUID[16] = {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                                   0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};
constexpr uint8_t TPM_GUID[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                  0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
constexpr uint8_t DISPLAY_GUID[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                      0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};
constexpr uint32_t DISPLAY_RECORD_SIZE = 64;
constexpr uint32_t INITRD_DUMP_LIMIT = 0x1000000;

uint32_t be32(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Assembles the word from single volatile bytes, so ADDR needs no alignment. With the MMU off an
// unaligned word load would fault, and volatile keeps the compiler from merging the four reads
// into one.
uint32_t le32(uint32_t addr)
{
    const auto* b = reinterpret_cast<const volatile uint8_t*>(addr);
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

// A "/chosen" number of 4 or 8 bytes whose high word is 0; 0 when absent.
uint32_t chosen_u32(const void* fdt, int chosen, const char* name)
{
    int len = 0;
    const auto* p = static_cast<const uint8_t*>(fdt_getprop(fdt, chosen, name, &len));
    if (p == nullptr)
        return 0;
    if (len == 4)
        return be32(p);
    if (len == 8 && be32(p) == 0)
        return be32(p + 4);
    return 0;
}

// The physical address of a runtime virtual address; unchanged when no runtime
// descriptor maps it (no virtual map installed).
uint32_t to_physical(const void* fdt, int chosen, uint32_t address)
{
    const uint32_t map = chosen_u32(fdt, chosen, "velmo,uefi-mmap-start");
    const uint32_t map_size = chosen_u32(fdt, chosen, "velmo,uefi-mmap-size");
    const uint32_t desc_size = chosen_u32(fdt, chosen, "velmo,uefi-mmap-desc-size");
    // A descriptor shorter than 40 bytes would not hold the high attribute word at 36, and a size
    // of 0 would keep the loop from advancing.
    if (map == 0 || desc_size < 40)
        return address;
    // Steps by the size the tree gives, not by a fixed struct size, because firmware may use
    // longer descriptors than the fields read here.
    for (uint32_t at = map; at + desc_size <= map + map_size; at += desc_size) {
        if ((le32(at + DESC_ATTRIBUTE_HIGH) & ATTRIBUTE_RUNTIME_HIGH) == 0 ||
            le32(at + DESC_VIRTUAL + 4) != 0)
            continue;
        const uint32_t virt = le32(at + DESC_VIRTUAL);
        const uint32_t bytes = le32(at + DESC_PAGES) << PAGE_SHIFT;
        // Testing address >= virt first keeps the subtraction from wrapping. With virt 0x40000000,
        // 2 pages and physical 0x80000000, address 0x40001010 has offset 0x1010, below 0x2000, and
        // becomes 0x80001010.
        if (virt != 0 && address >= virt && address - virt < bytes)
            return le32(at + DESC_PHYSICAL) + (address - virt);
    }
    return address;
}

bool guid_at(uint32_t entry, const uint8_t* guid)
{
    const auto* b = reinterpret_cast<const volatile uint8_t*>(entry);
    for (int i = 0; i < 16; i++)
        if (b[i] != guid[i])
            return false;
    return true;
}

// Linear search; the first entry with a matching GUID wins, and 0 stands for no match. The address
// comes back as the entry stores it, and any translation is left to the caller.
uint32_t find_table(uint32_t entries, uint32_t count, const uint8_t* guid)
{
    for (uint32_t i = 0; i < count; i++)
        if (guid_at(entries + i * TABLE_ENTRY_SIZE, guid))
            return le32(entries + i * TABLE_ENTRY_SIZE + 16);
    return 0;
}

// Relies on the table's first word being its payload size. OVERHEAD covers the bytes around the
// payload, that size word included, and is added after the cap: a seed size of 32 dumps 36 bytes,
// and a seed size of 0x5000 is cut to 0x1000 and dumps 0x1004.
void report_record(const char* key, const char* file, uint32_t table, uint32_t overhead,
                   uint32_t limit)
{
    if (table == 0) {
        report_text(key, "none");
        return;
    }
    report_hex(key, table);
    uint32_t size = le32(table);
    if (size > limit)
        size = limit;
    dump_to_host(file, reinterpret_cast<const void*>(table), overhead + size);
}

// The initial RAM disk that "/chosen" names: its bounds, and its bytes in "initrd.bin".
void report_initrd(const void* fdt, int chosen)
{
    // Presence is tested separately because chosen_u32 gives 0 both for a missing property and for
    // one that holds 0; only the missing one is reported as none.
    if (fdt_getprop(fdt, chosen, "velmo,initrd-start", nullptr) == nullptr) {
        report_text("initrd", "none");
        return;
    }
    const uint32_t start = chosen_u32(fdt, chosen, "velmo,initrd-start");
    const uint32_t end = chosen_u32(fdt, chosen, "velmo,initrd-end");
    report_hex("initrd_start", start);
    report_hex("initrd_end", end);
    // end > start is checked before the subtraction, which would wrap otherwise. An initrd longer
    // than 16 MiB is not truncated as the records are: its bounds are reported and no file is
    // written.
    if (start != 0 && end > start && end - start <= INITRD_DUMP_LIMIT)
        dump_to_host("initrd.bin", reinterpret_cast<const void*>(start), end - start);
}

}  // namespace

void report_stub_records(const void* fdt)
{
    const int chosen = fdt_path_offset(fdt, "/chosen");
    const uint32_t system_table =
        chosen >= 0 ? chosen_u32(fdt, chosen, "velmo,uefi-system-table") : 0;
    if (system_table == 0)
        return;
    uint32_t count = le32(system_table + SYSTEM_TABLE_ENTRY_COUNT);
    if (count > TABLE_ENTRY_LIMIT)
        count = TABLE_ENTRY_LIMIT;
    const uint32_t entries = to_physical(fdt, chosen, le32(system_table + SYSTEM_TABLE_ENTRIES));
    report_hex("uefi_table_count", count);
    report_record("seed_record", "seed_record.bin", find_table(entries, count, SEED_GUID), 4,
                  SEED_DUMP_LIMIT);
    report_record("tpm_log_copy", "tpm_log_copy.bin", find_table(entries, count, TPM_GUID),
                  TPM_COPY_OVERHEAD, TPM_DUMP_LIMIT);
    // A missing table stays 0 through to_physical, since no descriptor with a nonzero virtual
    // start can contain address 0, so the test below still sees it.
    const uint32_t display = to_physical(fdt, chosen, find_table(entries, count, DISPLAY_GUID));
    if (display == 0) {
        report_text("display_record", "none");
    } else {
        report_hex("display_record", display);
        dump_to_host("display_record.bin", reinterpret_cast<const void*>(display),
                     DISPLAY_RECORD_SIZE);
    }
    report_initrd(fdt, chosen);
}

// The header is checked here, before any lookup, as report_stub_records does no check of its own.
// Only the property's presence counts: if its value reads as 0, the stub records print nothing but
// the PCI report still runs.
void report_firmware_handoff(const void* fdt)
{
    if (fdt_check_header(fdt) != 0)
        return;
    const int chosen = fdt_path_offset(fdt, "/chosen");
    if (chosen < 0 || fdt_getprop(fdt, chosen, "velmo,uefi-system-table", nullptr) == nullptr)
        return;
    report_stub_records(fdt);
    report_pci_functions(fdt);
}
