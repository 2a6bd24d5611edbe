// CRC-32 of the XZ format (the reflected polynomial 0xEDB88320), table driven.
#include "xz_private.h"

namespace {
constexpr uint32_t kPolynomial = 0xEDB88320u;
}  // namespace

extern "C" {

// Built at run time, so the image stores no table; the linker script gives it a fixed
// place in the zero-initialised data.
#if defined(VELMO_TARGET)
__attribute__((section(".bss.xz_crc32_table")))
#endif
uint32_t xz_crc32_table[256];

void xz_crc32_init(void) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int j = 0; j < 8; ++j) r = (r >> 1) ^ (kPolynomial & (0u - (r & 1)));
    xz_crc32_table[i] = r;
  }
}

uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc) {
  const uint32_t* table = xz_crc32_table;
  crc = ~crc;
  for (; size >= 4; size -= 4, buf += 4) {
    crc = table[(crc ^ buf[0]) & 0xff] ^ (crc >> 8);
    crc = table[(crc ^ buf[1]) & 0xff] ^ (crc >> 8);
    crc = table[(crc ^ buf[2]) & 0xff] ^ (crc >> 8);
    crc = table[(crc ^ buf[3]) & 0xff] ^ (crc >> 8);
  }
  for (; size; --size) crc = table[(crc ^ *buf++) & 0xff] ^ (crc >> 8);
  return ~crc;
}

}  // extern "C"

void xz_crc32_slices_init(xz_crc32_slices* t) {
  const uint32_t* prev = xz_crc32_table;
  for (auto& slice : t->slice) {
    for (uint32_t i = 0; i < 256; ++i) slice[i] = (prev[i] >> 8) ^ xz_crc32_table[prev[i] & 0xff];
    prev = slice;
  }
}

uint32_t xz_crc32_sliced(const xz_crc32_slices* t, const uint8_t* buf, size_t size) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read little-endian");
  typedef uint32_t __attribute__((may_alias)) word_t;
  const uint32_t* t0 = xz_crc32_table;
  const uint32_t* t1 = t->slice[0];
  const uint32_t* t2 = t->slice[1];
  const uint32_t* t3 = t->slice[2];
  uint32_t crc = ~0u;
  for (; size && (reinterpret_cast<uintptr_t>(buf) & 3); --size)
    crc = t0[(crc ^ *buf++) & 0xff] ^ (crc >> 8);
  for (; size >= 4; size -= 4, buf += 4) {
    crc ^= *reinterpret_cast<const word_t*>(buf);  // aligned
    crc = t3[crc & 0xff] ^ t2[(crc >> 8) & 0xff] ^ t1[(crc >> 16) & 0xff] ^ t0[crc >> 24];
  }
  for (; size; --size) crc = t0[(crc ^ *buf++) & 0xff] ^ (crc >> 8);
  return ~crc;
}
