// Division against the host's hardware divide; a zero divisor must reach the trap.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <unistd.h>

#include "support.h"

// Compares velmo_udivmod32 and velmo_sdivmod32 with the host's / and % operators, over tables of
// edge values and pseudo-random pairs. Zero divisors are kept out of those loops and tested on
// their own: this trap ends the process with status 42, and the death tests look for that status.
extern "C" [[noreturn]] void divide_by_zero_trap(void) { _exit(42); }

namespace {

TEST(Division, UnsignedTable) {
  const uint32_t values[] = {0, 1, 2, 3, 7, 8, 0xff, 0x100, 0x7fffffff, 0x80000000, 0x80000001,
                             0xfffffffe, 0xffffffff, 1000000007u, 0x12345678};
  for (uint32_t n : values) {
    for (uint32_t d : values) {
      if (d == 0) continue;
      uint32_t r = 0;
      ASSERT_EQ(velmo_udivmod32(n, d, &r), n / d) << n << " / " << d;
      ASSERT_EQ(r, n % d) << n << " % " << d;
    }
    for (int shift = 0; shift < 32; ++shift) {
      uint32_t r = 0;
      ASSERT_EQ(velmo_udivmod32(n, 1u << shift, &r), n >> shift);
      ASSERT_EQ(r, n & ((1u << shift) - 1));
    }
  }
}

TEST(Division, SignedTableTruncatesTowardZero) {
  const int32_t values[] = {0, 1, -1, 2, -2, 3, -7, 40, INT32_MAX, INT32_MIN, INT32_MIN + 1, 1000003};
  for (int32_t n : values) {
    for (int32_t d : values) {
      // Both skipped cases are undefined for the host's own / and %, so no expected value could be
      // computed.
      if (d == 0 || (n == INT32_MIN && d == -1)) continue;
      int32_t r = 0;
      ASSERT_EQ(velmo_sdivmod32(n, d, &r), n / d) << n << " / " << d;
      ASSERT_EQ(r, n % d) << n << " % " << d;
    }
  }
  // The one quotient that does not fit wraps, as the hardware divide does.
  int32_t r = 1;
  EXPECT_EQ(velmo_sdivmod32(INT32_MIN, -1, &r), INT32_MIN);
  // r starts at 1, so a remainder left unwritten would show.
  EXPECT_EQ(r, 0);
}

TEST(Division, RandomAgainstHardware) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // The random shift of 0 to 31 spreads divisors over all bit widths; a shift of 31 leaves 0 or
    // 1, hence the zero check below.
    uint32_t n = rng(), d = rng() >> (rng() % 32);
    if (d == 0) continue;
    uint32_t r;
    ASSERT_EQ(velmo_udivmod32(n, d, &r), n / d);
    ASSERT_EQ(r, n % d);
  }
}

TEST(DivisionDeathTest, ZeroDivisorReachesTheTrap) {
  EXPECT_EXIT(velmo_udivmod32(5, 0, nullptr), testing::ExitedWithCode(42), "");
  EXPECT_EXIT(velmo_sdivmod32(-5, 0, nullptr), testing::ExitedWithCode(42), "");
}

}  // namespace
