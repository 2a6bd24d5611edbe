// The test firmware's memory: the map, page allocation by splitting conventional
// descriptors, the pool arena and the ledger of live allocations.
#include <sanitizer/asan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "fake_firmware.h"

namespace fake {
namespace {

constexpr uint64_t WB = EFI_MEMORY_WB;
constexpr uint64_t FOUR_GIB = 0x100000000ull;
// The fence follows directly on the requested size, so it catches overruns of up to 32 bytes.
constexpr uint64_t POOL_REDZONE = 32;
constexpr uint8_t FRESH_BYTE = 0xA5;  // new blocks and pages are not zeroed
constexpr uint8_t FREED_BYTE = 0xDD;

// The end is exclusive: it is the address of the first byte after the region.
uint64_t region_end(const region& r) { return r.start + r.pages * PAGE; }

// The last test rejects a sum that wrapped round zero, which could otherwise pass as being below
// RAM_END.
bool in_ram(uint64_t start, uint64_t size) {
  return start >= RAM_BASE && start + size <= RAM_END && start + size >= start;
}

// Addresses in the map are used directly as host pointers. A test map may describe ranges with no
// memory behind them, so those are skipped here and in the two helpers below.
void fill(uint64_t start, uint64_t size, uint8_t byte) {
  if (in_ram(start, size)) std::memset(reinterpret_cast<void*>(start), byte, size);
}

void poison(uint64_t start, uint64_t size) {
  if (in_ram(start, size)) ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(start), size);
}

void unpoison(uint64_t start, uint64_t size) {
  if (in_ram(start, size)) ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(start), size);
}

// Conventional memory is what allocations are cut from, so it cannot be asked for as a type;
// freeing is what turns pages back into it.
bool valid_allocation_type(EFI_MEMORY_TYPE type) {
  return type < EfiMaxMemoryType && type != EfiConventionalMemory &&
         type != EfiPersistentMemory;
}

}  // namespace

// Free memory ends at FIRMWARE_BASE, so page allocation cannot hand out the areas above it. The
// pool arena is one fixed descriptor, which is why pool calls leave the descriptors as they are.
void fake_firmware::set_default_map() {
  map_ = {
      {RAM_BASE, (IMAGE_BASE - RAM_BASE) / PAGE, EfiConventionalMemory, WB},
      {IMAGE_BASE, 0x100000 / PAGE, EfiLoaderCode, WB},
      {IMAGE_BASE + 0x100000, (FIRMWARE_BASE - IMAGE_BASE - 0x100000) / PAGE,
       EfiConventionalMemory, WB},
      {RUNTIME_CODE_BASE, 0x100000 / PAGE, EfiRuntimeServicesCode, WB | EFI_MEMORY_RUNTIME},
      {RUNTIME_DATA_BASE, 0x100000 / PAGE, EfiRuntimeServicesData, WB | EFI_MEMORY_RUNTIME},
      {SCRATCH_BASE, (POOL_BASE - SCRATCH_BASE) / PAGE, EfiReservedMemoryType, WB},
      {POOL_BASE, (POOL_END - POOL_BASE) / PAGE, EfiBootServicesData, WB},
  };
  map_changed();
}

// Free memory over the firmware area would let page allocation overwrite the pool arena, so such a
// map stops the test run at once. The ledger is not touched: earlier allocations stay live under
// the new map.
void fake_firmware::set_memory_map(std::vector<region> regions) {
  for (const region& r : regions) {
    if (r.type == EfiConventionalMemory && r.start < RAM_END && region_end(r) > FIRMWARE_BASE) {
      std::fprintf(stderr,
                   "fake firmware: conventional memory at 0x%llx overlaps the firmware area\n",
                   static_cast<unsigned long long>(r.start));
      std::abort();
    }
  }
  map_ = std::move(regions);
  map_changed();
}

void fake_firmware::set_descriptor_size(uint32_t size) {
  desc_size_ = size;
  // A key obtained with the old descriptor size must not remain valid.
  map_changed();
}

void fake_firmware::record_allocation(allocation_kind kind, uint64_t address, uint64_t size,
                                      uint32_t type) {
  // Entries are keyed by start address, so a record at the same address replaces the old one. Each
  // record takes a new serial, including what remains after a partial free.
  ledger_[address] = {kind, address, size, type, serial_++};
}

std::vector<allocation> fake_firmware::live_allocations() const {
  std::vector<allocation> out;
  for (auto& [address, a] : ledger_) out.push_back(a);
  return out;
}

std::string fake_firmware::ledger_report() const {
  std::ostringstream s;
  for (auto& [address, a] : ledger_) {
    // The base is set back to decimal before the serial, which also keeps the next line's type
    // decimal.
    s << (a.kind == allocation_kind::pool ? "pool" : "pages") << " type " << a.memory_type
      << " at 0x" << std::hex << a.address << " size 0x" << a.size << std::dec << " (#"
      << a.serial << ")\n";
  }
  return s.str();
}

// Only the exact start of a live block matches; a pointer into its middle does not.
bool fake_firmware::is_pool_block(const void* p) const {
  auto it = ledger_.find(reinterpret_cast<uint64_t>(p));
  return it != ledger_.end() && it->second.kind == allocation_kind::pool;
}

// Splits descriptor `index` so that [start, start + pages) gets `type`; the parts stay
// where the descriptor stood, so the map keeps its order.
bool fake_firmware::carve(size_t index, uint64_t start, uint64_t pages, uint32_t type) {
  // This is a copy because the descriptor is erased below. The caller must have checked that the
  // range lies inside it.
  region d = map_[index];
  uint64_t end = start + pages * PAGE;
  std::vector<region> split;
  // Parts of zero pages are left out, so a range covering the whole descriptor only changes its
  // type. Neighbours of equal type are not merged: two pages freed one by one stay two
  // descriptors, and a later two-page request cannot span them.
  if (start > d.start) split.push_back({d.start, (start - d.start) / PAGE, d.type, d.attribute});
  // The attributes are inherited, so a type that needs another flag must have it added by the
  // caller.
  split.push_back({start, pages, type, d.attribute});
  if (end < region_end(d)) split.push_back({end, (region_end(d) - end) / PAGE, d.type, d.attribute});
  map_.erase(map_.begin() + static_cast<long>(index));
  map_.insert(map_.begin() + static_cast<long>(index), split.begin(), split.end());
  map_changed();
  return true;
}

// Highest fitting range below the limit, in backed RAM, as a firmware allocating from
// the top down would pick it.
bool fake_firmware::find_pages(EFI_ALLOCATE_TYPE, uint64_t pages, uint64_t limit,
                               uint64_t* start, size_t* index) const {
  bool found = false;
  uint64_t size = pages * PAGE;
  for (size_t i = 0; i < map_.size(); i++) {
    const region& d = map_[i];
    // The pages found here will be filled through host pointers, so a region has to be backed in
    // full.
    if (d.type != EfiConventionalMemory || !in_ram(d.start, d.pages * PAGE)) continue;
    uint64_t top = region_end(d);
    // The limit is inclusive and the result is rounded down to a page: 0x400ff7ff gives a top of
    // 0x400ff000. Comparing with top - 1 first means that a limit of all ones never reaches the
    // addition.
    if (limit < top - 1) top = (limit + 1) & ~uint64_t{PAGE - 1};
    // This also drops regions lying wholly above the limit, before the subtraction below could go
    // under their start.
    if (top < d.start + size) continue;
    uint64_t candidate = top - size;
    // The highest candidate wins whatever the order of the map.
    if (!found || candidate > *start) {
      *start = candidate;
      *index = i;
      found = true;
    }
  }
  return found;
}

EFI_STATUS fake_firmware::allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                         UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || pages == 0 || type >= MaxAllocateType ||
      !valid_allocation_type(memory_type))
    return EFI_INVALID_PARAMETER;
  uint64_t size = static_cast<uint64_t>(pages) * PAGE;
  uint64_t start = 0;
  size_t index = 0;
  if (type == AllocateAddress) {
    start = *memory;
    // An unaligned address counts as a place that is not available, not as a bad parameter.
    if (start & (PAGE - 1)) return EFI_NOT_FOUND;
    bool found = false;
    for (size_t i = 0; i < map_.size() && !found; i++) {
      const region& d = map_[i];
      // The whole range must fit in one free descriptor, and the middle test refuses a range that
      // wraps.
      if (d.type == EfiConventionalMemory && start >= d.start && start + size >= start &&
          start + size <= region_end(d)) {
        index = i;
        found = true;
      }
    }
    if (!found) return EFI_NOT_FOUND;
  } else {
    // A request for any pages is handled as one limited to the last byte below 4 GiB.
    uint64_t limit = type == AllocateMaxAddress ? *memory : FOUR_GIB - 1;
    if (!find_pages(type, pages, limit, &start, &index)) return EFI_NOT_FOUND;
  }
  carve(index, start, pages, memory_type);
  record_allocation(allocation_kind::pages, start, size, memory_type);
  // The pages may still be poisoned from an earlier free, and AddressSanitizer checks memset too,
  // so they are opened before being filled.
  unpoison(start, size);
  fill(start, size, FRESH_BYTE);
  *memory = start;
  return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  uint64_t size = static_cast<uint64_t>(pages) * PAGE;
  // The range must lie inside one live page allocation; what is left of it stays.
  auto it = ledger_.upper_bound(memory);
  // When the first later entry is also the first of all, no allocation starts at or below this
  // address.
  if (pages == 0 || it == ledger_.begin()) {
    bad_frees++;
    return EFI_NOT_FOUND;
  }
  // This is the last allocation starting at or below the address. Freeing 0x40011000 from two
  // pages at 0x40010000 steps back to the entry for 0x40010000.
  --it;
  // The copy outlives the erase below and supplies the bounds of the parts that remain.
  allocation a = it->second;
  if (a.kind != allocation_kind::pages || memory + size > a.address + a.size ||
      (memory & (PAGE - 1))) {
    bad_frees++;
    return EFI_NOT_FOUND;
  }
  // The type must match the one allocated. If a test has replaced the map since, no descriptor may
  // fit, and then only the ledger changes.
  for (size_t i = 0; i < map_.size(); i++) {
    const region& d = map_[i];
    if (d.type == a.memory_type && memory >= d.start && memory + size <= region_end(d)) {
      carve(i, memory, pages, EfiConventionalMemory);
      break;
    }
  }
  // The old entry goes first because the front remainder is stored under the same address and
  // would be erased with it. Freeing the middle page of three leaves two entries.
  ledger_.erase(it);
  if (memory > a.address) record_allocation(allocation_kind::pages, a.address, memory - a.address, a.memory_type);
  if (memory + size < a.address + a.size)
    record_allocation(allocation_kind::pages, memory + size, a.address + a.size - memory - size,
                      a.memory_type);
  // Filling comes before poisoning, since a write to poisoned memory would itself be reported.
  fill(memory, size, FREED_BYTE);
  poison(memory, size);
  return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                         UINTN* desc_size, UINT32* version) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  UINTN needed = map_.size() * desc_size_;
  // With the option set, a call that returns too small a buffer gives the size needed but leaves
  // descriptor size and version unwritten, so a caller cannot rely on them yet.
  if (!descriptor_size_on_success_only) {
    if (desc_size) *desc_size = desc_size_;
    if (version) *version = desc_version_;
  }
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  auto* out = reinterpret_cast<uint8_t*>(map);
  for (const region& r : map_) {
    EFI_MEMORY_DESCRIPTOR d = {};
    d.Type = r.type;
    d.PhysicalStart = r.start;
    d.VirtualStart = 0;
    d.NumberOfPages = r.pages;
    d.Attribute = r.attribute;
    // Bytes beyond the structure are zeroed: with a size of 56 and a 40-byte structure, the last
    // 16. A smaller size gets only the first part of the structure.
    std::memset(out, 0, desc_size_);
    std::memcpy(out, &d, desc_size_ < sizeof(d) ? desc_size_ : sizeof(d));
    out += desc_size_;
  }
  *size = needed;
  // The key is written on success only, so it belongs to the map that was copied out.
  if (key) *key = map_key_;
  if (desc_size) *desc_size = desc_size_;
  if (version) *version = desc_version_;
  return EFI_SUCCESS;
}

void fake_firmware::grow_map() {
  // The map's size stands for no region found. Regions of one page are passed over, so that
  // cutting off the last page always leaves a free part.
  size_t index = map_.size();
  for (size_t i = 0; i < map_.size(); i++)
    if (map_[i].type == EfiConventionalMemory && map_[i].pages > 1 &&
        (index == map_.size() || map_[i].start > map_[index].start))
      index = i;
  if (index == map_.size()) {
    // With nothing to split, the key still changes, so callers see a stale key either way.
    map_changed();
    return;
  }
  uint64_t page = region_end(map_[index]) - PAGE;
  carve(index, page, 1, EfiRuntimeServicesData);
  // The split has moved the entries, so the new page is looked up by its address rather than by
  // the old index.
  for (region& r : map_)
    if (r.start == page) r.attribute |= EFI_MEMORY_RUNTIME;
}

EFI_STATUS fake_firmware::allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (buffer == nullptr || !valid_allocation_type(type)) return EFI_INVALID_PARAMETER;
  uint64_t align = pool_alignment < 8 ? 8 : pool_alignment;
  // The mask needs a power of two. A 13-byte block with its fence uses 45 bytes, so with an
  // alignment of 8 the next block starts at offset 48.
  uint64_t at = (pool_next_ + align - 1) & ~(align - 1);
  // The size is tested alone first so that a huge request cannot wrap the sum.
  if (size > POOL_END || at + size + POOL_REDZONE > POOL_END) return EFI_OUT_OF_RESOURCES;
  // The arena is never reused: a block freed stays poisoned for the rest of the test.
  poison(pool_next_, at - pool_next_);
  // The fence moves the position on even for a block of size zero, so each block has an address of
  // its own in the ledger.
  pool_next_ = at + size + POOL_REDZONE;
  unpoison(at, size);
  fill(at, size, FRESH_BYTE);
  poison(at + size, POOL_REDZONE);
  record_allocation(allocation_kind::pool, at, size, type);
  // The descriptors stay the same; only the key goes stale, as on firmware whose pool calls alter
  // the map.
  if (pool_changes_map) map_changed();
  *buffer = ram(at);
  return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::free_pool(VOID* buffer) {
  // Null, a pointer into a block and a block already freed find no entry here, and the kind test
  // refuses page allocations.
  auto it = ledger_.find(reinterpret_cast<uint64_t>(buffer));
  if (it == ledger_.end() || it->second.kind != allocation_kind::pool) {
    bad_frees++;
    return EFI_INVALID_PARAMETER;
  }
  fill(it->second.address, it->second.size, FREED_BYTE);
  poison(it->second.address, it->second.size);
  // The entry supplies the address and size used above, so it is erased last.
  ledger_.erase(it);
  if (pool_changes_map) map_changed();
  return EFI_SUCCESS;
}

}  // namespace fake
