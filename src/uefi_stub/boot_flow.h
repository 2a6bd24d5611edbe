// The EFI application's entry point: the whole firmware side of the boot.
#pragma once

#include <stdint.h>

#include "efi.h"

// The memory-reservation list head published for the kernel: an empty list.
struct memreserve_head {
  int32_t size;
  int32_t count;
  uint64_t next;
};
static_assert(sizeof(memreserve_head) == 16);

// Initial RAM disk: below the kernel destination rounded down to 4 MiB plus 512 MiB.
constexpr uint32_t INITRD_LIMIT_ALIGN = 0x400000;
constexpr uint32_t INITRD_LIMIT_SPAN = 0x20000000;

// Runs the boot sequence. Returns only on failure, with what it took given back (the
// CPU-mode record and the tables it installed for the kernel stay); on success it ends
// in the decompressor's second entry.
extern "C" EFI_STATUS stub_boot_flow(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);
