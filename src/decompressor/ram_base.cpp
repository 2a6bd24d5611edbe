// The RAM-base check. It runs before the address slots are fixed up, so every constant
// here is reached relative to the program counter: texts are arrays of char.
#include "ram_base.h"

#include "libfdt.h"

namespace {

constexpr uint32_t no_range = 0xffffffffu;
constexpr uint32_t base_alignment_mask = 0x1fffffu;  // RAM bases are 2 MiB aligned
constexpr uint32_t highest_roundable_base = 0xffe00000u;
constexpr uint32_t max_cells = 2;

uint32_t cell(const uint8_t* p, uint32_t index) {
  return fdt32_ld((const fdt32_t*)(p + index * sizeof(fdt32_t)));
}

}  // namespace

extern "C" uint32_t root_cell_count(const void* tree, const char* name) {
  static const char root_path[] = "/";
  int root = fdt_path_offset(tree, root_path);
  if (root < 0) return 1;
  int len;
  const void* value = fdt_getprop(tree, root, name, &len);
  if (!value || len < (int)sizeof(fdt32_t)) return 1;
  return fdt32_ld((const fdt32_t*)value);
}

extern "C" uint32_t validate_ram_start(uint32_t estimate, uintptr_t tree_address) {
  static const char address_cells[] = "#address-cells";
  static const char size_cells[] = "#size-cells";
  static const char device_type[] = "device_type";
  static const char memory[] = "memory";
  static const char usable_memory[] = "velmo,usable-memory";
  static const char reg[] = "reg";

  if (tree_address == 0) return estimate;
  const void* tree = (const void*)tree_address;
  // A tag list or anything else ends here; the library checks the rest of the header.
  if (fdt32_ld((const fdt32_t*)tree) != FDT_MAGIC) return estimate;

  uint32_t ac = root_cell_count(tree, address_cells);
  uint32_t sc = root_cell_count(tree, size_cells);
  // Entries need an address and a size cell, and neither may be wider than 64 bits.
  if (ac == 0 || sc == 0 || ac > max_cells || sc > max_cells) return estimate;
  uint32_t entry_cells = ac + sc;

  uint32_t lowest = no_range;
  int node = fdt_next_node(tree, -1, nullptr);
  if (node < 0) return estimate;
  for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
    int len;
    // The value must hold "memory" and its NUL: nothing is read past the value.
    const void* type = fdt_getprop(tree, node, device_type, &len);
    if (!type || len < (int)sizeof(memory) || memcmp(type, memory, sizeof(memory)) != 0)
      continue;

    const uint8_t* ranges = (const uint8_t*)fdt_getprop(tree, node, usable_memory, &len);
    if (!ranges) ranges = (const uint8_t*)fdt_getprop(tree, node, reg, &len);
    if (!ranges) continue;

    uint32_t cells = (uint32_t)len / sizeof(fdt32_t);
    for (uint32_t i = 0; cells >= entry_cells && i <= cells - entry_cells; i += entry_cells) {
      const uint8_t* entry = ranges + i * sizeof(fdt32_t);
      uint64_t size = cell(entry, ac);
      if (sc == 2) size = (size << 32) | cell(entry, ac + 1);
      if (size == 0) continue;
      if (ac == 2 && cell(entry, 0) != 0) continue;  // above 4 GiB
      uint32_t base = cell(entry, ac - 1);
      // As a distance from the base: base + size may pass 2^64 with two size cells.
      if (base <= estimate && estimate - base < size) return estimate;
      if (base < lowest) lowest = base;
    }
  }
  // A base that cannot be rounded up inside 32 bits is no usable RAM base either.
  if (lowest == no_range || lowest > highest_roundable_base) return estimate;
  return ((lowest - 1) | base_alignment_mask) + 1;
}
