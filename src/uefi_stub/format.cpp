// The stub's bounded formatter: a fixed subset of printf (c d i o p s u x X, flags, width,
// precision, h hh l ll) that also turns UCS-2 text (%ls, %lc) into UTF-8. It keeps no
// state, uses only a few locals and divides nothing wider than 32 bits: 64-bit decimals
// go through base-10000 groups built from the value's 16-bit parts.
#include <stdarg.h>

#include "log.h"
#include "support.h"

namespace {

constexpr char hex_digit_table[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                      '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
constexpr char null_text[] = "(null)";
constexpr uint32_t null_text_length = sizeof(null_text) - 1;

// The 22 octal digits of the largest 64-bit value fit; decimal takes 20.
constexpr uint32_t DIGIT_AREA = 24;
constexpr uint32_t DECIMAL_DIGITS = 20;
constexpr uint32_t WIDE_UNLIMITED = 0x7fffffff;

// Where the text goes. count is the length of the text so far, stored or not.
struct output {
  char* buffer;
  uint32_t size;
  uint32_t count;
};

void put_byte(output& out, char c) {
  if (out.count < out.size) out.buffer[out.count] = c;
  out.count++;
}

void put_spaces(output& out, int64_t n) {
  for (; n > 0; n--) put_byte(out, ' ');
}

// A multi-byte sequence made from wide text is stored whole or not at all, and only
// with a byte left free behind it, so the terminated text never ends inside it.
void put_wide_sequence(output& out, const char* bytes, uint32_t length) {
  if (length == 1) {
    put_byte(out, bytes[0]);
    return;
  }
  if (length < out.size && out.count < out.size - length) {
    for (uint32_t i = 0; i < length; i++) out.buffer[out.count + i] = bytes[i];
  } else if (out.count < out.size) {
    out.buffer[out.count] = 0;
  }
  out.count += length;
}

bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Bytes of UTF-8 that the UCS-2 text gives within `limit` bytes, taking whole
// characters only and stopping at the first that does not fit.
uint32_t measure_wide(const CHAR16* text, uint32_t limit) {
  uint32_t n = 0;
  while (n < limit && *text != 0) {
    uint32_t unit = *text;
    uint32_t need = unit <= 0x7F ? 1 : unit <= 0x7FF ? 2 : 3;
    uint32_t units = 1;
    if (n + need > limit) break;
    if (is_high_surrogate(unit)) {
      if (limit - n < 4) break;
      if (is_low_surrogate(text[1])) {
        need = 4;
        units = 2;
      }
    }
    n += need;
    text += units;
  }
  return n;
}

// Writes exactly `length` bytes of the UTF-8 form of the text, as measured.
void output_wide(output& out, const CHAR16* text, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    uint32_t unit = *text++;
    uint32_t code = unit;
    if (is_high_surrogate(unit) && is_low_surrogate(*text)) {
      code = 0x10000 + ((unit - 0xD800) << 10) + (*text++ - 0xDC00);
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      code = 0xFFFD;
    }
    char bytes[4];
    uint32_t n;
    if (code <= 0x7F) {
      bytes[0] = static_cast<char>(code);
      n = 1;
    } else if (code < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | (code >> 6));
      bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
      n = 2;
    } else if (code < 0x10000) {
      bytes[0] = static_cast<char>(0xE0 | (code >> 12));
      bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
      n = 3;
    } else {
      bytes[0] = static_cast<char>(0xF0 | (code >> 18));
      bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
      n = 4;
    }
    put_wide_sequence(out, bytes, n);
    done += n;
  }
}

enum length_modifier { MOD_NONE, MOD_H, MOD_HH, MOD_L, MOD_LL };

// One conversion specification.
struct conversion {
  bool left;
  bool zero;
  bool plus;
  bool space;
  bool alternate;
  int32_t width;
  int32_t precision;  // -1 when absent
  length_modifier modifier;
};

// Reads a width or precision: a run of decimal digits, or '*' taking the next int; any
// other byte gives 0 and leaves the cursor.
int read_format_int(const char** cursor, va_list* args) {
  const char* p = *cursor;
  if (*p == '*') {
    *cursor = p + 1;
    return va_arg(*args, int);
  }
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<uint32_t>(*p++ - '0');
  *cursor = p;
  return static_cast<int>(value);
}

// Four ASCII digits of value (below 10000) in the four bytes before end. Each division
// by 10 is (v * 3277) >> 15, exact below 16389.
void emit_four_digits(char* end, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    uint32_t q = (value * 3277) >> 15;
    *--end = static_cast<char>('0' + (value - q * 10));
    value = q;
  }
}

uint32_t emit_low_four_digits(char* end, uint32_t value) {
  uint32_t q = value / 10000;
  emit_four_digits(end, value - q * 10000);
  return q;
}

// The 20 decimal digits of a 64-bit value end at `end`; returns the first significant
// one (end itself for 0). 2^16, 2^32 and 2^48 in base 10000 carry the 16-bit parts.
char* emit_decimal(char* end, uint64_t value) {
  uint32_t d0 = static_cast<uint32_t>(value) & 0xFFFF;
  uint32_t d1 = static_cast<uint32_t>(value) >> 16;
  uint32_t d2 = static_cast<uint32_t>(value >> 32) & 0xFFFF;
  uint32_t d3 = static_cast<uint32_t>(value >> 48);
  uint32_t carry = emit_low_four_digits(end, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
  carry = emit_low_four_digits(end - 4, carry + 6 * d1 + 9496 * d2 + 7671 * d3);
  carry = emit_low_four_digits(end - 8, carry + 42 * d2 + 4749 * d3);
  carry = emit_low_four_digits(end - 12, carry + 281 * d3);
  emit_four_digits(end - 16, carry);
  char* p = end - DECIMAL_DIGITS;
  while (p < end && *p == '0') p++;
  return p;
}

void output_integer(output& out, const conversion& spec, char conv, va_list* args) {
  bool is_signed = conv == 'd' || conv == 'i';
  uint64_t value;
  if (conv == 'p') {
    // A 32-bit pointer value in the image; the host's test addresses lie below 4 GiB.
    value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(*args, void*)));
  } else if (spec.modifier == MOD_LL) {
    value = va_arg(*args, uint64_t);
  } else if (is_signed) {
    int v = va_arg(*args, int);
    if (spec.modifier == MOD_H) v = static_cast<int16_t>(v);
    if (spec.modifier == MOD_HH) v = static_cast<int8_t>(v);
    value = static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    unsigned v = va_arg(*args, unsigned);
    if (spec.modifier == MOD_H) v = static_cast<uint16_t>(v);
    if (spec.modifier == MOD_HH) v = static_cast<uint8_t>(v);
    value = v;
  }

  char sign = 0;
  if (is_signed) {
    if (static_cast<int64_t>(value) < 0) {
      sign = '-';
      value = 0 - value;
    } else if (spec.plus) {
      sign = '+';
    } else if (spec.space) {
      sign = ' ';
    }
  }

  char area[DIGIT_AREA];
  char* end = area + DIGIT_AREA;
  char* digits = end;
  if (conv == 'd' || conv == 'i' || conv == 'u') {
    digits = emit_decimal(end, value);
  } else if (conv == 'o') {
    for (; value != 0; value >>= 3) *--digits = static_cast<char>('0' + (value & 7));
  } else {
    char lower = conv == 'X' ? 0 : 0x20;
    for (; value != 0; value >>= 4) *--digits = hex_digit_table[value & 15] | lower;
  }
  int64_t ndigits = end - digits;

  int64_t field = spec.precision >= 0 ? spec.precision : conv == 'p' ? 8 : 1;
  if (field < ndigits) field = ndigits;
  const char* prefix = nullptr;
  if (spec.alternate) {
    if (conv == 'o') {
      if (field == ndigits) field++;
    } else if (field > 0) {
      if (conv == 'x' || conv == 'p') prefix = "0x";
      if (conv == 'X') prefix = "0X";
    }
  }
  int64_t avail = spec.width;
  if (sign) avail -= 1;
  if (prefix) avail -= 2;
  if (spec.zero && field < avail) field = avail;

  if (!spec.left) put_spaces(out, avail - field);
  if (sign) put_byte(out, sign);
  if (prefix) {
    put_byte(out, prefix[0]);
    put_byte(out, prefix[1]);
  }
  for (int64_t i = ndigits; i < field; i++) put_byte(out, '0');
  for (char* p = digits; p < end; p++) put_byte(out, *p);
  if (spec.left) put_spaces(out, avail - field);
}

void output_text(output& out, const conversion& spec, char conv, va_list* args) {
  bool wide = spec.modifier == MOD_L;
  const char* narrow = nullptr;
  const CHAR16* text = nullptr;
  CHAR16 one_unit[2] = {0, 0};
  uint32_t length = 0;

  if (conv == 'c') {
    int v = va_arg(*args, int);
    if (wide) {
      one_unit[0] = static_cast<CHAR16>(v);
      text = one_unit;
      length = measure_wide(text, WIDE_UNLIMITED);
    } else {
      one_unit[0] = static_cast<uint8_t>(v);
      length = 1;
    }
  } else {
    const void* p = va_arg(*args, const void*);
    if (p == nullptr) {
      wide = false;
      if (spec.precision < 0 || spec.precision >= static_cast<int32_t>(null_text_length)) {
        narrow = null_text;
        length = null_text_length;
      } else {
        narrow = null_text;
        length = 0;
      }
    } else if (wide) {
      text = static_cast<const CHAR16*>(p);
      uint32_t limit = spec.precision >= 0 ? static_cast<uint32_t>(spec.precision) : WIDE_UNLIMITED;
      length = measure_wide(text, limit);
    } else {
      narrow = static_cast<const char*>(p);
      length = static_cast<uint32_t>(spec.precision >= 0 ? strnlen(narrow, spec.precision)
                                                         : strlen(narrow));
    }
  }

  int64_t pad = static_cast<int64_t>(spec.width) - length;
  if (!spec.left) put_spaces(out, pad);
  if (conv == 'c' && !wide) {
    put_byte(out, static_cast<char>(one_unit[0]));
  } else if (wide) {
    output_wide(out, text, length);
  } else {
    for (uint32_t i = 0; i < length; i++) put_byte(out, narrow[i]);
  }
  if (spec.left) put_spaces(out, pad);
}

// Parses and outputs the conversion behind a '%'. Returns false when it ends in a
// byte that is no conversion: the whole text ends there.
bool format_conversion(output& out, const char** cursor, va_list* args) {
  const char* f = *cursor;
  conversion spec = {};
  for (;; f++) {
    if (*f == '-') spec.left = true;
    else if (*f == '0') spec.zero = true;
    else if (*f == '+') spec.plus = true;
    else if (*f == ' ') spec.space = true;
    else if (*f == '#') spec.alternate = true;
    else break;
  }
  spec.width = read_format_int(&f, args);
  if (spec.width < 0) {
    spec.left = true;
    spec.width = static_cast<int32_t>(0u - static_cast<uint32_t>(spec.width));
  }
  if (spec.left) spec.zero = false;
  spec.precision = -1;
  if (*f == '.') {
    f++;
    spec.precision = read_format_int(&f, args);
    if (spec.precision >= 0) spec.zero = false;
    else spec.precision = -1;
  }
  spec.modifier = MOD_NONE;
  if (*f == 'h') {
    f++;
    spec.modifier = MOD_H;
    if (*f == 'h') {
      f++;
      spec.modifier = MOD_HH;
    }
  } else if (*f == 'l') {
    f++;
    spec.modifier = MOD_L;
    if (*f == 'l') {
      f++;
      spec.modifier = MOD_LL;
    }
  }
  char conv = *f;
  switch (conv) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
    case 'p':
      output_integer(out, spec, conv, args);
      break;
    case 'c':
    case 's':
      output_text(out, spec, conv, args);
      break;
    default:
      return false;
  }
  *cursor = f + 1;
  return true;
}

}  // namespace

int format_to_buffer(char* buffer, uint32_t size, const char* format, va_list args) {
  output out = {buffer, size, 0};
  va_list ap;
  va_copy(ap, args);
  const char* f = format;
  while (*f != 0) {
    if (*f != '%') {
      put_byte(out, *f++);
    } else if (f[1] == '%') {
      put_byte(out, '%');
      f += 2;
    } else {
      f++;
      if (!format_conversion(out, &f, &ap)) break;
    }
  }
  va_end(ap);
  if (size > 0) buffer[out.count < size - 1 ? out.count : size - 1] = 0;
  return static_cast<int>(out.count);
}

int format_into(char* buffer, uint32_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = format_to_buffer(buffer, size, format, args);
  va_end(args);
  return length;
}
