// The initial RAM disk from a scripted Load File 2 provider that behaves like the real
// firmware's: it answers only the path left after LocateDevicePath (the end node).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "initrd.h"
#include "stub_globals.h"

namespace {

using fake::fake_firmware;
using fake::service;

// Start value of the outputs: a test that expects a failure to leave them alone compares against
// this, so it has to differ from 0, which is the answer for no disk.
constexpr uint32_t kUntouched = 0xdeadbeef;
constexpr uint32_t kHardLimit = 0x44000000;
constexpr char kLoaded[] =
    "EFI stub: Loaded initrd from VELMO_EFI_INITRD_MEDIA_GUID device path\r\n";

// load_file casts the protocol pointer back to the provider, so a field placed before protocol
// would shift each member it reads. The firmware handle keeps a pointer into this object, which
// therefore has to live as long as the fake is used.
struct provider {
  EFI_LOAD_FILE2_PROTOCOL protocol;  // first: LoadFile's self is the provider
  std::vector<uint8_t> disk;
  // A probe passes no buffer, so this status is its normal answer. Any other one, even
  // EFI_SUCCESS, is expected to end in EFI_LOAD_ERROR.
  EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
  std::optional<UINTN> probe_claims;  // size reported by the probe
  // Changes just the number reported; load_file still copies the whole disk.
  std::optional<UINTN> load_claims;  // size reported by a successful load
  EFI_STATUS load_status = EFI_SUCCESS;
  std::vector<const void*> paths;
  std::vector<BOOLEAN> policies;
  int loads = 0;
};

// A null buffer means a probe that returns the size, a non-null one means the load itself. Path
// and policy are recorded before any check, so refused calls show up in them too.
EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* path,
                            BOOLEAN boot_policy, UINTN* size, VOID* buffer) {
  auto* p = reinterpret_cast<provider*>(self);
  p->paths.push_back(path);
  p->policies.push_back(boot_policy);
  // The full locator starts with a media node, so a loader that passed it on unchanged, and not
  // the part left over by LocateDevicePath, would get EFI_NOT_FOUND here.
  if (path == nullptr || path->Type != END_DEVICE_PATH_TYPE) return EFI_NOT_FOUND;
  if (buffer == nullptr) {
    *size = p->probe_claims.value_or(p->disk.size());
    return p->probe_status;
  }
  // Counted before the status checks, so a load that fails counts as well, while a probe does not.
  p->loads++;
  if (p->load_status != EFI_SUCCESS) return p->load_status;
  // Nothing is copied when the offer is too small. With probe_claims set to 904 for a disk of 5000
  // bytes, the later load ends here.
  if (*size < p->disk.size()) {
    *size = p->disk.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, p->disk.data(), p->disk.size());
  *size = p->load_claims.value_or(p->disk.size());
  return EFI_SUCCESS;
}

// The i >> 8 term keeps the bytes from repeating every 256 positions: byte 0 is 0, while byte 256
// is 1792 + 1, stored as 1. A page read to the wrong offset therefore shows up in the comparison.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return v;
}

class Initrd : public ::testing::Test {
 protected:
  fake_firmware fw;
  provider prov;
  EFI_HANDLE handle = nullptr;
  uint32_t address = kUntouched;
  uint32_t size = kUntouched;

  // The handle gets both the locator path and the protocol, since the lookup needs the first to
  // find it and the second to call it. Settings such as load_claims can still be changed
  // afterwards, because the protocol points at prov itself.
  void install_provider(std::vector<uint8_t> disk) {
    prov.protocol.LoadFile = load_file;
    prov.disk = std::move(disk);
    handle = fw.add_handle();
    fw.add_device_path(handle, std::vector<uint8_t>(initrd_locator,
                                                    initrd_locator + INITRD_LOCATOR_SIZE));
    fw.add_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &prov.protocol);
  }

  // The fourth argument stays at 0xffffffff, so in these tests hard_limit is the bound that
  // decides where the pages may go.
  EFI_STATUS load(uint32_t hard_limit = kHardLimit) {
    return initrd_from_media_provider(fw.loaded_image, &address, &size, 0xffffffff, hard_limit);
  }
};

TEST(InitrdLocator, IsTheVendorMediaNodeOfTheInitrdGuidThenTheEnd) {
  const uint8_t expected[INITRD_LOCATOR_SIZE] = {
      0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
      0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
  EXPECT_EQ(0, std::memcmp(initrd_locator, expected, sizeof(expected)));
  // The GUID sits after a 4-byte node header and takes 16 bytes, so the end node begins at offset
  // 20. The path checks below use that same offset.
  EXPECT_EQ(0, std::memcmp(initrd_locator + 4, &VELMO_EFI_INITRD_MEDIA_GUID, 16));
}

TEST_F(Initrd, LoadsTheWholeDiskBelowTheHardLimitFromTheRemainingPath) {
  // 12388 bytes: three full pages and 100 bytes more, so the page count has to round up to 4.
  std::vector<uint8_t> disk = pattern(3 * 4096 + 100);
  install_provider(disk);
  ASSERT_EQ(load(), EFI_SUCCESS);

  EXPECT_EQ(size, disk.size());
  ASSERT_NE(address, 0u);
  EXPECT_EQ(0, std::memcmp(fake_firmware::ram(address), disk.data(), disk.size()));
  // Loader-data pages below the limit, read straight into (one load, no copy).
  ASSERT_EQ(fw.page_requests.size(), 1u);
  EXPECT_EQ(fw.page_requests[0].type, AllocateMaxAddress);
  EXPECT_EQ(fw.page_requests[0].memory_type, EfiLoaderData);
  EXPECT_EQ(fw.page_requests[0].pages, 4u);
  // AllocateMaxAddress takes the last usable byte, not the first forbidden one, hence 0x43ffffff
  // for a limit of 0x44000000.
  EXPECT_EQ(fw.page_requests[0].address, kHardLimit - 1);
  // Widened to 64 bits so that an address near 4 GiB cannot wrap and pass the check.
  EXPECT_LE(uint64_t{address} + 4 * 4096, kHardLimit);
  auto live = fw.live_allocations();
  // The pages stay allocated after success and belong to the caller.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].address, address);

  // Both calls get the end node that LocateDevicePath left, and BootPolicy FALSE.
  ASSERT_EQ(prov.paths.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(prov.paths[i], initrd_locator + 20);
    EXPECT_EQ(prov.policies[i], 0);
  }
  // Two recorded paths but one load: the first call was the probe.
  EXPECT_EQ(prov.loads, 1);
  EXPECT_EQ(fw.console_utf8(), kLoaded);
}

TEST_F(Initrd, ReportsTheSizeTheLoadLeavesAndHonoursQuiet) {
  install_provider(pattern(8192));
  // The probe reports 8192 and the load 5000, so the expected size shows that the value written by
  // the second call wins.
  prov.load_claims = 5000;
  // A message is shown when its level is below the threshold, so 4 hides the informational line
  // about the loaded disk.
  log_threshold = 4;
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(Initrd, NoProviderMeansNoDiskAndNoMessage) {
  // A Load File 2 handle on another path is no provider either.
  EFI_HANDLE other = fw.add_handle();
  fw.add_device_path(other, {0x04, 0x04, 0x08, 0x00, 'a', 0, 0, 0, 0x7f, 0xff, 0x04, 0x00});
  fw.add_protocol(other, EFI_LOAD_FILE2_PROTOCOL_GUID, &prov.protocol);
  // A missing provider is a normal result: success, with both outputs set to 0 so the caller can
  // tell that there is no disk.
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(fw.console_utf8(), "");
  EXPECT_TRUE(fw.page_requests.empty());
  EXPECT_TRUE(prov.paths.empty());
}

TEST_F(Initrd, ADiskThatFindsNoRoomBelowTheLimitIsAFailure) {
  install_provider(pattern(2 * 4096));
  // Two pages do not fit below this limit. The allocator's EFI_NOT_FOUND has to reach the caller
  // and must not be taken for a missing provider, which would give EFI_SUCCESS.
  EXPECT_EQ(load(0x40001000), EFI_NOT_FOUND);
  EXPECT_EQ(address, kUntouched);
  EXPECT_EQ(size, kUntouched);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
}

TEST_F(Initrd, NullOutputsAreRefusedBeforeAnyFirmwareCall) {
  install_provider(pattern(10));
  // The image is null as well, so the output check has to come before any use of it.
  EXPECT_EQ(initrd_from_media_provider(nullptr, nullptr, &size, 0, kHardLimit),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(initrd_from_media_provider(nullptr, &address, nullptr, 0, kHardLimit),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.call_log.empty());
  EXPECT_EQ(address, kUntouched);
  EXPECT_EQ(size, kUntouched);
}

struct failure_case {
  const char* name;
  // Runs once the provider is installed, so it can override the firmware's answers or the
  // provider's.
  std::function<void(fake_firmware&, provider&)> arrange;
  EFI_STATUS result;
  bool no_disk;  // success with 0 and 0; otherwise the outputs stay untouched
};

TEST(InitrdFailures, EndAsTheirTableSaysAndLeaveNothingAllocated) {
  const failure_case cases[] = {
      {"locate: not found", [](auto& f, auto&) { f.fail_always(service::LocateDevicePath, EFI_NOT_FOUND); },
       EFI_SUCCESS, true},
      {"locate: other error", [](auto& f, auto&) { f.fail_always(service::LocateDevicePath, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, false},
      {"handle protocol: not found", [](auto& f, auto&) { f.fail_always(service::HandleProtocol, EFI_NOT_FOUND); },
       EFI_SUCCESS, true},
      {"handle protocol: unsupported", [](auto& f, auto&) { f.fail_always(service::HandleProtocol, EFI_UNSUPPORTED); },
       EFI_UNSUPPORTED, false},
      // Only a missing provider means no disk: one that finds no room is a failure.
      {"pages: not found", [](auto& f, auto&) { f.fail_always(service::AllocatePages, EFI_NOT_FOUND); },
       EFI_NOT_FOUND, false},
      {"pages: out of resources", [](auto& f, auto&) { f.fail_always(service::AllocatePages, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, false},
      {"probe answers success", [](auto&, auto& p) { p.probe_status = EFI_SUCCESS; },
       EFI_LOAD_ERROR, false},
      {"probe answers an error", [](auto&, auto& p) { p.probe_status = EFI_DEVICE_ERROR; },
       EFI_LOAD_ERROR, false},
      {"load fails", [](auto&, auto& p) { p.load_status = EFI_DEVICE_ERROR; },
       EFI_LOAD_ERROR, false},
      {"load claims more than it was given", [](auto&, auto& p) { p.load_claims = p.disk.size() + 1; },
       EFI_LOAD_ERROR, false},
      {"load wants a larger buffer", [](auto&, auto& p) { p.probe_claims = p.disk.size() - 4096; },
       EFI_LOAD_ERROR, false},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so that faults and allocations of one case cannot reach the next.
    fake_firmware f;
    provider p;
    p.protocol.LoadFile = load_file;
    // 5000 bytes take two pages. The last two rows derive their claims from this size, 5001 and
    // 904, so the disk has to be filled before arrange runs and must hold at least 4096 bytes.
    p.disk = pattern(5000);
    EFI_HANDLE h = f.add_handle();
    f.add_device_path(h, std::vector<uint8_t>(initrd_locator, initrd_locator + INITRD_LOCATOR_SIZE));
    f.add_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &p.protocol);
    c.arrange(f, p);
    uint32_t a = kUntouched, s = kUntouched;
    EXPECT_EQ(efi_status_code32(initrd_from_media_provider(f.loaded_image, &a, &s, 0xffffffff,
                                                           kHardLimit)),
              efi_status_code32(c.result));
    EXPECT_EQ(a, c.no_disk ? 0u : kUntouched);
    EXPECT_EQ(s, c.no_disk ? 0u : kUntouched);
    // Rows that fail during the load already own pages by then, so this shows that the error path
    // gives them back.
    EXPECT_TRUE(f.ledger_empty()) << f.ledger_report();
    EXPECT_EQ(f.bad_frees, 0);
    EXPECT_EQ(f.console_utf8(), "");
  }
}

}  // namespace
