// ARM branch converter (BCJ filter 0x07), decoding side. The encoder turned the relative
// offset of every BL instruction into an absolute target so that calls to one function
// compress alike; this turns them back. Run once over a block's whole output, after
// LZMA2 has finished with it, because the dictionary holds the converted form.
#include "xz_private.h"

namespace {

constexpr uint8_t kBlAlwaysOpcode = 0xeb;  // top byte of BL with condition "always"
constexpr uint32_t kPipelineOffset = 8;    // the ARM PC reads 8 bytes ahead
constexpr uint32_t kOffsetMask = 0x00ffffff;

typedef uint32_t __attribute__((may_alias)) word_t;

// The instruction word at w, whose PC in words is here_bias + address / 4: a BL gets
// back its offset, the target in words minus that PC.
inline __attribute__((always_inline)) void convert_word(word_t* w, uint32_t opcode,
                                                        uint32_t here_bias) {
  const uint32_t v = *w;
  if ((v >> 24) != opcode) return;
  // Few words are BL: the empty asm keeps the conversion behind a branch rather than
  // predicated, which would cost its instructions on every word.
  __asm__ __volatile__("");
  const uint32_t here = here_bias + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(w) >> 2);
  *w = static_cast<uint32_t>(kBlAlwaysOpcode) << 24 | ((v - here) & kOffsetMask);
}

}  // namespace

void xz_dec_bcj_reset(xz_dec_bcj* s, uint32_t start_offset) { s->start_offset = start_offset; }

void xz_dec_bcj_arm(const xz_dec_bcj* s, uint8_t* buf, size_t size) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read little-endian");
  const uint32_t base = s->start_offset + kPipelineOffset;
  const size_t words = size >> 2;
  if (reinterpret_cast<uintptr_t>(buf) & 3) {
    // A block that does not start on a word of the output: byte by byte.
    for (uint8_t* p = buf; p != buf + 4 * words; p += 4) {
      if (p[3] != kBlAlwaysOpcode) continue;
      const uint32_t target = (static_cast<uint32_t>(p[2]) << 16 |
                               static_cast<uint32_t>(p[1]) << 8 | p[0]) << 2;
      const uint32_t here = base + static_cast<uint32_t>(p - buf);
      const uint32_t offset = (target - here) >> 2;
      p[0] = static_cast<uint8_t>(offset);
      p[1] = static_cast<uint8_t>(offset >> 8);
      p[2] = static_cast<uint8_t>(offset >> 16);
    }
    return;
  }
  // Aligned: whole words, four at a time, one compare each. base is a multiple of 4,
  // and only the low 24 bits of the PC count, so it may wrap.
  word_t* w = reinterpret_cast<word_t*>(buf);
  word_t* const end = w + words;
  const uint32_t here_bias =
      (base >> 2) - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf) >> 2);
  // The opcode in a register, so that the compare takes the word's top byte as a
  // shifted operand.
  uint32_t opcode = kBlAlwaysOpcode;
  __asm__("" : "+r"(opcode));
  for (size_t n = words & 3; n; --n) convert_word(w++, opcode, here_bias);
  while (w != end) {
    convert_word(w, opcode, here_bias);
    convert_word(w + 1, opcode, here_bias);
    convert_word(w + 2, opcode, here_bias);
    convert_word(w + 3, opcode, here_bias);
    w += 4;
    // Keeps one pointer stepping by four words (the compiler would otherwise keep two).
    __asm__("" : "+r"(w));
  }
}
