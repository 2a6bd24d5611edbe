// Shared by the XZ decoder tests: an allocator the tests can watch and refuse, generated
// data, streams written by liblzma (the oracle), a builder for hand-made streams, and a
// guarded decode.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "xz.h"
#include "xz_test_data.h"

namespace xzt {

// The allocator behind xz_alloc / xz_free.
struct alloc_log {
  int calls = 0;           // xz_alloc calls since reset
  int live = 0;            // blocks handed out and not freed
  int fail_at = -1;        // 0-based call index to refuse, -1: none
  std::vector<size_t> sizes;  // size of every granted block, in order
};
alloc_log& allocations();
void reset_allocations();

// liblzma encoding.
struct encode_options {
  uint32_t preset = 6;
  bool extreme = false;
  bool arm = false;
  uint32_t arm_start = 0;
  lzma_check check = LZMA_CHECK_CRC32;
  int lc = -1, lp = -1, pb = -1;  // -1: the preset's
  uint32_t dict_size = 1u << 20;  // 0: the preset's
  enum api_kind { STREAM, BUFFER, MULTI_BLOCK } api = STREAM;
  uint64_t block_size = 0;  // MULTI_BLOCK: bytes of input per block
};
bytes xz_encode(const bytes& data, const encode_options& o);
// Raw LZMA2 data (chunks and the end byte) of data.
bytes lzma2_encode(const bytes& data, uint32_t preset = 6, const bytes* preset_dict = nullptr);
// liblzma's verdict on a stream: true when it decodes to exactly `expected`.
bool oracle_accepts(const bytes& stream, const bytes& expected);

// One run of our decoder over a copy of `stream` in an exactly sized heap buffer,
// into an output of `out_size` bytes followed by guard bytes.
struct decode_result {
  xz_ret ret;
  size_t in_pos;
  size_t out_pos;
  bytes out;           // out[0, out_pos)
  bool guard_intact;   // nothing written at or past out_size
};
decode_result decode(const bytes& stream, size_t out_size, size_t in_pos = 0);

// Hand-made streams.
bytes vli(uint64_t v);
void put_le32(bytes& b, uint32_t v);
uint32_t crc32(const uint8_t* p, size_t n);
bytes stream_header(uint8_t flags0, uint8_t flags1);
// Block header: size byte, flags, fields (sizes, filter flags), zero padding
// (extra_words more words of it), CRC-32.
bytes block_header(uint8_t flags, const bytes& fields, size_t extra_words = 0);
bytes index_bytes(const std::vector<std::pair<uint64_t, uint64_t>>& records);
bytes stream_footer(uint32_t backward_size, uint8_t flags0, uint8_t flags1);

// A stream of one block (LZMA2 alone, no sizes in its header, check none) holding the
// given LZMA2 data, which decodes to `uncompressed` bytes.
bytes single_block_stream(const bytes& lzma2, uint64_t uncompressed);

// The parts of a stream, kept apart so that a test can change one field and reseal.
struct stream_parts {
  struct block {
    bytes header, data, padding, check;
    uint64_t uncompressed;
  };
  bytes header;
  std::vector<block> blocks;
  bytes index;
  bytes footer;
  bytes join() const;
};
// A valid stream of the given blocks (LZMA2, optionally ARM first), check none or CRC-32.
stream_parts make_parts(const std::vector<bytes>& blocks, uint8_t check, bool arm);
// Recomputes the CRC-32 in the last four bytes of a header, block header or index, or
// the one at the front of a footer.
void reseal(bytes& field);
void reseal_footer(bytes& footer);

}  // namespace xzt
