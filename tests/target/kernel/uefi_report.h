// The firmware road's hand-off as the kernel finds it: the UEFI memory map and system
// table named in "/chosen", dumped for the host to check.
#pragma once
#include <stdint.h>

// When the tree at TREE has the "/chosen" hand-off properties: reports uefi_mmap,
// uefi_mmap_size, uefi_mmap_desc_size, uefi_mmap_desc_ver, uefi_systab,
// uefi_config_count and uefi_config, and writes mmap.bin (the map), systab.bin (the
// system table's 72 bytes), config.bin (its configuration-table array) and tables.bin
// (16 bytes of each entry's table, zero for one that lies in no memory of the map).
// Pointers of the system table that SetVirtualAddressMap made virtual are turned back
// into physical ones through the map.
void report_uefi_handoff(uint32_t tree);
