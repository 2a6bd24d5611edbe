// The random seed record: fresh bytes, an earlier loader's seed carried or not, the
// fallback to the default algorithm, and every failure leaving the table as it was with
// each released seed buffer zeroed.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boot_seed.h"
#include "fake_firmware.h"

namespace {

using fake::fake_firmware;
using fake::service;

// An RNG whose answers per call are scripted. Every call fills the buffer with a
// recognisable non-zero pattern, also when it reports a failure, as a firmware may.
struct fake_rng {
  EFI_RNG_PROTOCOL protocol;  // first: the stub passes this address back as self
  std::vector<EFI_STATUS> results;  // per call, in order; success once used up
  std::vector<std::string> algorithms;  // "raw", "default" or "other", per call
  uint8_t next = 0x41;
};

EFI_STATUS EFIAPI rng_get(EFI_RNG_PROTOCOL* self, const EFI_RNG_ALGORITHM* algorithm,
                          UINTN length, UINT8* value) {
  auto* rng = reinterpret_cast<fake_rng*>(self);
  if (algorithm == nullptr)
    rng->algorithms.push_back("default");
  else if (std::memcmp(algorithm, &EFI_RNG_ALGORITHM_RAW, sizeof(EFI_GUID)) == 0)
    rng->algorithms.push_back("raw");
  else
    rng->algorithms.push_back("other");
  for (UINTN i = 0; i < length; i++) value[i] = rng->next++;
  if (rng->results.empty()) return EFI_SUCCESS;
  EFI_STATUS status = rng->results.front();
  rng->results.erase(rng->results.begin());
  return status;
}

// The contents of every pool block at the moment it is released, before the firmware
// reuses the memory.
std::map<uint64_t, std::vector<uint8_t>> freed_contents;
EFI_STATUS(EFIAPI* real_free_pool)(VOID*) = nullptr;

EFI_STATUS EFIAPI snapshot_free_pool(VOID* block) {
  for (const fake::allocation& a : fake::active().live_allocations()) {
    if (a.address == reinterpret_cast<uint64_t>(block)) {
      auto* bytes = static_cast<const uint8_t*>(block);
      freed_contents[a.address].assign(bytes, bytes + a.size);
    }
  }
  return real_free_pool(block);
}

std::vector<uint8_t> bytes_at(const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

uint32_t u32_at(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

class BootSeed : public ::testing::Test {
 protected:
  void SetUp() override {
    freed_contents.clear();
    real_free_pool = fw.boot_services->FreePool;
    fw.boot_services->FreePool = snapshot_free_pool;
    rng = fw.scratch_object<fake_rng>();
    new (rng) fake_rng();
    rng->protocol.GetRNG = rng_get;
  }
  void TearDown() override { rng->~fake_rng(); }

  void install_rng() { fw.add_protocol(fw.add_handle(), EFI_RNG_PROTOCOL_GUID, rng); }

  // An earlier loader's record of `size` seed bytes 0xC0, 0xC1, ... in a pool block of
  // 4 + seed_bytes (a size above what is stored is given without the bytes behind it).
  uint8_t* install_previous(uint32_t size, uint32_t seed_bytes) {
    void* block = nullptr;
    EXPECT_EQ(fw.allocate_pool(EfiACPIReclaimMemory, 4 + seed_bytes, &block), EFI_SUCCESS);
    auto* record = static_cast<uint8_t*>(block);
    std::memcpy(record, &size, 4);
    for (uint32_t i = 0; i < seed_bytes; i++) record[4 + i] = static_cast<uint8_t>(0xC0 + i);
    fw.install_table(VELMO_BOOT_SEED_RECORD_GUID, record);
    return record;
  }

  std::vector<uint8_t> pattern(uint8_t first, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; i++) out.push_back(static_cast<uint8_t>(first + i));
    return out;
  }

  fake_firmware fw;
  fake_rng* rng = nullptr;
};

struct carry_case {
  const char* name;
  bool previous;
  uint32_t previous_size;
  uint32_t stored_bytes;  // seed bytes actually behind the earlier record's size word
  uint32_t block_size;    // the new record's pool block
  bool carried;
};

class CarriedSeed : public BootSeed, public ::testing::WithParamInterface<carry_case> {};

TEST_P(CarriedSeed, RecordHoldsFreshBytesThenTheCarriedOnes) {
  const carry_case& c = GetParam();
  install_rng();
  uint8_t* previous = c.previous ? install_previous(c.previous_size, c.stored_bytes) : nullptr;
  std::vector<uint8_t> previous_before;
  if (previous) previous_before = bytes_at(previous, 4 + c.stored_bytes);

  ASSERT_EQ(publish_boot_seed(), EFI_SUCCESS);

  auto* record = static_cast<uint8_t*>(fw.table(VELMO_BOOT_SEED_RECORD_GUID));
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record, previous);
  ASSERT_FALSE(fw.pool_requests.empty());
  EXPECT_EQ(fw.pool_requests.back().memory_type, EfiACPIReclaimMemory);
  EXPECT_EQ(fw.pool_requests.back().size, c.block_size);
  uint32_t carried = c.block_size - 36;
  EXPECT_EQ(u32_at(record), 32 + carried);
  EXPECT_EQ(bytes_at(record + 4, 32), pattern(0x41, 32));
  EXPECT_EQ(bytes_at(record + 36, carried), pattern(0xC0, carried));
  EXPECT_EQ(rng->algorithms, std::vector<std::string>{"raw"});
  EXPECT_EQ(fw.console_utf8(), "");

  if (c.carried) {
    // Released, with its seed bytes zeroed first and its size word kept.
    EXPECT_FALSE(fw.is_pool_block(previous));
    ASSERT_EQ(freed_contents.count(reinterpret_cast<uint64_t>(previous)), 1u);
    const std::vector<uint8_t>& freed = freed_contents[reinterpret_cast<uint64_t>(previous)];
    EXPECT_EQ(u32_at(freed.data()), c.previous_size);
    EXPECT_EQ(std::vector<uint8_t>(freed.begin() + 4, freed.end()),
              std::vector<uint8_t>(c.stored_bytes, 0));
  } else if (previous) {
    EXPECT_TRUE(fw.is_pool_block(previous));
    EXPECT_EQ(bytes_at(previous, 4 + c.stored_bytes), previous_before);
  }
  // Only the new record (and an earlier one that carried nothing) is still held.
  EXPECT_EQ(fw.live_allocations().size(), previous && !c.carried ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CarriedSeed,
    ::testing::Values(carry_case{"none", false, 0, 0, 36, false},
                      carry_case{"empty", true, 0, 0, 36, false},
                      carry_case{"bytes16", true, 16, 16, 52, true},
                      carry_case{"bytes512", true, 512, 512, 548, true},
                      carry_case{"bytes513", true, 513, 513, 36, false},
                      carry_case{"top_bit_set", true, 0x80000010u, 16, 36, false}),
    [](const ::testing::TestParamInfo<carry_case>& info) { return std::string(info.param.name); });

TEST_F(BootSeed, RawAlgorithmUnsupportedFallsBackToTheDefault) {
  install_rng();
  rng->results = {EFI_UNSUPPORTED};
  ASSERT_EQ(publish_boot_seed(), EFI_SUCCESS);
  EXPECT_EQ(rng->algorithms, (std::vector<std::string>{"raw", "default"}));
  auto* record = static_cast<uint8_t*>(fw.table(VELMO_BOOT_SEED_RECORD_GUID));
  ASSERT_NE(record, nullptr);
  // The second call's bytes, which overwrote the first call's.
  EXPECT_EQ(bytes_at(record + 4, 32), pattern(0x41 + 32, 32));
}

struct failure_case {
  const char* name;
  std::vector<EFI_STATUS> rng_results;
  bool install_fails;
  std::vector<std::string> algorithms;
  EFI_STATUS status;
};

class SeedFailure : public BootSeed,
                    public ::testing::WithParamInterface<std::tuple<failure_case, bool>> {};

// Whatever fails after the allocation: the new record is zeroed and released, the
// earlier record stays the table, untouched.
TEST_P(SeedFailure, NewRecordIsWipedAndTheTableUnchanged) {
  const failure_case& c = std::get<0>(GetParam());
  bool with_previous = std::get<1>(GetParam());
  install_rng();
  rng->results = c.rng_results;
  if (c.install_fails) fw.fail_always(service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
  uint8_t* previous = with_previous ? install_previous(16, 16) : nullptr;
  std::vector<uint8_t> previous_before;
  if (previous) previous_before = bytes_at(previous, 20);

  EXPECT_EQ(publish_boot_seed(), c.status);

  EXPECT_EQ(rng->algorithms, c.algorithms);
  EXPECT_EQ(fw.table(VELMO_BOOT_SEED_RECORD_GUID), previous);
  ASSERT_EQ(fw.pool_requests.size(), 1u);
  uint32_t block_size = with_previous ? 52 : 36;
  EXPECT_EQ(fw.pool_requests[0].size, block_size);
  ASSERT_EQ(freed_contents.size(), 1u);
  EXPECT_EQ(freed_contents.begin()->second, std::vector<uint8_t>(block_size, 0));
  if (previous) {
    EXPECT_TRUE(fw.is_pool_block(previous));
    EXPECT_EQ(bytes_at(previous, 20), previous_before);
  }
  EXPECT_EQ(fw.live_allocations().size(), with_previous ? 1u : 0u);
  std::string expected = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
  if (with_previous) expected += "EFI stub: WARNING: Retaining bootloader-supplied seed only";
  EXPECT_EQ(fw.console_utf8(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SeedFailure,
    ::testing::Combine(
        ::testing::Values(
            failure_case{"raw_device_error", {EFI_DEVICE_ERROR}, false, {"raw"}, EFI_DEVICE_ERROR},
            failure_case{"default_fails_too",
                         {EFI_UNSUPPORTED, EFI_NOT_READY},
                         false,
                         {"raw", "default"},
                         EFI_NOT_READY},
            failure_case{"install_fails", {}, true, {"raw"}, EFI_OUT_OF_RESOURCES}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<failure_case, bool>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_with_earlier_seed" : "_alone");
    });

TEST_F(BootSeed, AllocationFailureWarnsAndRetainsTheEarlierSeed) {
  for (bool with_previous : {false, true}) {
    SCOPED_TRACE(with_previous);
    fw.clear_console();
    fw.fail_always(service::AllocatePool, EFI_OUT_OF_RESOURCES);
    if (fw.calls(service::LocateProtocol) == 0) install_rng();
    uint8_t* previous = with_previous ? install_previous(16, 16) : nullptr;
    EXPECT_EQ(publish_boot_seed(), EFI_OUT_OF_RESOURCES);
    std::string expected = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
    if (with_previous) expected += "EFI stub: WARNING: Retaining bootloader-supplied seed only";
    EXPECT_EQ(fw.console_utf8(), expected);
    EXPECT_EQ(fw.table(VELMO_BOOT_SEED_RECORD_GUID), previous);
    EXPECT_TRUE(rng->algorithms.empty());
  }
}

TEST_F(BootSeed, NoRngProtocolLeavesTheEarlierRecordSilently) {
  uint8_t* previous = install_previous(16, 16);
  std::vector<uint8_t> before = bytes_at(previous, 20);
  EXPECT_EQ(publish_boot_seed(), EFI_NOT_FOUND);
  EXPECT_EQ(fw.table(VELMO_BOOT_SEED_RECORD_GUID), previous);
  EXPECT_EQ(bytes_at(previous, 20), before);
  EXPECT_EQ(fw.calls(service::AllocatePool), 0);
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(BootSeed, ReadFirmwareRandomUsesTheDefaultAlgorithm) {
  uint8_t buffer[8] = {};
  EXPECT_EQ(read_firmware_random(sizeof(buffer), buffer), EFI_NOT_FOUND);
  install_rng();
  ASSERT_EQ(read_firmware_random(sizeof(buffer), buffer), EFI_SUCCESS);
  EXPECT_EQ(bytes_at(buffer, 8), pattern(0x41, 8));
  rng->results = {EFI_DEVICE_ERROR};
  EXPECT_EQ(read_firmware_random(sizeof(buffer), buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(rng->algorithms, (std::vector<std::string>{"default", "default"}));
}

}  // namespace
