// Placement of the kernel window in the first conventional region that holds 34 MiB.
#include <cstring>

#include "kernel_window.h"
#include "stub_boot_support.h"
#include "stub_globals.h"

namespace {

using fake::region;
using fake::service;

// Each case splits the same 34 MiB claim: head pages, 0x2000 window pages and tail pages add up to
// 0x2200. In the aligned case that is 3 + 8192 + 509 = 8704.
struct window_case {
  uint64_t region_start;
  uint32_t kernel_base;
  uint32_t head_pages;  // 0: no head given back
  uint32_t tail_pages;
  bool info_message;
};

class KernelWindow : public stub_test::FirmwareTest,
                     public ::testing::WithParamInterface<window_case> {};
class KernelWindowPlacement : public stub_test::FirmwareTest {};

// The region offered is 48 MiB (0x3000 pages) in every case, so only its start address decides the
// base and the split of the spare pages.
TEST_P(KernelWindow, KeepsThirtyTwoMiBAboveA2MiBBase) {
  const window_case& c = GetParam();
  log_threshold = 10;  // as "efi=debug" sets it
  // A small region first that does not fit, then the one that does.
  fw.set_memory_map({{0x70000000, 0x100, EfiConventionalMemory, EFI_MEMORY_WB},
                     {c.region_start, 0x3000, EfiConventionalMemory, EFI_MEMORY_WB}});
  // Nonzero starting values make the later check of image_size against 0 prove that the call wrote
  // it.
  uint32_t image_addr = 1, image_size = 1, reserve_addr = 1, reserve_size = 1;
  ASSERT_EQ(reserve_kernel_window(&image_addr, &image_size, &reserve_addr, &reserve_size),
            EFI_SUCCESS);
  // The window begins 0x3000 above the base, not at the base. For a region at 0x80004000 the base
  // is 0x80200000 and the window 0x80203000, which leaves 0x1ff000 bytes, or 511 pages, in front
  // of it.
  uint32_t window = c.kernel_base + 0x3000;
  EXPECT_EQ(image_addr, c.kernel_base + 0x8000u);
  EXPECT_EQ(image_size, 0u);
  EXPECT_EQ(reserve_addr, window);
  EXPECT_EQ(reserve_size, 0x2000000u);

  // Releases are compared in order, head before tail. A region that begins exactly at the window
  // has no head, and then no release of zero pages may be recorded either.
  std::vector<fake::page_release> expected;
  if (c.head_pages) expected.push_back({c.region_start, c.head_pages});
  expected.push_back({window + 0x2000000ull, c.tail_pages});
  ASSERT_EQ(fw.page_releases.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(fw.page_releases[i].address, expected[i].address) << i;
    EXPECT_EQ(fw.page_releases[i].pages, expected[i].pages) << i;
  }
  // What stays is exactly the window (the map buffer of the walk is given back).
  auto live = fw.live_allocations();
  ASSERT_EQ(live.size(), 1u) << fw.ledger_report();
  EXPECT_EQ(live[0].address, window);
  EXPECT_EQ(live[0].size, 0x2000000u);
  EXPECT_EQ(live[0].memory_type, static_cast<uint32_t>(EfiLoaderData));

  std::string console = stub_test::console_text(fw);
  char info[128];
  std::snprintf(info, sizeof(info),
                "EFI stub: Free memory starts at 0x%llx, setting kernel_base to 0x%x\n",
                static_cast<unsigned long long>(c.region_start), c.kernel_base);
  // The message is due only when the base had to move up past the start of the region. A base at
  // or below the start, as for 0x80001000, must stay silent.
  EXPECT_EQ(console.find(info) != std::string::npos, c.info_message) << console;
  char debug[128];
  std::snprintf(debug, sizeof(debug), "EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x\n",
                c.kernel_base + 0x8000u, window);
  EXPECT_NE(console.find(debug), std::string::npos) << console;
}

// The base may lie below the region as long as base + 0x3000 does not. 0x80003000 is the last
// start that still gets base 0x80000000; one page further, at 0x80004000, the base moves up by 2
// MiB.
INSTANTIATE_TEST_SUITE_P(
    RegionStarts, KernelWindow,
    ::testing::Values(window_case{0x80000000, 0x80000000, 3, 509, false},    // aligned
                      window_case{0x80003000, 0x80000000, 0, 512, false},    // r == 0x3000
                      window_case{0x80001000, 0x80000000, 2, 510, false},    // base below
                      window_case{0x80004000, 0x80200000, 511, 1, true},     // rounded up
                      window_case{0x801ff000, 0x80200000, 4, 508, true}));   // just below

TEST_F(KernelWindowPlacement, KernelWindowWithoutRoomFails) {
  // The free region is one page short of the 0x2200 pages needed. The second region would be large
  // enough, but its type is not conventional memory, so it must not be used.
  fw.set_memory_map({{0x40000000, 0x21ff, EfiConventionalMemory, EFI_MEMORY_WB},
                     {0x44000000, 0x4000, EfiBootServicesData, EFI_MEMORY_WB}});
  uint32_t out[4] = {7, 7, 7, 7};
  EXPECT_EQ(reserve_kernel_window(&out[0], &out[1], &out[2], &out[3]), EFI_NOT_FOUND);
  // A failed call leaves all four outputs as the caller set them.
  for (uint32_t v : out) EXPECT_EQ(v, 7u);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
  EXPECT_NE(stub_test::console_text(fw).find(
                "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n"),
            std::string::npos);
}

TEST_F(KernelWindowPlacement, MoveImageToCopiesToThePreferredPlaceOrTheFirstFit) {
  fw.set_memory_map({{0x40000000, 0x4000, EfiConventionalMemory, EFI_MEMORY_WB}});
  auto* source = static_cast<uint8_t*>(fw.scratch(0x1800));
  // Multiplying by 7 gives neighbouring bytes different values, so a shifted or partial copy fails
  // the comparison.
  for (int i = 0; i < 0x1800; i++) source[i] = static_cast<uint8_t>(i * 7);
  const uint32_t source_addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(source));

  // Bad arguments: refused silently, nothing taken.
  uint32_t addr = source_addr;
  EXPECT_EQ(move_image_to(nullptr, 0x1800, 0x2000, 0x40100000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(move_image_to(&addr, 0, 0x2000, 0x40100000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(move_image_to(&addr, 0x1800, 0, 0x40100000, 0x1000, 0), EFI_INVALID_PARAMETER);
  // The image may not be larger than the space asked for it: 0x2001 bytes do not go into 0x2000.
  EXPECT_EQ(move_image_to(&addr, 0x2001, 0x2000, 0x40100000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.ledger_empty());

  // The preferred address is free here, so it is used as it stands and addr is updated to the new
  // place.
  ASSERT_EQ(move_image_to(&addr, 0x1800, 0x2000, 0x40100000, 0x1000, 0), EFI_SUCCESS);
  EXPECT_EQ(addr, 0x40100000u);
  EXPECT_EQ(std::memcmp(fake::fake_firmware::ram(addr), source, 0x1800), 0);

  // The preferred place is taken now: the first fit at or above the lowest address.
  addr = source_addr;
  // The first copy still occupies 0x40100000. The search then starts at 0x40001000 and rounds up
  // to the 64 KiB alignment, which gives 0x40010000.
  ASSERT_EQ(move_image_to(&addr, 0x1800, 0x2000, 0x40100000, 0x10000, 0x40001000), EFI_SUCCESS);
  EXPECT_EQ(addr, 0x40010000u);
  EXPECT_EQ(std::memcmp(fake::fake_firmware::ram(addr), source, 0x1800), 0);
  EXPECT_EQ(fw.live_allocations().size(), 2u);  // the old copies stay

  // With every page allocation failing, neither the preferred place nor the search can succeed.
  // The caller sees EFI_NOT_FOUND instead of the firmware's own status, and addr keeps pointing at
  // the source.
  fw.fail_always(service::AllocatePages, EFI_OUT_OF_RESOURCES);
  addr = source_addr;
  EXPECT_EQ(move_image_to(&addr, 0x1800, 0x2000, 0x40100000, 0x1000, 0), EFI_NOT_FOUND);
  EXPECT_EQ(addr, source_addr);
  EXPECT_NE(stub_test::console_text(fw).find("ERROR: Failed to allocate usable memory for kernel.\n"),
            std::string::npos);
}

}  // namespace
