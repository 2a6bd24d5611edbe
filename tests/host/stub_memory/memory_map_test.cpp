// Fetching the firmware memory map: buffer sizing and regrowth, failures, and the
// descriptor sizes a walk can accept.
#include <gtest/gtest.h>

#include <vector>

#include "fake_firmware.h"
#include "memory_services.h"

namespace {

using fake::fake_firmware;
using fake::region;
using fake::service;

// n descriptors of 16 pages each, alternating conventional and reserved memory.
std::vector<region> regions(size_t n) {
  // 16 pages are 0x10000 bytes, the same as the step between starts, so the ranges touch without
  // overlapping.
  std::vector<region> out;
  for (size_t i = 0; i < n; i++)
    out.push_back({0x40000000 + i * 0x10000, 16,
                   i % 2 ? EfiReservedMemoryType : EfiConventionalMemory, EFI_MEMORY_WB});
  return out;
}

// The zeros are start values that a failed fetch leaves visible, since each member is handed over
// as an output target.
struct fetched {
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  uint32_t map_size = 0;
  uint32_t desc_size = 0;
  uint32_t desc_version = 0;
  uint32_t map_key = 0;
  uint32_t buffer_size = 0;
  EFI_STATUS status = EFI_SUCCESS;
};

// On success the caller owns the pool block in map and has to release it with pool_free.
fetched fetch() {
  fetched f;
  memory_map_request r = {&f.map, &f.map_size, &f.desc_size,
                          &f.desc_version, &f.map_key, &f.buffer_size};
  f.status = fetch_firmware_memory_map(r);
  return f;
}

// Lists each request in order, including blocks released since, so a regrowth shows as a second
// entry.
std::vector<uint64_t> pool_sizes(const fake_firmware& fw) {
  std::vector<uint64_t> sizes;
  for (auto& p : fw.pool_requests) sizes.push_back(p.size);
  return sizes;
}

class MemoryMap : public ::testing::Test {
 protected:
  fake_firmware fw;
};

// The first buffer is 1280 bytes. Twenty descriptors of 40 bytes use 800, and the 480 left hold 12
// more, enough for the eight spare slots the fetch insists on.
TEST_F(MemoryMap, TwentyDescriptorsFitTheFirstBuffer) {
  fw.set_memory_map(regions(20));
  fw.set_descriptor_size(40);
  fetched f = fetch();
  ASSERT_EQ(f.status, EFI_SUCCESS);
  EXPECT_EQ(pool_sizes(fw), std::vector<uint64_t>{1280});
  EXPECT_EQ(fw.calls(service::GetMemoryMap), 1);
  EXPECT_EQ(f.buffer_size, 1280u);
  EXPECT_EQ(f.map_size, 800u);
  EXPECT_EQ(f.desc_size, 40u);
  EXPECT_EQ(f.desc_version, 1u);
  EXPECT_EQ(f.map_key, fw.map_key());
  ASSERT_TRUE(fw.is_pool_block(f.map));
  auto want = fw.memory_map();
  ASSERT_EQ(memory_map_count(f.map_size, f.desc_size), want.size());
  for (uint32_t i = 0; i < want.size(); i++) {
    // Entries are found by the reported descriptor size, which the firmware may make larger than
    // the record.
    EXPECT_EQ(memory_map_entry(f.map, f.desc_size, i)->PhysicalStart, want[i].start);
    EXPECT_EQ(memory_map_entry(f.map, f.desc_size, i)->Type, want[i].type);
  }
  pool_free(f.map);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
}

// 25 descriptors take 1000 of the 1280 bytes. The remaining 280 hold seven, one short of eight, so
// although the map did fit, it is fetched again into 1000 + 8 * 40 = 1320 bytes.
TEST_F(MemoryMap, FewerThanEightSpareSlotsRegrowsTheBuffer) {
  fw.set_memory_map(regions(25));
  fw.set_descriptor_size(40);
  fetched f = fetch();
  ASSERT_EQ(f.status, EFI_SUCCESS);
  EXPECT_EQ(pool_sizes(fw), (std::vector<uint64_t>{1280, 1320}));
  EXPECT_EQ(f.buffer_size, 1320u);
  EXPECT_EQ(f.map_size, 1000u);
  // The first block has to be released on regrowth, so one allocation remains.
  ASSERT_EQ(fw.live_allocations().size(), 1u);
  EXPECT_EQ(fw.live_allocations()[0].size, 1320u);
}

// The retry adds eight slots to the size asked for: 2000 + 8 * 48 = 2384. The second answer uses
// 1920 bytes and leaves room for nine descriptors, so the loop stops there.
TEST_F(MemoryMap, NeededSizeFromTheFirmwareGrowsByEightDescriptors) {
  // The firmware asks for 2000 bytes of 48-byte descriptors, then fills 40 of them.
  fw.boot_services->GetMemoryMap = [](UINTN* size, EFI_MEMORY_DESCRIPTOR*, UINTN* key,
                                      UINTN* desc, UINT32* version) -> EFI_STATUS {
    *desc = 48;
    if (*size < 2000) {
      *size = 2000;
      return EFI_BUFFER_TOO_SMALL;
    }
    *size = 40 * 48;
    *key = 5;
    *version = 1;
    return EFI_SUCCESS;
  };
  fetched f = fetch();
  ASSERT_EQ(f.status, EFI_SUCCESS);
  EXPECT_EQ(pool_sizes(fw), (std::vector<uint64_t>{1280, 2384}));
  EXPECT_EQ(f.buffer_size, 2384u);
  EXPECT_EQ(f.map_size, 1920u);
  EXPECT_EQ(f.map_key, 5u);
  pool_free(f.map);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
}

// Thirty descriptors become 40, 50 and 60 as buffers are allocated. The sizes tried are 1280, then
// 1920 + 384 = 2304, 2400 + 384 = 2784 and 2880 + 384 = 3264. The fourth is the first to hold the
// map, with exactly eight slots to spare.
TEST_F(MemoryMap, MapThatGrowsWhileFetchingIsFollowed) {
  fw.set_memory_map(regions(30));
  fw.set_descriptor_size(48);
  // Each of the first three pool allocations adds ten descriptors to the map.
  fw.on_call(service::AllocatePool, [this] {
    if (fw.calls(service::AllocatePool) <= 3)
      fw.set_memory_map(regions(fw.memory_map().size() + 10));
  });
  fetched f = fetch();
  ASSERT_EQ(f.status, EFI_SUCCESS);
  EXPECT_EQ(f.map_size, 60u * 48);
  EXPECT_GE((f.buffer_size - f.map_size) / f.desc_size, 8u);
  // ExitBootServices accepts just the key of the current map, so the key has to come from the last
  // fetch and not from an earlier round.
  EXPECT_EQ(f.map_key, fw.map_key());
  ASSERT_EQ(fw.live_allocations().size(), 1u);
  EXPECT_EQ(fw.live_allocations()[0].address, reinterpret_cast<uint64_t>(f.map));
}

TEST_F(MemoryMap, EveryFailureReturnsItsStatusWithNothingAllocated) {
  struct failure_case {
    const char* what;
    service failing;
    // Counted from the start of the row: 2 hits the second round, which the 25 descriptors set up
    // below force.
    int nth;
    EFI_STATUS status;
  };
  const failure_case cases[] = {
      {"first pool block", service::AllocatePool, 1, EFI_OUT_OF_RESOURCES},
      {"regrown pool block", service::AllocatePool, 2, EFI_OUT_OF_RESOURCES},
      {"GetMemoryMap", service::GetMemoryMap, 1, EFI_INVALID_PARAMETER},
      {"second GetMemoryMap", service::GetMemoryMap, 2, EFI_DEVICE_ERROR},
  };
  for (const auto& c : cases) {
    fw.clear_faults();
    fw.set_memory_map(regions(25));  // needs a second round
    fw.set_descriptor_size(40);
    int gets_before = fw.calls(service::GetMemoryMap);
    // fail_nth counts calls over the life of the fake, so the calls made by earlier rows are
    // added.
    fw.fail_nth(c.failing, fw.calls(c.failing) + c.nth, c.status);
    fetched f;
    // A marker that is never dereferenced: if it is still there afterwards, the failed fetch did
    // not publish a map that it had already released.
    f.map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(0x1);
    memory_map_request r = {&f.map, &f.map_size, &f.desc_size, &f.desc_version, &f.map_key,
                            &f.buffer_size};
    EXPECT_EQ(fetch_firmware_memory_map(r), c.status) << c.what;
    EXPECT_TRUE(fw.ledger_empty()) << c.what << "\n" << fw.ledger_report();
    EXPECT_EQ(f.map, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(0x1)) << c.what;
    EXPECT_EQ(f.desc_version, 0u) << c.what;
    // A hard error ends the fetch, so no further GetMemoryMap call may follow the failing one.
    if (c.failing == service::GetMemoryMap)
      EXPECT_EQ(fw.calls(service::GetMemoryMap) - gets_before, c.nth) << c.what;
  }
}

TEST_F(MemoryMap, OptionalTargetsMayBeNull) {
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  uint32_t map_size = 0, desc_size = 0, buffer_size = 0;
  // The two null targets are the descriptor version and the map key.
  memory_map_request r = {&map, &map_size, &desc_size, nullptr, nullptr, &buffer_size};
  ASSERT_EQ(fetch_firmware_memory_map(r), EFI_SUCCESS);
  EXPECT_EQ(desc_size, 48u);  // the fake's default, as EDK2 for 32-bit ARM reports
  pool_free(map);
}

// UEFI promises only the needed size with EFI_BUFFER_TOO_SMALL. A firmware that writes
// the descriptor size only on success still gets its map: each regrowth adds eight
// descriptors of at least 40 bytes.
TEST(MemoryMapSizing, DescriptorSizeLeftUnsetWhenTooSmallStillFetches) {
  struct sizing_case {
    const char* what;
    bool size_on_success_only;
    std::vector<uint64_t> blocks;
  };
  // 30 descriptors of 48 bytes need 1440 bytes: more than the first block.
  const sizing_case cases[] = {
      // 1440 + 8 x 48 at once.
      {"size written when too small", false, {1280, 1824}},
      // 1440 + 8 x 40 leaves 6 spare slots of 48 bytes: once more, by the real size.
      {"size written only on success", true, {1280, 1760, 1824}},
  };
  for (const sizing_case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_firmware fw;
    fw.set_memory_map(regions(30));
    fw.descriptor_size_on_success_only = c.size_on_success_only;
    fetched f = fetch();
    ASSERT_EQ(f.status, EFI_SUCCESS);
    EXPECT_EQ(pool_sizes(fw), c.blocks);
    EXPECT_EQ(f.map_size, 30u * 48);
    EXPECT_EQ(f.desc_size, 48u);
    EXPECT_EQ(f.buffer_size, 1824u);
    EXPECT_EQ(memory_map_entry(f.map, f.desc_size, 29)->PhysicalStart, fw.memory_map()[29].start);
    pool_free(f.map);
    EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
  }
}

// A successful map whose descriptor size is below the record's 40 bytes would be
// divided by (0) or walked past: the fetch refuses it. With "buffer too small" such a
// size only means "unset": 40 bytes a descriptor are assumed.
TEST_F(MemoryMap, DescriptorSizesBelowFortyAreRefusedOnSuccess) {
  static UINTN reported;
  fw.boot_services->GetMemoryMap = [](UINTN* size, EFI_MEMORY_DESCRIPTOR*, UINTN* key,
                                      UINTN* desc, UINT32*) -> EFI_STATUS {
    *desc = reported;
    *size = 10 * 40;
    *key = 1;
    return EFI_SUCCESS;
  };
  for (UINTN d : {0u, 1u, 39u}) {
    reported = d;
    fetched f = fetch();
    EXPECT_EQ(f.status, EFI_UNSUPPORTED) << d;
    EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
  }

  static int calls;
  calls = 0;
  fw.pool_requests.clear();
  fw.boot_services->GetMemoryMap = [](UINTN* size, EFI_MEMORY_DESCRIPTOR*, UINTN* key,
                                      UINTN* desc, UINT32*) -> EFI_STATUS {
    *desc = ++calls == 1 ? reported : 40;
    if (calls == 1) {
      *size = 2000;
      return EFI_BUFFER_TOO_SMALL;
    }
    *size = 50 * 40;
    *key = 1;
    return EFI_SUCCESS;
  };
  for (UINTN d : {0u, 1u, 39u}) {
    SCOPED_TRACE(d);
    reported = d;
    calls = 0;
    fw.pool_requests.clear();
    fetched f = fetch();
    ASSERT_EQ(f.status, EFI_SUCCESS);
    EXPECT_EQ(pool_sizes(fw), (std::vector<uint64_t>{1280, 2320}));
    pool_free(f.map);
  }
  EXPECT_EQ(memory_map_count(400, 0), 0u);
  EXPECT_EQ(memory_map_count(400, 39), 0u);
  EXPECT_EQ(memory_map_count(400, 48), 8u);  // a partial descriptor at the end is ignored
}

// The eight extra slots add 384 bytes, and 0xffffff00 + 0x180 would wrap to 0x80 in 32 bits. The
// fetch has to stop before it asks for such a tiny second buffer, so the first request remains the
// only one.
TEST_F(MemoryMap, NeededSizeBeyondFourGiBIsRefused) {
  fw.boot_services->GetMemoryMap = [](UINTN* size, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN* desc,
                                      UINT32*) -> EFI_STATUS {
    *desc = 48;
    *size = 0xffffff00u;
    return EFI_BUFFER_TOO_SMALL;
  };
  EXPECT_EQ(fetch().status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pool_sizes(fw), std::vector<uint64_t>{1280});
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
}

}  // namespace
