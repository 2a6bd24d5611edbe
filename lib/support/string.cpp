// String and memory routines. Plain byte loops with a word-wide path for the bulk of
// aligned copies and fills; nothing here is on a hot path of the boot.
#include "support.h"

namespace {

// Word accesses may alias anything: these routines copy objects of every type.
typedef uint32_t __attribute__((may_alias)) word_t;
// A power of two, so kWord - 1 works as the mask of the low address bits.
constexpr size_t kWord = sizeof(word_t);

inline bool both_aligned(const void* a, const void* b) {
  // OR keeps a low bit set in either address, so one test covers both: 0x1000 and 0x1002 leave 2,
  // not aligned.
  return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & (kWord - 1)) == 0;
}

}  // namespace

extern "C" {

size_t VELMO_LIBC(strlen)(const char* s) {
  const char* p = s;
  while (*p) ++p;
  return static_cast<size_t>(p - s);
}

size_t VELMO_LIBC(strnlen)(const char* s, size_t max) {
  // The bound is tested before the byte, so s[max] is never read; without a terminator the result
  // is max.
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

void* VELMO_LIBC(memset)(void* dst, int c, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto byte = static_cast<unsigned char>(c);
  // Bytes up to the first word boundary. With d at 0x1003 and n = 10, one byte goes here, two
  // words below and one byte last.
  while (n && (reinterpret_cast<uintptr_t>(d) & (kWord - 1))) {
    *d++ = byte;
    --n;
  }
  if (n >= kWord) {
    // The multiplication repeats the byte in all four lanes: 0xAB becomes 0xABABABAB.
    word_t pattern = byte * 0x01010101u;
    auto* w = reinterpret_cast<word_t*>(d);
    for (; n >= kWord; n -= kWord) *w++ = pattern;
    d = reinterpret_cast<unsigned char*>(w);
  }
  while (n--) *d++ = byte;
  return dst;
}

// Copies strictly upwards, which memmove relies on when an overlapping destination lies below the
// source. Unless both pointers are aligned, the whole copy goes bytewise.
void* VELMO_LIBC(memcpy)(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (both_aligned(d, s)) {
    auto* dw = reinterpret_cast<word_t*>(d);
    const auto* sw = reinterpret_cast<const word_t*>(s);
    for (; n >= kWord; n -= kWord) *dw++ = *sw++;
    d = reinterpret_cast<unsigned char*>(dw);
    s = reinterpret_cast<const unsigned char*>(sw);
  }
  while (n--) *d++ = *s++;
  return dst;
}

void* VELMO_LIBC(memmove)(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (d == s || n == 0) return dst;
  // A forward copy is safe unless the destination starts inside the source.
  if (d < s || d >= s + n) return VELMO_LIBC(memcpy)(dst, src, n);
  // From here both pointers sit one past the end and move down, so source bytes are read before
  // the copy overwrites them. The alignment test therefore concerns the ends: buffers at aligned
  // addresses with n = 10 still go bytewise.
  d += n;
  s += n;
  if (both_aligned(d, s)) {
    auto* dw = reinterpret_cast<word_t*>(d);
    const auto* sw = reinterpret_cast<const word_t*>(s);
    // Two distinct aligned pointers are at least a word apart, so a store never hits source bytes
    // still to be read.
    for (; n >= kWord; n -= kWord) *--dw = *--sw;
    d = reinterpret_cast<unsigned char*>(dw);
    s = reinterpret_cast<const unsigned char*>(sw);
  }
  while (n--) *--d = *--s;
  return dst;
}

int VELMO_LIBC(memcmp)(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    // Bytes compare unsigned, so 0x80 ranks above 0x7f.
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

void* VELMO_LIBC(memchr)(const void* s, int c, size_t n) {
  const auto* p = static_cast<const unsigned char*>(s);
  const auto byte = static_cast<unsigned char>(c);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == byte) return const_cast<unsigned char*>(p + i);
  }
  return nullptr;
}

int VELMO_LIBC(strcmp)(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  // Testing *x alone is enough: if b ends first, its zero differs from *x and stops the loop.
  while (*x && *x == *y) {
    ++x;
    ++y;
  }
  return *x == *y ? 0 : (*x < *y ? -1 : 1);
}

int VELMO_LIBC(strncmp)(const char* a, const char* b, size_t n) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (; n; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
    // Both strings end here, since the bytes were just found equal.
    if (!*x) break;
  }
  return 0;
}

char* VELMO_LIBC(strstr)(const char* haystack, const char* needle) {
  const size_t len = VELMO_LIBC(strlen)(needle);
  if (len == 0) return const_cast<char*>(haystack);
  for (const char* p = haystack; *p; ++p) {
    // strncmp stops at the haystack's terminator, so a needle longer than the rest is not read
    // past it.
    if (*p == *needle && VELMO_LIBC(strncmp)(p, needle, len) == 0) return const_cast<char*>(p);
  }
  return nullptr;
}

char* VELMO_LIBC(strchr)(const char* s, int c) {
  const char ch = static_cast<char>(c);
  for (;; ++s) {
    // Tested before the terminator, so searching for 0 returns the address of the terminator
    // itself.
    if (*s == ch) return const_cast<char*>(s);
    if (!*s) return nullptr;
  }
}

char* VELMO_LIBC(strrchr)(const char* s, int c) {
  const char ch = static_cast<char>(c);
  const char* last = nullptr;
  for (;; ++s) {
    if (*s == ch) last = s;
    if (!*s) return const_cast<char*>(last);
  }
}

}  // extern "C"
