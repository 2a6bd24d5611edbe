// ARM branch converter (BCJ filter 0x07), decoding side. The encoder turned the relative
// offset of every BL instruction into an absolute target so that calls to one function
// compress alike; this turns them back. Run once over a block's whole output, after
// LZMA2 has finished with it, because the dictionary holds the converted form.
#include "xz_private.h"

namespace {
constexpr uint8_t kBlAlwaysOpcode = 0xeb;  // top byte of BL with condition "always"
constexpr uint32_t kPipelineOffset = 8;    // the ARM PC reads 8 bytes ahead
}  // namespace

void xz_dec_bcj_reset(xz_dec_bcj* s, uint32_t start_offset) { s->start_offset = start_offset; }

void xz_dec_bcj_arm(const xz_dec_bcj* s, uint8_t* buf, size_t size) {
  const uint32_t base = s->start_offset + kPipelineOffset;
  uint8_t* const end = buf + (size & ~static_cast<size_t>(3));
  for (uint8_t* p = buf; p != end; p += 4) {
    if (p[3] != kBlAlwaysOpcode) continue;
    const uint32_t target = (static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
                             p[0]) << 2;
    const uint32_t here = base + static_cast<uint32_t>(p - buf);
    const uint32_t offset = (target - here) >> 2;
    p[0] = static_cast<uint8_t>(offset);
    p[1] = static_cast<uint8_t>(offset >> 8);
    p[2] = static_cast<uint8_t>(offset >> 16);
  }
}
