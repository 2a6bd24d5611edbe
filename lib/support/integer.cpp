// 32-bit division, 64-bit shifts and byte swaps. ARMv4 has no divide instruction, so the
// compiler calls the EABI helpers below; the image links no libgcc, so they live here.
#include "support.h"

extern "C" {

uint32_t velmo_udivmod32(uint32_t n, uint32_t d, uint32_t* rem) {
  if (d == 0) divide_by_zero_trap();
  // Restoring long division, one quotient bit per step, starting at the divisor's
  // highest useful shift so small quotients finish early.
  uint32_t q = 0;
  uint32_t bit = 1;
  while (d <= n && !(d & 0x80000000u)) {
    d <<= 1;
    bit <<= 1;
  }
  while (bit) {
    if (n >= d) {
      n -= d;
      q |= bit;
    }
    d >>= 1;
    bit >>= 1;
  }
  if (rem) *rem = n;
  return q;
}

int32_t velmo_sdivmod32(int32_t n, int32_t d, int32_t* rem) {
  // Magnitudes in unsigned arithmetic, so INT32_MIN needs no special case.
  const uint32_t un = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
  const uint32_t ud = d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d);
  uint32_t ur = 0;
  uint32_t uq = velmo_udivmod32(un, ud, &ur);
  if ((n < 0) != (d < 0)) uq = 0u - uq;
  if (n < 0) ur = 0u - ur;
  if (rem) *rem = static_cast<int32_t>(ur);
  return static_cast<int32_t>(uq);
}

#if defined(VELMO_TARGET)

// The EABI returns quotient and remainder together in r0 and r1, which is how a 64-bit
// result is returned: low word quotient, high word remainder.
uint32_t __aeabi_uidiv(uint32_t n, uint32_t d) { return velmo_udivmod32(n, d, nullptr); }

uint64_t __aeabi_uidivmod(uint32_t n, uint32_t d) {
  uint32_t r;
  uint32_t q = velmo_udivmod32(n, d, &r);
  return q | (static_cast<uint64_t>(r) << 32);
}

int32_t __aeabi_idiv(int32_t n, int32_t d) { return velmo_sdivmod32(n, d, nullptr); }

uint64_t __aeabi_idivmod(int32_t n, int32_t d) {
  int32_t r;
  int32_t q = velmo_sdivmod32(n, d, &r);
  return static_cast<uint32_t>(q) | (static_cast<uint64_t>(static_cast<uint32_t>(r)) << 32);
}

// 64-bit shifts, written on the two halves so that they never call themselves.
uint64_t __aeabi_llsl(uint64_t v, int n) {
  uint32_t lo = static_cast<uint32_t>(v), hi = static_cast<uint32_t>(v >> 32);
  if (n >= 32) {
    hi = lo << (n - 32);
    lo = 0;
  } else if (n > 0) {
    hi = (hi << n) | (lo >> (32 - n));
    lo <<= n;
  }
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

uint64_t __aeabi_llsr(uint64_t v, int n) {
  uint32_t lo = static_cast<uint32_t>(v), hi = static_cast<uint32_t>(v >> 32);
  if (n >= 32) {
    lo = hi >> (n - 32);
    hi = 0;
  } else if (n > 0) {
    lo = (lo >> n) | (hi << (32 - n));
    hi >>= n;
  }
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

int64_t __aeabi_lasr(int64_t v, int n) {
  uint32_t lo = static_cast<uint32_t>(v);
  int32_t hi = static_cast<int32_t>(static_cast<uint64_t>(v) >> 32);
  if (n >= 32) {
    lo = static_cast<uint32_t>(hi >> (n - 32));
    hi = hi < 0 ? -1 : 0;
  } else if (n > 0) {
    lo = (lo >> n) | (static_cast<uint32_t>(hi) << (32 - n));
    hi >>= n;
  }
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) | lo);
}

uint32_t __bswapsi2(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

uint64_t __bswapdi2(uint64_t v) {
  return (static_cast<uint64_t>(__bswapsi2(static_cast<uint32_t>(v))) << 32) |
         __bswapsi2(static_cast<uint32_t>(v >> 32));
}

// Used only when the decompressor's halting trap is not linked in.
__attribute__((weak, noreturn)) void divide_by_zero_trap(void) {
  for (;;) {
  }
}

#else

// Host builds: a division by zero that no test expects stops the test at once.
__attribute__((weak, noreturn)) void divide_by_zero_trap(void) { __builtin_trap(); }

#endif  // VELMO_TARGET

}  // extern "C"
