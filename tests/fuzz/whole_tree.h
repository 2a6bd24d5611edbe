// Shared by the device-tree fuzz targets (our library's side).
#pragma once

#include "libfdt.h"

// Whether our library reads every node and property of the tree. It refuses some trees
// that libfdt reads (empty or unreadable property names, say); where it does, it sees
// less than libfdt, and a comparison with libfdt's answers must step aside.
inline bool reads_whole_tree(const void* fdt) {
  int node = 0;
  for (int n = 0; n < 4096; n++) {
    int len;
    if (!fdt_get_name(fdt, node, &len)) return false;
    int p = fdt_first_property_offset(fdt, node);
    for (; p >= 0; p = fdt_next_property_offset(fdt, p)) {
      const char* name;
      if (!fdt_getprop_by_offset(fdt, p, &name, &len)) return false;
    }
    if (p != -FDT_ERR_NOTFOUND) return false;
    node = fdt_next_node(fdt, node, nullptr);
    if (node == -FDT_ERR_NOTFOUND) return true;
    if (node < 0) return false;
  }
  return false;
}
