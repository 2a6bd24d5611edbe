// The "video=efifb:" items recorded in display_request.
#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>

#include "display_request.h"
#include "stub_globals.h"

namespace {

// A comparable copy of the global record. The format is signed because a geometry without a format
// suffix records -1, and bits is wider than the record's 8-bit field so that it prints as a
// number.
struct request {
  uint32_t kind, mode_or_width, height;
  int32_t pixel_format;
  uint32_t bits;
  bool operator==(const request&) const = default;
};

std::ostream& operator<<(std::ostream& os, const request& r) {
  return os << "{kind " << r.kind << ", " << r.mode_or_width << ", " << r.height << ", fmt "
            << r.pixel_format << ", bpp " << r.bits << "}";
}

request current() {
  return {display_request.kind, display_request.mode_or_width, display_request.height,
          display_request.pixel_format, display_request.bits_per_pixel};
}

// A record that every recognised item changes, so that "passed over" is visible.
constexpr request kSentinel = {9, 0x5555, 0x6666, 7, 77};

// Fills the record directly, without the parser. The depth is narrowed to the record's 8 bits; the
// 77 of kSentinel fits.
void set(const request& r) {
  display_request.kind = r.kind;
  display_request.mode_or_width = r.mode_or_width;
  display_request.height = r.height;
  display_request.pixel_format = r.pixel_format;
  display_request.bits_per_pixel = static_cast<uint8_t>(r.bits);
}

// Each call reads an exactly sized heap copy, so that reading past the NUL is caught.
request read_calls(std::initializer_list<const char*> texts, const request& start = kSentinel) {
  set(start);
  // The record is set once before the loop, so each text works on what the previous one left. That
  // is how one call per option accumulates.
  for (const char* text : texts) {
    std::string copy(text);
    read_display_request(copy.c_str());
  }
  return current();
}

// display_request is a global, so it is reset before and after each test to keep the tests
// independent of their order.
class DisplayRequest : public ::testing::Test {
 protected:
  void SetUp() override { reset_stub_globals(); }
  void TearDown() override { reset_stub_globals(); }
};

TEST_F(DisplayRequest, StartsAsNone) { EXPECT_EQ(current(), (request{0, 0, 0, 0, 0})); }

TEST_F(DisplayRequest, SingleItems) {
  // Fields still at their kSentinel value were not written. "mode=2" changes the kind and the mode
  // number only; "1024x768" writes the five fields, with -1 and 0 for the missing format and
  // depth. A rejected item such as "1024x768-rgba" leaves even the width alone. Numbers are cut to
  // their field: 4294967298 is 2^32 + 2 and gives 2, and 300 is 256 + 44 and gives 44.
  const std::pair<const char*, request> cases[] = {
      {"", kSentinel},
      {"mode=", {1, 0, 0x6666, 7, 77}},
      {"mode=2", {1, 2, 0x6666, 7, 77}},
      {"mode=0x1f", {1, 31, 0x6666, 7, 77}},
      {"mode=017", {1, 15, 0x6666, 7, 77}},
      {"mode=4294967298", {1, 2, 0x6666, 7, 77}},  // low 32 bits
      {"mode=12a", kSentinel},
      {"mode=08", kSentinel},
      {"mode=-1", kSentinel},
      {"Mode=1", kSentinel},
      {"1024x768", {2, 1024, 768, -1, 0}},
      {"1024x768-rgb", {2, 1024, 768, 0, 0}},
      {"1024x768-bgr", {2, 1024, 768, 1, 0}},
      {"1280x1024-16", {2, 1280, 1024, -1, 16}},
      {"1024x768-300", {2, 1024, 768, -1, 44}},  // low 8 bits
      {"1024X768", kSentinel},
      {"1024x", kSentinel},
      {"x768", kSentinel},
      {"1024x768-", kSentinel},
      {"1024x768-rgba", kSentinel},
      {"1024x768-rgb24", kSentinel},
      {"1024x768-24bpp", kSentinel},
      {"1024x768-RGB", kSentinel},
      {"1024x768x", kSentinel},
      {"0x1f", kSentinel},  // a decimal width, then 'x' and no digit
      {"auto", {3, 0x5555, 0x6666, 7, 77}},
      {"list", {4, 0x5555, 0x6666, 7, 77}},
      {"Auto", kSentinel},
      {"autox", kSentinel},
      {"lists", kSentinel},
      {",", kSentinel},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_calls({text}), expected) << text;
}

TEST_F(DisplayRequest, TheLastRecognisedItemDecides) {
  // Items are applied in turn and unrecognised ones are passed over. In "800x600-bgr,mode=5" the
  // geometry first gives {2, 800, 600, 1, 0}; the mode then replaces the kind and the 800, leaving
  // {1, 5, 600, 1, 0}.
  const std::pair<const char*, request> cases[] = {
      {"list,auto", {3, 0x5555, 0x6666, 7, 77}},
      {"auto,,list", {4, 0x5555, 0x6666, 7, 77}},
      {"auto,bogus", {3, 0x5555, 0x6666, 7, 77}},
      {"bogus,auto", {3, 0x5555, 0x6666, 7, 77}},
      {"1024x768,auto", {3, 1024, 768, -1, 0}},  // geometry left in the record, unused
      {"800x600-bgr,mode=5", {1, 5, 600, 1, 0}},
      {"mode=5,800x600-32", {2, 800, 600, -1, 32}},
      {"auto,1024x768-rgb24,list", {4, 0x5555, 0x6666, 7, 77}},
      {"mode=12a,auto", {3, 0x5555, 0x6666, 7, 77}},
      {"auto,", {3, 0x5555, 0x6666, 7, 77}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_calls({text}), expected) << text;
}

TEST_F(DisplayRequest, CallsGoOnFromTheRecord) {
  // The {} start is an all-zero record instead of kSentinel, the state the reset leaves.
  EXPECT_EQ(read_calls({"auto", "mode=2"}, {}), (request{1, 2, 0, 0, 0}));
  // The height 768 and format 1 come from the first call; "mode=2" replaces kind and width, and
  // "bogus" changes nothing.
  EXPECT_EQ(read_calls({"1024x768-bgr", "mode=2", "bogus"}, {}), (request{1, 2, 768, 1, 0}));
  // An empty text between two calls does not clear the record: the 2 stays when "list" sets the
  // kind.
  EXPECT_EQ(read_calls({"mode=2", "", "list"}, {}), (request{4, 2, 0, 0, 0}));
}

// An empty prefix matches. A text shorter than the prefix does not, and "mod" shows that the
// comparison has to stop at the end of the text.
TEST(TextBeginsWith, WholePrefixCaseSensitive) {
  EXPECT_TRUE(text_begins_with("mode=1", "mode="));
  EXPECT_TRUE(text_begins_with("abc", ""));
  EXPECT_FALSE(text_begins_with("mod", "mode="));
  EXPECT_FALSE(text_begins_with("MODE=1", "mode="));
}

}  // namespace
