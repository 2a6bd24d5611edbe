// The character classes and number parsers of the command line.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "char_class.h"
#include "option_numbers.h"

namespace {

TEST(CharClass, OnlyTheTestedBitsMatterAndTheyMarkTheRightBytes) {
  // Covers the 256 byte values, so a misplaced table entry shows up wherever it is.
  for (int c = 0; c < 256; ++c) {
    bool blank = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
    // The digit class includes a-f and A-F; a number parser must still compare the digit's value
    // with its base. The c < 0x80 test keeps bytes above ASCII out of isxdigit, so they are
    // expected not to be digits.
    bool digit = c < 0x80 && std::isxdigit(c);
    // Masks out the one bit under test, so other class bits on the same byte do not matter here.
    EXPECT_EQ((ctype_class_table[c] & CLASS_SPACE) != 0, blank) << std::hex << c;
    EXPECT_EQ((ctype_class_table[c] & CLASS_NUMBER_DIGIT) != 0, digit) << std::hex << c;
  }
  // Latin-1 letters are letters, the two signs among them are not.
  EXPECT_EQ(ctype_class_table[0xc9], CLASS_UPPER);
  // From here the whole entry is compared, not one bit: 0xd7 and 0xf7 are the multiplication and
  // division signs, and 0xdf is a lower-case letter.
  EXPECT_EQ(ctype_class_table[0xe9], CLASS_LOWER);
  EXPECT_EQ(ctype_class_table[0xd7], CLASS_PUNCT);
  EXPECT_EQ(ctype_class_table[0xf7], CLASS_PUNCT);
  EXPECT_EQ(ctype_class_table[0xdf], CLASS_LOWER);
}

// consumed is the distance from the text to the returned end pointer, so it shows where parsing
// stopped even when the value is 0.
struct UnsignedCase {
  const char* text;
  unsigned base;
  uint64_t value;
  size_t consumed;
};

TEST(ParseUnsigned, BasesPrefixesAndStops) {
  // Base 0 is chosen by the prefix: "0x" before a hex digit gives 16, a leading 0 gives 8,
  // anything else 10. So "017" is 1 * 8 + 7 = 15. Parsing ends at the first byte that is no digit
  // of the base: "1019" in base 2 reads 101, which is 5, and stops at the '9'.
  const UnsignedCase cases[] = {
      {"1234", 10, 1234, 4},
      {"1234", 0, 1234, 4},
      {"0x1f,", 0, 31, 4},
      {"0X1F", 0, 31, 4},
      {"017", 0, 15, 3},
      {"0", 0, 0, 1},
      {"0xg", 0, 0, 1},   // no hex digit after the prefix: octal 0, stops at 'x'
      {"08", 0, 0, 1},    // '8' is no octal digit
      {"0x", 0, 0, 1},
      {"", 0, 0, 0},
      {"-5", 0, 0, 0},    // no sign
      {" 5", 10, 0, 0},   // no leading blank
      {"ff", 16, 255, 2},
      {"0xff", 16, 255, 4},
      {"0xg", 16, 0, 2},  // base 16 steps over the prefix whatever follows
      {"12ab", 10, 12, 2},
      {"777", 8, 511, 3},
      {"1019", 2, 5, 3},
      {"zz", 36, 0, 0},   // only 0-9 and a-f are digits at all
      {"18446744073709551615", 10, UINT64_MAX, 20},
      {"18446744073709551616", 10, 0, 20},  // wraps, no overflow test
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text << " base " << c.base;
  }
  // The end pointer is optional; null is accepted.
  EXPECT_EQ(parse_unsigned_number("42", nullptr, 0), 42u);
}

// The magnitude is cut to 32 bits before the sign is applied. For "-4294967295" the low bits are
// 0xffffffff, whose negation is 1; "4294967297" is 2^32 + 1 and also gives 1. A lone "-" is
// consumed although no digit follows.
TEST(ParseSigned, NegatesTheLow32BitsWithoutOverflow) {
  const struct {
    const char* text;
    int32_t value;
    size_t consumed;
  } cases[] = {
      {"-12", -12, 3},
      {"12", 12, 2},
      {"-0x10", -16, 5},
      {"-2147483648", INT32_MIN, 11},
      {"2147483648", INT32_MIN, 10},
      {"-4294967295", 1, 11},
      {"4294967297", 1, 10},
      {"-", 0, 1},
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_signed_number(c.text, &end, 0), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
  }
}

// The result says what follows the number. A comma is stepped over, so "7,8" leaves the cursor at
// 2 on the '8'; a range's '-' is left in place, so "7-9" leaves it at 1.
TEST(TakeIntOption, ResultCursorAndValue) {
  const struct {
    const char* text;
    int result;
    int32_t value;
    size_t cursor;
  } cases[] = {
      {"", TAKE_INT_NONE, 99, 0},  // value untouched
      {"x", TAKE_INT_NONE, 0, 0},  // stored even without a digit
      {"7", TAKE_INT_LAST, 7, 1},
      {"7x", TAKE_INT_LAST, 7, 1},
      {"7,8", TAKE_INT_COMMA, 7, 2},
      {"7-9", TAKE_INT_RANGE, 7, 1},
      {"-7,", TAKE_INT_COMMA, -7, 3},
      {"-2147483648", TAKE_INT_LAST, INT32_MIN, 11},
      {"0x10", TAKE_INT_LAST, 16, 4},
  };
  for (const auto& c : cases) {
    const char* cursor = c.text;
    // 99 appears in no text, so it reveals whether a value was stored.
    int32_t value = 99;
    EXPECT_EQ(take_int_option(&cursor, &value), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.cursor) << c.text;
  }
  // A cursor holding a null string counts as having no number.
  const char* none = nullptr;
  EXPECT_EQ(take_int_option(&none, nullptr), TAKE_INT_NONE);
  const char* text = "5,";
  // With a null value pointer the number is still parsed and the comma reported; only the store is
  // left out.
  EXPECT_EQ(take_int_option(&text, nullptr), TAKE_INT_COMMA);
}

// values[0] is the count; a guard after the array proves nothing is written past it.
std::vector<int32_t> int_list(const char* text, int32_t capacity, size_t* consumed = nullptr) {
  // Room for the capacity plus one guard slot, and at least for the count plus the guard, so
  // capacities of 0 or below still have a values[0] to write.
  std::vector<int32_t> values(static_cast<size_t>(capacity > 0 ? capacity : 1) + 1, -77);
  const char* end = take_int_list(text, capacity, values.data());
  if (consumed) *consumed = static_cast<size_t>(end - text);
  EXPECT_EQ(values.back(), -77) << "written past the room of " << text;
  size_t count = static_cast<size_t>(values[0]);
  // The count occupies a slot of its own, so count + 1 must fit the room without the guard.
  EXPECT_LE(count + 1, values.size() - 1) << text;
  return std::vector<int32_t>(values.begin() + 1, values.begin() + 1 + count);
}

TEST(TakeIntList, ListsAndRanges) {
  using V = std::vector<int32_t>;
  // Capacity 10 includes the count slot, leaving nine values.
  EXPECT_EQ(int_list("1,2,3", 10), (V{1, 2, 3}));
  EXPECT_EQ(int_list("4-7,9", 10), (V{4, 5, 6, 7, 9}));
  EXPECT_EQ(int_list("5-5", 10), (V{5}));
  // The first '-' is a sign, the second marks the range, the third is the sign of its end.
  EXPECT_EQ(int_list("-3--1", 10), (V{-3, -2, -1}));
  EXPECT_EQ(int_list("", 10), V{});
  EXPECT_EQ(int_list("1,x", 10), (V{1}));
  EXPECT_EQ(int_list("1,2", 1), V{});          // room for the count only
  EXPECT_EQ(int_list("1,2", -4), V{});
  size_t consumed;
  // The cursor stops after "9-", which is 2 bytes. The start value 9 is not kept either.
  EXPECT_EQ(int_list("9-3,1", 10, &consumed), V{});  // end below start ends the list
  EXPECT_EQ(consumed, 2u);
  EXPECT_EQ(int_list("1,2,3", 10, &consumed), (V{1, 2, 3}));
  EXPECT_EQ(consumed, 5u);
}

TEST(TakeIntList, NeverCountsPastItsRoom) {
  using V = std::vector<int32_t>;
  EXPECT_EQ(int_list("1,2,3,4", 3), (V{1, 2}));
  // A range is cut where the room ends: capacity 4 leaves three values, so 0, 1 and 2 are kept of
  // 0 to 100.
  EXPECT_EQ(int_list("0-100", 4), (V{0, 1, 2}));
  EXPECT_EQ(int_list("1,5-9", 4), (V{1, 5, 6}));
  EXPECT_EQ(int_list("0-2", 4), (V{0, 1, 2}));  // the end fills the last slot
  // The distance between the two ends is 4294967295, which does not fit int32_t; the list must
  // still stop after its four values.
  EXPECT_EQ(int_list("-2147483648-2147483647", 5), (V{INT32_MIN, INT32_MIN + 1,
                                                       INT32_MIN + 2, INT32_MIN + 3}));
}

TEST(TakeIntList, CapacityZeroOnlyCounts) {
  // values[1] acts as the guard: with capacity 0 only the count may be written. The list counts 1
  // + 4 + 1 = 6.
  int32_t values[2] = {-1, -77};
  take_int_list("1,4-7,9", 0, values);
  EXPECT_EQ(values[0], 6);
  EXPECT_EQ(values[1], -77);
  // The range alone holds 2^31 numbers, one more than int32_t can count, so the count is held at
  // INT32_MAX instead of turning negative.
  take_int_list("0-2147483647,1", 0, values);
  EXPECT_EQ(values[0], INT32_MAX);
  EXPECT_EQ(values[1], -77);
}

TEST(ParseSizeWithSuffix, SuffixesShiftAndAreConsumed) {
  // The suffix is consumed even when the result is 0: "16E" is 16 * 2^60 = 2^64, which wraps to 0
  // with 3 bytes read, and "k" shifts a missing number. The 'x' of "12x" is no suffix and stays
  // unread.
  const struct {
    const char* text;
    uint64_t value;
    size_t consumed;
  } cases[] = {
      {"4k", 4ull << 10, 2},   {"4K", 4ull << 10, 2},   {"3M", 3ull << 20, 2},
      {"2g", 2ull << 30, 2},   {"1T", 1ull << 40, 2},   {"1p", 1ull << 50, 2},
      {"1E", 1ull << 60, 2},   {"0x10m", 16ull << 20, 5}, {"12", 12, 2},
      {"12x", 12, 2},          {"16E", 0, 3},           {"k", 0, 1},
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_size_with_suffix(c.text, &end), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
  }
}

}  // namespace
