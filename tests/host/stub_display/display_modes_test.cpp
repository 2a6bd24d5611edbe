// Mode choice for every kind of display request, the mode list and its key wait, and a
// failing SetMode.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "display_fixture.h"
#include "stub_globals.h"

namespace {

using fake::fake_firmware;
using fake::gop_mode;
using fake::kBgr;
using fake::kBitMask;
using fake::kBlt;
using fake::kMasks565;
using fake::kNoMasks;
using fake::kRgb;
using fake::run_display_setup;

// 0 and 1 bgr, 2 bit masks for 16 bits of the same area as 1, 3 the largest but blit
// only, 4 rgb.
const std::vector<gop_mode> kModes = {
    {800, 600, kBgr, kNoMasks, 0},       {1024, 768, kBgr, kNoMasks, 0},
    {1024, 768, kBitMask, kMasks565, 0}, {1280, 1024, kBlt, kNoMasks, 0},
    {640, 480, kRgb, kNoMasks, 0},
};

// The mode number goes in the second field, the same one that geometry() uses for the width, so
// the request kind decides how that field is read.
display_request_t mode_number(uint32_t n) { return {DISPLAY_REQUEST_MODE, n, 0, 0, 0}; }
// A format of -1 and a bit count of 0 leave those two properties open. The format cannot default
// to 0, because 0 is kRgb. With both left open, 1024x768 is met by mode 1; asking for 16 bits as
// well moves the choice on to mode 2.
display_request_t geometry(uint32_t w, uint32_t h, int32_t format = -1, uint8_t bits = 0) {
  return {DISPLAY_REQUEST_GEOMETRY, w, h, format, bits};
}
// Also used with 9, which is no request kind and has to leave the current mode alone without a
// message.
display_request_t kind(uint32_t k) { return {k, 0, 0, 0, 0}; }

// One request against kModes. In no case does the current mode appear in the expected queries, and
// where a message is expected, the chosen mode equals the current one.
struct mode_case {
  const char* name;
  display_request_t request;
  uint32_t current;
  std::set<uint32_t> failing_queries;
  uint32_t chosen;
  std::vector<uint32_t> queried;  // QueryMode calls in order
  const char* message;            // error text after "EFI stub: ERROR: ", or ""
};

// Modes 1 and 2 share an area of 786432 pixels, so automatic choice falls to bits per pixel, 32
// against 16. Mode 3 has more pixels but is blit only and must lose. When mode 1 cannot be
// queried, mode 2 is the best that remains.
TEST(DisplayMode, EachRequestKindChoosesAsAsked) {
  const mode_case cases[] = {
      {"none", kind(DISPLAY_REQUEST_NONE), 0, {}, 0, {}, ""},
      {"kind out of range", kind(9), 0, {}, 0, {}, ""},
      {"number: the current mode", mode_number(0), 0, {}, 0, {}, ""},
      {"number: another mode", mode_number(4), 0, {}, 4, {4}, ""},
      {"number: equal to MaxMode", mode_number(5), 0, {}, 0, {}, "Requested mode is invalid"},
      {"number: far out of range", mode_number(0xffffffff), 0, {}, 0, {},
       "Requested mode is invalid"},
      {"number: not queryable", mode_number(1), 0, {1}, 0, {1}, "Couldn't get mode information"},
      {"number: blit only", mode_number(3), 0, {}, 0, {3}, "Invalid PixelFormat"},
      {"geometry: first match", geometry(1024, 768), 0, {}, 1, {1}, ""},
      {"geometry: current matches though a lower mode does", geometry(1024, 768), 2, {}, 2, {},
       ""},
      {"geometry: by bit count", geometry(1024, 768, -1, 16), 0, {}, 2, {1, 2}, ""},
      {"geometry: by pixel format", geometry(1024, 768, kBgr), 4, {}, 1, {0, 1}, ""},
      {"geometry: format absent", geometry(1024, 768, kRgb), 0, {}, 0, {1, 2, 3, 4},
       "Couldn't find requested mode"},
      {"geometry: only a blit-only mode", geometry(1280, 1024), 0, {}, 0, {1, 2, 3, 4},
       "Couldn't find requested mode"},
      {"geometry: match not queryable", geometry(640, 480), 0, {4}, 0, {1, 2, 3, 4},
       "Couldn't find requested mode"},
      {"auto: larger area, then more bits", kind(DISPLAY_REQUEST_AUTO), 0, {}, 1, {1, 2, 3, 4}, ""},
      {"auto: the current mode keeps a tie", kind(DISPLAY_REQUEST_AUTO), 1, {}, 1, {0, 2, 3, 4},
       ""},
      {"auto: unqueryable mode passed over", kind(DISPLAY_REQUEST_AUTO), 0, {1}, 2,
       {1, 2, 3, 4}, ""},
  };
  // Firmware and device are new for each case, so the recorded calls and the allocation ledger
  // hold only what that case did.
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_firmware fw;
    auto device = fake::add_gop(fw, kModes, c.current, 0x30000000, true);
    device->failing_queries = c.failing_queries;
    // The request is a global and not an argument of configure_display, so it has to be set before
    // the set-up runs.
    display_request = c.request;
    auto run = run_display_setup(fw);
    // A request that cannot be met is no failure of the set-up: it still returns success and
    // describes the mode that stayed.
    ASSERT_EQ(run.status, EFI_SUCCESS);
    EXPECT_EQ(device->mode.Mode, c.chosen);
    // Choosing the mode that is already current must not call SetMode at all.
    EXPECT_EQ(device->set_modes,
              c.chosen == c.current ? std::vector<uint32_t>{} : std::vector<uint32_t>{c.chosen});
    // The exact order shows where a search stops: a geometry request ends at its first match,
    // while automatic choice looks at the other modes to the end.
    EXPECT_EQ(device->queried, c.queried);
    EXPECT_EQ(run.console,
              *c.message ? "EFI stub: ERROR: " + std::string(c.message) + "\r\n" : "");
    EXPECT_EQ(run.record->width, kModes[c.chosen].width);
    EXPECT_EQ(run.record->height, kModes[c.chosen].height);
    EXPECT_TRUE(fake::only_the_record_is_live(fw, run.record)) << fw.ledger_report();
  }
}

// The fake's SetMode logs the number and returns the error before it selects anything, so mode 0
// stays current. The record must therefore say 800x600 and not the 640x480 that was asked for, and
// the set-up still succeeds.
TEST(DisplayMode, AFailedSetModeIsReportedAndTheRecordShowsWhatTheDeviceKept) {
  fake_firmware fw;
  auto device = fake::add_gop(fw, kModes, 0, 0x30000000, true);
  device->set_mode_status = EFI_DEVICE_ERROR;
  display_request = mode_number(4);
  auto run = run_display_setup(fw);
  ASSERT_EQ(run.status, EFI_SUCCESS);
  EXPECT_EQ(device->set_modes, std::vector<uint32_t>{4});
  EXPECT_EQ(run.console, "EFI stub: ERROR: Failed to set requested mode\r\n");
  EXPECT_EQ(run.record->width, 800);
  EXPECT_EQ(run.record->height, 600);
}

// Every format name, a bit-mask count, an unusable mode and one without information.
const std::vector<gop_mode> kListModes = {
    {800, 600, kBgr, kNoMasks, 0},       {1024, 768, kRgb, kNoMasks, 0},
    {1024, 768, kBitMask, kMasks565, 0}, {1280, 1024, kBlt, kNoMasks, 0},
    {320, 200, 7, kNoMasks, 0},          {640, 480, kRgb, kNoMasks, 0},
};

// Mode 5 counts towards the range 0-5 but has no line, because its query is made to fail. The
// bit-mask mode shows its bit count, 16, in place of a format name, and pixel format 7 shows as
// xxx and unusable.
const char kListing[] =
    "Available graphics modes are 0-5\r\n"
    "  * = current mode\r\n"
    "  - = unusable mode\r\n"
    "Mode   0   : Resolution 800x600-bgr\r\n"
    "Mode   1 * : Resolution 1024x768-rgb\r\n"
    "Mode   2   : Resolution 1024x768-16\r\n"
    "Mode   3  -: Resolution 1280x1024-blt\r\n"
    "Mode   4  -: Resolution 320x200-xxx\r\n"
    "\r\n"
    "Press any key to continue (or wait 10 seconds)\r\n";

constexpr uint64_t kTenSeconds = 100000000;  // in the firmware's 100 ns units

// The listing is the same in all three cases; only the way the wait ends and the text that follows
// it differ.
struct list_case {
  const char* name;
  bool key;         // a key is pressed at once
  bool no_console;  // no console input: the key wait fails
  const char* after;
};

// A list request never changes the mode, so the record must describe mode 1, which was current
// from the start.
TEST(DisplayList, ListsEveryQueryableModeWaitsAndKeepsTheMode) {
  const list_case cases[] = {
      {"key pressed", true, false, ""},
      {"time-out", false, false, ""},
      {"key wait fails", false, true,
       "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_firmware fw;
    auto device = fake::add_gop(fw, kListModes, 1, 0x30000000, true);
    device->failing_queries = {5};
    if (c.key) fw.add_key(0, u'x');
    if (c.no_console) fw.remove_console_input();
    log_threshold = 4;  // the list is shown even after "quiet"
    display_request = kind(DISPLAY_REQUEST_LIST);
    auto run = run_display_setup(fw);
    ASSERT_EQ(run.status, EFI_SUCCESS);
    EXPECT_EQ(run.console, std::string(kListing) + c.after);
    EXPECT_TRUE(device->set_modes.empty());
    EXPECT_EQ(run.record->width, 1024);
    EXPECT_EQ(run.record->bits_per_pixel, 32);
    // Without console input the wait falls back to a single Stall; otherwise Stall is not used.
    EXPECT_EQ(fw.stalls, c.no_console ? 1 : 0);
    // A key that is there at time 0 ends the wait with the clock unmoved. The time-out and the
    // stall both move it by the full ten seconds.
    EXPECT_EQ(fw.now, c.key ? 0 : kTenSeconds);
    if (!c.no_console) EXPECT_EQ(fw.timer_settings, std::vector<uint64_t>{kTenSeconds});
    // The timer event has to be closed whichever way the wait ends.
    EXPECT_EQ(fw.live_events(), 0);
    EXPECT_TRUE(fake::only_the_record_is_live(fw, run.record)) << fw.ledger_report();
  }
}

}  // namespace
