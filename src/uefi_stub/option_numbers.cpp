/*
 * Turns command-line text into numbers, lists and sizes. Digits are read in one place,
 * parse_unsigned_number; the other parsers add a sign, a list separator or a size suffix around it
 * and go on from the end pointer it reports. The list reader drives the single-option reader,
 * whose result tells which separator followed. Nothing is kept between calls: the position travels
 * in the caller's pointer.
 */
#include "option_numbers.h"

#include "char_class.h"

namespace {

bool is_number_digit(char c) {
  return (ctype_class_table[static_cast<uint8_t>(c)] & CLASS_NUMBER_DIGIT) != 0;
}

unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a') + 10;
}

bool is_hex_prefix(const char* text) { return text[0] == '0' && (text[1] | 0x20) == 'x'; }

// The negation of the low 32 bits, in unsigned arithmetic so that the most negative value
// maps onto itself without overflow.
int32_t negate_low32(uint64_t value) {
  return static_cast<int32_t>(0u - static_cast<uint32_t>(value));
}

}  // namespace

uint64_t parse_unsigned_number(const char* text, const char** end, unsigned base) {
  if (base == 0) {
    if (text[0] != '0') {
      base = 10;
    } else if (is_hex_prefix(text) && is_number_digit(text[2])) {
      text += 2;
      base = 16;
    } else {
      // Also chosen for "0x" without a hexadecimal digit after it: the value is then 0 and *end is
      // left on the 'x'.
      base = 8;
    }
  } else if (base == 16 && is_hex_prefix(text)) {
    text += 2;
  }
  uint64_t value = 0;
  for (; is_number_digit(*text); ++text) {
    unsigned digit = digit_value(*text);
    // The base can end the number too: "08" is octal, reads as 0 and stops at the '8'.
    if (digit >= base) break;
    value = value * base + digit;
  }
  if (end) *end = text;
  return value;
}

int32_t parse_signed_number(const char* text, const char** end, unsigned base) {
  if (text[0] == '-') return negate_low32(parse_unsigned_number(text + 1, end, base));
  return static_cast<int32_t>(static_cast<uint32_t>(parse_unsigned_number(text, end, base)));
}

int take_int_option(const char** cursor, int32_t* value) {
  const char* p = *cursor;
  if (!p || !*p) return TAKE_INT_NONE;
  bool negative = *p == '-';
  if (negative) ++p;
  const char* end;
  uint64_t number = parse_unsigned_number(p, &end, 0);
  *cursor = end;
  if (value) {
    *value = negative ? negate_low32(number)
                      : static_cast<int32_t>(static_cast<uint32_t>(number));
  }
  if (end == p) return TAKE_INT_NONE;
  if (*end == ',') {
    *cursor = end + 1;
    return TAKE_INT_COMMA;
  }
  if (*end == '-') return TAKE_INT_RANGE;
  return TAKE_INT_LAST;
}

const char* take_int_list(const char* text, int32_t capacity, int32_t* values) {
  const bool count_only = capacity == 0;
  // Slots are values[1] .. values[limit - 1]. Only counting, the limit is what values[0]
  // can report.
  uint32_t limit = count_only ? 0x80000000u : capacity > 0 ? static_cast<uint32_t>(capacity) : 1u;
  uint32_t i = 1;
  while (i < limit) {
    // Only counting, values[0] is the scratch slot that holds a range's start; the count
    // overwrites it at the end.
    int32_t* slot = count_only ? values : values + i;
    int result = take_int_option(&text, slot);
    if (result == TAKE_INT_NONE) break;
    if (result == TAKE_INT_RANGE) {
      ++text;
      int32_t start = *slot;
      int32_t stop = parse_signed_number(text, nullptr, 0);
      // A falling range ends the list, and its start is not counted.
      if (stop < start) break;
      // "4-7" gives 3: 4, 5 and 6 are stored here and 7 by the next round. "5-5" gives 0, so 5
      // counts once.
      uint32_t span = static_cast<uint32_t>(stop) - static_cast<uint32_t>(start);
      // Keeps the fill inside the array: "1-9" with capacity 4 has span 8, cut to 3, which stores
      // 1, 2, 3 and ends the loop.
      if (span > limit - i) span = limit - i;
      if (!count_only) {
        for (uint32_t k = 0; k < span; ++k) slot[k] = static_cast<int32_t>(start + k);
      }
      // The range's end is read again as the next element.
      i += span;
      continue;
    }
    ++i;
    if (result == TAKE_INT_LAST) break;
  }
  values[0] = static_cast<int32_t>(i - 1);
  return text;
}

uint64_t parse_size_with_suffix(const char* text, const char** end) {
  const char* p;
  uint64_t value = parse_unsigned_number(text, &p, 0);
  unsigned shift = 0;
  // Setting bit 0x20 folds upper case onto lower: "64M" gives 64 << 20 = 67108864.
  switch (*p | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
    default: break;
  }
  if (shift) {
    value <<= shift;
    ++p;
  }
  if (end) *end = p;
  return value;
}
