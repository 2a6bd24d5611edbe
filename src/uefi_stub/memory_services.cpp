// Firmware memory services: pool blocks, the memory map, page ranges below a limit and
// at a first-fit address, and the configuration-table lookup.
#include "memory_services.h"

#include "stub_globals.h"
#include "support.h"
#include "firmware.h"

namespace {

constexpr uint64_t PAGE_MASK = EFI_PAGE_SIZE - 1;
constexpr uint64_t FOUR_GIB = 0x100000000ull;


}  // namespace

EFI_STATUS pool_alloc_typed(EFI_MEMORY_TYPE type, uint32_t size, void** block) {
  return boot_services()->AllocatePool(type, size, block);
}

EFI_STATUS pool_alloc(uint32_t size, void** block) {
  return pool_alloc_typed(EfiLoaderData, size, block);
}

void pool_free(void* block) { boot_services()->FreePool(block); }

uint32_t page_count(uint32_t size) {
  return (size >> EFI_PAGE_SHIFT) + ((size & PAGE_MASK) != 0 ? 1 : 0);
}

uint32_t memory_map_count(uint32_t map_size, uint32_t desc_size) {
  if (desc_size < MEMORY_DESCRIPTOR_MIN_SIZE) return 0;
  return map_size / desc_size;
}

EFI_STATUS fetch_firmware_memory_map(const memory_map_request& request) {
  *request.desc_size = MEMORY_DESCRIPTOR_MIN_SIZE;
  *request.map_size = MEMORY_MAP_FIRST_DESCRIPTORS * MEMORY_DESCRIPTOR_MIN_SIZE;
  *request.buffer_size = *request.map_size;
  for (;;) {
    void* block = nullptr;
    EFI_STATUS status = pool_alloc(*request.map_size, &block);
    if (EFI_ERROR(status)) return status;

    UINTN size = *request.map_size;
    UINTN key = 0;
    UINTN desc_size = 0;
    UINT32 version = 0;
    status = boot_services()->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR*>(block),
                                           &key, &desc_size, &version);
    *request.map_size = static_cast<uint32_t>(size);
    *request.desc_size = static_cast<uint32_t>(desc_size);
    if (status == EFI_SUCCESS) {
      // Descriptors are at least the record's 40 bytes; anything smaller is no map the
      // stub can walk (and a zero would be divided by).
      if (*request.desc_size < MEMORY_DESCRIPTOR_MIN_SIZE) {
        pool_free(block);
        return EFI_UNSUPPORTED;
      }
      if (*request.map_size <= *request.buffer_size) {
        uint32_t spare = (*request.buffer_size - *request.map_size) / *request.desc_size;
        if (spare >= MEMORY_MAP_SPARE_DESCRIPTORS) {
          if (request.map_key) *request.map_key = static_cast<uint32_t>(key);
          if (request.desc_version) *request.desc_version = version;
          *request.map = static_cast<EFI_MEMORY_DESCRIPTOR*>(block);
          return EFI_SUCCESS;
        }
      }
    } else if (status != EFI_BUFFER_TOO_SMALL) {
      pool_free(block);
      return status;
    }
    pool_free(block);
    // "Buffer too small" promises only the needed size: a firmware may leave the
    // descriptor size unset until a call succeeds, so it counts as at least 40 here.
    uint32_t step = *request.desc_size < MEMORY_DESCRIPTOR_MIN_SIZE ? MEMORY_DESCRIPTOR_MIN_SIZE
                                                                    : *request.desc_size;
    uint64_t grown = static_cast<uint64_t>(*request.map_size) +
                     static_cast<uint64_t>(MEMORY_MAP_SPARE_DESCRIPTORS) * step;
    if (grown >= FOUR_GIB) return EFI_OUT_OF_RESOURCES;
    *request.map_size = static_cast<uint32_t>(grown);
    *request.buffer_size = *request.map_size;
  }
}

EFI_STATUS alloc_pages_under_limit(uint32_t size, uint32_t* address, uint32_t max) {
  // The highest address at which a page ends. A limit below the first page's end leaves
  // no room (the modulo form would wrap it to 4 GiB).
  uint32_t top = (max + 1) & ~static_cast<uint32_t>(PAGE_MASK);
  if (top == 0 && max != 0xffffffffu) return EFI_OUT_OF_RESOURCES;
  EFI_PHYSICAL_ADDRESS memory = static_cast<uint32_t>(top - 1);
  EFI_STATUS status =
      boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, page_count(size), &memory);
  if (status == EFI_SUCCESS) *address = static_cast<uint32_t>(memory);
  return status;
}

void release_page_range(uint32_t size, uint32_t address) {
  if (size == 0) return;
  boot_services()->FreePages(static_cast<EFI_PHYSICAL_ADDRESS>(address), page_count(size));
}

EFI_STATUS alloc_lowest_fit(uint32_t size, uint32_t align, uint32_t* address, uint32_t min) {
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  uint32_t map_size = 0;
  uint32_t desc_size = 0;
  uint32_t buffer_size = 0;
  memory_map_request request = {&map, &map_size, &desc_size, nullptr, nullptr, &buffer_size};
  EFI_STATUS status = fetch_firmware_memory_map(request);
  if (EFI_ERROR(status)) return status;

  uint32_t pages = page_count(size);
  uint64_t need = static_cast<uint64_t>(pages) << EFI_PAGE_SHIFT;
  uint64_t a = align < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : align;

  status = EFI_NOT_FOUND;
  uint32_t count = memory_map_count(map_size, desc_size);
  for (uint32_t i = 0; i < count; i++) {
    const EFI_MEMORY_DESCRIPTOR* d = memory_map_entry(map, desc_size, i);
    if (d->Type != EfiConventionalMemory) continue;
    if (d->NumberOfPages < pages) continue;
    uint64_t start = d->PhysicalStart > min ? d->PhysicalStart : min;
    start = ((start - 1) | (a - 1)) + 1;
    // The address is handed back in 32 bits: the whole range must lie below 4 GiB (a
    // start that wrapped while being aligned fails too).
    if (start < d->PhysicalStart || start >= FOUR_GIB || need > FOUR_GIB - start) continue;
    // start + need against the descriptor's end, in pages so that nothing overflows.
    uint64_t span = start + need - d->PhysicalStart;
    if (((span + PAGE_MASK) >> EFI_PAGE_SHIFT) > d->NumberOfPages) continue;
    EFI_PHYSICAL_ADDRESS memory = start;
    if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &memory) !=
        EFI_SUCCESS)
      continue;
    *address = static_cast<uint32_t>(start);
    status = EFI_SUCCESS;
    break;
  }
  pool_free(map);
  return status;
}

void* lookup_vendor_table(EFI_GUID guid) {
  const EFI_SYSTEM_TABLE* st = firmware_system_table;
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    const EFI_CONFIGURATION_TABLE& entry = st->ConfigurationTable[i];
    if (memcmp(&entry.VendorGuid, &guid, sizeof(EFI_GUID)) == 0) return entry.VendorTable;
  }
  return nullptr;
}
