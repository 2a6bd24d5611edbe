// More of the system's libfdt for the fuzz targets, beside tests/host/fdt/oracle.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace oracle {

// libfdt's whole-tree check: 0 when the blob is a sound tree within bufsize bytes.
int check_full(const void* fdt, size_t bufsize);
int get_mem_rsv_count(const void* fdt);

}  // namespace oracle

namespace oracle {

// The RAM-base check as the boot loader's tree describes it, read with libfdt.
uint32_t ram_start(uint32_t estimate, const void* fdt);

}  // namespace oracle
