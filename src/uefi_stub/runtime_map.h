// The runtime virtual map: virtual addresses for the firmware's runtime regions, chosen
// before the exit from boot services and installed right after it.
#pragma once

#include <stdint.h>

#include "efi.h"

constexpr uint64_t RUNTIME_VA_GRANULE = 0x10000;        // 64 KiB
constexpr uint64_t RUNTIME_VA_LARGE_GRANULE = 0x200000; // 2 MiB, for large aligned regions

// Gives every runtime descriptor of `map` (map_size bytes, walked by desc_size) its
// virtual start, in place: upward from runtime_va_origin, or equal to its physical start
// when runtime_nx_data_required or keep_physical_runtime_map is set. Unless
// keep_physical_runtime_map is set, copies the runtime descriptors, as changed, to
// `list` (list_capacity bytes) from its start and stores their number in *count.
// Returns 0, or EFI_BUFFER_TOO_SMALL when they would not fit in the list (then *count
// is 0). Calls no firmware service.
EFI_STATUS build_runtime_va_map(EFI_MEMORY_DESCRIPTOR* map, uint32_t map_size,
                                uint32_t desc_size, EFI_MEMORY_DESCRIPTOR* list,
                                uint32_t list_capacity, uint32_t* count);

// After a successful ExitBootServices: hands the `count` descriptors of `list` to
// SetVirtualAddressMap unless keep_physical_runtime_map is set. When the firmware
// refuses, every runtime descriptor of `map` gets virtual start 0, which tells the
// kernel that no virtual map is in force. Logs nothing.
void install_runtime_va_map(EFI_MEMORY_DESCRIPTOR* list, uint32_t count,
                            EFI_MEMORY_DESCRIPTOR* map, uint32_t map_size,
                            uint32_t desc_size, uint32_t desc_version);
