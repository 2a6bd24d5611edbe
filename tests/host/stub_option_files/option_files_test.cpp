// load_option_files against the test firmware and a fake volume. The load options sit in
// a heap block of exactly their size, so a read past LoadOptionsSize is caught.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "fake_volume.h"
#include "option_files.h"

namespace {

// Both outputs hold this value before a load, so a failing load that writes either one is noticed.
// It is not a multiple of 4096, so a page address cannot match it by chance.
constexpr uint32_t SENTINEL = 0xdeadbeef;
// Used for both limits where a test does not care about placement: the highest 32-bit address
// excludes nothing below 4 GiB.
constexpr uint32_t ANY = 0xffffffff;
// Four units before the terminator, hence the 8 passed as the name's size in bytes; sizeof would
// give 10 and count the terminator too.
const char16_t kDtb[] = u"dtb=";

std::string narrow(const std::u16string& s) {
  std::string out;
  // For trace labels only, so a unit outside ASCII may become '?'. A NUL unit is kept, as some
  // rows contain one.
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The console's text with the firmware's CR LF line ends read as LF.
std::string console_text(const fake::fake_firmware& fw) {
  std::string out;
  for (char c : fw.console_utf8())
    if (c != '\r') out.push_back(c);
  return out;
}

struct loaded {
  EFI_STATUS status;
  uint32_t address;
  uint32_t size;
  std::string console;
};

// One firmware (only one may exist at a time) with a volume on the image's device.
struct bench {
  // Declared first, so it is built before the volume and destroyed after it; the constructor needs
  // both to install the protocol.
  fake::fake_firmware fw;
  fake::fake_volume volume;
  // Owns the block that loaded_image points at with a raw pointer. It has to live until the load
  // is over, and the next set_options replaces it.
  std::unique_ptr<char16_t[]> options;

  bench() {
    EFI_HANDLE device = fw.add_handle();
    fw.add_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, volume.protocol());
    fw.loaded_image->DeviceHandle = device;
  }

  // The options as given, no terminator added; `bytes` overrides LoadOptionsSize.
  void set_options(const std::u16string& units, std::optional<uint32_t> bytes = {}) {
    uint32_t size = bytes.value_or(static_cast<uint32_t>(units.size() * 2));
    // Rounded up so that an odd size still has room for its last byte: 11 bytes get 6 units, and
    // the copy fills five units and half of the sixth. Size 0 gives a block of no units, which is
    // still a non-null pointer. An override must not exceed the bytes that `units` holds, since
    // the copy reads that many from it.
    options = std::make_unique<char16_t[]>((size + 1) / 2);
    std::memcpy(options.get(), units.data(), size);
    fw.loaded_image->LoadOptions = options.get();
    fw.loaded_image->LoadOptionsSize = size;
  }

  loaded load(uint32_t soft = ANY, uint32_t hard = ANY) {
    // Some tests load several times on one bench; without this, a later result would include the
    // messages of earlier loads.
    fw.clear_console();
    loaded out{EFI_SUCCESS, SENTINEL, SENTINEL, {}};
    out.status = load_option_files(fw.loaded_image, reinterpret_cast<const CHAR16*>(kDtb), 8,
                                   soft, hard, &out.address, &out.size);
    out.console = console_text(fw);
    return out;
  }

  // After a success: the buffer is the only thing left allocated and holds `bytes`.
  void expect_buffer(const loaded& r, const std::vector<uint8_t>& bytes) {
    // ASSERT leaves only this helper, not the calling test, so a wrong status skips the checks
    // below while the caller carries on.
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.size, bytes.size());
    EXPECT_EQ(volume.live_handles(), 0);
    EXPECT_EQ(volume.bad_closes, 0);
    EXPECT_EQ(fw.bad_frees, 0);
    auto live = fw.live_allocations();
    // When there were no bytes to load, success means address 0 and no allocation at all, not an
    // empty page.
    if (bytes.empty()) {
      EXPECT_EQ(r.address, 0u);
      EXPECT_TRUE(live.empty()) << fw.ledger_report();
      return;
    }
    // Has to be an ASSERT: live[0] below is valid only if there is an entry. A second entry would
    // be an outgrown buffer that was not released.
    ASSERT_EQ(live.size(), 1u) << fw.ledger_report();
    EXPECT_EQ(live[0].kind, fake::allocation_kind::pages);
    EXPECT_EQ(live[0].address, r.address);
    // The size rounded up to whole pages: 5000 bytes give 9095 / 4096 = 2 pages, so 8192.
    EXPECT_EQ(live[0].size, (bytes.size() + 4095) / 4096 * 4096);
    EXPECT_EQ(live[0].memory_type, EfiLoaderData);
    // The address is a 32-bit number in the fake's memory, and ram() turns it into a pointer the
    // test can read.
    EXPECT_EQ(std::memcmp(fake::fake_firmware::ram(r.address), bytes.data(), bytes.size()), 0);
  }

  // After a failure: outputs untouched, nothing allocated or open.
  void expect_nothing_kept(const loaded& r) {
    EXPECT_EQ(r.address, SENTINEL);
    EXPECT_EQ(r.size, SENTINEL);
    EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
    EXPECT_EQ(fw.bad_frees, 0);
    EXPECT_EQ(volume.live_handles(), 0);
    EXPECT_EQ(volume.bad_closes, 0);
  }
};

// The name matches only in exact case and with '=' directly after it. A name that ends the options
// gives no file at all, whereas "dtb= quiet" in AnEmptyNameFailsToOpen gives an empty file name.
// All rows share one bench, so the zero counts at the end cover every load.
TEST(OptionFiles, OptionsWithoutANameTouchNoVolume) {
  bench b;
  const std::u16string rows[] = {
      u"",
      u"root=/dev/vda quiet",
      u"quiet dtb=",  // nothing follows the name
      u"dtb",
      u"dtb =a.dtb",
      u"DTB=a.dtb",
  };
  for (const auto& text : rows) {
    SCOPED_TRACE(narrow(text));
    b.set_options(text);
    loaded out = b.load();
    EXPECT_EQ(out.status, EFI_SUCCESS);
    EXPECT_EQ(out.address, 0u);
    EXPECT_EQ(out.size, 0u);
    EXPECT_EQ(out.console, "");
  }
  // A null pointer means no options whatever the size says; the 64 here must not lead to a read.
  b.fw.loaded_image->LoadOptions = nullptr;
  b.fw.loaded_image->LoadOptionsSize = 64;
  EXPECT_EQ(b.load().status, EFI_SUCCESS);

  EXPECT_EQ(b.fw.calls(fake::service::HandleProtocol), 0);
  EXPECT_EQ(b.volume.volume_opens, 0);
}

// The option name is found anywhere, even inside a word. A file name ends at a space, line feed or
// NUL, leading slashes and backslashes are dropped, and the remaining '/' become '\\'. The search
// resumes after the file name, so "dtb=dtb=a.dtb" opens one file, "dtb=a.dtb". In the last row 11
// bytes hold five whole units, "dtb=a", which leaves the name "a".
TEST(OptionFiles, FileNamesAreTakenFromTheOptions) {
  const std::u16string a255(255, u'a');
  struct row {
    std::u16string options;
    std::vector<std::u16string> opened;
    std::optional<uint32_t> bytes;
  };
  const row rows[] = {
      {u"xdtb=board.dtb", {u"board.dtb"}},
      {u"dtb=/dtbs/board.dtb", {u"dtbs\\board.dtb"}},
      {u"dtb=\\/\\//dtbs\\board.dtb", {u"dtbs\\board.dtb"}},
      {u"console=dtb=a.dtb quiet", {u"a.dtb"}},
      {u"dtb=a.dtb\nroot=x dtb=b.dtb", {u"a.dtb", u"b.dtb"}},
      {std::u16string(u"dtb=a.dtb\0dtb=b.dtb", 19), {u"a.dtb", u"b.dtb"}},
      {u"dtb=dtb=a.dtb", {u"dtb=a.dtb"}},
      {u"dtb=\u00e9t\u00e9.dtb", {u"\u00e9t\u00e9.dtb"}},
      // A name longer than 255 units is cut; the rest is searched like any text.
      {u"dtb=" + a255 + u"_dtb=b.dtb" + std::u16string(35, u'c'),
       {a255, u"b.dtb" + std::u16string(35, u'c')}},
      {u"dtb=" + a255 + u" dtb=b.dtb", {a255, u"b.dtb"}},
      // Only whole units count.
      {u"dtb=ab", {u"a"}, 11},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(narrow(r.options));
    // A new bench for each row, as the records compared below add up over a bench's life.
    bench b;
    std::vector<uint8_t> expected;
    uint8_t seed = 1;
    for (const auto& name : r.opened) {
      // Size and pattern both depend on the position (100 bytes with seed 1, 200 with seed 2), so
      // files joined in the wrong order do not compare equal.
      auto data = fake::pattern(100 * seed, seed);
      expected.insert(expected.end(), data.begin(), data.end());
      b.volume.add_file(name, data);
      seed++;
    }
    b.set_options(r.options, r.bytes);
    loaded out = b.load();
    EXPECT_EQ(b.volume.opens, r.opened);
    EXPECT_EQ(b.volume.volume_opens, 1);
    EXPECT_EQ(b.volume.open_modes, std::vector<uint64_t>(r.opened.size(), EFI_FILE_MODE_READ));
    // One GetInfo per file with a buffer of fixed size; a first call to ask for the needed size
    // would add an entry.
    EXPECT_EQ(b.volume.info_sizes, std::vector<uint64_t>(r.opened.size(), 592));
    b.expect_buffer(out, expected);
    EXPECT_EQ(out.console, "");
  }
}

// A new block is taken only when the total no longer fits the pages held, and the old one is
// released after the move. For {5000, 5000, 5000} the totals 5000, 10000 and 15000 need 2, 3 and 4
// pages, so the blocks of 2 and 3 are given back and the last goes to the caller. In {4095, 1, 0,
// 4096} the first three files fill one page exactly and only the last needs a second.
TEST(OptionFiles, BufferGrowsByPagesAndKeepsWhatItHolds) {
  struct row {
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> allocated_pages;  // per AllocatePages call
    std::vector<uint64_t> released_pages;   // per FreePages call
  };
  const row rows[] = {
      {{1000, 2000}, {1}, {}},
      {{1000, 4000}, {1, 2}, {1}},
      {{4096, 1}, {1, 2}, {1}},
      {{4095, 1, 0, 4096}, {1, 2}, {1}},
      {{5000, 5000, 5000}, {2, 3, 4}, {2, 3}},
      {{0}, {}, {}},
      {{0, 0, 10}, {1}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.sizes));
    bench b;
    std::u16string text;
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < r.sizes.size(); i++) {
      // One character numbers the file, so a row can hold at most ten files with digit names.
      std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      auto data = fake::pattern(r.sizes[i], static_cast<uint8_t>(i + 3));
      expected.insert(expected.end(), data.begin(), data.end());
      b.volume.add_file(name, data);
      text += u"dtb=" + name + u" ";
    }
    b.set_options(text);
    loaded out = b.load();
    b.expect_buffer(out, expected);

    std::vector<uint64_t> allocated, released;
    for (auto& p : b.fw.page_requests) allocated.push_back(p.pages);
    for (auto& p : b.fw.page_releases) released.push_back(p.pages);
    EXPECT_EQ(allocated, r.allocated_pages);
    EXPECT_EQ(released, r.released_pages);
    // Empty files are never read.
    size_t nonempty = 0;
    for (uint32_t n : r.sizes) nonempty += n ? 1 : 0;
    EXPECT_EQ(b.volume.read_requests.size(), nonempty);
    EXPECT_EQ(b.volume.opens.size(), r.sizes.size());
  }
}

// The fake hands over 1000 bytes at a time, so the requests shrink from 3000 to 2000 to 1000.
// Reading stops once the reported size has arrived, with no further call to find the end.
TEST(OptionFiles, EachReadAsksForAllThatRemains) {
  bench b;
  fake::volume_file f;
  f.data = fake::pattern(3000, 9);
  f.chunk = 1000;
  b.volume.add_file(u"a.dtb", f);
  b.set_options(u"dtb=a.dtb");
  b.expect_buffer(b.load(), f.data);
  EXPECT_EQ(b.volume.read_requests, (std::vector<uint64_t>{3000, 2000, 1000}));
}

// Only EFI_OUT_OF_RESOURCES at the soft limit leads to a second try at the hard one; EFI_NOT_FOUND
// is final. Equal limits are tried once, and a soft limit above the hard one is lowered to it, as
// the last row shows. Calls beyond the end of a script succeed as usual.
TEST(OptionFiles, SoftLimitFirstThenHardLimit) {
  constexpr uint32_t SOFT = 0x47ffffff;
  constexpr uint32_t HARD = 0x4dffffff;
  struct row {
    uint32_t soft, hard;
    std::vector<EFI_STATUS> script;  // AllocatePages results in order
    std::vector<uint64_t> limits;    // highest addresses passed to AllocatePages
    EFI_STATUS status;
  };
  const row rows[] = {
      {SOFT, HARD, {}, {SOFT}, EFI_SUCCESS},
      {SOFT, HARD, {EFI_OUT_OF_RESOURCES}, {SOFT, HARD}, EFI_SUCCESS},
      {SOFT, HARD, {EFI_NOT_FOUND}, {SOFT}, EFI_NOT_FOUND},
      {SOFT, HARD, {EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES}, {SOFT, HARD},
       EFI_OUT_OF_RESOURCES},
      {HARD, HARD, {EFI_OUT_OF_RESOURCES}, {HARD}, EFI_OUT_OF_RESOURCES},
      {HARD, SOFT, {}, {SOFT}, EFI_SUCCESS},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.limits));
    bench b;
    auto data = fake::pattern(5000, 1);
    b.volume.add_file(u"a.dtb", data);
    b.set_options(u"dtb=a.dtb");
    b.fw.script(fake::service::AllocatePages, r.script);
    loaded out = b.load(r.soft, r.hard);
    EXPECT_EQ(efi_status_code32(out.status), efi_status_code32(r.status));
    std::vector<uint64_t> limits;
    for (auto& p : b.fw.page_requests) {
      EXPECT_EQ(p.type, AllocateMaxAddress);
      limits.push_back(p.address);
    }
    EXPECT_EQ(limits, r.limits);
    if (r.status == EFI_SUCCESS) {
      b.expect_buffer(out, data);
      // 5000 bytes occupy two pages, so the last byte of the block, not just its start, must lie
      // within the limit that was used last. The ull keeps the sum from wrapping at 32 bits.
      EXPECT_LE(out.address + 8192ull - 1, r.limits.back());
    } else {
      EXPECT_EQ(out.console, "EFI stub: ERROR: Failed to allocate memory for files\n");
      b.expect_nothing_kept(out);
    }
  }
}

// Two files load, then the third fails: everything is given back and closed, the outputs
// stay as they were, one message names the failure and no later name is tried.
TEST(OptionFiles, AFailingThirdFileReleasesEverything) {
  // `change` runs after the data is set, so a row can make the reported size disagree with the
  // bytes present.
  auto file = [](size_t n, void (*change)(fake::volume_file&) = nullptr) {
    fake::volume_file f;
    f.data = fake::pattern(n, 7);
    if (change) change(f);
    return f;
  };
  struct row {
    const char* what;
    std::optional<fake::volume_file> third;
    EFI_STATUS status;
    std::string message;  // after "EFI stub: ERROR: "
    // Counts AllocatePages calls from 1, with 0 for none. The files of 1000 and 4000 bytes take
    // the first two calls, and 9000 more bytes need the third.
    int failing_allocation = 0;
  };
  // 5000 bytes in two pages are already held when the third file comes. Ten more fit, so "read
  // fails" hits the existing buffer, while 9000 more force a new one first. The last three sizes
  // test 32-bit sums: 4 GiB would be cut to 0, 5000 + 0xffffffff would wrap to 4999, and
  // 0xfffff000 - 4999 gives a total of 0xfffff001, which fits but passes 4 GiB when rounded up to
  // pages.
  const row rows[] = {
      {"missing", {}, EFI_NOT_FOUND, "Failed to open file: dtbs\\c.dtb\n"},
      {"info fails", file(10, [](auto& f) { f.info_status = EFI_DEVICE_ERROR; }),
       EFI_DEVICE_ERROR, "Failed to get file info\n"},
      {"read fails", file(10, [](auto& f) { f.read_status = EFI_DEVICE_ERROR; }),
       EFI_DEVICE_ERROR, "Failed to read file\n"},
      {"read fails after growth", file(9000, [](auto& f) { f.read_status = EFI_DEVICE_ERROR; }),
       EFI_DEVICE_ERROR, "Failed to read file\n"},
      {"allocation fails", file(9000), EFI_NOT_FOUND, "Failed to allocate memory for files\n", 3},
      // A read that succeeds with nothing before the end.
      {"shorter than its size", file(100, [](auto& f) { f.reported_size = 200; }),
       EFI_LOAD_ERROR, "Failed to read file\n"},
      {"reads more than asked", file(100, [](auto& f) { f.over_deliver = true; }),
       EFI_LOAD_ERROR, "Failed to read file\n"},
      {"a directory", file(0, [](auto& f) { f.directory = true; }), EFI_INVALID_PARAMETER,
       "Not a file: dtbs\\c.dtb\n"},
      {"4 GiB", file(1, [](auto& f) { f.reported_size = 0x100000000ull; }),
       EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files\n"},
      {"total wraps", file(1, [](auto& f) { f.reported_size = 0xffffffffull; }),
       EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files\n"},
      {"rounded total wraps", file(1, [](auto& f) { f.reported_size = 0xfffff000ull - 4999; }),
       EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    bench b;
    b.volume.add_file(u"a.dtb", fake::pattern(1000, 1));
    b.volume.add_file(u"b.dtb", fake::pattern(4000, 2));
    // Present and loadable, so only stopping at the third file keeps it out of `opens`.
    b.volume.add_file(u"d.dtb", fake::pattern(10, 4));
    if (r.third) b.volume.add_file(u"dtbs\\c.dtb", *r.third);
    if (r.failing_allocation)
      b.fw.fail_nth(fake::service::AllocatePages, r.failing_allocation, EFI_NOT_FOUND);
    b.set_options(u"dtb=a.dtb dtb=b.dtb dtb=/dtbs/c.dtb dtb=d.dtb");

    loaded out = b.load();
    EXPECT_EQ(efi_status_code32(out.status), efi_status_code32(r.status));
    EXPECT_EQ(out.console, "EFI stub: ERROR: " + r.message);
    b.expect_nothing_kept(out);
    EXPECT_EQ(b.volume.opens.back(), u"dtbs\\c.dtb");
  }
}

// An empty name is opened like any other; the firmware refuses it (EDK2's FAT driver
// answers EFI_INVALID_PARAMETER), so the boot ends at the open.
TEST(OptionFiles, AnEmptyNameFailsToOpen) {
  // The name is empty because a space, line feed or NUL follows at once, or because the slashes it
  // consists of are all dropped. The explicit length 5 keeps the NUL, at which the string would
  // otherwise end.
  const std::u16string rows[] = {u"dtb= quiet", u"dtb=\nx", std::u16string(u"dtb=\0", 5),
                                 u"dtb=///"};
  for (const auto& text : rows) {
    SCOPED_TRACE(narrow(text));
    bench b;
    b.set_options(text);
    loaded out = b.load();
    EXPECT_EQ(out.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(b.volume.opens, std::vector<std::u16string>{u""});
    EXPECT_EQ(out.console, "EFI stub: ERROR: Failed to open file: \n");
    b.expect_nothing_kept(out);
  }
}

TEST(OptionFiles, VolumeFailuresComeBeforeAnyBuffer) {
  bench b;
  b.volume.add_file(u"a.dtb", fake::pattern(10, 1));
  b.set_options(u"dtb=a.dtb");

  b.volume.open_volume_status = EFI_DEVICE_ERROR;
  loaded out = b.load();
  EXPECT_EQ(out.status, EFI_DEVICE_ERROR);
  EXPECT_EQ(out.console, "EFI stub: ERROR: Failed to open volume\n");
  EXPECT_TRUE(b.volume.opens.empty());
  b.expect_nothing_kept(out);

  // open_volume_status still holds the device error, so the different status shows that this load
  // stopped at the protocol lookup. The count of 1 below is from the first load.
  b.fw.loaded_image->DeviceHandle = b.fw.add_handle();  // no file system on it
  out = b.load();
  EXPECT_EQ(out.status, EFI_UNSUPPORTED);
  EXPECT_EQ(out.console, "EFI stub: ERROR: Failed to handle fs_proto\n");
  EXPECT_EQ(b.volume.volume_opens, 1);
  b.expect_nothing_kept(out);
}

// Calls the loader directly because bench::load passes two valid pointers. Each output is null in
// turn, and the other must keep its value.
TEST(OptionFiles, NullOutputsAreRefusedBeforeAnyWork) {
  bench b;
  b.volume.add_file(u"a.dtb", fake::pattern(10, 1));
  b.set_options(u"dtb=a.dtb");
  uint32_t value = SENTINEL;
  const CHAR16* name = reinterpret_cast<const CHAR16*>(kDtb);
  EXPECT_EQ(load_option_files(b.fw.loaded_image, name, 8, ANY, ANY, nullptr, &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_option_files(b.fw.loaded_image, name, 8, ANY, ANY, &value, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, SENTINEL);
  EXPECT_TRUE(b.fw.call_log.empty());
  EXPECT_EQ(b.volume.volume_opens, 0);
}

}  // namespace
