/*
 * Walks the flattened device tree by hand to find the UEFI memory map and system table, then
 * reports their values and dumps their bytes to the host. The tree's numbers fill a memory_map,
 * which then serves to translate the pointers found in the system table and to decide what may be
 * read. The order matters: the map must pass its own checks before anything is looked up in it,
 * and the system table must lie in memory before its fields are read. A failed check ends the
 * report at that point.
 */
#include "uefi_report.h"

#include "report.h"
#include "semihosting.h"
#include "support.h"

namespace {

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4;
constexpr uint32_t MAP_DUMP_LIMIT = 0x10000;
constexpr uint32_t DESCRIPTOR_MIN = 40;
constexpr uint32_t SYSTEM_TABLE_SIZE = 72;
constexpr uint32_t SYSTEM_TABLE_ENTRIES = 64;   // NumberOfTableEntries
constexpr uint32_t SYSTEM_TABLE_CONFIG = 68;    // ConfigurationTable
constexpr uint32_t CONFIG_ENTRY_SIZE = 20;
constexpr uint32_t CONFIG_ENTRY_LIMIT = 64;
constexpr uint32_t TABLE_DUMP_SIZE = 16;
constexpr uint32_t MEMORY_MAPPED_IO = 11, MEMORY_MAPPED_IO_PORT = 12;

uint32_t be32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A single word load, so ADDR must be a multiple of 4 while the MMU is off; report_uefi_handoff
// turns away a map start that is not.
uint32_t le32(uint32_t addr)
{
    return *reinterpret_cast<const volatile uint32_t*>(addr);
}

uint64_t le64(uint32_t addr)
{
    return le32(addr) | (uint64_t{le32(addr + 4)} << 32);
}

// The value of property NAME of "/chosen" (a node directly under the root), or null.
const uint8_t* chosen_property(const uint8_t* fdt, const char* name, uint32_t* len)
{
    // Header words at 8, 12 and 36 give the struct block's offset, the strings block's offset and
    // the struct block's size. The result points into the tree itself, and *len is written only on
    // a match.
    const uint8_t* p = fdt + be32(fdt + 8);
    const uint8_t* end = p + be32(fdt + 36);
    const char* strings = reinterpret_cast<const char*>(fdt + be32(fdt + 12));
    int depth = 0;
    bool in_chosen = false;
    while (p + 4 <= end) {
        const uint32_t token = be32(p);
        p += 4;
        if (token == FDT_BEGIN_NODE) {
            const char* node = reinterpret_cast<const char*>(p);
            const uint32_t n = strlen(node);
            depth++;
            // The root is depth 1, so only its direct children reach 2; a deeper node named chosen
            // is not taken.
            if (depth == 2 && strcmp(node, "chosen") == 0)
                in_chosen = true;
            // Skips the name, its NUL and the padding to a word: for "chosen" n is 6 and (6 + 4) &
            // ~3 is 8, seven bytes used and one of padding.
            p += (n + 4) & ~3u;
        } else if (token == FDT_END_NODE) {
            if (depth == 2)
                in_chosen = false;
            depth--;
        } else if (token == FDT_PROP) {
            const uint32_t size = be32(p);
            const uint32_t name_offset = be32(p + 4);
            if (in_chosen && depth == 2 && strcmp(strings + name_offset, name) == 0) {
                *len = size;
                return p + 8;
            }
            p += 8 + ((size + 3) & ~3u);
        } else if (token != FDT_NOP) {
            break;
        }
    }
    return nullptr;
}

// The value is the last word of the property, at offset 0 for length 4 and offset 4 for length 8.
// *value stays untouched on failure.
bool chosen_number(const uint8_t* fdt, const char* name, uint32_t* value)
{
    uint32_t len = 0;
    const uint8_t* v = chosen_property(fdt, name, &len);
    if (v == nullptr || (len != 4 && len != 8))
        return false;
    if (len == 8 && be32(v) != 0)
        return false;  // above 4 GiB: not reachable here
    *value = be32(v + len - 4);
    return true;
}

struct memory_map {
    uint32_t start, size, desc_size;
};

// The physical address behind ADDR: a virtual address inside a runtime region of the
// map is translated, anything else is taken as physical.
uint32_t to_physical(const memory_map& m, uint32_t addr)
{
    for (uint32_t off = 0; off + m.desc_size <= m.size; off += m.desc_size) {
        const uint32_t d = m.start + off;
        const uint64_t physical = le64(d + 8), virtual_start = le64(d + 16);
        const uint64_t bytes = le64(d + 24) << 12;
        const bool runtime = (le32(d + 36) & 0x80000000u) != 0;
        // Identity-mapped regions need no change. A region at virtual 0x20000000 and physical
        // 0x5f000000 turns 0x20000abc into 0x5f000abc.
        if (runtime && virtual_start != physical && addr >= virtual_start &&
            addr < virtual_start + bytes)
            return static_cast<uint32_t>(physical + (addr - virtual_start));
    }
    return addr;
}

// [addr, addr + len) lies in one descriptor that is memory (not device space).
bool in_memory(const memory_map& m, uint32_t addr, uint32_t len)
{
    for (uint32_t off = 0; off + m.desc_size <= m.size; off += m.desc_size) {
        const uint32_t d = m.start + off;
        const uint32_t type = le32(d);
        const uint64_t physical = le64(d + 8);
        const uint64_t bytes = le64(d + 24) << 12;
        // The sum is taken in 64 bits, so a range at 0xfffffff8 with length 16 ends at 0x100000008
        // instead of wrapping to 8. A range that straddles two adjoining descriptors is refused.
        if (type != MEMORY_MAPPED_IO && type != MEMORY_MAPPED_IO_PORT && addr >= physical &&
            uint64_t{addr} + len <= physical + bytes)
            return true;
    }
    return false;
}

void dump_tables(const memory_map& m, uint32_t config, uint32_t count)
{
    const int32_t handle = semihost_open_write("tables.bin");
    if (handle == -1) {
        report_text("error", "dump tables.bin");
        return;
    }
    static const uint8_t zero[TABLE_DUMP_SIZE] = {};
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t table = to_physical(m, le32(config + i * CONFIG_ENTRY_SIZE + 16));
        // A table outside the map's memory is written as zeros, not skipped, so entry i stays at
        // offset i * 16 of the file; entry 3 begins at byte 48.
        const bool readable = in_memory(m, table, TABLE_DUMP_SIZE);
        semihost_write(handle, readable ? reinterpret_cast<const void*>(table) : zero,
                       TABLE_DUMP_SIZE);
    }
    semihost_close(handle);
}

}  // namespace

void report_uefi_handoff(uint32_t tree)
{
    if (tree == 0 || tree % 4 != 0)
        return;
    const auto* fdt = reinterpret_cast<const uint8_t*>(tree);
    if (be32(fdt) != FDT_MAGIC)
        return;
    memory_map m;
    uint32_t version = 0, systab = 0;
    // All five properties are read before the first report, so a tree with only some of them
    // prints nothing.
    if (!chosen_number(fdt, "velmo,uefi-mmap-start", &m.start) ||
        !chosen_number(fdt, "velmo,uefi-mmap-size", &m.size) ||
        !chosen_number(fdt, "velmo,uefi-mmap-desc-size", &m.desc_size) ||
        !chosen_number(fdt, "velmo,uefi-mmap-desc-ver", &version) ||
        !chosen_number(fdt, "velmo,uefi-system-table", &systab))
        return;
    report_hex("uefi_mmap", m.start);
    report_hex("uefi_mmap_size", m.size);
    report_hex("uefi_mmap_desc_size", m.desc_size);
    report_hex("uefi_mmap_desc_ver", version);
    report_hex("uefi_systab", systab);
    if (m.size > MAP_DUMP_LIMIT || m.desc_size < DESCRIPTOR_MIN || m.start % 4 != 0) {
        report_text("error", "uefi memory map unusable");
        return;
    }
    dump_to_host("mmap.bin", reinterpret_cast<const void*>(m.start), m.size);
    if (!in_memory(m, systab, SYSTEM_TABLE_SIZE)) {
        report_text("error", "uefi system table outside memory");
        return;
    }
    dump_to_host("systab.bin", reinterpret_cast<const void*>(systab), SYSTEM_TABLE_SIZE);
    const uint32_t count = le32(systab + SYSTEM_TABLE_ENTRIES);
    const uint32_t config = to_physical(m, le32(systab + SYSTEM_TABLE_CONFIG));
    report_hex("uefi_config_count", count);
    report_hex("uefi_config", config);
    // The count is tested first, which bounds the product at 64 * 20 = 1280 bytes and keeps it
    // from wrapping.
    if (count > CONFIG_ENTRY_LIMIT || !in_memory(m, config, count * CONFIG_ENTRY_SIZE)) {
        report_text("error", "uefi configuration tables unreadable");
        return;
    }
    dump_to_host("config.bin", reinterpret_cast<const void*>(config), count * CONFIG_ENTRY_SIZE);
    dump_tables(m, config, count);
}
