// The freestanding routines against the host's C library, over every length and alignment
// that changes which path a routine takes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support.h"

namespace {

// Runs the velmo_ routines and their C library counterparts on the same arguments and compares the
// outcomes. The write tests start from two equal buffers, let one implementation change each, and
// compare them whole, so a stray write outside the requested range fails too. Search results are
// compared as pointers, comparison results by sign alone.
constexpr size_t kMaxLen = 64;
// The largest offset, 7, plus 64 bytes ends at 71 of 80, which leaves bytes behind the range to
// expose an overrun.
constexpr size_t kPad = 16;

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131 + seed * 17) ^ 0xa5);
  return v;
}

TEST(Memory, CopyAndFillEveryLengthAndAlignment) {
  for (size_t dst_off = 0; dst_off < 4; ++dst_off) {
    for (size_t src_off = 0; src_off < 4; ++src_off) {
      for (size_t len = 0; len <= kMaxLen; ++len) {
        auto src = pattern(kMaxLen + kPad, 1);
        auto ours = pattern(kMaxLen + kPad, 2);
        auto theirs = ours;
        velmo_memcpy(ours.data() + dst_off, src.data() + src_off, len);
        std::memcpy(theirs.data() + dst_off, src.data() + src_off, len);
        ASSERT_EQ(ours, theirs) << "memcpy dst+" << dst_off << " src+" << src_off << " len " << len;

        velmo_memset(ours.data() + dst_off, 0x80 + static_cast<int>(len), len);
        std::memset(theirs.data() + dst_off, 0x80 + static_cast<int>(len), len);
        ASSERT_EQ(ours, theirs) << "memset dst+" << dst_off << " len " << len;
      }
    }
  }
}

TEST(Memory, OverlappingMoveBothWays) {
  for (size_t len = 0; len <= kMaxLen; ++len) {
    for (size_t a = 0; a < 8; ++a) {
      for (size_t b = 0; b < 8; ++b) {
        auto ours = pattern(kMaxLen + kPad, 3);
        auto theirs = ours;
        // With a = 2, b = 0 and len = 8, bytes 2 to 7 are both source and destination, so a plain
        // ascending copy would overwrite them before reading them; with a < b a descending copy
        // would.
        velmo_memmove(ours.data() + a, ours.data() + b, len);
        std::memmove(theirs.data() + a, theirs.data() + b, len);
        ASSERT_EQ(ours, theirs) << "memmove to +" << a << " from +" << b << " len " << len;
      }
    }
  }
}

// The C standard fixes only the sign of a comparison result, so magnitudes may differ between
// implementations.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(Memory, CompareTreatsBytesAsUnsigned) {
  const unsigned char lo[] = {0x01, 0x7f, 0x00};
  const unsigned char hi[] = {0x01, 0x80, 0x00};
  // As a signed char 0x80 would be -128 and sort below 0x7f, reversing the result.
  EXPECT_LT(velmo_memcmp(lo, hi, 3), 0);
  EXPECT_GT(velmo_memcmp(hi, lo, 3), 0);
  EXPECT_EQ(velmo_memcmp(lo, hi, 1), 0);
  EXPECT_EQ(velmo_memcmp(lo, hi, 0), 0);
  EXPECT_LT(velmo_strcmp("a\x7f", "a\x80"), 0);
  EXPECT_GT(velmo_strncmp("a\xff", "a\x01", 2), 0);
  for (size_t len = 0; len <= kMaxLen; ++len) {
    for (size_t at = 0; at < len; ++at) {
      auto x = pattern(len, 4), y = x;
      y[at] ^= 0x80;
      ASSERT_EQ(sign(velmo_memcmp(x.data(), y.data(), len)), sign(std::memcmp(x.data(), y.data(), len)));
    }
  }
}

TEST(Strings, MatchTheHostLibrary) {
  const char* texts[] = {"", "a", "memory", "device_type", "abcabcabd", "\xff\xfe", "dtb=x dtb=y"};
  const char* needles[] = {"", "a", "abd", "dtb=", "y", "\xfe", "zz", "memory"};
  for (const char* t : texts) {
    EXPECT_EQ(velmo_strlen(t), std::strlen(t)) << t;
    for (size_t m = 0; m < 12; ++m) EXPECT_EQ(velmo_strnlen(t, m), strnlen(t, m)) << t;
    for (const char* n : needles) {
      // In "abcabcabd" the needle "abd" fails at offsets 0 and 3 and must be found at 6.
      EXPECT_EQ(velmo_strstr(t, n), std::strstr(t, n)) << t << " / " << n;
      EXPECT_EQ(sign(velmo_strcmp(t, n)), sign(std::strcmp(t, n))) << t << " / " << n;
      for (size_t k = 0; k < 6; ++k)
        EXPECT_EQ(sign(velmo_strncmp(t, n, k)), sign(std::strncmp(t, n, k))) << t << " / " << n;
    }
    for (int c : {0, int('a'), int('b'), int('y'), int('='), 0xfe, int('q')}) {
      EXPECT_EQ(velmo_strchr(t, c), std::strchr(t, c)) << t << " " << c;
      EXPECT_EQ(velmo_strrchr(t, c), std::strrchr(t, c)) << t << " " << c;
      // The length leaves out the terminator, so a search for 0 finds nothing here, while strchr
      // above returns the terminator's address.
      EXPECT_EQ(velmo_memchr(t, c, std::strlen(t)), std::memchr(t, c, std::strlen(t)));
    }
  }
}

}  // namespace
