// Virtual addresses for the runtime regions and SetVirtualAddressMap.
#include "runtime_map.h"

#include "memory_services.h"
#include "stub_globals.h"
#include "support.h"
#include "firmware.h"

namespace {

bool is_runtime(const EFI_MEMORY_DESCRIPTOR* d) { return (d->Attribute & EFI_MEMORY_RUNTIME) != 0; }

// The granule must be a power of two. With 64 KiB, 0x20003000 becomes 0x20010000.
uint64_t round_up(uint64_t value, uint64_t granule) {
  return (value + granule - 1) & ~(granule - 1);
}

}  // namespace

EFI_STATUS build_runtime_va_map(EFI_MEMORY_DESCRIPTOR* map, uint32_t map_size,
                                uint32_t desc_size, EFI_MEMORY_DESCRIPTOR* list,
                                uint32_t list_capacity, uint32_t* count) {
  uint64_t va = runtime_va_origin;
  uint32_t copied = 0;
  // Counts whole descriptors only; a zero descriptor size means no room instead of a division by
  // zero.
  uint32_t room = desc_size == 0 ? 0 : list_capacity / desc_size;
  uint32_t n = memory_map_count(map_size, desc_size);
  *count = 0;
  for (uint32_t i = 0; i < n; i++) {
    EFI_MEMORY_DESCRIPTOR* d = memory_map_entry(map, desc_size, i);
    if (!is_runtime(d)) continue;
    d->VirtualStart = d->PhysicalStart;
    // Leaves before the capacity check, so the list stays untouched and *count 0.
    if (keep_physical_runtime_map) continue;
    if (!runtime_nx_data_required) {
      // The offset within 64 KiB is kept. Two pages at 0x80011000 have base 0x80010000 and size
      // 0x3000; with va at 0x20000000 they start at 0x20001000, and va moves to 0x20003000, to be
      // rounded up for the next region.
      uint64_t base = d->PhysicalStart & ~(RUNTIME_VA_GRANULE - 1);
      uint64_t size = d->NumberOfPages * EFI_PAGE_SIZE + (d->PhysicalStart - base);
      bool large = (d->PhysicalStart & (RUNTIME_VA_LARGE_GRANULE - 1)) == 0 &&
                   size >= RUNTIME_VA_LARGE_GRANULE;
      va = round_up(va, large ? RUNTIME_VA_LARGE_GRANULE : RUNTIME_VA_GRANULE);
      d->VirtualStart = va + (d->PhysicalStart - base);
      va += size;
    }
    // The list is the first fetch's buffer: a final map with more runtime descriptors
    // than it holds cannot be handed over.
    if (copied == room) return EFI_BUFFER_TOO_SMALL;
    // Copies desc_size bytes, not the struct's size: firmware descriptors may be longer, and
    // SetVirtualAddressMap is given the same stride.
    memcpy(memory_map_entry(list, desc_size, copied), d, desc_size);
    copied++;
  }
  *count = copied;
  return EFI_SUCCESS;
}

void install_runtime_va_map(EFI_MEMORY_DESCRIPTOR* list, uint32_t count,
                            EFI_MEMORY_DESCRIPTOR* map, uint32_t map_size,
                            uint32_t desc_size, uint32_t desc_version) {
  if (keep_physical_runtime_map) return;
  EFI_STATUS status = runtime_services()->SetVirtualAddressMap(
      static_cast<UINTN>(count) * desc_size, desc_size, desc_version, list);
  if (!EFI_ERROR(status)) return;
  uint32_t n = memory_map_count(map_size, desc_size);
  for (uint32_t i = 0; i < n; i++) {
    EFI_MEMORY_DESCRIPTOR* d = memory_map_entry(map, desc_size, i);
    // build_runtime_va_map wrote the addresses into the map as well as the list, so they are
    // withdrawn here.
    if (is_runtime(d)) d->VirtualStart = 0;
  }
}
