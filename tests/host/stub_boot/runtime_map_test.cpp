// Virtual addresses for the runtime regions, the runtime list, and SetVirtualAddressMap.
#include <cstring>

#include "runtime_map.h"
#include "stub_boot_support.h"
#include "stub_globals.h"

namespace {

using stub_test::descriptor;
using stub_test::read_map;

constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t KiB = 1ull << 10;
constexpr uint64_t RT = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
// A value no rule would produce, so a region that was skipped can be told from one that was given
// an address.
constexpr uint64_t FIRMWARE_VA = 0x1234000;  // what the firmware left in virtual start

// Addresses start at 512 MiB and grow upward, keeping the offset within 64 KiB. The second runtime
// region lies 20 KiB past a 64 KiB boundary; the first one used up 4 KiB, so the next boundary is
// 512 MiB + 64 KiB and the result is 512 MiB + 84 KiB. The 2 MiB region that is aligned to 2 MiB
// moves on to the next 2 MiB boundary, 514 MiB.
struct region {
  uint32_t type;
  uint64_t physical;
  uint64_t pages;
  uint64_t attribute;
  uint64_t expected_virtual;  // with the default rules
};

// Runtime regions in map order with ordinary ones between them.
const region kRegions[] = {
    {EfiConventionalMemory, 2 * GiB - 16 * MiB, 0x100, EFI_MEMORY_WB, FIRMWARE_VA},
    {EfiRuntimeServicesCode, 2 * GiB + 64 * KiB, 1, RT, 512 * MiB},
    {EfiRuntimeServicesData, 2 * GiB + 2 * MiB + 20 * KiB, 3, RT, 512 * MiB + 84 * KiB},
    {EfiBootServicesData, 2 * GiB + 3 * MiB, 0x10, EFI_MEMORY_WB, FIRMWARE_VA},
    {EfiRuntimeServicesData, 2 * GiB + 4 * MiB, 512, RT, 514 * MiB},  // 2 MiB rule
    {EfiMemoryMappedIO, 2 * GiB + 8 * MiB, 256, RT, 516 * MiB},       // aligned, too short
};
// Must equal the number of entries in kRegions that carry EFI_MEMORY_RUNTIME; change both
// together.
constexpr uint32_t kRuntimeCount = 4;

// The firmware's map with `desc_size`-byte descriptors; bytes past the 40 of the record
// carry a pattern, so that a copy of only 40 bytes shows.
std::vector<uint8_t> build_map(uint32_t desc_size) {
  std::vector<uint8_t> map(std::size(kRegions) * desc_size);
  for (size_t i = 0; i < std::size(kRegions); i++) {
    const region& r = kRegions[i];
    EFI_MEMORY_DESCRIPTOR d = {r.type, r.physical, FIRMWARE_VA, r.pages, r.attribute};
    uint8_t* at = map.data() + i * desc_size;
    // The pattern goes in first and the record over it, so only the bytes after the record keep
    // it. It differs per entry, which also exposes a tail copied from the wrong descriptor. With
    // 40-byte descriptors there is no tail.
    std::memset(at, static_cast<int>(0x70 + i), desc_size);
    std::memcpy(at, &d, sizeof(d));
  }
  return map;
}

class RuntimeMap : public stub_test::FirmwareTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // Declared before map and list because both initializers use it, and members are initialized in
  // order of declaration.
  uint32_t desc_size = GetParam();
  std::vector<uint8_t> map = build_map(desc_size);
  // Room for eight descriptors, twice what the map needs. The 0xEE fill shows which entries were
  // written.
  std::vector<uint8_t> list = std::vector<uint8_t>(8 * desc_size, 0xEE);
  uint32_t count = 0xdead;

  // A capacity of 0 stands for the whole list, so this helper cannot pass an actual size of zero.
  EFI_STATUS build(uint32_t capacity = 0) {
    return build_runtime_va_map(reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()),
                                static_cast<uint32_t>(map.size()), desc_size,
                                reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(list.data()),
                                capacity ? capacity : static_cast<uint32_t>(list.size()), &count);
  }
  // The addresses are written into the map itself, so the results are read back from there and not
  // from the list.
  std::vector<descriptor> result() const {
    return read_map(map.data(), static_cast<uint32_t>(map.size()), desc_size);
  }
  // The list holds exactly the map's runtime descriptors, whole, in map order.
  void expect_list_is_runtime_descriptors() const {
    uint32_t k = 0;
    for (size_t i = 0; i < std::size(kRegions); i++) {
      if (!(kRegions[i].attribute & EFI_MEMORY_RUNTIME)) continue;
      ASSERT_LT(k, count);
      // The whole desc_size is compared, so the new virtual address and the pattern past the
      // record must both have reached the list.
      EXPECT_EQ(std::memcmp(list.data() + k * desc_size, map.data() + i * desc_size, desc_size), 0)
          << "list entry " << k;
      k++;
    }
    EXPECT_EQ(k, count);
  }
};

TEST_P(RuntimeMap, GivesRuntimeRegionsAddressesUpwardFromTheOrigin) {
  ASSERT_EQ(build(), EFI_SUCCESS);
  auto out = result();
  for (size_t i = 0; i < std::size(kRegions); i++)
    EXPECT_EQ(out[i].virtual_start, kRegions[i].expected_virtual) << "region " << i;
  EXPECT_EQ(count, kRuntimeCount);
  expect_list_is_runtime_descriptors();
}

TEST_P(RuntimeMap, EveryRunStartsAgainAtTheOriginAndTheListStart) {
  ASSERT_EQ(build(), EFI_SUCCESS);
  // The second run gets a fresh map but the same list and count. State carried over would show as
  // a count of 8 or a first address of 517 MiB, where the first run ended.
  map = build_map(desc_size);
  ASSERT_EQ(build(), EFI_SUCCESS);
  EXPECT_EQ(count, kRuntimeCount);
  EXPECT_EQ(result()[1].virtual_start, 512 * MiB);
  expect_list_is_runtime_descriptors();
}

TEST_P(RuntimeMap, PhysicalAddressesWhenAsked) {
  // novamap: identity in the map, nothing in the list. NX data: identity, all listed.
  for (int nx = 0; nx < 2; nx++) {
    SCOPED_TRACE(nx ? "runtime_nx_data_required" : "keep_physical_runtime_map");
    map = build_map(desc_size);
    std::fill(list.begin(), list.end(), 0xEE);
    // Both switches are set on each pass, so exactly one is on and the first pass does not leak
    // into the second.
    keep_physical_runtime_map = !nx;
    runtime_nx_data_required = nx;
    ASSERT_EQ(build(), EFI_SUCCESS);
    auto out = result();
    for (size_t i = 0; i < std::size(kRegions); i++) {
      bool runtime = kRegions[i].attribute & EFI_MEMORY_RUNTIME;
      EXPECT_EQ(out[i].virtual_start, runtime ? kRegions[i].physical : FIRMWARE_VA);
    }
    EXPECT_EQ(count, nx ? kRuntimeCount : 0u);
    if (nx) expect_list_is_runtime_descriptors();
    else EXPECT_EQ(list[0], 0xEE);
  }
}

TEST_P(RuntimeMap, ListOfTheFirstFetchBoundsTheCopy) {
  // Exactly four descriptors fit: with 40-byte descriptors 160 bytes are enough and 159 are not.
  EXPECT_EQ(build(kRuntimeCount * desc_size), EFI_SUCCESS);
  EXPECT_EQ(count, kRuntimeCount);
  // One byte short of the last descriptor: refused, and nothing past the room written.
  std::fill(list.begin(), list.end(), 0xEE);
  EXPECT_EQ(build(kRuntimeCount * desc_size - 1), EFI_BUFFER_TOO_SMALL);
  // A refused build reports no entries at all, even though earlier descriptors had room.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list[(kRuntimeCount - 1) * desc_size], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(DescriptorSizes, RuntimeMap, ::testing::Values(40u, 48u, 56u));

// Reuses the fixture's map and list but needs its own instantiation; the tests of RuntimeMap are
// not run again for it.
class InstallRuntimeMap : public RuntimeMap {
 protected:
  void install() {
    // Set by hand because no exit takes place here, and the map is installed only after boot
    // services have ended.
    fw.boot_services_exited = true;
    ASSERT_EQ(build(), EFI_SUCCESS);
    // The full map goes along with the list because a refusal by the firmware is recorded in the
    // map.
    install_runtime_va_map(reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(list.data()), count,
                           reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()),
                           static_cast<uint32_t>(map.size()), desc_size,
                           EFI_MEMORY_DESCRIPTOR_VERSION);
  }
};

TEST_P(InstallRuntimeMap, HandsTheListToTheFirmware) {
  install();
  // A failed assertion inside install() returns only from that helper, so the test checks for
  // itself that the map arrived.
  ASSERT_TRUE(fw.virtual_map_set);
  EXPECT_EQ(fw.virtual_map_descriptor_size, desc_size);
  ASSERT_EQ(fw.virtual_map.size(), kRuntimeCount);
  EXPECT_EQ(fw.virtual_map[0].VirtualStart, 512 * MiB);
  EXPECT_EQ(fw.virtual_map[3].PhysicalStart, 2 * GiB + 8 * MiB);
}

TEST_P(InstallRuntimeMap, NoCallWithPhysicalMap) {
  // With this switch the build lists nothing, and the firmware must then not be called at all, not
  // even with an empty list.
  keep_physical_runtime_map = 1;
  install();
  EXPECT_EQ(fw.calls(fake::service::SetVirtualAddressMap), 0);
}

TEST_P(InstallRuntimeMap, RefusedMapLeavesRuntimeRegionsAtZero) {
  fw.fail_always(fake::service::SetVirtualAddressMap, EFI_UNSUPPORTED);
  install();
  auto out = result();
  for (size_t i = 0; i < std::size(kRegions); i++) {
    bool runtime = kRegions[i].attribute & EFI_MEMORY_RUNTIME;
    // Zero replaces the addresses that build() had just assigned. Ordinary regions keep what the
    // firmware left there.
    EXPECT_EQ(out[i].virtual_start, runtime ? 0 : FIRMWARE_VA) << "region " << i;
  }
  EXPECT_TRUE(fw.console_writes.empty());
}

INSTANTIATE_TEST_SUITE_P(DescriptorSizes, InstallRuntimeMap, ::testing::Values(40u, 48u));

}  // namespace
