// Shared pieces of the boot tests: a fixture with the test firmware and the host seams
// reset, trees built in firmware-visible memory, and readers of the kernel's tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_firmware.h"

namespace stub_test {

class FirmwareTest : public ::testing::Test {
 protected:
  FirmwareTest();
  // Replaces the firmware by a new one in its default state (only one may exist at a
  // time) and resets the host seams, for tests that boot more than once.
  void fresh_firmware();
  fake::fake_firmware fw;
};

// A tree of `room` bytes in the firmware's scratch memory: an empty tree that `fill`
// may extend through our device-tree library, packed afterwards.
void* make_tree(fake::fake_firmware& fw, uint32_t room,
                const std::function<void(void*)>& fill = nullptr);

// A property's bytes, or nothing when the node or the property is absent.
std::optional<std::vector<uint8_t>> property(const void* fdt, const char* path,
                                             const char* name);
std::optional<std::string> string_property(const void* fdt, const char* path,
                                           const char* name);
std::optional<uint64_t> number_property(const void* fdt, const char* path, const char* name);

// The console as UTF-8 with the console's CR LF turned back into LF.
std::string console_text(const fake::fake_firmware& fw);

// Live allocations of one kind and memory type.
size_t live_count(const fake::fake_firmware& fw, fake::allocation_kind kind);

// A descriptor of a map as the stub leaves it.
struct descriptor {
  uint32_t type;
  uint64_t physical;
  uint64_t virtual_start;
  uint64_t pages;
  uint64_t attribute;
};
std::vector<descriptor> read_map(const void* map, uint32_t map_size, uint32_t desc_size);

}  // namespace stub_test
