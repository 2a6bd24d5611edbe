// LZMA2 chunk layer, LZMA decoder and range decoder, single-call form: the output buffer
// is the dictionary, so a match is a copy inside the output.
//
// Speed: one call of lzma_decode runs the symbol loop of most of a chunk with every piece
// of decoder state in locals. It reads input without bounds checks, which is safe because
// the loop stops while at least LZMA_IN_REQUIRED bytes of the chunk remain; the last
// bytes of a chunk are decoded from a zero-padded copy in the state. Output is bounded
// once per chunk (its uncompressed size must fit) and once per match.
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
constexpr uint32_t RC_PROB_TARGET0 = RC_PROB_ONE - (1u << RC_MOVE_BITS) + 1;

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

// Shortest match copied by memcpy rather than bytewise.
constexpr uint32_t kMatchCopyCall = 8;
// Word size of match copies on machines with unaligned loads and stores (0: none), and
// whether literals are decoded with rc_bit_mask rather than rc_bit. Both measured faster
// on x86-64; ARMv4 has no unaligned words and predicates rc_bit in fewer instructions.
#if defined(__x86_64__)
constexpr uint32_t kWordCopy = 8;
constexpr bool kMaskBits = true;
#else
constexpr uint32_t kWordCopy = 0;
constexpr bool kMaskBits = false;
#endif

struct range_decoder {
  uint32_t range;
  uint32_t code;
  const uint8_t* in;
};

XZ_INLINE void rc_normalize(range_decoder& rc) {
  if (rc.range < RC_TOP) {
    rc.range <<= 8;
    rc.code = (rc.code << 8) | *rc.in++;
  }
}

// One bit under the probability *p, which adapts. Written with a branch: where the
// decoder branches on the bit anyway (symbol kinds, lengths, distances) this measured
// fastest on the host, and on ARM the compiler predicates much of it.
XZ_INLINE uint32_t rc_bit(range_decoder& rc, uint16_t* p) {
  const uint32_t prob = *p;
  const uint32_t bound = (rc.range >> RC_PROB_BITS) * prob;
  uint32_t bit;
  if (rc.code < bound) {
    rc.range = bound;
    *p = static_cast<uint16_t>(prob + ((RC_PROB_ONE - prob) >> RC_MOVE_BITS));
    bit = 0;
  } else {
    rc.range -= bound;
    rc.code -= bound;
    *p = static_cast<uint16_t>(prob - (prob >> RC_MOVE_BITS));
    bit = 1;
  }
  rc_normalize(rc);
  return bit;
}

// The bit under *p, whose value prob the caller read, as a mask (all ones for a 1),
// computed without a branch on the bit. In a literal the bit only steers the walk through
// the tree, and a branch on it is mispredicted about as often as the bit carries
// information; on the host that costs more than the masks (ARM predicates rc_bit and
// keeps it, which takes fewer instructions).
XZ_INLINE uint32_t rc_bit_mask(range_decoder& rc, uint16_t* p, uint32_t prob) {
  const uint32_t bound = (rc.range >> RC_PROB_BITS) * prob;
  const uint32_t mask = 0u - static_cast<uint32_t>(rc.code >= bound);
  rc.range = bound + ((rc.range - 2 * bound) & mask);
  rc.code -= bound & mask;
  // Both updates in one: towards 0 for a 1, towards RC_PROB_ONE for a 0 (the rounding
  // of the arithmetic shift matches that of the unsigned forms).
  const int32_t target = static_cast<int32_t>(RC_PROB_TARGET0 & ~mask);
  *p = static_cast<uint16_t>(static_cast<int32_t>(prob) -
                             ((static_cast<int32_t>(prob) - target) >> RC_MOVE_BITS));
  rc_normalize(rc);
  return mask;
}

// A bit tree of `bits` levels, most significant bit first; probs[1, 1 << bits) are used.
XZ_INLINE uint32_t rc_tree(range_decoder& rc, uint16_t* probs, uint32_t bits) {
  uint32_t m = 1;
  for (uint32_t i = 0; i < bits; ++i) m = (m << 1) | rc_bit(rc, probs + m);
  return m - (1u << bits);
}

// A bit tree read least significant bit first.
XZ_INLINE uint32_t rc_tree_reverse(range_decoder& rc, uint16_t* probs, uint32_t bits) {
  uint32_t m = 1;
  uint32_t value = 0;
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t bit = rc_bit(rc, probs + m);
    m = (m << 1) | bit;
    value |= bit << i;
  }
  return value;
}

// `count` (>= 1) bits of fixed probability one half, appended below value.
XZ_INLINE uint32_t rc_direct(range_decoder& rc, uint32_t value, uint32_t count) {
  do {
    rc.range >>= 1;
    rc.code -= rc.range;
    const uint32_t mask = 0u - (rc.code >> 31);  // all ones: the bit is 0, undo
    rc.code += rc.range & mask;
    value = (value << 1) + (mask + 1);
    rc_normalize(rc);
  } while (--count);
  return value;
}

XZ_INLINE uint32_t decode_len(range_decoder& rc, uint16_t* coder, uint32_t pos_state) {
  if (!rc_bit(rc, coder + LEN_CHOICE))
    return LZMA_MATCH_LEN_MIN +
           rc_tree(rc, coder + LEN_LOW + pos_state * LZMA_LEN_LOW_SYMBOLS, LZMA_LEN_LOW_BITS);
  if (!rc_bit(rc, coder + LEN_CHOICE2))
    return LZMA_MATCH_LEN_MIN + LZMA_LEN_LOW_SYMBOLS +
           rc_tree(rc, coder + LEN_MID + pos_state * LZMA_LEN_MID_SYMBOLS, LZMA_LEN_MID_BITS);
  return LZMA_MATCH_LEN_MIN + LZMA_LEN_LOW_SYMBOLS + LZMA_LEN_MID_SYMBOLS +
         rc_tree(rc, coder + LEN_HIGH, LZMA_LEN_HIGH_BITS);
}

// The distance (minus one) of a new match of length len.
XZ_INLINE uint32_t decode_dist(range_decoder& rc, uint16_t* probs, uint32_t len) {
  const uint32_t dist_state =
      len < LZMA_MATCH_LEN_MIN + LZMA_DIST_STATES ? len - LZMA_MATCH_LEN_MIN : LZMA_DIST_STATES - 1;
  const uint32_t slot = rc_tree(rc, probs + PROB_DIST_SLOT + dist_state * LZMA_DIST_SLOTS, 6);
  if (slot < LZMA_DIST_MODEL_START) return slot;
  const uint32_t footer_bits = (slot >> 1) - 1;
  const uint32_t prefix = 2 | (slot & 1);
  if (slot < LZMA_DIST_MODEL_END) {
    const uint32_t base = prefix << footer_bits;
    return base + rc_tree_reverse(rc, probs + PROB_DIST_SPECIAL + base - slot - 1, footer_bits);
  }
  const uint32_t high = rc_direct(rc, prefix, footer_bits - LZMA_ALIGN_BITS) << LZMA_ALIGN_BITS;
  return high + rc_tree_reverse(rc, probs + PROB_DIST_ALIGN, LZMA_ALIGN_BITS);
}

// Decodes symbols into dict[pos, limit) while rc.in <= in_stop, so that a symbol never
// reads past in_stop + LZMA_IN_REQUIRED - 1. dict holds pos bytes decoded since the
// dictionary reset. Returns false for data that cannot be valid (a distance reaching
// before the dictionary, a match running past the chunk's end).
bool lzma_decode(xz_dec_lzma2* s, range_decoder& rc_io, const uint8_t* in_stop, uint8_t* dict,
                 size_t& pos_io, size_t limit) {
  range_decoder rc = rc_io;
  size_t pos = pos_io;
  uint32_t state = s->state;
  uint32_t rep0 = s->rep0, rep1 = s->rep1, rep2 = s->rep2, rep3 = s->rep3;
  uint16_t* const probs = s->probs;
  const uint32_t lc = s->lc;
  const uint32_t lp_mask = s->lp_mask;
  const uint32_t pb_mask = s->pb_mask;
  bool ok = true;

  while (pos < limit && rc.in <= in_stop) {
    const uint32_t pos_state = static_cast<uint32_t>(pos) & pb_mask;
    if (!rc_bit(rc, probs + PROB_IS_MATCH + state * LZMA_POS_STATES_MAX + pos_state)) {
      const uint32_t prev = pos ? dict[pos - 1] : 0;
      uint16_t* const lit = probs + PROB_LITERAL +
                            LZMA_LITERAL_CODER_SIZE *
                                (((static_cast<uint32_t>(pos) & lp_mask) << lc) + (prev >> (8 - lc)));
      uint32_t sym = 1;
      if (state < LZMA_LIT_STATES) {
        if (kMaskBits) {
          // Both children's probabilities are read before the bit that picks one is
          // known, which takes the read off the chain from one bit to the next.
          uint32_t prob = lit[1];
          do {
            const uint32_t p0 = lit[2 * sym], p1 = lit[2 * sym + 1];
            const uint32_t mask = rc_bit_mask(rc, lit + sym, prob);
            sym = 2 * sym - mask;
            prob = p0 ^ ((p0 ^ p1) & mask);
          } while (sym < 0x100);
        } else {
          do sym = (sym << 1) | rc_bit(rc, lit + sym);
          while (sym < 0x100);
        }
        state = state < 4 ? 0 : state - 3;
      } else {
        // The byte at rep0 predicts this one until the first bit that differs from it;
        // the bits after that one are coded as in a plain literal.
        uint32_t match = dict[pos - rep0 - 1];
        if (kMaskBits) {
          // offs is 0x100 while the bits agree and 0 after, which selects the
          // probabilities without a branch.
          uint32_t offs = 0x100;
          do {
            match <<= 1;
            uint16_t* const p = lit + offs + (match & offs) + sym;
            const uint32_t mask = rc_bit_mask(rc, p, *p);
            sym = 2 * sym - mask;
            offs &= match ^ ~mask;
          } while (sym < 0x100);
        } else {
          do {
            const uint32_t match_bit = (match >> 7) & 1;
            match <<= 1;
            const uint32_t bit = rc_bit(rc, lit + 0x100 + (match_bit << 8) + sym);
            sym = (sym << 1) | bit;
            if (bit != match_bit) {
              while (sym < 0x100) sym = (sym << 1) | rc_bit(rc, lit + sym);
              break;
            }
          } while (sym < 0x100);
        }
        state = state < 10 ? state - 3 : state - 6;
      }
      dict[pos++] = static_cast<uint8_t>(sym);
      continue;
    }

    uint32_t len;
    if (!rc_bit(rc, probs + PROB_IS_REP + state)) {
      state = state < LZMA_LIT_STATES ? STATE_AFTER_MATCH_LIT : STATE_AFTER_MATCH;
      len = decode_len(rc, probs + PROB_MATCH_LEN, pos_state);
      const uint32_t dist = decode_dist(rc, probs, len);
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      rep0 = dist;
    } else {
      if (!rc_bit(rc, probs + PROB_IS_REP0 + state)) {
        if (!rc_bit(rc, probs + PROB_IS_REP0_LONG + state * LZMA_POS_STATES_MAX + pos_state)) {
          state = state < LZMA_LIT_STATES ? STATE_AFTER_SHORTREP_LIT : STATE_AFTER_SHORTREP;
          if (rep0 >= pos) {
            ok = false;
            break;
          }
          dict[pos] = dict[pos - rep0 - 1];
          ++pos;
          continue;
        }
      } else {
        uint32_t dist;
        if (!rc_bit(rc, probs + PROB_IS_REP1 + state)) {
          dist = rep1;
        } else {
          if (!rc_bit(rc, probs + PROB_IS_REP2 + state)) {
            dist = rep2;
          } else {
            dist = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = dist;
      }
      state = state < LZMA_LIT_STATES ? STATE_AFTER_REP_LIT : STATE_AFTER_REP;
      len = decode_len(rc, probs + PROB_REP_LEN, pos_state);
    }

    // One check bounds the whole copy; the end-of-payload marker (distance 0xffffffff)
    // has no place in LZMA2 and fails it too.
    if (rep0 >= pos || len > limit - pos) {
      ok = false;
      break;
    }
    uint8_t* dst = dict + pos;
    const uint8_t* src = dst - rep0 - 1;
    pos += len;
    // Most matches are short: a call costs more than copying them bytewise. An
    // overlapping copy must go bytewise anyway, repeating the last rep0 + 1 bytes.
    if (kWordCopy && rep0 + 1 >= kWordCopy && limit - pos >= kWordCopy) {
      // Sources at least a word behind and room for a word past the end: whole words,
      // the last one overrun, which bytes decoded later overwrite.
      uint8_t* const end = dst + len;
      do {
        memcpy(dst, src, kWordCopy);
        dst += kWordCopy;
        src += kWordCopy;
      } while (dst < end);
    } else if (len >= kMatchCopyCall && rep0 + 1 >= len) {
      memcpy(dst, src, len);
    } else {
      do *dst++ = *src++;
      while (--len);
    }
  }

  rc_io = rc;
  pos_io = pos;
  s->state = state;
  s->rep0 = rep0;
  s->rep1 = rep1;
  s->rep2 = rep2;
  s->rep3 = rep3;
  return ok;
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
  s->lp_mask = (1u << lp) - 1;
  s->pb_mask = (1u << pb) - 1;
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
