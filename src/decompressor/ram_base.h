// The RAM-base check: start-up's estimate of where RAM begins, tested against the memory
// nodes of the boot loader's device tree.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The RAM base to use: the estimate when tree is 0, not a device tree, has no usable
// memory node or a range that holds the estimate; otherwise the lowest memory-range
// start, rounded up to 2 MiB. tree is the physical address the boot loader passed.
// Reads the tree only; uses the stack and no global.
uint32_t validate_ram_start(uint32_t estimate, uintptr_t tree);

// The root node's cell count property (a big-endian u32), or 1 when the root, the
// property or its first 4 bytes are missing.
uint32_t root_cell_count(const void* tree, const char* name);

#ifdef __cplusplus
}
#endif
