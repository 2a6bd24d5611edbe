// Placement of the kernel window by a first-fit walk of the firmware memory map.
#include "kernel_window.h"

#include "../decompressor/image_layout.h"
#include "log.h"
#include "memory_services.h"
#include "stub_globals.h"
#include "support.h"
#include "firmware.h"

// The window starts less than 2 MiB - 0x3000 above the region, so it ends inside it.
static_assert(KERNEL_BASE_ALIGN + KERNEL_WINDOW_SIZE <= KERNEL_REGION_SIZE,
              "the window must end inside the region");
static_assert(KERNEL_LOAD_OFFSET > KERNEL_RESERVE_OFFSET, "the destination lies in the window");

namespace {

void free_pages(uint32_t address, uint32_t bytes) {
  boot_services()->FreePages(static_cast<EFI_PHYSICAL_ADDRESS>(address), bytes / EFI_PAGE_SIZE);
}

}  // namespace

EFI_STATUS reserve_kernel_window(uint32_t* image_addr, uint32_t* image_size,
                                 uint32_t* reserve_addr, uint32_t* reserve_size) {
  uint32_t region = 0;
  EFI_STATUS status = alloc_lowest_fit(KERNEL_REGION_SIZE, KERNEL_REGION_ALIGN, &region, 0);
  if (EFI_ERROR(status)) {
    stub_log(LOG_ERR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  // A base up to 0x3000 below the region still puts the window inside it; otherwise
  // the next 2 MiB boundary does. The region lies below 4 GiB with 34 MiB to spare, so
  // rounding up cannot wrap.
  uint32_t misalign = region & (KERNEL_BASE_ALIGN - 1);
  uint32_t kernel_base;
  if (misalign <= KERNEL_RESERVE_OFFSET) {
    kernel_base = region - misalign;
  } else {
    kernel_base = region - misalign + KERNEL_BASE_ALIGN;
    stub_log(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
             static_cast<unsigned long>(region), static_cast<unsigned long>(kernel_base));
  }

  uint32_t window = kernel_base + KERNEL_RESERVE_OFFSET;
  *reserve_addr = window;
  *reserve_size = KERNEL_WINDOW_SIZE;
  if (window > region) free_pages(region, window - region);
  uint32_t window_end = window + KERNEL_WINDOW_SIZE;
  free_pages(window_end, region + KERNEL_REGION_SIZE - window_end);

  *image_addr = kernel_base + KERNEL_LOAD_OFFSET;
  *image_size = 0;
  stub_log(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
           static_cast<unsigned long>(*image_addr), static_cast<unsigned long>(window));
  return EFI_SUCCESS;
}

EFI_STATUS move_image_to(uint32_t* image_addr, uint32_t image_size, uint32_t alloc_size,
                         uint32_t preferred_addr, uint32_t alignment, uint32_t lowest_addr) {
  if (image_addr == nullptr || image_size == 0 || alloc_size == 0 || image_size > alloc_size)
    return EFI_INVALID_PARAMETER;
  EFI_PHYSICAL_ADDRESS at = preferred_addr;
  uint32_t target = preferred_addr;
  EFI_STATUS status =
      boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, page_count(alloc_size), &at);
  if (EFI_ERROR(status)) {
    status = alloc_lowest_fit(alloc_size, alignment, &target, lowest_addr);
    if (EFI_ERROR(status)) {
      stub_log(LOG_ERR "ERROR: Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(target)),
         reinterpret_cast<const void*>(static_cast<uintptr_t>(*image_addr)), image_size);
  *image_addr = target;
  return EFI_SUCCESS;
}
