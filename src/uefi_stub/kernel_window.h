// The kernel window: the memory the decompressor unpacks the kernel into after the exit
// from boot services, taken from the firmware while it still runs.
#pragma once

#include <stdint.h>

#include "efi_types.h"

// A first-fit region of this size holds a 2 MiB-aligned kernel_base within reach of its
// start and the window above it. The window's size and its start above kernel_base are
// KERNEL_WINDOW_SIZE and KERNEL_RESERVE_OFFSET of image_layout.h, since they also bound
// the size of the kernel that tools/mkimage accepts.
constexpr uint32_t KERNEL_REGION_SIZE = 0x2200000;
constexpr uint32_t KERNEL_REGION_ALIGN = 0x1000;
constexpr uint32_t KERNEL_BASE_ALIGN = 0x200000;

// Allocates the region, picks kernel_base and keeps the 32 MiB window at kernel_base +
// 0x3000, giving the region's head and tail back. On success: *image_addr = kernel_base
// + 0x8000 (the kernel destination), *image_size = 0, *reserve_addr = the window,
// *reserve_size = 32 MiB. On failure (no conventional memory fits: the first-fit
// allocator's status) nothing is written and nothing stays allocated.
EFI_STATUS reserve_kernel_window(uint32_t* image_addr, uint32_t* image_size,
                                 uint32_t* reserve_addr, uint32_t* reserve_size);

// Copies image_size bytes at *image_addr to new pages of alloc_size bytes: at
// preferred_addr when free, else at the first fit of `alignment` at or above
// lowest_addr; stores the new address. The old copy stays allocated.
// EFI_INVALID_PARAMETER for a null address, a zero size or an image larger than the
// allocation; the first-fit status when no memory is found.
EFI_STATUS move_image_to(uint32_t* image_addr, uint32_t image_size, uint32_t alloc_size,
                         uint32_t preferred_addr, uint32_t alignment, uint32_t lowest_addr);
