// The stub's memory from the firmware: pool blocks, page ranges below a limit or at a
// first-fit address, the firmware memory map, and configuration tables by GUID. Every
// call goes through firmware_system_table; none of these prints a message.
//
// Addresses are 32-bit: the image lives below 4 GiB and hands the kernel 32-bit values.
#pragma once

#include "efi.h"

// Descriptors are walked with the size the firmware reports; a size below the record's
// own 40 bytes cannot describe a descriptor and is refused.
constexpr uint32_t MEMORY_DESCRIPTOR_MIN_SIZE = sizeof(EFI_MEMORY_DESCRIPTOR);

// Room left at the end of a fetched map, in descriptors: a later fetch into the same
// buffer (after the map changed) still fits.
constexpr uint32_t MEMORY_MAP_SPARE_DESCRIPTORS = 8;
// The first buffer holds this many 40-byte descriptors.
constexpr uint32_t MEMORY_MAP_FIRST_DESCRIPTORS = 32;

// How a caller asks for the memory map. Every target belongs to the caller.
//   map:          receives the address of the map buffer (a pool block of buffer_size bytes)
//   map_size:     bytes; before a GetMemoryMap call the capacity, after it the bytes
//                 written (or needed, when the buffer was too small)
//   desc_size:    bytes per descriptor as reported
//   desc_version: may be null; written only on success
//   map_key:      may be null; written only on success
//   buffer_size:  bytes of the pool block
struct memory_map_request {
  EFI_MEMORY_DESCRIPTOR** map;
  uint32_t* map_size;
  uint32_t* desc_size;
  uint32_t* desc_version;
  uint32_t* map_key;
  uint32_t* buffer_size;
};

// Pool blocks. pool_alloc takes loader data, the type of every block but two.
EFI_STATUS pool_alloc_typed(EFI_MEMORY_TYPE type, uint32_t size, void** block);
EFI_STATUS pool_alloc(uint32_t size, void** block);
void pool_free(void* block);

// Pages of 4 KiB for a byte size (0 bytes are 0 pages), without overflow.
uint32_t page_count(uint32_t size);

// The firmware memory map into a new pool block with at least eight spare descriptor
// slots behind it. Returns 0 with every target of the request set (the caller frees
// *map with pool_free); or AllocatePool's or GetMemoryMap's failure status, or
// EFI_UNSUPPORTED when a successful GetMemoryMap reports a descriptor size below 40, or
// EFI_OUT_OF_RESOURCES when the needed size passes 4 GiB; after a failure nothing stays
// allocated. A buffer found too small grows by eight descriptors of the size reported
// with it, or of 40 bytes when that size is smaller (or was left unset).
EFI_STATUS fetch_firmware_memory_map(const memory_map_request& request);

// The number of whole descriptors in a map; 0 when desc_size is below 40.
uint32_t memory_map_count(uint32_t map_size, uint32_t desc_size);
// Descriptor `index` of a map walked with desc_size.
inline EFI_MEMORY_DESCRIPTOR* memory_map_entry(EFI_MEMORY_DESCRIPTOR* map, uint32_t desc_size,
                                               uint32_t index) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(reinterpret_cast<uint8_t*>(map) +
                                                  static_cast<uintptr_t>(index) * desc_size);
}

// Loader-data pages for `size` bytes wholly at or below `max`. Returns AllocatePages'
// status; *address is written only on success.
EFI_STATUS alloc_pages_under_limit(uint32_t size, uint32_t* address, uint32_t max);

// Gives back the pages of `size` bytes at `address`; a size of 0 does nothing.
void release_page_range(uint32_t size, uint32_t address);

// Loader-data pages for `size` bytes at the lowest `align`-aligned start at or above
// `min` inside the first conventional-memory descriptor, in map order, that holds them
// below 4 GiB. `align` is a power of two; below 4096 it counts as 4096. Returns 0,
// EFI_NOT_FOUND, or the failure status of the map fetch; *address is written only on
// success.
EFI_STATUS alloc_lowest_fit(uint32_t size, uint32_t align, uint32_t* address, uint32_t min);

// The vendor table of the first configuration-table entry with this GUID, or null.
void* lookup_vendor_table(EFI_GUID guid);
