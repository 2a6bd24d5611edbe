// apply_boot_options against the test firmware: the pool copy it parses, and its limits.
#include <gtest/gtest.h>

#include <string>

#include "boot_options.h"
#include "fake_firmware.h"
#include "options_expect.h"

namespace {

class ApplyBootOptions : public ::testing::Test {
 protected:
  fake::fake_firmware fw;  // resets the option globals
};

// Quotes group words and are not part of the values, and parsing works on a pool copy, so the
// caller's line stays as it was.
TEST_F(ApplyBootOptions, ParsesACopyAndLeavesTheLineWhole) {
  const std::string original = "efi=\"nochunk,debug\" video=efifb:auto \"a b\" quiet";
  std::string line = original;
  EXPECT_EQ(apply_boot_options(line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(line, original);
  // Whole states are compared, so an option that changed anything beyond these three fields would
  // show.
  option_state expected;
  expected.log_threshold = 4;
  expected.unchunked_file_reads = 1;
  expected.display_kind = DISPLAY_REQUEST_AUTO;
  EXPECT_EQ(option_state::current(), expected);
  ASSERT_EQ(fw.pool_requests.size(), 1u);
  // One byte more than the line, for the terminator.
  EXPECT_EQ(fw.pool_requests[0].size, original.size() + 1);
  EXPECT_EQ(fw.pool_requests[0].memory_type, EfiLoaderData);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(ApplyBootOptions, EmptyAndBlankLinesStillTakeAndReleaseACopy) {
  for (const char* line : {"", " \t "}) {
    EXPECT_EQ(apply_boot_options(line), EFI_SUCCESS);
    EXPECT_EQ(option_state::current(), option_state{});
  }
  // One for each of the two lines: having nothing to parse does not skip the copy.
  EXPECT_EQ(fw.calls(fake::service::AllocatePool), 2);
  EXPECT_EQ(fw.calls(fake::service::FreePool), 2);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
}

TEST_F(ApplyBootOptions, NullLineIsNoWork) {
  EXPECT_EQ(apply_boot_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.calls(fake::service::AllocatePool), 0);
}

// Each of these options would change the state if parsed, so a default state shows that the line
// was not parsed in place instead.
TEST_F(ApplyBootOptions, CopyFailureReturnsTheStatusAndAppliesNothing) {
  fw.fail_always(fake::service::AllocatePool, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(apply_boot_options("quiet noinitrd efi=novamap"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(option_state::current(), option_state{});
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
}

TEST_F(ApplyBootOptions, OnlyTheFirst1023BytesAreParsed) {
  // 1018 + 5 = 1023 bytes, which with the terminator fill the 1024-byte copy.
  const std::string fits = std::string(1018, ' ') + "quiet";  // ends at byte 1023
  EXPECT_EQ(apply_boot_options(fits.c_str()), EFI_SUCCESS);
  EXPECT_EQ(log_threshold, 4);
  EXPECT_EQ(fw.pool_requests.back().size, 1024u);

  // The first call left 4 here; without the reset the second check could not tell whether "quiet"
  // was applied again.
  log_threshold = 7;
  // 1019 spaces leave room for four letters, and "quie" is ignored without an error.
  const std::string cut = std::string(1019, ' ') + "quiet";  // parsed as "quie"
  EXPECT_EQ(apply_boot_options(cut.c_str()), EFI_SUCCESS);
  EXPECT_EQ(log_threshold, 7);
  EXPECT_EQ(fw.pool_requests.back().size, 1024u);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
}

}  // namespace
