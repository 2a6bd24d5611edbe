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

// One table step per byte, but the bytes come four at a time from aligned word loads:
// a byte-wise loop would spend as much again on loads and loop control.
uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read little-endian");
  typedef uint32_t __attribute__((may_alias)) word_t;
  const uint32_t* table = xz_crc32_table;
  crc = ~crc;
  for (; size && (reinterpret_cast<uintptr_t>(buf) & 3); --size)
    crc = table[(crc ^ *buf++) & 0xff] ^ (crc >> 8);
  for (; size >= 8; size -= 8, buf += 8) {
    crc ^= reinterpret_cast<const word_t*>(buf)[0];
    crc = table[crc & 0xff] ^ (crc >> 8);
    crc = table[crc & 0xff] ^ (crc >> 8);
    crc = table[crc & 0xff] ^ (crc >> 8);
    crc = table[crc & 0xff] ^ (crc >> 8);
    crc ^= reinterpret_cast<const word_t*>(buf)[1];
    crc = table[crc & 0xff] ^ (crc >> 8);
    crc = table[crc & 0xff] ^ (crc >> 8);
    crc = table[crc & 0xff] ^ (crc >> 8);
    crc = table[crc & 0xff] ^ (crc >> 8);
  }
  for (; size; --size) crc = table[(crc ^ *buf++) & 0xff] ^ (crc >> 8);
  return ~crc;
}

}  // extern "C"
