// The memory-map fetch, the first-fit allocation and the runtime-map walk on any map the
// firmware could report: any descriptor size that is a multiple of 8 (0 and below the
// record's 40 bytes included), any descriptor contents, a map that grows between calls, failing calls.
//
// Input: u16 descriptor size (mod 16, times 8), a flags byte, u32 size, an alignment shift, u32
// minimum address, u16 runtime-list capacity, then the map's bytes.
//
// Checks: nothing is read outside the map buffer (malloc'd at its size) nor written
// outside the runtime list; a fetched map has at least eight free descriptor slots and
// is the only live block; the first-fit walk asks for exactly the candidates, in map
// order, that an overflow-free computation finds, stops at the first granted one and
// gives its map back; the runtime list holds the map's runtime descriptors in order.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_firmware.h"
#include "memory_services.h"
#include "runtime_map.h"
#include "stub_globals.h"

namespace {

using u128 = unsigned __int128;
constexpr uint64_t FOUR_GIB = 0x100000000ull;
constexpr uint64_t RUNTIME_BIT = 1ull << 63;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_memory_map: %s\n", what);
  std::abort();
}

uint64_t read_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

EFI_MEMORY_DESCRIPTOR descriptor_at(const std::vector<uint8_t>& map, size_t offset) {
  EFI_MEMORY_DESCRIPTOR d;
  std::memcpy(&d, map.data() + offset, sizeof(d));
  return d;
}

// The candidate starts of the first-fit walk, in map order.
std::vector<uint64_t> candidates(const std::vector<uint8_t>& map, uint32_t desc_size,
                                 uint32_t size, uint32_t align, uint32_t min) {
  std::vector<uint64_t> out;
  if (desc_size < 40) return out;
  uint64_t pages = (uint64_t{size} + 4095) / 4096;
  u128 need = u128{pages} * 4096;
  u128 a = align < 4096 ? 4096 : align;
  for (size_t at = 0; at + desc_size <= map.size(); at += desc_size) {
    EFI_MEMORY_DESCRIPTOR d = descriptor_at(map, at);
    if (d.Type != 7 || d.NumberOfPages < pages) continue;
    u128 start = d.PhysicalStart > min ? d.PhysicalStart : min;
    if (start != 0) start = ((start - 1) | (a - 1)) + 1;
    if (start + need > u128{d.PhysicalStart} + u128{d.NumberOfPages} * 4096) continue;
    // The address is handed back in 32 bits: a start of 4 GiB cannot be, even for 0 bytes.
    if (start >= FOUR_GIB || start + need > FOUR_GIB) continue;
    out.push_back(static_cast<uint64_t>(start));
  }
  return out;
}

void check_fetch(uint32_t desc_size, uint8_t flags, const std::vector<uint8_t>& map) {
  ff::reset();
  ff::fw().map = map;
  ff::fw().desc_size = desc_size;
  ff::fw().map_grow = (flags & 1) ? desc_size * ((flags >> 1) % 4 + 1) : 0;
  if (flags & 0x08) ff::fw().map_fail_status = EFI_INVALID_PARAMETER;
  EFI_MEMORY_DESCRIPTOR* out = nullptr;
  uint32_t map_size = 0, got_desc = 0, version = 0, key = 0, buffer = 0;
  memory_map_request request = {&out, &map_size, &got_desc, &version, &key, &buffer};
  EFI_STATUS status = fetch_firmware_memory_map(request);
  if (status == EFI_SUCCESS) {
    if (got_desc < 40 || map_size > buffer || (buffer - map_size) / got_desc < 8)
      fail("a fetched map without eight free slots");
    if (ff::fw().pool.size() != 1 || ff::fw().pool.at(out) != buffer)
      fail("the map is not the one live block of buffer_size bytes");
    pool_free(out);
  } else if (!ff::fw().pool.empty()) {
    fail("a failed fetch left a block");
  }
  if (ff::fw().bad_frees) fail("a block given back twice or never taken");
}

void check_lowest_fit(uint32_t desc_size, uint8_t flags, uint32_t size, uint32_t align,
                      uint32_t min, const std::vector<uint8_t>& map) {
  ff::reset();
  ff::fw().map = map;
  ff::fw().desc_size = desc_size;
  ff::fw().page_fail_mask = flags >> 4;
  std::vector<uint64_t> expected = candidates(map, desc_size, size, align, min);
  uint32_t address = 0x5a5a5a5a;
  EFI_STATUS status = alloc_lowest_fit(size, align, &address, min);
  if (!ff::fw().pool.empty() || ff::fw().bad_frees) fail("the walk's map was not given back");
  if (desc_size < 40) {
    if (status == EFI_SUCCESS) fail("a map with descriptors below 40 bytes was walked");
    return;
  }
  const auto& calls = ff::fw().page_calls;
  size_t granted = expected.size();
  for (size_t i = 0; i < expected.size(); i++)
    if (i >= 64 || !((ff::fw().page_fail_mask >> i) & 1)) {
      granted = i;
      break;
    }
  size_t asked = granted < expected.size() ? granted + 1 : expected.size();
  if (calls.size() != asked) {
    for (uint64_t e : expected) std::fprintf(stderr, "expected 0x%llx\n", (unsigned long long)e);
    for (const ff::page_call& c : calls)
      std::fprintf(stderr, "asked 0x%llx (%llu pages)\n", (unsigned long long)c.address,
                   (unsigned long long)c.pages);
    fail("the walk asked for another number of candidates");
  }
  for (size_t i = 0; i < asked; i++) {
    if (calls[i].type != AllocateAddress || calls[i].address != expected[i] ||
        calls[i].pages != (uint64_t{size} + 4095) / 4096)
      fail("the walk asked for another candidate");
  }
  if (granted < expected.size()) {
    if (status != EFI_SUCCESS || address != expected[granted]) fail("wrong first fit");
  } else if (status != EFI_NOT_FOUND || address != 0x5a5a5a5a) {
    fail("no fit must be EFI_NOT_FOUND, the address untouched");
  }
}

void check_runtime_walk(uint32_t desc_size, uint32_t capacity, const std::vector<uint8_t>& map) {
  ff::reset();
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(map.size() ? map.size() : 1));
  if (!map.empty()) std::memcpy(copy, map.data(), map.size());
  uint8_t* list = static_cast<uint8_t*>(std::malloc(capacity ? capacity : 1));
  uint32_t count = 12345;
  EFI_STATUS status = build_runtime_va_map(reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(copy),
                                           static_cast<uint32_t>(map.size()), desc_size,
                                           reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(list),
                                           capacity, &count);
  if (desc_size >= 40) {
    std::vector<size_t> runtime;
    for (size_t at = 0; at + desc_size <= map.size(); at += desc_size)
      if (descriptor_at(map, at).Attribute & RUNTIME_BIT) runtime.push_back(at);
    if (status == EFI_SUCCESS) {
      if (count != runtime.size()) fail("runtime list of another length");
      for (size_t i = 0; i < runtime.size(); i++) {
        // The list holds the map's descriptors as changed in place.
        if (std::memcmp(list + i * desc_size, copy + runtime[i], desc_size) != 0)
          fail("runtime list entry differs from its descriptor");
        EFI_MEMORY_DESCRIPTOR d = descriptor_at(map, runtime[i]);
        EFI_MEMORY_DESCRIPTOR e;
        std::memcpy(&e, copy + runtime[i], sizeof(e));
        if (e.Type != d.Type || e.PhysicalStart != d.PhysicalStart ||
            e.NumberOfPages != d.NumberOfPages || e.Attribute != d.Attribute)
          fail("the walk changed more than the virtual start");
      }
    } else if (status != EFI_BUFFER_TOO_SMALL || count != 0) {
      fail("a refused runtime list must report 0 descriptors");
    }
  }
  std::free(list);
  std::free(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t HEADER = 14;
  if (size < HEADER || size > HEADER + 64 * 128) return -1;
  // Multiples of 8, as firmware reports them, so that every field stays aligned.
  uint32_t desc_size = static_cast<uint32_t>(read_le(data, 2) % 16) * 8;
  uint8_t flags = data[2];
  uint32_t alloc_size = static_cast<uint32_t>(read_le(data + 3, 4));
  uint32_t align = 1u << (data[7] % 32);
  uint32_t min = static_cast<uint32_t>(read_le(data + 8, 4));
  uint32_t capacity = static_cast<uint32_t>(read_le(data + 12, 2));
  std::vector<uint8_t> map(data + HEADER, data + size);

  check_fetch(desc_size, flags, map);
  check_lowest_fit(desc_size, flags, alloc_size, align, min, map);
  check_runtime_walk(desc_size, capacity, map);
  return 0;
}
