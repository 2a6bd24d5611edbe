// LZMA chunks written symbol by symbol with a small range encoder, for the cases no
// encoder produces: a first symbol that repeats a distance, a match reaching one byte
// before the dictionary, a match running past the chunk, the end-of-payload marker,
// bytes left over after the range coder's end. liblzma judges each stream too.
#include <gtest/gtest.h>

#include "xz_private.h"
#include "xz_test_support.h"

namespace {

using xzt::bytes;

// The range encoder of the LZMA format.
struct range_encoder {
  uint64_t low = 0;
  uint32_t range = 0xffffffffu;
  uint8_t cache = 0;
  uint64_t cache_size = 1;
  bytes out;

  void shift_low() {
    if (static_cast<uint32_t>(low) < 0xff000000u || (low >> 32) != 0) {
      const uint8_t carry = static_cast<uint8_t>(low >> 32);
      uint8_t temp = cache;
      do {
        out.push_back(static_cast<uint8_t>(temp + carry));
        temp = 0xff;
      } while (--cache_size != 0);
      cache = static_cast<uint8_t>(low >> 24);
    }
    ++cache_size;
    low = (low & 0x00ffffffu) << 8;
  }
  void normalize() {
    while (range < (1u << 24)) {
      range <<= 8;
      shift_low();
    }
  }
  void bit(uint16_t& p, uint32_t b) {
    const uint32_t bound = (range >> 11) * p;
    if (!b) {
      range = bound;
      p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
    } else {
      low += bound;
      range -= bound;
      p = static_cast<uint16_t>(p - (p >> 5));
    }
    normalize();
  }
  void direct(uint32_t value, uint32_t count) {
    while (count--) {
      range >>= 1;
      if ((value >> count) & 1) low += range;
      normalize();
    }
  }
  bytes finish() {
    for (int i = 0; i < 5; ++i) shift_low();
    return out;
  }
};

// Symbols of one LZMA chunk with lc 3, lp 0, pb 2, tracking what they decode to.
struct chunk_writer {
  std::vector<uint16_t> probs = std::vector<uint16_t>(PROB_TOTAL, 1024);
  range_encoder rc;
  uint32_t state = 0;
  bytes produced;

  uint32_t pos_state() const { return static_cast<uint32_t>(produced.size()) & 3; }
  // A probability of the current state's group.
  uint16_t& of_state(uint32_t index) { return probs[state * PROB_STATE_GROUP + index]; }
  void tree(uint32_t base, uint32_t bits, uint32_t value) {
    uint32_t m = 1;
    for (uint32_t i = bits; i-- > 0;) {
      const uint32_t b = (value >> i) & 1;
      rc.bit(probs[base + m], b);
      m = (m << 1) | b;
    }
  }
  void tree_reverse(uint32_t base, uint32_t bits, uint32_t value) {
    uint32_t m = 1;
    for (uint32_t i = 0; i < bits; ++i) {
      const uint32_t b = (value >> i) & 1;
      rc.bit(probs[base + m], b);
      m = (m << 1) | b;
    }
  }
  void len(uint32_t coder, uint32_t n) {  // 2..17
    if (n < 2 + LZMA_LEN_LOW_SYMBOLS) {
      rc.bit(probs[coder + LEN_CHOICE], 0);
      tree(coder + LEN_LOW + pos_state() * LZMA_LEN_LOW_SYMBOLS, 3, n - 2);
    } else {
      rc.bit(probs[coder + LEN_CHOICE], 1);
      rc.bit(probs[coder + LEN_CHOICE2], 0);
      tree(coder + LEN_MID + pos_state() * LZMA_LEN_MID_SYMBOLS, 3, n - 2 - LZMA_LEN_LOW_SYMBOLS);
    }
  }
  void copy(uint32_t dist, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
      produced.push_back(dist < produced.size() ? produced[produced.size() - dist - 1] : 0);
  }
  void literal(uint8_t c) {  // after literals only
    rc.bit(of_state(PROB_IS_MATCH + pos_state()), 0);
    const uint32_t prev = produced.empty() ? 0 : produced.back();
    tree(PROB_LITERAL + LZMA_LITERAL_CODER_SIZE * (prev >> 5), 8, c);
    state = state < 4 ? 0 : state - 3;
    produced.push_back(c);
  }
  void match(uint32_t dist, uint32_t n) {  // dist: distance minus one
    rc.bit(of_state(PROB_IS_MATCH + pos_state()), 1);
    rc.bit(of_state(PROB_IS_REP), 0);
    len(PROB_MATCH_LEN, n);
    uint32_t slot = dist;
    if (dist >= 4) {
      uint32_t top = 31;
      while (!((dist >> top) & 1)) --top;
      slot = 2 * top + ((dist >> (top - 1)) & 1);
    }
    tree(PROB_DIST_SLOT + (n - 2 < 3 ? n - 2 : 3) * LZMA_DIST_SLOTS, 6, slot);
    if (slot >= 4) {
      const uint32_t footer = (slot >> 1) - 1;
      const uint32_t base = (2 | (slot & 1)) << footer;
      const uint32_t rest = dist - base;
      if (slot < LZMA_DIST_MODEL_END) {
        tree_reverse(PROB_DIST_SPECIAL + base - slot - 1, footer, rest);
      } else {
        rc.direct(rest >> 4, footer - 4);
        tree_reverse(PROB_DIST_ALIGN, 4, rest & 15);
      }
    }
    state = state < 7 ? 7 : 10;
    copy(dist, n);
  }
  void short_rep() {
    rc.bit(of_state(PROB_IS_MATCH + pos_state()), 1);
    rc.bit(of_state(PROB_IS_REP), 1);
    rc.bit(of_state(PROB_IS_REP0), 0);
    rc.bit(of_state(PROB_IS_REP0_LONG + pos_state()), 0);
    state = state < 7 ? 9 : 11;
    copy(0, 1);
  }
  void rep0(uint32_t n) {
    rc.bit(of_state(PROB_IS_MATCH + pos_state()), 1);
    rc.bit(of_state(PROB_IS_REP), 1);
    rc.bit(of_state(PROB_IS_REP0), 0);
    rc.bit(of_state(PROB_IS_REP0_LONG + pos_state()), 1);
    len(PROB_REP_LEN, n);
    state = state < 7 ? 8 : 11;
    copy(0, n);
  }

  // The LZMA2 data: one chunk that resets everything, then the end byte. `declared`
  // overrides the uncompressed size in the chunk header; `spare` bytes follow the range
  // coder's output inside the chunk.
  bytes lzma2(size_t declared = 0, size_t spare = 0) {
    bytes data = rc.finish();
    data.insert(data.end(), spare, 0);
    const size_t u = (declared ? declared : produced.size()) - 1, c = data.size() - 1;
    bytes out = {static_cast<uint8_t>(0xe0 | (u >> 16)), static_cast<uint8_t>(u >> 8),
                 static_cast<uint8_t>(u), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c),
                 0x5d};
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(0x00);
    return out;
  }
};

void expect_result(chunk_writer& w, xz_ret expected, const char* what, size_t declared = 0,
                   size_t spare = 0) {
  const size_t size = declared ? declared : w.produced.size();
  const bytes stream = xzt::single_block_stream(w.lzma2(declared, spare), size);
  const xzt::decode_result r = xzt::decode(stream, size);
  EXPECT_EQ(r.ret, expected) << what;
  EXPECT_TRUE(r.guard_intact) << what;
  const bool valid = expected == XZ_STREAM_END;
  if (valid) {
    EXPECT_TRUE(r.out == w.produced) << what;
  }
  EXPECT_EQ(xzt::oracle_accepts(stream, w.produced), valid) << what << ": liblzma disagrees";
}

bytes some_text() { return xzt::text(60, 3); }

TEST(XzLzmaSymbols, MatchesAtTheDictionaryEdge) {
  {
    chunk_writer w;
    for (uint8_t c : {'a', 'b', 'c', 'd'}) w.literal(c);
    w.match(3, 4);  // back to the first byte
    w.match(7, 9);
    expect_result(w, XZ_STREAM_END, "match from the first byte");
  }
  {
    chunk_writer w;
    for (uint8_t c : {'a', 'b', 'c', 'd'}) w.literal(c);
    w.match(4, 2);
    expect_result(w, XZ_DATA_ERROR, "match from one byte before the first");
  }
  {
    chunk_writer w;
    const bytes t = some_text();
    for (uint8_t c : t) w.literal(c);
    w.match(40, 5);  // a distance with footer bits
    w.match(59, 3);
    expect_result(w, XZ_STREAM_END, "longer distances");
  }
}

TEST(XzLzmaSymbols, RepeatsBeforeAnyByte) {
  {
    chunk_writer w;
    w.short_rep();
    w.literal('x');
    expect_result(w, XZ_DATA_ERROR, "short rep first");
  }
  {
    chunk_writer w;
    w.rep0(3);
    expect_result(w, XZ_DATA_ERROR, "rep match first");
  }
  {
    chunk_writer w;
    w.literal('x');
    w.short_rep();
    w.rep0(5);
    expect_result(w, XZ_STREAM_END, "repeats after one byte");
  }
}

TEST(XzLzmaSymbols, MatchPastTheChunkAndEndMarker) {
  {
    chunk_writer w;
    for (uint8_t c : {'a', 'b', 'c', 'd'}) w.literal(c);
    w.match(3, 4);
    expect_result(w, XZ_DATA_ERROR, "match longer than the chunk", 6);
  }
  {
    chunk_writer w;
    w.literal('a');
    w.literal('b');
    w.match(0xffffffffu, 2);
    expect_result(w, XZ_DATA_ERROR, "end-of-payload marker", 2);
  }
}

// Matches whose distance is a multiple of 4 are copied in words once the output is
// aligned: every start alignment and leftover, and a distance of one word, where each
// word read is the one just written.
TEST(XzLzmaSymbols, WordCopiesAtEveryAlignment) {
  for (uint32_t lead = 0; lead < 4; ++lead) {
    for (uint32_t dist : {3u, 7u, 11u}) {
      for (uint32_t n = 7; n <= 17; ++n) {
        chunk_writer w;
        const bytes t = some_text();  // 60 bytes: the match starts at an offset of lead
        for (uint8_t c : t) w.literal(c);
        for (uint32_t i = 0; i < lead; ++i) w.literal(static_cast<uint8_t>('0' + i));
        w.match(dist, n);
        expect_result(w, XZ_STREAM_END,
                      ("lead " + std::to_string(lead) + " distance " + std::to_string(dist + 1) +
                       " length " + std::to_string(n))
                          .c_str());
      }
    }
  }
}

// Input the range coder does not use: a few spare bytes (the chunk ends in the padded
// copy) and many (it ends in place).
TEST(XzLzmaSymbols, SpareBytesInTheChunk) {
  for (size_t spare : {1, 40}) {
    chunk_writer w;
    const bytes t = some_text();
    for (uint8_t c : t) w.literal(c);
    w.match(10, 8);
    expect_result(w, XZ_DATA_ERROR, spare == 1 ? "one spare byte" : "40 spare bytes", 0, spare);
  }
}

}  // namespace
