// Reads PCI configuration space through the ECAM window named by the device tree.
#include "pci_report.h"

#include <stdint.h>

#include "libfdt.h"
#include "report.h"

namespace {

constexpr uint32_t ECAM_BUS_SPAN = 1u << 20;      // 32 devices x 8 functions x 4 KiB
constexpr uint32_t ECAM_FUNCTION_SPAN = 1u << 12;
constexpr uint32_t MAX_BUSES = 16;                // enough for the machines tested
constexpr uint32_t DEVICES = 32;
constexpr uint32_t FUNCTIONS = 8;
constexpr uint32_t CFG_VENDOR = 0x00;
constexpr uint32_t CFG_COMMAND = 0x04;
constexpr uint32_t CFG_CLASS = 0x08;   // class word in the high half
constexpr uint32_t CFG_HEADER = 0x0c;  // header type in byte 2
constexpr uint32_t HEADER_MULTIFUNCTION = 0x80;

// Assembles the value byte by byte, so neither the CPU's byte order nor the alignment of the
// property data matters.
uint32_t be32(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// A cells value of 1 or 2 cells; the high cell of a 64-bit value must be 0.
bool read_cells(const uint8_t* p, int cells, uint32_t* value)
{
    // config_read works with 32-bit addresses, so a window whose base or size needs the high cell
    // is refused here and ends up reported as pci_ecam=none.
    if (cells == 2 && be32(p) != 0)
        return false;
    *value = be32(p + 4 * (cells - 1));
    return true;
}

// The count is not limited here: report_pci_functions must reject anything outside 1 to 2 before
// using it to step through "reg".
int root_cells(const void* fdt, const char* name)
{
    int len = 0;
    const void* p = fdt_getprop(fdt, 0, name, &len);
    return p != nullptr && len == 4 ? static_cast<int>(be32(p)) : 2;
}

// ECAM gives every function its own 4 KiB page. Bus 1, device 2, function 3, offset 8 reads ecam +
// 0x100000 + 19 * 0x1000 + 8, that is ecam + 0x113008. Reads are whole aligned words, so callers
// shift or mask out the half they want.
uint32_t config_read(uint32_t ecam, uint32_t bus, uint32_t dev, uint32_t fn, uint32_t offset)
{
    const uint32_t addr = ecam + bus * ECAM_BUS_SPAN + (dev * FUNCTIONS + fn) * ECAM_FUNCTION_SPAN;
    return *reinterpret_cast<const volatile uint32_t*>(addr + offset);
}

void report_function(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t value)
{
    report_line line;
    line_begin(line);
    line_text(line, "pci.");
    line_dec(line, bus);
    line_text(line, ".");
    line_dec(line, dev);
    line_text(line, ".");
    line_dec(line, fn);
    line_text(line, "=");
    line_hex(line, value);
    line_send(line);
}

}  // namespace

void report_pci_functions(const void* fdt)
{
    int node = -1;
    int depth = 0;
    // The first match wins. Without one the walk ends with node negative, which leaves reg null
    // below.
    for (node = fdt_next_node(fdt, -1, &depth); node >= 0; node = fdt_next_node(fdt, node, &depth)) {
        int len = 0;
        const char* type = static_cast<const char*>(fdt_getprop(fdt, node, "device_type", &len));
        // The length of 4 includes the NUL, so "pcie" (5 bytes) does not match.
        if (type != nullptr && len == 4 && type[0] == 'p' && type[1] == 'c' && type[2] == 'i' &&
            type[3] == '\0')
            break;
    }
    const int address_cells = root_cells(fdt, "#address-cells");
    const int size_cells = root_cells(fdt, "#size-cells");
    int len = 0;
    const auto* reg = node >= 0 ? static_cast<const uint8_t*>(fdt_getprop(fdt, node, "reg", &len))
                                : nullptr;
    uint32_t base = 0;
    uint32_t size = 0;
    // The order matters: the cell counts are checked before they size the length test, and the
    // length before read_cells touches the data. With 2 and 2 cells, "reg" must hold at least 16
    // bytes; further entries are ignored.
    if (reg == nullptr || address_cells < 1 || address_cells > 2 || size_cells < 1 ||
        size_cells > 2 || len < 4 * (address_cells + size_cells) ||
        !read_cells(reg, address_cells, &base) ||
        !read_cells(reg + 4 * address_cells, size_cells, &size)) {
        report_text("pci_ecam", "none");
        return;
    }
    report_hex("pci_ecam", base);

    // A partial bus at the end of the window is dropped. A window of 0x10000000 bytes holds 256
    // buses and is cut to 16.
    uint32_t buses = size / ECAM_BUS_SPAN;
    if (buses > MAX_BUSES)
        buses = MAX_BUSES;
    for (uint32_t bus = 0; bus < buses; bus++) {
        for (uint32_t dev = 0; dev < DEVICES; dev++) {
            for (uint32_t fn = 0; fn < FUNCTIONS; fn++) {
                // A vendor of 0xffff means nothing answers. A device must implement function 0, so
                // its absence ends the device, while higher functions may have gaps and are
                // skipped singly.
                if ((config_read(base, bus, dev, fn, CFG_VENDOR) & 0xffff) == 0xffff) {
                    if (fn == 0)
                        break;
                    continue;
                }
                const uint32_t class_word = config_read(base, bus, dev, fn, CFG_CLASS) >> 16;
                const uint32_t command = config_read(base, bus, dev, fn, CFG_COMMAND) & 0xffff;
                // Class word 0x0200 with command 0x0006 is reported as 0x02000006.
                report_function(bus, dev, fn, (class_word << 16) | command);
                // A single-function device may answer at the other function numbers too, and would
                // then be listed repeatedly.
                if (fn == 0 &&
                    ((config_read(base, bus, dev, 0, CFG_HEADER) >> 16) & HEADER_MULTIFUNCTION) == 0)
                    break;
            }
        }
    }
}
