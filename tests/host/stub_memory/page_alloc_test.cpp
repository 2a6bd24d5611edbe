// Page ranges below a limit and by first fit, their release, pool helpers and the
// configuration-table lookup.
#include <gtest/gtest.h>

#include <vector>

#include "fake_firmware.h"
#include "memory_services.h"

namespace {

using fake::fake_firmware;
using fake::region;
using fake::service;

constexpr uint32_t CONV = EfiConventionalMemory;

class Pages : public ::testing::Test {
 protected:
  fake_firmware fw;
};

TEST_F(Pages, PageCountsRoundUpWithoutOverflow) {
  EXPECT_EQ(page_count(0), 0u);
  EXPECT_EQ(page_count(1), 1u);
  EXPECT_EQ(page_count(4096), 1u);
  EXPECT_EQ(page_count(4097), 2u);
  // Adding 4095 first would wrap in 32 bits and give 0 pages; the right count is 4 GiB / 4096.
  EXPECT_EQ(page_count(0xffffffffu), 0x100000u);
}

// The limit is inclusive. For 0x1ffff800 the page starting at 0x1ffff000 is cut short, so the last
// usable byte is 0x1fffefff; a limit that already ends a page is passed on unchanged.
TEST_F(Pages, UnderLimitAsksForTheLastByteOfTheLastWholePage) {
  struct limit_case {
    uint32_t max;
    uint64_t asked;
  };
  const limit_case cases[] = {
      {0xffffffffu, 0xffffffffu}, {0x1ffff800u, 0x1fffefffu}, {0x1fffffffu, 0x1fffffffu},
      {0x4fffffffu, 0x4fffffffu}, {0x00000fffu, 0x00000fffu},
  };
  for (const auto& c : cases) {
    fw.page_requests.clear();
    uint32_t address = 0x1234;
    // The status is ignored on purpose, since some of these limits lie below the fake's RAM; the
    // request itself is what counts. 0x2001 bytes need three pages.
    alloc_pages_under_limit(0x2001, &address, c.max);
    ASSERT_EQ(fw.page_requests.size(), 1u) << c.max;
    EXPECT_EQ(fw.page_requests[0].address, c.asked) << c.max;
    EXPECT_EQ(fw.page_requests[0].type, AllocateMaxAddress);
    EXPECT_EQ(fw.page_requests[0].memory_type, EfiLoaderData);
    EXPECT_EQ(fw.page_requests[0].pages, 3u);
  }
}

TEST_F(Pages, UnderLimitStoresTheAddressOnlyOnSuccess) {
  uint32_t address = 0x1234;
  ASSERT_EQ(alloc_pages_under_limit(0x200000, &address, 0xffffffffu), EFI_SUCCESS);
  EXPECT_EQ(address % 4096, 0u);
  EXPECT_GE(address, fake::RAM_BASE);
  auto live = fw.live_allocations();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].address, address);
  EXPECT_EQ(live[0].size, 0x200000u);

  uint32_t untouched = 0x1234;
  // Below the fake's RAM nothing is free.
  EXPECT_EQ(alloc_pages_under_limit(0x1000, &untouched, 0x1fffffffu), EFI_NOT_FOUND);
  fw.fail_always(service::AllocatePages, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(alloc_pages_under_limit(0x1000, &untouched, 0xffffffffu), EFI_OUT_OF_RESOURCES);
  // Neither failure may write the output, so one check after both covers them.
  EXPECT_EQ(untouched, 0x1234u);
}

// A limit below the end of the first page leaves no room at all; the modulo form of the
// limit would turn it into 4 GiB.
TEST_F(Pages, UnderLimitBelowThePageEndFindsNothing) {
  // 0xffe is the largest limit refused; 0xfff, the end of the first page, is still passed to the
  // firmware in the table above.
  for (uint32_t max : {0u, 0x7ffu, 0xffeu}) {
    uint32_t address = 0x1234;
    // This status is chosen without asking the firmware. A request that was made but found no room
    // gives EFI_NOT_FOUND.
    EXPECT_EQ(alloc_pages_under_limit(0x1000, &address, max), EFI_OUT_OF_RESOURCES) << max;
    EXPECT_EQ(address, 0x1234u);
  }
  EXPECT_EQ(fw.calls(service::AllocatePages), 0);
}

TEST_F(Pages, ReleaseGivesBackWholePages) {
  // A size of 0 returns before FreePages.
  release_page_range(0, 0x40000000);
  EXPECT_EQ(fw.calls(service::FreePages), 0);
  release_page_range(1, 0x40000000);
  release_page_range(4097, 0x40010000);
  // The byte count rounds up to 0x100000 pages without wrapping, as page_count does.
  release_page_range(0xffffffffu, 0x80000000u);
  ASSERT_EQ(fw.page_releases.size(), 3u);
  EXPECT_EQ(fw.page_releases[0].address, 0x40000000u);
  EXPECT_EQ(fw.page_releases[0].pages, 1u);
  EXPECT_EQ(fw.page_releases[1].pages, 2u);
  EXPECT_EQ(fw.page_releases[2].pages, 0x100000u);

  uint32_t address = 0;
  ASSERT_EQ(alloc_pages_under_limit(0x3000, &address, 0xffffffffu), EFI_SUCCESS);
  // Releasing takes the byte size given at allocation, and both sides round it the same way, so
  // the range goes back complete.
  release_page_range(0x3000, address);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
}

struct fit_result {
  EFI_STATUS status;
  uint32_t address;
};

// The address starts as a marker, so a miss can be seen to leave it alone.
fit_result fit(uint32_t size, uint32_t align, uint32_t min) {
  fit_result r = {0, 0xdeadbeef};
  r.status = alloc_lowest_fit(size, align, &r.address, min);
  return r;
}

// Descriptors are tried in map order. In each, the start is raised to min, rounded up to the
// alignment and then checked against the descriptor's end, so a range can be large enough at first
// and still be skipped.
TEST_F(Pages, LowestFitPlacesTheRequestInTheFirstFittingDescriptor) {
  struct fit_case {
    const char* what;
    std::vector<region> map;
    uint32_t size, align, min;
    uint32_t expected;
  };
  // 0x3000 pages span 0x80000000 to 0x83000000, so 0x2200000 bytes still fit when the start moves
  // up to 0x80002000.
  const region big = {0x80000000, 0x3000, CONV, 0};
  // In "too small once raised to min", 0x4000c000 + 0x8000 passes the end at 0x40010000. In "too
  // small once aligned", 0x40001000 rounds up to 0x40010000 and the request would end at
  // 0x40018000, past 0x40011000. An end of exactly 4 GiB is allowed: 0xfffe0000 + 0x20000 touches
  // it without crossing.
  const fit_case cases[] = {
      {"descriptor start", {big}, 0x2200000, 0x1000, 0, 0x80000000},
      {"raised to min and aligned", {big}, 0x2200000, 0x1000, 0x80001800, 0x80002000},
      {"align 0 means 4096", {{0x40001000, 0x10, CONV, 0}}, 0x1000, 0, 0x40001800, 0x40002000},
      {"align 512 means 4096", {{0x40001000, 0x10, CONV, 0}}, 0x1000, 512, 0x40001800,
       0x40002000},
      {"large alignment", {{0x40001000, 0x20, CONV, 0}}, 0x1000, 0x10000, 0, 0x40010000},
      {"map order, not lowest address",
       {{0x41000000, 0x100, CONV, 0}, {0x40000000, 0x100, CONV, 0}}, 0x1000, 0x1000, 0,
       0x41000000},
      {"other types are not free",
       {{0x40000000, 0x100, EfiBootServicesData, 0}, {0x40200000, 0x100, CONV, 0}}, 0x1000,
       0x1000, 0, 0x40200000},
      {"too few pages skipped", {{0x40000000, 1, CONV, 0}, {0x40200000, 2, CONV, 0}}, 0x1001,
       0x1000, 0, 0x40200000},
      {"too small once raised to min",
       {{0x40000000, 0x10, CONV, 0}, {0x40100000, 0x10, CONV, 0}}, 0x8000, 0x1000, 0x4000c000,
       0x40100000},
      {"too small once aligned",
       {{0x40001000, 0x10, CONV, 0}, {0x40100000, 0x10, CONV, 0}}, 0x8000, 0x10000, 0,
       0x40100000},
      {"exactly to the descriptor's end", {{0x40000000, 0x10, CONV, 0}}, 0x8000, 0x1000,
       0x40008000, 0x40008000},
      // Candidates must end below 4 GiB: the address goes back in 32 bits.
      {"crosses 4 GiB", {{0xffff0000, 0x100, CONV, 0}, {0x40000000, 0x100, CONV, 0}}, 0x20000,
       0x1000, 0, 0x40000000},
      {"above 4 GiB", {{0x100000000ull, 0x1000, CONV, 0}, {0x40000000, 0x100, CONV, 0}},
       0x1000, 0x1000, 0, 0x40000000},
      {"ends at 4 GiB", {{0xfffe0000, 0x20, CONV, 0}}, 0x20000, 0x1000, 0, 0xfffe0000},
  };
  for (const auto& c : cases) {
    fw.set_memory_map(c.map);
    fw.page_requests.clear();
    fit_result r = fit(c.size, c.align, c.min);
    EXPECT_EQ(r.status, EFI_SUCCESS) << c.what;
    // Descriptors that cannot hold the request are skipped without asking the firmware.
    ASSERT_EQ(fw.page_requests.size(), 1u) << c.what;
    EXPECT_EQ(fw.page_requests[0].type, AllocateAddress) << c.what;
    EXPECT_EQ(fw.page_requests[0].memory_type, EfiLoaderData) << c.what;
    EXPECT_EQ(r.address, c.expected) << c.what;
    // The map buffer is given back; only the pages stay.
    auto live = fw.live_allocations();
    ASSERT_EQ(live.size(), 1u) << c.what << "\n" << fw.ledger_report();
    EXPECT_EQ(live[0].address, c.expected) << c.what;
    // Whole pages are allocated, so 0x1001 bytes appear as 0x2000. The 4096ull keeps the product
    // in 64 bits.
    EXPECT_EQ(live[0].size, page_count(c.size) * 4096ull) << c.what;
    // The rows share one fake, and each expects a single live allocation, so the pages go back
    // before the next row.
    fw.boot_services->FreePages(live[0].address, live[0].size / 4096);
  }
}

TEST_F(Pages, LowestFitWithoutAFitFindsNothingAndGivesTheMapBack) {
  struct miss_case {
    const char* what;
    std::vector<region> map;
    uint32_t size;
  };
  // 0x11000 bytes are 17 pages, one more than the 16 on offer.
  const miss_case cases[] = {
      {"empty map", {}, 0x1000},
      {"no conventional memory", {{0x40000000, 0x100, EfiLoaderData, 0}}, 0x1000},
      {"too small", {{0x40000000, 0x10, CONV, 0}}, 0x11000},
      // Rounding 0xffffffff up to pages must not wrap to a size of 0.
      {"size near 4 GiB", {{0x40000000, 0x100, CONV, 0}}, 0xffffffffu},
  };
  for (const auto& c : cases) {
    fw.set_memory_map(c.map);
    fit_result r = fit(c.size, 0x1000, 0);
    EXPECT_EQ(r.status, EFI_NOT_FOUND) << c.what;
    EXPECT_EQ(r.address, 0xdeadbeefu) << c.what;
    EXPECT_TRUE(fw.ledger_empty()) << c.what << "\n" << fw.ledger_report();
  }
}

TEST_F(Pages, LowestFitMovesOnWhenAnAllocationFails) {
  fw.set_memory_map({{0x40000000, 0x10, CONV, 0}, {0x40100000, 0x10, CONV, 0}});
  // The first candidate fits by the map but is refused by the firmware, so the search has to go on
  // to the second descriptor.
  fw.fail_nth(service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  fit_result r = fit(0x1000, 0x1000, 0);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.address, 0x40100000u);

  // Every candidate failing gives EFI_NOT_FOUND, never the firmware's own status.
  fw.fail_always(service::AllocatePages, EFI_OUT_OF_RESOURCES);
  r = fit(0x1000, 0x1000, 0);
  EXPECT_EQ(r.status, EFI_NOT_FOUND);
  // The one left is the range from the successful call above; the failed search added nothing.
  EXPECT_EQ(fw.live_allocations().size(), 1u) << fw.ledger_report();
}

TEST_F(Pages, LowestFitReturnsTheMapFetchFailure) {
  fw.fail_always(service::GetMemoryMap, EFI_DEVICE_ERROR);
  fit_result r = fit(0x1000, 0x1000, 0);
  // Unlike a failed page allocation, a failed map fetch passes its own status through, and no
  // pages are asked for.
  EXPECT_EQ(r.status, EFI_DEVICE_ERROR);
  EXPECT_EQ(r.address, 0xdeadbeefu);
  EXPECT_EQ(fw.calls(service::AllocatePages), 0);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
}

TEST_F(Pages, PoolHelpersUseTheirMemoryTypes) {
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(pool_alloc(24, &a), EFI_SUCCESS);
  // The memory type is the caller's choice here, while pool_alloc settles on loader data.
  ASSERT_EQ(pool_alloc_typed(EfiRuntimeServicesData, 64, &b), EFI_SUCCESS);
  ASSERT_EQ(fw.pool_requests.size(), 2u);
  EXPECT_EQ(fw.pool_requests[0].memory_type, EfiLoaderData);
  EXPECT_EQ(fw.pool_requests[1].memory_type, EfiRuntimeServicesData);
  pool_free(a);
  pool_free(b);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
  EXPECT_EQ(fw.bad_frees, 0);
}

TEST_F(Pages, VendorTableLookup) {
  int first = 1, second = 2, other = 3;
  EXPECT_EQ(lookup_vendor_table(EFI_DTB_TABLE_GUID), nullptr);  // no tables at all
  auto* entries = static_cast<EFI_CONFIGURATION_TABLE*>(fw.scratch(3 * sizeof(EFI_CONFIGURATION_TABLE)));
  entries[0] = {EFI_RT_PROPERTIES_TABLE_GUID, &other};
  // Two entries share this GUID; the lookup is expected to return the earlier one.
  entries[1] = {EFI_DTB_TABLE_GUID, &first};
  entries[2] = {EFI_DTB_TABLE_GUID, &second};
  fw.system_table->ConfigurationTable = entries;
  fw.system_table->NumberOfTableEntries = 3;
  EXPECT_EQ(lookup_vendor_table(EFI_DTB_TABLE_GUID), &first);
  EXPECT_EQ(lookup_vendor_table(EFI_RT_PROPERTIES_TABLE_GUID), &other);
  EXPECT_EQ(lookup_vendor_table(EFI_PROPERTIES_TABLE_GUID), nullptr);
  // GUIDs differing in one byte of Data4 do not match.
  EFI_GUID near = EFI_DTB_TABLE_GUID;
  // The very last byte of the GUID is changed, so a comparison that stops short would wrongly
  // match.
  near.Data4[7] ^= 1;
  EXPECT_EQ(lookup_vendor_table(near), nullptr);
  // The entries are still in place, so the null result shows that the count bounds the search and
  // not the table's contents.
  fw.system_table->NumberOfTableEntries = 0;
  EXPECT_EQ(lookup_vendor_table(EFI_DTB_TABLE_GUID), nullptr);
}

}  // namespace
