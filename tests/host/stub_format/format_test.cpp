// The bounded formatter: conversions and flags, wide text to UTF-8, truncation at the
// buffer's end, and the 64-bit decimal path against the host's printf.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "log.h"

namespace {

// Larger than any text expected here. run() treats a result that does not fit below this size as
// an empty text.
constexpr size_t BIG = 512;

// The result is the length of the full text, which can be more than what was stored when the
// buffer is small.
struct formatted {
  int result;
  std::string text;  // the bytes stored before the terminating NUL of a big buffer
};

// Runs a call with a large buffer. The text is taken up to the result's length so that
// stored NUL bytes (from %c) stay visible.
formatted run(const std::function<int(char*, uint32_t)>& call) {
  // The buffer starts with a byte that is not NUL, so the terminator checked below must have been
  // written by the call.
  std::vector<char> buf(BIG, '\x7e');
  int r = call(buf.data(), BIG);
  // A negative or oversized result becomes 0, which keeps the checks inside the buffer even when
  // the formatter returns nonsense.
  size_t n = r >= 0 && static_cast<size_t>(r) < BIG ? r : 0;
  EXPECT_EQ(buf[n], '\0');
  return {r, std::string(buf.data(), n)};
}

// Units are given as numbers so that a text can hold half of a surrogate pair.
std::u16string W(std::initializer_list<uint16_t> units) {
  std::u16string s;
  for (uint16_t u : units) s.push_back(static_cast<char16_t>(u));
  return s;
}

// The arguments are evaluated when the lambda runs. Strings named in them are captured by copy, so
// c_str() points into the lambda's own copy and not at the local variable.
#define CALL(...) [=](char* b_, uint32_t n_) { return format_into(b_, n_, __VA_ARGS__); }

// The expected text is a std::string with its own length, because some results contain a NUL byte,
// such as "%c" with 0.
struct format_case {
  const char* what;
  std::function<int(char*, uint32_t)> call;
  std::string expected;
};

// Width covers sign and prefix: "%#08x" of 255 is 0x plus six digits. A precision switches zero
// padding off: "%08.3x" of 255 gives 0ff after five spaces. For octal, '#' only ensures a leading
// zero, so "%#.3o" of 8 stays 010, where the precision has already put one.
TEST(Format, ConversionsFlagsAndModifiers) {
  const std::u16string a_e = W({0x41, 0xE9});
  const std::u16string euro = W({0x20AC});
  // A pair that stands for one character: 0x10000 + (0x3D << 10) + 0x200 is 0x1F600, which takes
  // four bytes in UTF-8.
  const std::u16string smile = W({0xD83D, 0xDE00});
  // The high half has no partner, so it becomes U+FFFD, and the A that follows must not be
  // swallowed with it.
  const std::u16string hi_a = W({0xD800, 0x41});
  const std::u16string lo = W({0xDC00});
  // A lone high half is stored as three bytes but needs room for four: a precision of 4 yields the
  // replacement character, while 3 yields nothing. A lone low half fits in 3.
  const std::u16string hi = W({0xD800});
  // These are the edges of the UTF-8 lengths: 0x7F takes one byte, 0x80 and 0x7FF take two, 0x800
  // and 0xFFFF take three.
  const std::u16string ranges = W({0x7F, 0x80, 0x7FF, 0x800, 0xFFFF});
  // Precision counts bytes and not units. A takes one and the pair four, so 5 holds both and 3
  // leaves only the A.
  const std::u16string a_smile = W({0x41, 0xD83D, 0xDE00});
  const std::u16string e = W({0xE9});
  // With a precision of 1 the first character needs two bytes and the output stops there, although
  // the A behind it would fit.
  const std::u16string e_a = W({0xE9, 0x41});
  // An unknown conversion ends the output, and the result counts just what came before it. This
  // holds for "%5%" too, while a plain "%%" prints a percent sign. "%lc" keeps the low 16 bits of
  // its argument, so 0x1F600 prints as U+F600.
  const std::vector<format_case> cases = {
      // alternate form
      {"#x 0", CALL("%#x", 0), "0x0"},
      {"#.0x 0", CALL("%#.0x", 0), ""},
      {"#X", CALL("%#X", 0xabc), "0XABC"},
      {"#08x", CALL("%#08x", 255), "0x0000ff"},
      {"#05x 0", CALL("%#05x", 0), "0x000"},
      {"#o 8", CALL("%#o", 8), "010"},
      {"#o 0", CALL("%#o", 0), "0"},
      {"#.0o 0", CALL("%#.0o", 0), "0"},
      {"#.3o 8", CALL("%#.3o", 8), "010"},
      {"#.5o 8", CALL("%#.5o", 8), "00010"},
      {"#.2o 1", CALL("%#.2o", 1), "01"},
      // precision, sign and padding
      {".0d 0", CALL("%.0d", 0), ""},
      {"5.0d 0", CALL("%5.0d", 0), "     "},
      {"+.0d 0", CALL("%+.0d", 0), "+"},
      {"+d 0", CALL("%+d", 0), "+0"},
      {"+ d", CALL("%+ d", 5), "+5"},
      {"space 05d", CALL("% 05d", 3), " 0003"},
      {"05d neg", CALL("%05d", -42), "-0042"},
      {"5.3d neg", CALL("%5.3d", -5), " -005"},
      {"08.3x", CALL("%08.3x", 255), "     0ff"},
      {"-05d", CALL("%-05d|", 1), "1    |"},
      {"+5d", CALL("%+5d", 3), "   +3"},
      {"-#6x", CALL("%-#6x|", 255), "0xff  |"},
      {"#-08o", CALL("%#-08o|", 255), "0377    |"},
      {"*d negative width", CALL("%*d|", -5, 42), "42   |"},
      {".*d negative precision", CALL("%.*d|", -1, 42), "42|"},
      {"0*d", CALL("%0*d", 5, -3), "-0003"},
      // pointers
      {"p", CALL("%p", reinterpret_cast<void*>(0x1234)), "00001234"},
      {"p 0", CALL("%p", static_cast<void*>(nullptr)), "00000000"},
      {"#p", CALL("%#p", reinterpret_cast<void*>(0x1234)), "0x00001234"},
      {".0p 0", CALL("%.0p", static_cast<void*>(nullptr)), ""},
      {"012p", CALL("%012p", reinterpret_cast<void*>(0xbeef)), "00000000beef"},
      {"llp ignores modifier", CALL("%llp|%d", reinterpret_cast<void*>(0xbeef), 7), "0000beef|7"},
      // flags without effect
      {"+u", CALL("%+u", 5), "5"},
      {"#u", CALL("%#u", 5), "5"},
      {"#d", CALL("%#d", 5), "5"},
      {"+x", CALL("%+x", 1), "1"},
      // modifiers
      {"hhu 300", CALL("%hhu", 300), "44"},
      {"hd 65535", CALL("%hd", 65535), "-1"},
      {"hhi 128", CALL("%hhi", 128), "-128"},
      {"hu", CALL("%hu", 0x12345), "9029"},
      {".0hhu 0", CALL("%.0hhu", 0), ""},
      {".0hhu 24", CALL("%.0hhu", 24), "24"},
      {"llu max", CALL("%llu", ~0ull), "18446744073709551615"},
      {"lld min", CALL("%lld", static_cast<long long>(0x8000000000000000ull)),
       "-9223372036854775808"},
      {"llo max", CALL("%llo", ~0ull), "1777777777777777777777"},
      {"llx", CALL("%llx", 0x123456789abcdef0ull), "123456789abcdef0"},
      {"d then lld", CALL("%d %lld", 7, -1ll), "7 -1"},
      {"u d 32-bit", CALL("%u %d", 0xffffffffu, 0xffffffffu), "4294967295 -1"},
      {"lu is u", CALL("%lu", 0xffffffffu), "4294967295"},
      // characters and strings
      {"c low byte", CALL("%c|", 0x141), "A|"},
      {"03c", CALL("%03c", 'A'), "  A"},
      {"c NUL", CALL("%c|", 0), std::string("\0|", 2)},
      {"s null", CALL("%s", static_cast<char*>(nullptr)), "(null)"},
      {".5s null", CALL("%.5s", static_cast<char*>(nullptr)), ""},
      {".6s null", CALL("%.6s", static_cast<char*>(nullptr)), "(null)"},
      {"ls null", CALL("%ls", static_cast<char16_t*>(nullptr)), "(null)"},
      {".2s", CALL("%.2s", "abc"), "ab"},
      {"05s", CALL("%05s", "abc"), "  abc"},
      {"-5s", CALL("%-5s|", "abc"), "abc  |"},
      {"hs", CALL("%hs", "abc"), "abc"},
      {"lls", CALL("%lls", "abc"), "abc"},
      // wide text
      {"ls latin", CALL("%ls", a_e.c_str()), "A\xC3\xA9"},
      {"ls euro", CALL("%ls", euro.c_str()), "\xE2\x82\xAC"},
      {"ls pair", CALL("%ls", smile.c_str()), "\xF0\x9F\x98\x80"},
      {"ls lone high", CALL("%ls", hi_a.c_str()), "\xEF\xBF\xBD" "A"},
      {"ls lone low", CALL("%ls", lo.c_str()), "\xEF\xBF\xBD"},
      {"ls ranges", CALL("%ls", ranges.c_str()),
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {".3ls pair does not fit", CALL("%.3ls", a_smile.c_str()), "A"},
      {".5ls pair fits", CALL("%.5ls", a_smile.c_str()), "A\xF0\x9F\x98\x80"},
      {".2ls euro", CALL("%.2ls", euro.c_str()), ""},
      {".1ls stops at first misfit", CALL("%.1ls", e_a.c_str()), ""},
      {".4ls lone high", CALL("%.4ls", hi.c_str()), "\xEF\xBF\xBD"},
      {".3ls lone high", CALL("%.3ls", hi.c_str()), ""},
      {".3ls lone low", CALL("%.3ls", lo.c_str()), "\xEF\xBF\xBD"},
      {"6ls width counts bytes", CALL("%6ls|", e.c_str()), "    \xC3\xA9|"},
      {"06ls pads with spaces", CALL("%06ls|", e.c_str()), "    \xC3\xA9|"},
      {"lc", CALL("%lc", 0xE9), "\xC3\xA9"},
      {"lc 0", CALL("%lc|", 0), "|"},
      {"3lc 0", CALL("%3lc|", 0), "   |"},
      {"lc low 16 bits", CALL("%lc", 0x1F600), "\xEF\x98\x80"},
      {"lc surrogate", CALL("%lc", 0xD800), "\xEF\xBF\xBD"},
      {".1lc ignores precision", CALL("%.1lc", 0xE9), "\xC3\xA9"},
      // unknown conversions end the text
      {"5%", CALL("a%5%b"), "a"},
      {"-%", CALL("a%-%b"), "a"},
      {"f", CALL("x%fy", 1.0), "x"},
      {"hld", CALL("x%hldy", 1), "x"},
      {"llld", CALL("x%llldy", 1ll), "x"},
      {"zu", CALL("x%zuy", 1), "x"},
      {"Ld", CALL("x%Ldy", 1), "x"},
      {"trailing %", CALL("ab%"), "ab"},
      {"%% then d", CALL("%%|%d", 3), "%|3"},
      {"star width then unknown", CALL("a%*q%d", 5, 6), "a"},
  };
  for (const auto& c : cases) {
    formatted f = run(c.call);
    EXPECT_EQ(f.text, c.expected) << c.what;
    EXPECT_EQ(f.result, static_cast<int>(c.expected.size())) << c.what;
  }
}

// The result is always the full length, so a caller can detect truncation by comparing it with the
// size. With a size of 4, three characters and the terminator are stored and the result is still
// 6.
TEST(Format, SmallBuffers) {
  char buf[8];
  memset(buf, 'z', sizeof buf);
  EXPECT_EQ(format_into(buf, 4, "abcdef"), 6);
  EXPECT_EQ(std::string(buf, 4), std::string("abc\0", 4));
  EXPECT_EQ(buf[4], 'z');
  memset(buf, 'z', sizeof buf);
  EXPECT_EQ(format_into(buf, 1, "abcdef"), 6);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'z');
  EXPECT_EQ(format_into(nullptr, 0, "abcdef"), 6);  // the buffer is not touched

  const std::u16string ab_euro = W({'a', 'b', 0x20AC});
  memset(buf, 'z', sizeof buf);
  // Two letters and a three-byte character need 6 bytes with the terminator. With 5, the character
  // is dropped whole: a NUL ends the text at index 2, index 3 keeps its old byte, and index 4, the
  // last inside the bound, is NUL as well.
  EXPECT_EQ(format_into(buf, 5, "%ls", ab_euro.c_str()), 5);
  EXPECT_EQ(std::string(buf, 6), std::string("ab\0z\0z", 6));
  memset(buf, 'z', sizeof buf);
  EXPECT_EQ(format_into(buf, 6, "%ls", ab_euro.c_str()), 5);
  EXPECT_EQ(std::string(buf, 6), std::string("ab\xE2\x82\xAC\0", 6));
  const std::u16string ab_smile = W({'a', 'b', 0xD83D, 0xDE00});
  memset(buf, 'z', sizeof buf);
  // Here the last character takes four bytes, so the text would need 7 and is cut after "ab",
  // while the result still counts all 6.
  EXPECT_EQ(format_into(buf, 6, "%ls", ab_smile.c_str()), 6);
  EXPECT_EQ(std::string(buf, 3), std::string("ab\0", 3));
}

// The start of the UTF-8 sequence that contains the last byte of s, and its length.
bool ends_in_whole_character(const std::string& s) {
  if (s.empty()) return true;
  size_t i = s.size();
  size_t back = 0;
  // Continuation bytes have the form 10xxxxxx, so this walks back to the byte that starts the last
  // character. Only that last character is checked.
  while (i > 0 && (static_cast<uint8_t>(s[i - 1]) & 0xC0) == 0x80) {
    i--;
    back++;
  }
  // The string holds nothing but continuation bytes, so no character starts in it.
  if (i == 0) return false;
  auto lead = static_cast<uint8_t>(s[i - 1]);
  // The lead byte tells the length of its sequence. For E2 82, back is 1 and the lead asks for 3
  // bytes; 1 + 1 is not 3, so the character was cut.
  size_t need = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  return back + 1 == need;
}

// The text from a large buffer serves as the reference, and each call is repeated with every size
// from 0 up to one that holds the text and its terminator.
TEST(Format, EveryBufferSizeStoresAPrefixAndNothingPastTheBound) {
  const std::u16string mixed = W({'x', 0xE9, 0x20AC, 0xD83D, 0xDE00, 'y', 0xD800, 0x7FF, 'z'});
  const std::vector<std::function<int(char*, uint32_t)>> calls = {
      CALL("plain text %d and %-6s|", -1234, "str"),
      CALL("[%ls] %#llx", mixed.c_str(), 0xfedcba9876543210ull),
      CALL("%8ls|%lc%lc", mixed.c_str(), 0x20AC, 0xE9),
      CALL("%c%c%c", 'a', 0, 'b'),
  };
  // Extra bytes behind the largest size tried, so a write past the bound lands inside the vector
  // and is found by the filler check.
  constexpr size_t GUARD = 16;
  for (size_t k = 0; k < calls.size(); k++) {
    formatted full = run(calls[k]);
    size_t len = full.text.size();
    for (uint32_t size = 0; size <= len + 1; size++) {
      std::vector<char> buf(len + GUARD, '\x5a');
      // The result must not depend on the size, not even when the size is 0 and nothing may be
      // stored.
      ASSERT_EQ(calls[k](buf.data(), size), static_cast<int>(len)) << k << " size " << size;
      for (size_t i = size; i < buf.size(); i++)
        ASSERT_EQ(buf[i], '\x5a') << k << " size " << size << " wrote at " << i;
      if (size == 0) continue;
      // Up to the terminator at size - 1 (or earlier), the stored bytes are the text's.
      size_t end = std::min<size_t>(len, size - 1);
      // The last byte inside the bound is NUL even if a wide character that did not fit has
      // already ended the text earlier.
      ASSERT_EQ(buf[end], '\0') << k << " size " << size;
      std::string stored(buf.data(), end);
      for (size_t i = 0; i < end; i++) {
        // A NUL can belong to the text, as with the 0 passed to "%c", or mark the place where a
        // wide character was dropped. The reference text tells the two apart.
        if (stored[i] == '\0') {
          // A wide character that did not fit: the text ends here.
          if (full.text[i] != '\0') {
            stored.resize(i);
            break;
          }
        } else {
          ASSERT_EQ(stored[i], full.text[i]) << k << " size " << size << " at " << i;
        }
      }
      if (k != 3) {
        ASSERT_TRUE(ends_in_whole_character(stored)) << k << " size " << size;
        // Dropping a character may leave room unused, but no more than the four bytes of the
        // longest UTF-8 sequence; a text cut shorter than that fails.
        ASSERT_GE(stored.size() + 4, end) << k << " size " << size;
      }
    }
  }
}

// The values sit on both sides of powers of ten and of 16-bit and 32-bit limits, where splitting a
// number into parts can lose a carry or an inner zero. 0x100000000 has an empty low half, for
// example, and 100000000 has zeros throughout its lower digits.
TEST(Format, DecimalBoundaries) {
  const uint64_t values[] = {0,
                             1,
                             9,
                             10,
                             9999,
                             10000,
                             65535,
                             65536,
                             99999999,
                             100000000,
                             0xffffffffull,
                             0x100000000ull,
                             0x100000001ull,
                             0xffffffffffffull,
                             0x1000000000000ull,
                             9999999999999999999ull,
                             10000000000000000000ull,
                             0x7fffffffffffffffull,
                             0x8000000000000000ull,
                             0xffffffffffffffffull};
  for (uint64_t v : values) {
    char expect[32];
    snprintf(expect, sizeof expect, "%llu", static_cast<unsigned long long>(v));
    EXPECT_EQ(run(CALL("%llu", v)).text, expect) << v;
    // The same bits are read as signed, so 0x8000000000000000 also tests the most negative value,
    // which has no positive counterpart.
    snprintf(expect, sizeof expect, "%lld", static_cast<long long>(v));
    EXPECT_EQ(run(CALL("%lld", v)).text, expect) << v;
    // "%u" takes a 32-bit argument, so larger values are left out here.
    if (v <= 0xffffffffull) {
      snprintf(expect, sizeof expect, "%u", static_cast<unsigned>(v));
      EXPECT_EQ(run(CALL("%u", static_cast<unsigned>(v))).text, expect) << v;
    }
  }
}

// Integer conversions where the stub's formatter and C's printf agree by definition:
// no '#' on decimal conversions (undefined in C), and no '#' with a zero hexadecimal
// value (C prints no prefix there, the stub prints "0x0"). The stub's 'l' is 32-bit.
TEST(Format, RandomIntegerConversionsMatchTheHostPrintf) {
  // The seed is fixed, so each run draws the same sequence and a failure can be repeated.
  std::mt19937_64 rng(20240611);
  const char convs[] = {'d', 'i', 'u', 'o', 'x', 'X'};
  const char* mods[] = {"", "h", "hh", "l", "ll"};
  for (int iter = 0; iter < 20000; iter++) {
    char conv = convs[rng() % 6];
    int mod = static_cast<int>(rng() % 5);
    bool decimal = conv == 'd' || conv == 'i' || conv == 'u';
    std::string flags;
    // Up to three flags are drawn and may repeat or conflict, such as '-' with '0', to compare
    // which one wins.
    for (int f = static_cast<int>(rng() % 4); f > 0; f--) {
      char c = "-+ #0"[rng() % 5];
      if (c == '#' && decimal) continue;
      flags.push_back(c);
    }
    bool star_width = rng() % 6 == 0;
    bool star_precision = rng() % 6 == 0;
    // Only a width passed through '*' can be negative, from -20 to 19, which means left alignment.
    // Written into the format, a minus sign would be read as a flag.
    int width = static_cast<int>(rng() % 40) - (star_width ? 20 : 0);
    // A precision passed through '*' runs from -10 to 19, and a negative one counts as none given.
    // A written one stays between 0 and 29.
    int precision = static_cast<int>(rng() % 30) - (star_precision ? 10 : 0);
    bool has_width = star_width || rng() % 2;
    bool has_precision = star_precision || rng() % 3 == 0;
    uint64_t value;
    // Purely random 64-bit values would almost all be long, so small numbers, numbers of varied
    // length and the top of the range are drawn as well.
    switch (rng() % 4) {
      case 0: value = rng() % 100; break;
      case 1: value = rng() >> (rng() % 64); break;
      case 2: value = ~0ull - rng() % 3; break;
      default: value = rng(); break;
    }
    // Without "ll" the argument is passed as 32 bits, so the value is cut to what both formatters
    // will receive.
    if (mod != 4) value &= 0xffffffffu;
    if (flags.find('#') != std::string::npos && (conv == 'x' || conv == 'X')) {
      // The zero test has to look at what is left after h or hh: 256 with "hh" prints as 0,
      // although the value itself is not zero.
      uint64_t narrowed = mod == 1 ? (value & 0xffff) : mod == 2 ? (value & 0xff) : value;
      if (narrowed == 0) value = 1;
    }

    std::string spec = "%" + flags;
    if (has_width) spec += star_width ? "*" : std::to_string(width);
    if (has_precision) spec += star_precision ? ".*" : "." + std::to_string(precision);
    std::string ours_fmt = "<" + spec + mods[mod] + conv + ">";
    // The l is left out for the host, where long may be 64 bits wide while the argument passed is
    // a 32-bit one.
    std::string host_fmt = "<" + spec + (mod == 3 ? "" : mods[mod]) + conv + ">";

    char ours[256];
    char host[256];
    int r1;
    int r2;
    // Both formatters get the same arguments, so any difference comes from the formatting. The two
    // formats differ only in the dropped l.
    auto both = [&](auto... args) {
      r1 = format_into(ours, sizeof ours, ours_fmt.c_str(), args...);
      r2 = snprintf(host, sizeof host, host_fmt.c_str(), args...);
    };
    // Arguments for '*' come before the value, width first and then precision, in the order in
    // which the format uses them.
    auto with_value = [&](auto v) {
      if (star_width && star_precision) both(width, precision, v);
      else if (star_width) both(width, v);
      else if (star_precision) both(precision, v);
      else both(v);
    };
    // The argument's type must match the length modifier, because a variadic function reads as
    // many bytes as the format tells it to.
    if (mod == 4) with_value(static_cast<unsigned long long>(value));
    else with_value(static_cast<unsigned>(value));
    ASSERT_EQ(std::string(ours), std::string(host)) << ours_fmt << " value " << value;
    ASSERT_EQ(r1, r2) << ours_fmt;
  }
}

}  // namespace
