// The levelled log: level filter, prefix, headers, the 256-byte message cut.
#include <gtest/gtest.h>

#include <string>

#include "fake_firmware.h"
#include "log.h"
#include "stub_globals.h"

namespace {

using fake::fake_firmware;

class StubLog : public ::testing::Test {
 protected:
  fake_firmware fw;
};

TEST_F(StubLog, LevelsAgainstThresholds) {
  struct level {
    const char* header;
    int value;
  };
  const level levels[] = {{LOG_ERR, 3}, {LOG_WARN, 4}, {LOG_INFO, 6}, {LOG_DEBUG, 7}};
  // The comparison is strict: 7 hides LOG_DEBUG, 4 leaves just LOG_ERR, and 10 shows all four
  // levels.
  for (int threshold : {7, 4, 10}) {
    for (const level& l : levels) {
      fw.clear_console();
      log_threshold = threshold;
      std::string format = std::string(l.header) + "msg %d\n";
      int r = stub_log(format.c_str(), 42);
      bool shown = l.value < threshold;
      // The result counts the seven characters of "msg 42\n"; the header, the prefix and the added
      // CR are left out. A filtered message returns 0.
      EXPECT_EQ(r, shown ? 7 : 0) << threshold << " " << l.value;
      EXPECT_EQ(fw.console_utf8(), shown ? "EFI stub: msg 42\r\n" : "") << threshold << " "
                                                                       << l.value;
    }
  }
}

TEST_F(StubLog, ErrorMessageWritesPrefixThenText) {
  EXPECT_EQ(stub_log(LOG_ERR "ERROR: Failed to parse options\n"), 31);
  ASSERT_EQ(fw.console_writes.size(), 2u);
  // The prefix goes out in a write of its own, so it takes no room from the text.
  EXPECT_EQ(fw.console_writes[0], u"EFI stub: ");
  EXPECT_EQ(fw.console_writes[1], u"ERROR: Failed to parse options\r\n");
}

TEST_F(StubLog, HeaderlessAndContinuationTextHaveNoPrefix) {
  // Even 0, which would hide LOG_ERR, lets text without a level through.
  for (int threshold : {0, 7, 10}) {
    log_threshold = threshold;
    fw.clear_console();
    EXPECT_EQ(stub_log("Available graphics modes are 0-%u\n", 3u), 33);
    EXPECT_EQ(fw.console_utf8(), "Available graphics modes are 0-3\r\n");
    fw.clear_console();
    EXPECT_EQ(stub_log(LOG_CONT "Cont\n"), 5);
    EXPECT_EQ(fw.console_utf8(), "Cont\r\n");
  }
  // A negative threshold silences everything.
  log_threshold = -1;
  fw.clear_console();
  EXPECT_EQ(stub_log(LOG_CONT "Cont\n"), 0);
  EXPECT_EQ(stub_log("plain\n"), 0);
  EXPECT_EQ(stub_log(LOG_ERR "e\n"), 0);
  EXPECT_TRUE(fw.console_writes.empty());
}

TEST_F(StubLog, UnknownHeadersStayInTheText) {
  // An unrecognised header is plain text: both of its bytes count towards the 8, and no prefix
  // appears.
  EXPECT_EQ(stub_log("\x01x" "Other\n"), 8);
  EXPECT_EQ(fw.console_ucs2(), u"\u0001xOther\r\n");
  fw.clear_console();
  // The literals are split because 8 is a hex digit and would join the escape.
  EXPECT_EQ(stub_log("\x01" "8" "eight"), 7);
  EXPECT_EQ(fw.console_ucs2(), u"\u00018eight");
  fw.clear_console();
  // The marker byte is followed directly by the terminator, so the header check has to cope with a
  // missing level character.
  EXPECT_EQ(stub_log("\x01"), 1);
  EXPECT_EQ(fw.console_ucs2(), u"\u0001");
}

TEST_F(StubLog, LongMessagesAreCutAt255Bytes) {
  std::string exact(255, 'a');
  // 255 bytes and the terminator fill the 256-byte buffer exactly, so nothing is cut.
  EXPECT_EQ(stub_log("%s", exact.c_str()), 255);
  EXPECT_EQ(fw.console_utf8(), exact);

  fw.clear_console();
  std::string over(256, 'b');
  // One byte more gives -1 in place of a length, and the first 255 bytes are still written,
  // followed by the notice.
  EXPECT_EQ(stub_log("%s", over.c_str()), -1);
  EXPECT_EQ(fw.console_utf8(), std::string(255, 'b') + "[Message truncated]\r\n");

  // The prefix does not count in the 256 bytes.
  fw.clear_console();
  EXPECT_EQ(stub_log(LOG_INFO "%s", exact.c_str()), 255);
  EXPECT_EQ(fw.console_utf8(), "EFI stub: " + exact);
}

TEST_F(StubLog, CutNeverSplitsAWideCharacter) {
  // 253 letters and a euro sign: the 3-byte character would end at byte 256.
  std::string letters(253, 'c');
  const char16_t euro[] = u"\u20AC";
  // 253 + 3 = 256 is one byte over the 255 that fit, so the character is dropped whole and the
  // text ends after the letters.
  EXPECT_EQ(stub_log("%s%ls", letters.c_str(), euro), -1);
  EXPECT_EQ(fw.console_utf8(), letters + "[Message truncated]\r\n");
}

}  // namespace
