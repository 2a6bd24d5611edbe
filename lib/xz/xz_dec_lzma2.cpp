// LZMA2 chunk layer, LZMA decoder and range decoder, single-call form: the output buffer
// is the dictionary, so a match is a copy inside the output.
//
// Speed: one call of lzma_decode runs the symbol loop of most of a chunk with the range
// coder, the output pointer, the state and rep0 in locals (the rest of the decoder state
// is read from memory where it is needed: ARM has too few registers for all of it). It
// reads input without bounds checks, which is safe because the loop stops while at
// least LZMA_IN_REQUIRED bytes of the chunk remain; the last bytes of a chunk are
// decoded from a zero-padded copy in the state. Output is bounded once per chunk (its
// uncompressed size must fit) and once per match. Measured in ARM instructions per
// output byte; the build flags of this file (lib/xz/CMakeLists.txt) are part of that.
#include "xz_private.h"

namespace {

#define XZ_INLINE inline __attribute__((always_inline))

// Range decoder.
constexpr uint32_t RC_TOP = 1u << 24;
constexpr uint32_t RC_PROB_BITS = 11;
constexpr uint32_t RC_PROB_ONE = 1u << RC_PROB_BITS;
constexpr uint32_t RC_MOVE_BITS = 5;
constexpr uint16_t RC_PROB_INIT = RC_PROB_ONE / 2;
constexpr uint32_t RC_INIT_BYTES = 5;

// LZMA2 control byte.
constexpr uint32_t LZMA2_END = 0x00;
constexpr uint32_t LZMA2_COPY_DICT_RESET = 0x01;
constexpr uint32_t LZMA2_COPY = 0x02;
constexpr uint32_t LZMA2_LZMA = 0x80;  // bits 0-4: bits 16-20 of the uncompressed size - 1
constexpr uint32_t LZMA2_STATE_RESET = 0xa0;
constexpr uint32_t LZMA2_NEW_PROPS = 0xc0;
constexpr uint32_t LZMA2_DICT_RESET = 0xe0;
constexpr size_t LZMA2_LZMA_HEADER = 5;  // control, uncompressed size - 1, compressed size - 1
constexpr size_t LZMA2_COPY_HEADER = 3;  // control, size - 1
constexpr uint32_t LZMA_PROPS_MAX = (4 * 5 + 4) * 9 + 8;  // pb 4, lp 4, lc 8

// State transitions.
constexpr uint32_t STATE_AFTER_MATCH_LIT = 7, STATE_AFTER_MATCH = 10;
constexpr uint32_t STATE_AFTER_REP_LIT = 8, STATE_AFTER_REP = 11;
constexpr uint32_t STATE_AFTER_SHORTREP_LIT = 9, STATE_AFTER_SHORTREP = 11;

// The symbol loop keeps the state as the byte offset of its group of probabilities, so
// that one register reaches all of them; G(n) is the offset of state n.
constexpr uint32_t G(uint32_t state) { return state * PROB_STATE_GROUP * sizeof(uint16_t); }

static_assert(LZMA_IN_REQUIRED <= 32, "a run of symbols divides the input left by 32");

// Shortest match copied in words (when its distance allows).
constexpr uint32_t kWordCopyMin = 8;

typedef uint32_t __attribute__((may_alias)) word_t;

// The probability `offset` bytes past p.
XZ_INLINE uint16_t* at(uint16_t* p, uint32_t offset) {
  return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(p) + offset);
}

struct range_decoder {
  uint32_t range;
  uint32_t code;
  const uint8_t* in;
};

XZ_INLINE void rc_normalize(range_decoder& rc) {
  if (rc.range < RC_TOP) {
    // The empty asm keeps this a branch: about one bit in ten refills, and predicated the
    // refill would cost its three instructions on every bit.
    __asm__ __volatile__("");
    rc.range <<= 8;
    rc.code = (rc.code << 8) | *rc.in++;
  }
}

// One bit under the probability *p, which adapts. On ARM the compiler predicates the two
// outcomes after one compare, whose carry is the bit.
XZ_INLINE uint32_t rc_bit(range_decoder& rc, uint16_t* p) {
  uint32_t prob = *p;
  const uint32_t bound = (rc.range >> RC_PROB_BITS) * prob;
  uint32_t bit;
  if (rc.code < bound) {
    rc.range = bound;
    prob += (RC_PROB_ONE - prob) >> RC_MOVE_BITS;
    bit = 0;
  } else {
    rc.range -= bound;
    rc.code -= bound;
    prob -= prob >> RC_MOVE_BITS;
    bit = 1;
  }
  *p = static_cast<uint16_t>(prob);
  rc_normalize(rc);
  return bit;
}

// A bit tree of `bits` levels, most significant bit first; probs[1, 1 << bits) are used.
// The trees decoded once per symbol are unrolled (kUnroll): their loop control would
// cost a fifth of each bit.
template <uint32_t kBits, bool kUnroll>
XZ_INLINE uint32_t rc_tree(range_decoder& rc, uint16_t* probs) {
  uint32_t m = 1;
  if (kUnroll) {
#pragma GCC unroll 8
    for (uint32_t i = 0; i < kBits; ++i) m = (m << 1) + rc_bit(rc, probs + m);
  } else {
#pragma GCC unroll 1
    for (uint32_t i = 0; i < kBits; ++i) m = (m << 1) + rc_bit(rc, probs + m);
  }
  return m - (1u << kBits);
}

// A bit tree of `bits` (>= 1) levels read least significant bit first.
XZ_INLINE uint32_t rc_tree_reverse(range_decoder& rc, uint16_t* probs, uint32_t bits) {
  uint32_t m = 1;
  uint32_t value = 0;
  uint32_t weight = 1;
  do {
    const uint32_t bit = rc_bit(rc, probs + m);
    m = (m << 1) + bit;
    if (bit) value += weight;
    weight <<= 1;
  } while (--bits);
  return value;
}

XZ_INLINE uint32_t rc_direct_bit(range_decoder& rc, uint32_t value) {
  rc.range >>= 1;
  value <<= 1;
  if (rc.code >= rc.range) {
    rc.code -= rc.range;
    value |= 1;
  }
  rc_normalize(rc);
  return value;
}

// `count` (>= 1) bits of fixed probability one half, appended below value; two a step,
// since a long distance has about ten of them.
XZ_INLINE uint32_t rc_direct(range_decoder& rc, uint32_t value, uint32_t count) {
  if (count & 1) value = rc_direct_bit(rc, value);
  for (count >>= 1; count; --count) {
    value = rc_direct_bit(rc, value);
    value = rc_direct_bit(rc, value);
  }
  return value;
}

// The match length of a length coder, minus LZMA_MATCH_LEN_MIN; ps is the byte offset
// of the position state.
XZ_INLINE uint32_t decode_len(range_decoder& rc, uint16_t* coder, uint32_t ps) {
  if (!rc_bit(rc, coder + LEN_CHOICE))
    return rc_tree<LZMA_LEN_LOW_BITS, true>(rc, at(coder + LEN_LOW, ps * LZMA_LEN_LOW_SYMBOLS));
  if (!rc_bit(rc, coder + LEN_CHOICE2))
    return LZMA_LEN_LOW_SYMBOLS +
           rc_tree<LZMA_LEN_MID_BITS, true>(rc, at(coder + LEN_MID, ps * LZMA_LEN_MID_SYMBOLS));
  return LZMA_LEN_LOW_SYMBOLS + LZMA_LEN_MID_SYMBOLS +
         rc_tree<LZMA_LEN_HIGH_BITS, false>(rc, coder + LEN_HIGH);
}

// The distance (minus one) of a new match whose length minus LZMA_MATCH_LEN_MIN is len.
XZ_INLINE uint32_t decode_dist(range_decoder& rc, uint16_t* probs, uint32_t len) {
  const uint32_t dist_state = len < LZMA_DIST_STATES ? len : LZMA_DIST_STATES - 1;
  const uint32_t slot =
      rc_tree<6, true>(rc, probs + PROB_DIST_SLOT + dist_state * LZMA_DIST_SLOTS);
  if (slot < LZMA_DIST_MODEL_START) return slot;
  const uint32_t footer_bits = (slot >> 1) - 1;
  const uint32_t prefix = 2 | (slot & 1);
  if (slot < LZMA_DIST_MODEL_END) {
    const uint32_t base = prefix << footer_bits;
    return base + rc_tree_reverse(rc, probs + PROB_DIST_SPECIAL + base - slot - 1, footer_bits);
  }
  const uint32_t high = rc_direct(rc, prefix, footer_bits - LZMA_ALIGN_BITS) << LZMA_ALIGN_BITS;
  uint16_t* const align = probs + PROB_DIST_ALIGN;
  uint32_t m = 1, low = 0;
#pragma GCC unroll 4
  for (uint32_t i = 0; i < LZMA_ALIGN_BITS; ++i) {
    const uint32_t bit = rc_bit(rc, align + m);
    m = (m << 1) + bit;
    low += bit << i;
  }
  return high + low;
}

// Decodes symbols into dict[pos, limit) while rc.in <= in_stop, so that a symbol never
// reads past in_stop + LZMA_IN_REQUIRED - 1. dict holds pos bytes decoded since the
// dictionary reset. Returns false for data that cannot be valid (a distance reaching
// before the dictionary, a match running past the chunk's end); the chunk then fails as
// a whole, and rc_io, pos_io and the state are left unspecified.
bool lzma_decode(xz_dec_lzma2* s, range_decoder& rc_io, const uint8_t* in_stop, uint8_t* dict,
                 size_t& pos_io, size_t limit) {
  range_decoder rc = rc_io;
  uint8_t* out = dict + pos_io;
  uint8_t* const out_end = dict + limit;
  uint32_t state = G(s->state);
  uint32_t rep0 = s->rep0;
  uint16_t* const probs = s->probs;

  for (;;) {
    if (out >= out_end || rc.in > in_stop) break;
    // A run of symbols checked against one output bound: each makes at least one byte
    // and takes at most LZMA_IN_REQUIRED <= 32 bytes, so the first `safe` of them all
    // start at or before in_stop, as the loop would check one by one.
    const size_t room = static_cast<size_t>(out_end - out);
    const size_t safe = (static_cast<size_t>(in_stop - rc.in) >> 5) + 1;
    uint8_t* const run_end = out + (safe < room ? safe : room);
    do {
      const size_t pos = static_cast<size_t>(out - dict);
      const uint32_t ps = (static_cast<uint32_t>(pos) << 1) & s->pb_mask2;
      uint16_t* const sp = at(probs, state);  // the state's group
      if (!rc_bit(rc, at(sp + PROB_IS_MATCH, ps))) {
        const uint32_t prev = pos ? out[-1] : 0;
        uint16_t* const lit =
            probs + PROB_LITERAL +
            3 * ((((static_cast<uint32_t>(pos) << 8) + prev) & s->lit_mask) << s->lc);
        uint32_t sym = 1;
        uint32_t bits = 0;  // bits of the literal decoded under the match byte
        if (state < G(LZMA_LIT_STATES)) {
          state = state < G(4) ? 0 : state - G(3);
        } else {
          state = state < G(10) ? state - G(3) : state - G(6);
          // The byte at rep0 predicts this one until the first bit that differs from it;
          // the bits after that one are coded as in a plain literal. match keeps the
          // predicted bit at 0x100.
          uint32_t match = out[-static_cast<ptrdiff_t>(rep0) - 1];
          uint16_t* const lit_match = lit + 0x100;
#pragma GCC unroll 8
          for (bits = 1; bits <= 8; ++bits) {
            match <<= 1;
            const uint32_t match_bit = match & 0x100;
            sym = (sym << 1) + rc_bit(rc, lit_match + match_bit + sym);
            if (((sym ^ (match >> 8)) & 1) != 0) break;
          }
        }
        // The rest as a plain literal, unrolled: each exit above enters at its own bit.
        switch (bits) {
          case 0: sym = (sym << 1) + rc_bit(rc, lit + sym); [[fallthrough]];
          case 1: sym = (sym << 1) + rc_bit(rc, lit + sym); [[fallthrough]];
          case 2: sym = (sym << 1) + rc_bit(rc, lit + sym); [[fallthrough]];
          case 3: sym = (sym << 1) + rc_bit(rc, lit + sym); [[fallthrough]];
          case 4: sym = (sym << 1) + rc_bit(rc, lit + sym); [[fallthrough]];
          case 5: sym = (sym << 1) + rc_bit(rc, lit + sym); [[fallthrough]];
          case 6: sym = (sym << 1) + rc_bit(rc, lit + sym); [[fallthrough]];
          case 7: sym = (sym << 1) + rc_bit(rc, lit + sym); break;
          default: break;
        }
        *out++ = static_cast<uint8_t>(sym);
        continue;
      }

      uint32_t len;
      if (!rc_bit(rc, sp + PROB_IS_REP)) {
        state = state < G(LZMA_LIT_STATES) ? G(STATE_AFTER_MATCH_LIT) : G(STATE_AFTER_MATCH);
        len = decode_len(rc, probs + PROB_MATCH_LEN, ps);
        const uint32_t dist = decode_dist(rc, probs, len);
        s->rep3 = s->rep2;
        s->rep2 = s->rep1;
        s->rep1 = rep0;
        rep0 = dist;
      } else {
        if (!rc_bit(rc, sp + PROB_IS_REP0)) {
          if (!rc_bit(rc, at(sp + PROB_IS_REP0_LONG, ps))) {
            state = state < G(LZMA_LIT_STATES) ? G(STATE_AFTER_SHORTREP_LIT)
                                               : G(STATE_AFTER_SHORTREP);
            if (rep0 >= pos) return false;
            *out = out[-static_cast<ptrdiff_t>(rep0) - 1];
            ++out;
            continue;
          }
        } else {
          uint32_t dist;
          if (!rc_bit(rc, sp + PROB_IS_REP1)) {
            dist = s->rep1;
          } else {
            if (!rc_bit(rc, sp + PROB_IS_REP2)) {
              dist = s->rep2;
            } else {
              dist = s->rep3;
              s->rep3 = s->rep2;
            }
            s->rep2 = s->rep1;
          }
          s->rep1 = rep0;
          rep0 = dist;
        }
        state = state < G(LZMA_LIT_STATES) ? G(STATE_AFTER_REP_LIT) : G(STATE_AFTER_REP);
        len = decode_len(rc, probs + PROB_REP_LEN, ps);
      }

      // One check bounds the whole copy; the end-of-payload marker (distance 0xffffffff)
      // has no place in LZMA2 and fails it too.
      len += LZMA_MATCH_LEN_MIN;
      if (rep0 >= pos || len > static_cast<size_t>(out_end - out)) return false;
      const uint8_t* src = out - rep0 - 1;
      uint8_t* const end = out + len;
      if (len >= kWordCopyMin && (rep0 & 3) == 3) {
        // The distance is a multiple of 4, as it mostly is in code, so that once the
        // output is word aligned the source is too, and at least a word behind: whole words.
        while (reinterpret_cast<uintptr_t>(out) & 3) *out++ = *src++;
        word_t* w = reinterpret_cast<word_t*>(out);
        const word_t* v = reinterpret_cast<const word_t*>(src);
        for (size_t n = static_cast<size_t>(end - out) >> 2; n; --n) *w++ = *v++;
        out = reinterpret_cast<uint8_t*>(w);
        src = reinterpret_cast<const uint8_t*>(v);
        while (out != end) *out++ = *src++;
        continue;
      }
      // Bytewise, two at a time: most matches are short, and an overlapping one must
      // repeat the last rep0 + 1 bytes anyway. The empty asm keeps the two steps apart, so
      // that each is a post-incremented load and store (three instructions a byte).
      if (len & 1) *out++ = *src++;
      do {
        *out++ = *src++;
        __asm__("" : "+r"(src), "+r"(out));
        *out++ = *src++;
      } while (out != end);
    } while (out < run_end);
  }

  rc_io = rc;
  pos_io = static_cast<size_t>(out - dict);
  s->state = state / G(1);
  s->rep0 = rep0;
  return true;
}

// Properties byte (pb * 5 + lp) * 9 + lc. LZMA2 allows lc + lp <= 4.
bool lzma_props(xz_dec_lzma2* s, uint32_t props) {
  if (props > LZMA_PROPS_MAX) return false;
  const uint32_t pb = props / (9 * 5);
  props -= pb * 9 * 5;
  const uint32_t lp = props / 9;
  const uint32_t lc = props - lp * 9;
  if (lc + lp > LZMA_LCLP_MAX) return false;
  s->lc = lc;
  s->lp = lp;
  // Selects the literal coder from (pos << 8) + previous byte: the low lp bits of the
  // position and the high lc bits of the byte, in units of 0x100 once shifted by lc.
  s->lit_mask = (0x100u << lp) - (0x100u >> lc);
  s->pb_mask2 = ((1u << pb) - 1) * sizeof(uint16_t);
  return true;
}

void lzma_reset(xz_dec_lzma2* s) {
  s->state = 0;
  s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
  const uint32_t used = PROB_LITERAL + (LZMA_LITERAL_CODER_SIZE << (s->lc + s->lp));
  for (uint32_t i = 0; i < used; ++i) s->probs[i] = RC_PROB_INIT;
}

// One LZMA chunk: in[0, in_size) decodes to exactly dict[pos, limit), and the range
// decoder must end with every input byte used and its code at zero.
xz_ret lzma_chunk(xz_dec_lzma2* s, const uint8_t* in, size_t in_size, uint8_t* dict, size_t pos,
                  size_t limit) {
  if (in_size < RC_INIT_BYTES || in[0] != 0) return XZ_DATA_ERROR;
  range_decoder rc;
  rc.range = 0xffffffffu;
  rc.code = static_cast<uint32_t>(in[1]) << 24 | static_cast<uint32_t>(in[2]) << 16 |
            static_cast<uint32_t>(in[3]) << 8 | in[4];
  rc.in = in + RC_INIT_BYTES;
  const uint8_t* const in_end = in + in_size;

  if (static_cast<size_t>(in_end - rc.in) >= LZMA_IN_REQUIRED &&
      !lzma_decode(s, rc, in_end - LZMA_IN_REQUIRED, dict, pos, limit))
    return XZ_DATA_ERROR;

  if (pos < limit) {
    // Fewer than LZMA_IN_REQUIRED bytes are left: finish from the padded copy.
    const size_t rest = static_cast<size_t>(in_end - rc.in);
    memcpy(s->tail, rc.in, rest);
    memset(s->tail + rest, 0, sizeof(s->tail) - rest);
    const uint8_t* const tail_end = s->tail + rest;
    rc.in = s->tail;
    if (!lzma_decode(s, rc, tail_end, dict, pos, limit)) return XZ_DATA_ERROR;
    if (pos < limit || rc.in != tail_end) return XZ_DATA_ERROR;
  } else if (rc.in != in_end) {
    return XZ_DATA_ERROR;
  }
  return rc.code == 0 ? XZ_OK : XZ_DATA_ERROR;
}

XZ_INLINE uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

}  // namespace

void xz_dec_lzma2_reset(xz_dec_lzma2* s) {
  s->need_dict_reset = 1;
  s->need_props = 1;
}

xz_ret xz_dec_lzma2_run(xz_dec_lzma2* s, xz_buf* b) {
  const uint8_t* const in = b->in;
  const size_t in_size = b->in_size;
  uint8_t* const out = b->out;
  const size_t out_size = b->out_size;
  size_t ip = b->in_pos;
  size_t op = b->out_pos;
  size_t dict_start = op;  // output position of the last dictionary reset
  xz_ret ret;

  for (;;) {
    if (ip >= in_size) {
      ret = XZ_BUF_ERROR;
      break;
    }
    const uint32_t control = in[ip];
    if (control == LZMA2_END) {
      ++ip;
      ret = XZ_STREAM_END;
      break;
    }
    if (control >= LZMA2_DICT_RESET || control == LZMA2_COPY_DICT_RESET) {
      s->need_dict_reset = 0;
      s->need_props = 1;  // a fresh dictionary needs a fresh state
      dict_start = op;
    } else if (s->need_dict_reset) {
      ret = XZ_DATA_ERROR;
      break;
    }

    if (control >= LZMA2_LZMA) {
      const size_t header = LZMA2_LZMA_HEADER + (control >= LZMA2_NEW_PROPS ? 1 : 0);
      if (in_size - ip < header) {
        ret = XZ_BUF_ERROR;
        break;
      }
      const size_t unpacked = ((control & 0x1f) << 16 | be16(in + ip + 1)) + 1;
      const size_t packed = be16(in + ip + 3) + 1;
      if (control >= LZMA2_NEW_PROPS) {
        if (!lzma_props(s, in[ip + LZMA2_LZMA_HEADER])) {
          ret = XZ_DATA_ERROR;
          break;
        }
        s->need_props = 0;
        lzma_reset(s);
      } else if (s->need_props) {
        ret = XZ_DATA_ERROR;
        break;
      } else if (control >= LZMA2_STATE_RESET) {
        lzma_reset(s);
      }
      ip += header;
      if (packed > in_size - ip || unpacked > out_size - op) {
        ret = XZ_BUF_ERROR;
        break;
      }
      const size_t pos = op - dict_start;
      ret = lzma_chunk(s, in + ip, packed, out + dict_start, pos, pos + unpacked);
      if (ret != XZ_OK) break;
      ip += packed;
      op += unpacked;
    } else {
      if (control > LZMA2_COPY) {
        ret = XZ_DATA_ERROR;
        break;
      }
      if (in_size - ip < LZMA2_COPY_HEADER) {
        ret = XZ_BUF_ERROR;
        break;
      }
      const size_t size = be16(in + ip + 1) + 1;
      ip += LZMA2_COPY_HEADER;
      if (size > in_size - ip || size > out_size - op) {
        ret = XZ_BUF_ERROR;
        break;
      }
      memcpy(out + op, in + ip, size);
      ip += size;
      op += size;
    }
  }

  b->in_pos = ip;
  b->out_pos = op;
  return ret;
}
