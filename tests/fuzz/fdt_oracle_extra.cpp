/*
 * Gives the fuzz targets reference answers computed with the system's libfdt. Two calls are plain
 * wrappers, while ram_start works out a RAM base from the tree's memory nodes. It keeps the
 * caller's estimate when the tree is unusable or a region contains that estimate, and otherwise
 * takes the lowest region start, rounded up to 2 MiB.
 */
#include "fdt_oracle_extra.h"

#include <libfdt.h>

#include <cstring>

namespace oracle {

int check_full(const void* fdt, size_t bufsize) { return fdt_check_full(fdt, bufsize); }
int get_mem_rsv_count(const void* fdt) { return fdt_num_mem_rsv(fdt); }

}  // namespace oracle

namespace oracle {
namespace {

// A missing or short property counts as one cell.
uint32_t cell_count(const void* fdt, const char* name) {
  int root = fdt_path_offset(fdt, "/");
  if (root < 0) return 1;
  int len = 0;
  const void* v = fdt_getprop(fdt, root, name, &len);
  if (!v || len < 4) return 1;
  return fdt32_ld(static_cast<const fdt32_t*>(v));
}

}  // namespace

uint32_t ram_start(uint32_t estimate, const void* fdt) {
  if (!fdt || fdt_magic(fdt) != FDT_MAGIC) return estimate;
  if (reinterpret_cast<uintptr_t>(fdt) & 7) return estimate;
  uint32_t ac = cell_count(fdt, "#address-cells");
  uint32_t sc = cell_count(fdt, "#size-cells");
  // Entries without an address or a size cell describe nothing.
  if (ac > 2 || sc > 2 || ac == 0 || sc == 0) return estimate;
  uint64_t lowest = UINT64_MAX;
  for (int node = fdt_next_node(fdt, -1, nullptr); node >= 0;
       node = fdt_next_node(fdt, node, nullptr)) {
    int len = 0;
    const char* type = static_cast<const char*>(fdt_getprop(fdt, node, "device_type", &len));
    // A string length equal to the property length means no NUL inside it, so strcmp would run
    // past the value.
    if (!type || strnlen(type, len) == static_cast<size_t>(len) || strcmp(type, "memory") != 0)
      continue;
    const uint8_t* v = static_cast<const uint8_t*>(fdt_getprop(fdt, node, "velmo,usable-memory", &len));
    if (!v) v = static_cast<const uint8_t*>(fdt_getprop(fdt, node, "reg", &len));
    if (!v) continue;
    size_t entries = static_cast<size_t>(len) / 4 / (ac + sc);
    for (size_t e = 0; e < entries; e++) {
      const uint8_t* p = v + e * 4 * (ac + sc);
      auto cell = [&](size_t i) { return fdt32_ld(reinterpret_cast<const fdt32_t*>(p + 4 * i)); };
      uint64_t high = ac == 2 ? cell(0) : 0;
      uint64_t base = cell(ac - 1);
      uint64_t size = sc == 2 ? (uint64_t{cell(ac)} << 32) | cell(ac + 1) : cell(ac);
      if (size == 0 || high != 0) continue;
      // Subtracting avoids the overflow that base + size could have.
      if (base <= estimate && estimate - base < size) return estimate;
      if (base < lowest) lowest = base;
    }
  }
  // Above 0xffe00000, rounding up would leave 32 bits. Otherwise 0x60100000 becomes 0x60200000.
  if (lowest == UINT64_MAX || lowest > 0xffe00000u) return estimate;
  return static_cast<uint32_t>((lowest + 0x1fffff) & ~uint64_t{0x1fffff});
}

}  // namespace oracle
