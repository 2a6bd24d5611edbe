// Console output (UTF-8 to UCS-2, chunks) and the key-or-timeout wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_firmware.h"
#include "log.h"

namespace {

using fake::fake_firmware;
using fake::service;

class Console : public ::testing::Test {
 protected:
  fake_firmware fw;

  // One entry per firmware write, counted in 16-bit units, so the result shows where the text was
  // cut.
  std::vector<size_t> chunk_sizes() const {
    std::vector<size_t> sizes;
    for (auto& w : fw.console_writes) sizes.push_back(w.size());
    return sizes;
  }
};

// Builds the string unit by unit because a u"" literal cannot spell a lone surrogate such as
// 0xD83D.
std::u16string U(std::initializer_list<uint16_t> units) {
  std::u16string s;
  for (uint16_t u : units) s.push_back(static_cast<char16_t>(u));
  return s;
}

TEST_F(Console, ChunksHoldWholeCharacters) {
  struct chunk_case {
    std::string text;
    std::vector<size_t> sizes;
  };
  // A chunk is written once it holds at least 126 units. A character that takes two units and
  // starts after 125 others still goes in whole, which makes 127: a newline becomes CR LF, and
  // U+1F600 a surrogate pair. Empty text causes no write at all.
  const std::vector<chunk_case> cases = {
      {std::string(125, 'a'), {125}},
      {std::string(126, 'a'), {126}},
      {std::string(127, 'a'), {126, 1}},
      {std::string(253, 'a'), {126, 126, 1}},
      {std::string(125, 'a') + "\nb", {127, 1}},
      {std::string(125, 'a') + "\xF0\x9F\x98\x80" + "b", {127, 1}},
      {"", {}},
  };
  for (const auto& c : cases) {
    fw.clear_console();
    console_write_utf8(c.text.c_str());
    EXPECT_EQ(chunk_sizes(), c.sizes) << c.text.size();
  }
  fw.clear_console();
  console_write_utf8((std::string(125, 'a') + "\nb").c_str());
  EXPECT_EQ(fw.console_writes[0].substr(125), u"\r\n");
  fw.clear_console();
  console_write_utf8((std::string(125, 'a') + "\xF0\x9F\x98\x80" + "b").c_str());
  EXPECT_EQ(fw.console_writes[0].substr(125), U({0xD83D, 0xDE00}));
}

TEST_F(Console, DecodesWellFormedUtf8AndPassesOtherBytesThrough) {
  struct decode_case {
    const char* bytes;
    std::u16string units;
  };
  // Bytes that form no valid sequence come out one by one as units of the same value. The highest
  // code point gives 0x10FFFF - 0x10000 = 0xFFFFF, split into 0xDBFF and 0xDFFF. A newline gets
  // its CR even after an existing one. The literal before "A" is split because A would otherwise
  // extend the hex escape.
  const std::vector<decode_case> cases = {
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U({0xE9, 0x20AC, 0xD83D, 0xDE00})},
      {"\xC0\x80", U({0xC0, 0x80})},                   // overlong
      {"\xE0\x80\x80", U({0xE0, 0x80, 0x80})},         // overlong
      {"\xED\xA0\x80", U({0xED, 0xA0, 0x80})},         // surrogate
      {"\xF4\x90\x80\x80", U({0xF4, 0x90, 0x80, 0x80})},  // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", U({0xDBFF, 0xDFFF})},
      {"\xEF\xBF\xBF", U({0xFFFF})},
      {"\xDF\xBF", U({0x7FF})},
      {"\xC3" "A", U({0xC3, 0x41})},
      {"\xE2\x82", U({0xE2, 0x82})},                   // cut at the end
      {"\xF8\x88\x80\x80\x80", U({0xF8, 0x88, 0x80, 0x80, 0x80})},
      {"\x80x", U({0x80, 'x'})},
      {"a\r\nb", U({'a', '\r', '\r', '\n', 'b'})},
  };
  for (const auto& c : cases) {
    fw.clear_console();
    console_write_utf8(c.bytes);
    EXPECT_EQ(fw.console_ucs2(), c.units) << c.bytes;
  }
}

TEST_F(Console, WaitReturnsAKeyPressedBeforeTheTimeout) {
  fw.add_key(0, u'k', 5'000'000);  // half a second
  EFI_INPUT_KEY key = {};
  EXPECT_EQ(wait_key_or_timeout(10'000'000, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'k');
  // The timeout is in microseconds and the timer counts units of 100 ns, so 10,000,000 becomes
  // 100,000,000.
  EXPECT_EQ(fw.timer_settings, std::vector<uint64_t>{100'000'000});
  EXPECT_EQ(fw.events_created, 1);
  EXPECT_EQ(fw.live_events(), 0);
}

TEST_F(Console, WaitTimesOutWithoutAKey) {
  EFI_INPUT_KEY key = {7, 7};
  // 0xffffffff times 10 needs 64 bits; in 32 bits it would wrap to 4294967286 and end the wait
  // much too early.
  EXPECT_EQ(wait_key_or_timeout(0xffffffffu, &key), EFI_TIMEOUT);
  EXPECT_EQ(fw.timer_settings, std::vector<uint64_t>{42949672950ull});  // no 32-bit overflow
  // The caller's key is left as it was on a timeout.
  EXPECT_EQ(key.ScanCode, 7);
  EXPECT_EQ(fw.calls(service::ReadKeyStroke), 0);
  EXPECT_EQ(fw.live_events(), 0);
}

TEST_F(Console, WaitWithoutConsoleInputCreatesNoEvent) {
  fw.remove_console_input();
  EFI_INPUT_KEY key = {};
  // Input is checked before the timer is made, so this early return has nothing to close.
  EXPECT_EQ(wait_key_or_timeout(1000, &key), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.calls(service::CreateEvent), 0);
}

TEST_F(Console, WaitFailuresReturnTheirStatusAndCloseTheTimer) {
  struct failure_case {
    service failing;
    EFI_STATUS status;
    // Zero when CreateEvent itself fails, since no event exists then; a later failure has to close
    // the one already made.
    int closes;
  };
  const failure_case cases[] = {
      {service::CreateEvent, EFI_OUT_OF_RESOURCES, 0},
      {service::SetTimer, EFI_INVALID_PARAMETER, 1},
      {service::WaitForEvent, EFI_DEVICE_ERROR, 1},
      {service::ReadKeyStroke, EFI_NOT_READY, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fake::service_name(c.failing));
    fw.clear_faults();
    // The rows share one fake firmware and its call counts, so closes are measured as a
    // difference.
    int closes_before = fw.calls(service::CloseEvent);
    // Due at once, so that the wait gets as far as ReadKeyStroke in the row where that call fails.
    fw.add_key(0, u'x', fw.now);
    fw.fail_always(c.failing, c.status);
    EFI_INPUT_KEY key = {};
    EXPECT_EQ(wait_key_or_timeout(1000, &key), c.status);
    EXPECT_EQ(fw.calls(service::CloseEvent) - closes_before, c.closes);
    EXPECT_EQ(fw.live_events(), 0);
    // The fault has to go first, or the draining wait would fail too and leave the key for the
    // next row.
    fw.clear_faults();
    wait_key_or_timeout(1000, &key);  // drain the key
  }
}

}  // namespace
