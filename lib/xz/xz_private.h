// Internals shared by the layers of the XZ decoder: the stream and index parser
// (xz_dec_stream.cpp) drives the LZMA2 decoder (xz_dec_lzma2.cpp) and the ARM branch
// converter (xz_dec_bcj.cpp) for each block.
#pragma once

#include "support.h"
#include "xz.h"

// Stream container.
constexpr uint32_t XZ_STREAM_HEADER_SIZE = 12;
constexpr uint32_t XZ_STREAM_FOOTER_SIZE = 12;
constexpr uint8_t XZ_CHECK_NONE = 0;
constexpr uint8_t XZ_CHECK_CRC32 = 1;
constexpr uint64_t XZ_FILTER_ARM = 0x07;
constexpr uint64_t XZ_FILTER_LZMA2 = 0x21;

// LZMA model sizes.
constexpr uint32_t LZMA_STATES = 12;
constexpr uint32_t LZMA_LIT_STATES = 7;  // states below this one follow a literal
constexpr uint32_t LZMA_POS_STATES_MAX = 16;
constexpr uint32_t LZMA_DIST_STATES = 4;
constexpr uint32_t LZMA_DIST_SLOTS = 64;
constexpr uint32_t LZMA_DIST_MODEL_START = 4;  // slots below this one are the distance
constexpr uint32_t LZMA_DIST_MODEL_END = 14;   // slots from here use direct bits + align
constexpr uint32_t LZMA_FULL_DISTANCES = 128;  // 1 << (LZMA_DIST_MODEL_END / 2)
constexpr uint32_t LZMA_ALIGN_BITS = 4;
constexpr uint32_t LZMA_MATCH_LEN_MIN = 2;
constexpr uint32_t LZMA_LEN_LOW_BITS = 3;
constexpr uint32_t LZMA_LEN_MID_BITS = 3;
constexpr uint32_t LZMA_LEN_HIGH_BITS = 8;
constexpr uint32_t LZMA_LEN_LOW_SYMBOLS = 1u << LZMA_LEN_LOW_BITS;
constexpr uint32_t LZMA_LEN_MID_SYMBOLS = 1u << LZMA_LEN_MID_BITS;
constexpr uint32_t LZMA_LITERAL_CODER_SIZE = 0x300;
constexpr uint32_t LZMA_LCLP_MAX = 4;  // LZMA2 limits lc + lp

// One length coder: choice, choice2, low and mid trees per position state, high tree.
constexpr uint32_t LEN_CHOICE = 0;
constexpr uint32_t LEN_CHOICE2 = 1;
constexpr uint32_t LEN_LOW = 2;
constexpr uint32_t LEN_MID = LEN_LOW + LZMA_POS_STATES_MAX * LZMA_LEN_LOW_SYMBOLS;
constexpr uint32_t LEN_HIGH = LEN_MID + LZMA_POS_STATES_MAX * LZMA_LEN_MID_SYMBOLS;
constexpr uint32_t LEN_CODER_SIZE = LEN_HIGH + (1u << LZMA_LEN_HIGH_BITS);

// Layout of all probabilities in one array. First one group per state, so that the
// decoder reaches all of a state's probabilities from one offset: is_match and
// is_rep0_long per position state, then is_rep, is_rep0, is_rep1 and is_rep2. Literal
// coders come last so that a state reset only initialises the 0x300 << (lc + lp) of
// them that the properties use.
constexpr uint32_t PROB_IS_MATCH = 0;  // in a state's group, + pos_state
constexpr uint32_t PROB_IS_REP0_LONG = PROB_IS_MATCH + LZMA_POS_STATES_MAX;  // + pos_state
constexpr uint32_t PROB_IS_REP = PROB_IS_REP0_LONG + LZMA_POS_STATES_MAX;
constexpr uint32_t PROB_IS_REP0 = PROB_IS_REP + 1;
constexpr uint32_t PROB_IS_REP1 = PROB_IS_REP + 2;
constexpr uint32_t PROB_IS_REP2 = PROB_IS_REP + 3;
constexpr uint32_t PROB_STATE_GROUP = PROB_IS_REP + 4;
constexpr uint32_t PROB_DIST_SLOT = LZMA_STATES * PROB_STATE_GROUP;
constexpr uint32_t PROB_DIST_SPECIAL = PROB_DIST_SLOT + LZMA_DIST_STATES * LZMA_DIST_SLOTS;
constexpr uint32_t PROB_DIST_ALIGN = PROB_DIST_SPECIAL + LZMA_FULL_DISTANCES - LZMA_DIST_MODEL_END;
constexpr uint32_t PROB_MATCH_LEN = PROB_DIST_ALIGN + (1u << LZMA_ALIGN_BITS);
constexpr uint32_t PROB_REP_LEN = PROB_MATCH_LEN + LEN_CODER_SIZE;
// The literal coders start on 64 bytes, an offset ARM adds in one instruction.
constexpr uint32_t PROB_LITERAL = (PROB_REP_LEN + LEN_CODER_SIZE + 31) & ~31u;
constexpr uint32_t PROB_TOTAL = PROB_LITERAL + (LZMA_LITERAL_CODER_SIZE << LZMA_LCLP_MAX);

// Most input bytes one LZMA symbol can take: each normalisation adds 8 bits to the range,
// which holds at most 32 bits and never drops below 24 between symbols; the longest
// match costs at most 22 modelled bits of about 6 bits each plus 26 direct bits.
constexpr uint32_t LZMA_IN_REQUIRED = 21;
// Room for the end of a chunk's input: up to LZMA_IN_REQUIRED - 1 real bytes followed by
// zeros that the last symbols may read without it being past the buffer.
constexpr uint32_t LZMA_TAIL_SIZE = 48;

// LZMA2 decoder state, carried from chunk to chunk of one block.
// Invariants, once need_props is false: lc + lp <= LZMA_LCLP_MAX, lit_mask is
// (0x100 << lp) - (0x100 >> lc) and pb_mask2 is ((1 << pb) - 1) * 2 with pb <= 4 (it
// selects the byte offset of a position state's probability); probs[0, PROB_LITERAL +
// (0x300 << (lc + lp))) hold probabilities in [31, 2017]; state < LZMA_STATES, and
// state >= LZMA_LIT_STATES only after a match whose distance rep0 + 1 was checked to lie
// inside the bytes decoded since the last dictionary reset (a dictionary reset always
// forces a state reset, so a matched literal may read at rep0 unchecked).
struct xz_dec_lzma2 {
  uint32_t state;
  uint32_t rep0, rep1, rep2, rep3;  // distances minus one
  uint32_t lc, lp, lit_mask, pb_mask2;
  uint8_t need_dict_reset;  // no chunk has reset the dictionary yet
  uint8_t need_props;       // the next LZMA chunk must bring properties
  uint8_t pad_[2];
  uint8_t tail[LZMA_TAIL_SIZE];
  uint16_t probs[PROB_TOTAL];
};

// ARM branch converter state for one block.
// Invariant: start_offset is the converter position of the block's first byte.
struct xz_dec_bcj {
  uint32_t start_offset;
};

// The arena hands out blocks aligned to 4 bytes only, so the 64-bit fields of the state
// ask for no more (ARMv4 reads them as two words anyway).
typedef uint64_t xz_u64 __attribute__((aligned(4)));

// What a stream's blocks add up to, tallied once from the blocks and once from the index
// records; the two must be equal. hash is the CRC-32 of every (unpadded, uncompressed)
// pair in order, so a reordered or changed record is seen even where the sums agree.
struct xz_index_tally {
  xz_u64 count;
  xz_u64 unpadded;
  xz_u64 uncompressed;
  uint32_t hash;
  uint32_t pad_;
};

// Main decoder state: the two filter states and what one run has seen of its stream.
// Invariant: lzma2 and bcj are the blocks allocated with this one and live as long as it.
struct xz_dec {
  struct xz_dec_lzma2* lzma2;
  struct xz_dec_bcj* bcj;
  uint8_t check_type;  // XZ_CHECK_NONE or XZ_CHECK_CRC32 once the header was read
  uint8_t stream_flags[2];
  uint8_t pad_;
  uint32_t pad2_;
  struct xz_index_tally blocks;
  struct xz_index_tally index;
};

static_assert(sizeof(xz_dec_lzma2) % 4 == 0, "arena blocks are multiples of 4 bytes");
static_assert(sizeof(xz_dec_bcj) % 4 == 0, "arena blocks are multiples of 4 bytes");
static_assert(sizeof(xz_dec) % 4 == 0, "arena blocks are multiples of 4 bytes");
static_assert(alignof(xz_dec) <= sizeof(void*) && alignof(xz_dec_lzma2) == 4 &&
                  alignof(xz_dec_bcj) == 4,
              "no block needs more than the arena's alignment");

// Forgets everything of an earlier LZMA2 stream: the next chunk must reset the
// dictionary and the next LZMA chunk must bring properties.
void xz_dec_lzma2_reset(struct xz_dec_lzma2* s);

// Decodes one LZMA2 stream (a block's data) from b->in + b->in_pos up to and including
// its end byte, writing at b->out + b->out_pos; the output since the first dictionary
// reset is the dictionary. XZ_STREAM_END on success; XZ_DATA_ERROR for corrupt data;
// XZ_BUF_ERROR when a chunk does not fit the input or the output. in_pos and out_pos
// are advanced past every whole chunk handled.
enum xz_ret xz_dec_lzma2_run(struct xz_dec_lzma2* s, struct xz_buf* b);

// Prepares the converter for a block whose first byte is at converter position
// start_offset.
void xz_dec_bcj_reset(struct xz_dec_bcj* s, uint32_t start_offset);

// Undoes the ARM branch conversion of one whole block's output in place. Trailing bytes
// that do not fill a 4-byte instruction are left as they are.
void xz_dec_bcj_arm(const struct xz_dec_bcj* s, uint8_t* buf, size_t size);
