/*
 * Gives the boot tests a resettable firmware, device trees to feed to the stub, and readers for
 * what the stub leaves behind. The typed property readers both go through property(), so a missing
 * node, a missing property and a value of the wrong shape all come back as an empty optional. Maps
 * are walked by the descriptor size the caller passes, not by the size of the structure.
 */
#include "stub_boot_support.h"

#include <cstring>
#include <new>

#include "host_seams.h"
#include "libfdt.h"

namespace stub_test {

FirmwareTest::FirmwareTest() {
  reset_host_seams();
}

void FirmwareTest::fresh_firmware() {
  // The old object is destroyed before the new one is built in the same storage, so references to
  // fw stay usable while its hooks, faults and logs are gone.
  fw.~fake_firmware();
  new (&fw) fake::fake_firmware();
  reset_host_seams();
}

void* make_tree(fake::fake_firmware& fw, uint32_t room, const std::function<void(void*)>& fill) {
  void* fdt = fw.scratch(room);
  EXPECT_EQ(fdt_create_empty_tree(fdt, static_cast<int>(room)), 0);
  if (fill) fill(fdt);
  // Packing shrinks the recorded total size to what is used, so fdt_totalsize() is usually well
  // below room afterwards.
  EXPECT_EQ(fdt_pack(fdt), 0);
  return fdt;
}

std::optional<std::vector<uint8_t>> property(const void* fdt, const char* path,
                                             const char* name) {
  int node = fdt_path_offset(fdt, path);
  if (node < 0) return std::nullopt;
  int len = 0;
  const void* p = fdt_getprop(fdt, node, name, &len);
  if (p == nullptr) return std::nullopt;
  auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + len);
}

std::optional<std::string> string_property(const void* fdt, const char* path,
                                           const char* name) {
  auto p = property(fdt, path, name);
  // The value must end in a NUL, since the string below is built up to the first one; of a string
  // list only the first string is returned.
  if (!p || p->empty() || p->back() != 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p->data()));
}

std::optional<uint64_t> number_property(const void* fdt, const char* path, const char* name) {
  auto p = property(fdt, path, name);
  if (!p || (p->size() != 4 && p->size() != 8)) return std::nullopt;
  uint64_t v = 0;
  // Cells are big-endian: bytes 00 00 01 02 give 0x102 on any host.
  for (uint8_t b : *p) v = (v << 8) | b;
  return v;
}

std::string console_text(const fake::fake_firmware& fw) {
  std::string out;
  for (char c : fw.console_utf8())
    if (c != '\r') out.push_back(c);
  return out;
}

size_t live_count(const fake::fake_firmware& fw, fake::allocation_kind kind) {
  size_t n = 0;
  for (const auto& a : fw.live_allocations()) n += a.kind == kind;
  return n;
}

std::vector<descriptor> read_map(const void* map, uint32_t map_size, uint32_t desc_size) {
  std::vector<descriptor> out;
  auto* bytes = static_cast<const uint8_t*>(map);
  // The lower bound keeps the 40-byte copy inside one descriptor and stops a size of 0 from
  // looping forever. An incomplete descriptor at the end is dropped: 100 bytes at 48 each give two
  // entries.
  for (uint32_t off = 0; desc_size >= 40 && off + desc_size <= map_size; off += desc_size) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, bytes + off, sizeof(d));
    out.push_back({d.Type, d.PhysicalStart, d.VirtualStart, d.NumberOfPages, d.Attribute});
  }
  return out;
}

}  // namespace stub_test
