// The command line from the load options, against the test firmware. Load options sit in
// a heap block of exactly their size, so that a read past LoadOptionsSize is caught.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "fake_firmware.h"
#include "load_options.h"

namespace {

constexpr char kTooLong[] = "EFI stub: ERROR: Command line is too long: truncated to ";

struct converted {
  std::optional<std::string> line;  // null when no line was returned
  uint32_t size;
  uint64_t block;  // bytes of the pool block taken
  std::string console;
};

class LoadOptions : public ::testing::Test {
 protected:
  fake::fake_firmware fw;
  std::unique_ptr<char16_t[]> options;

  // `bytes` defaults to the units' size; no terminating unit is added.
  converted convert(const std::u16string& units, std::optional<uint32_t> bytes = {}) {
    uint32_t size = bytes ? *bytes : static_cast<uint32_t>(units.size() * 2);
    options.reset();
    if (size) {
      size_t n = (size + 1) / 2;
      options = std::make_unique<char16_t[]>(n);
      std::memcpy(options.get(), units.data(), size);
      if (size % 2) options[n - 1] = u'X';  // never part of the line
    }
    fw.loaded_image->LoadOptions = options.get();
    fw.loaded_image->LoadOptionsSize = size;
    return run();
  }

  converted run() {
    fw.clear_console();
    size_t requests = fw.pool_requests.size();
    converted out{};
    out.size = 0xdeadbeef;
    char* line = load_options_to_utf8(fw.loaded_image, &out.size);
    if (fw.pool_requests.size() > requests) out.block = fw.pool_requests.back().size;
    if (line) {
      out.line = std::string(line);
      EXPECT_EQ(out.size, out.line->size() + 1);
      EXPECT_TRUE(fw.is_pool_block(line));
      fw.boot_services->FreePool(line);
    }
    out.console = fw.console_utf8();
    return out;
  }
};

std::u16string repeat(char16_t c, size_t n) { return std::u16string(n, c); }

TEST_F(LoadOptions, NoOptionsGiveTheEmptyLine) {
  fw.loaded_image->LoadOptions = nullptr;
  fw.loaded_image->LoadOptionsSize = 64;
  converted c = run();
  EXPECT_EQ(c.line, "");
  EXPECT_EQ(c.size, 1u);
  EXPECT_EQ(c.console, "");

  const std::pair<std::u16string, uint32_t> empties[] = {
      {u"abc", 0}, {u"abc", 1}, {u"\nabc", 6}, {std::u16string(u"\0abc", 4), 8}};
  for (const auto& [units, bytes] : empties) {
    c = convert(units, bytes);
    EXPECT_EQ(c.line, "") << bytes;
    EXPECT_EQ(c.size, 1u);
    EXPECT_EQ(c.block, 1u);
    EXPECT_EQ(c.console, "");
  }
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
}

TEST_F(LoadOptions, TextAndItsEnd) {
  const struct {
    std::u16string units;
    std::optional<uint32_t> bytes;
    std::string line;
  } cases[] = {
      {u"quiet noinitrd", {}, "quiet noinitrd"},
      {u"abcd", 7, "abc"},  // an odd last byte is ignored
      {u"a b\nc", {}, "a b"},
      {std::u16string(u"a b\0c", 5), {}, "a b"},
      {u"a b\r\nc", {}, "a b\r"},
      {u"caf\u00e9 \u20ac", {}, "caf\xc3\xa9 \xe2\x82\xac"},
      {u"\U0001F600!", {}, "\xf0\x9f\x98\x80!"},
      {u"\xdc00" u"a", {}, "\xef\xbf\xbd" "a"},             // lone low surrogate
      {u"\xd800" u"a", {}, "\xef\xbf\xbd" "a"},             // high surrogate, no low after it
      {u"\xd800\xd800\xdc00", {}, "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {u"ab\xd800", {}, "ab"},                               // a final high surrogate is dropped
      {u"ab\U0001F600", 6, "ab"},                            // ... also when the size splits a pair
  };
  for (const auto& c : cases) {
    converted out = convert(c.units, c.bytes);
    EXPECT_EQ(out.line, c.line);
    EXPECT_EQ(out.block, c.line.size() + 1);
    EXPECT_EQ(out.console, "");
  }
}

// The count gives a lone high surrogate 3 bytes, the conversion leaves it out: the line
// ends early, and the size reports what was written.
TEST_F(LoadOptions, LoneHighSurrogateLastInTheLine) {
  const struct {
    std::u16string units;
    std::string line;
    uint64_t block;
  } cases[] = {
      {u"\xd800\n", "", 4},
      {std::u16string(u"ab\xd800\0cd", 6), "ab", 6},
  };
  for (const auto& c : cases) {
    converted out = convert(c.units);
    EXPECT_EQ(out.line, c.line);
    EXPECT_EQ(out.size, c.line.size() + 1);
    EXPECT_EQ(out.block, c.block);
  }
}

TEST_F(LoadOptions, LongLinesAreCutBeforeTheLastBlankOutsideQuotes) {
  const std::u16string a1023 = repeat(u'a', 1023);
  const struct {
    std::u16string units;
    std::string line;
    int cut;  // the number in the message, -1 for none
  } cases[] = {
      {a1023, std::string(1023, 'a'), -1},
      {a1023 + u"a", "", 0},                               // 1024th byte is the last
      {a1023 + u" b", std::string(1023, 'a'), 1023},       // a blank as the 1024th byte
      {u"x " + a1023, "x", 1},
      {u"x\ty " + a1023, "x\ty", 3},
      {u"x\u00a0" + a1023, "", 0},                         // no-break space is no cut point
      {repeat(u'a', 1021) + u"\u00e9", std::string(1021, 'a') + "\xc3\xa9", -1},
      {u"a " + repeat(u'a', 1020) + u"\u00e9", "a", 1},
      {u"a " + repeat(u'a', 1018) + u"\u20ac", std::string("a ") + std::string(1018, 'a') +
                                                   "\xe2\x82\xac", -1},
      {u"a " + repeat(u'a', 1019) + u"\xdc00", "a", 1},     // a lone surrogate counts 3
      {u"a " + repeat(u'a', 1017) + u"\U0001F600", std::string("a ") + std::string(1017, 'a') +
                                                       "\xf0\x9f\x98\x80", -1},
      {u"a " + repeat(u'a', 1018) + u"\U0001F600", "a", 1}, // a pair counts 4
      // Quotes: blanks inside are no cut points, so a token with a quoted part that
      // spans the limit goes whole; an unclosed quote disables every later cut point.
      {u"root=x opt=\"" + repeat(u'b', 500) + u" " + repeat(u'c', 600) + u"\" tail",
       "root=x", 6},
      {u"ab \"cd ef\" " + a1023, "ab \"cd ef\"", 10},
      {u"ab \"cd " + a1023, "ab", 2},
      // Long lines end at the first line feed before they are counted.
      {u"short\n" + a1023 + u" more", "short", -1},
  };
  for (const auto& c : cases) {
    converted out = convert(c.units);
    ASSERT_TRUE(out.line);
    EXPECT_EQ(*out.line, c.line) << "size " << out.size;
    EXPECT_EQ(out.size, c.line.size() + 1);
    EXPECT_LE(out.size, 1024u);
    if (c.cut < 0) {
      EXPECT_EQ(out.console, "");
    } else {
      EXPECT_EQ(out.console, kTooLong + std::to_string(c.cut) + " bytes\r\n");
    }
  }
}

TEST_F(LoadOptions, ACutJustAfterALoneHighSurrogateEndsTheLineEarly) {
  converted out = convert(u"x\xd800 " + repeat(u'a', 1100));
  EXPECT_EQ(out.console, kTooLong + std::string("4 bytes\r\n"));
  EXPECT_EQ(out.block, 5u);
  EXPECT_EQ(out.line, "x");
  EXPECT_EQ(out.size, 2u);
}

TEST_F(LoadOptions, ThePoolBlockCannotBeAllocated) {
  fw.fail_always(fake::service::AllocatePool, EFI_OUT_OF_RESOURCES);
  converted out = convert(u"quiet");
  EXPECT_FALSE(out.line);
  EXPECT_EQ(out.size, 0xdeadbeef);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
}

}  // namespace
