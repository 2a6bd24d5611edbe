// .xz container: stream header, blocks, index and stream footer, parsed in one pass over
// an input held whole in memory. Every field is checked: the blocks are tallied as they
// are decoded and the index must describe exactly those blocks.
#include "xz_private.h"

namespace {

constexpr uint8_t kHeaderMagic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t kFooterMagic[2] = {'Y', 'Z'};
constexpr uint32_t kMagicSize = sizeof(kHeaderMagic);
constexpr uint32_t kCheckTypeMask = 0x0f;
constexpr uint32_t kCrc32Size = 4;
// Nine groups of seven bits fill bits 0 to 62, so the shifts in read_vli stay inside a uint64_t.
constexpr uint32_t kVliBytesMax = 9;  // 63 bits

// Block header flags.
constexpr uint8_t kBlockFilterCountMask = 0x03;
constexpr uint8_t kBlockReservedMask = 0x3c;
constexpr uint8_t kBlockCompressedSize = 0x40;
constexpr uint8_t kBlockUncompressedSize = 0x80;
constexpr uint32_t kBlockFiltersSupported = 2;

// LZMA2 filter property: the dictionary size code, 0..40.
constexpr uint8_t kLzma2DictReservedMask = 0xc0;
constexpr uint8_t kLzma2DictCodeMax = 40;
constexpr uint64_t kArmStartOffsetSize = 4;

constexpr uint8_t kIndexIndicator = 0x00;

// Reads byte by byte, so p needs no alignment and the result doesn't depend on the host's byte
// order. The casts come before the shifts because p[3] << 24 as a signed int could reach the sign
// bit.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A multibyte integer in in[*pos, end): seven bits a byte, low bits first, the top bit
// marking a following byte, in its shortest form. `short_input` is the result when the
// input ends inside it.
xz_ret read_vli(const uint8_t* in, size_t* pos, size_t end, uint64_t* value, xz_ret short_input) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < kVliBytesMax; ++i) {
    if (*pos >= end) return short_input;
    const uint8_t byte = in[(*pos)++];
    // For example, 0x85 0x01 gives 5 from the first byte and 1 << 7 from the second, 133 in all.
    v |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      // A zero final byte adds nothing, so 0x80 0x00 is a longer spelling of 0 and is refused; a
      // single 0x00 is the valid one.
      if (byte == 0 && i != 0) return XZ_DATA_ERROR;
      *value = v;
      return XZ_OK;
    }
  }
  return XZ_DATA_ERROR;
}

void tally_reset(xz_index_tally* t) {
  t->count = 0;
  t->unpadded = 0;
  t->uncompressed = 0;
  t->hash = 0;
  t->pad_ = 0;
}

// Each record is laid out as 16 little-endian bytes, and the previous hash seeds the next CRC,
// which makes the result depend on record order. The sums may wrap, but do so alike for both
// tallies.
void tally_add(xz_index_tally* t, uint64_t unpadded, uint64_t uncompressed) {
  uint8_t record[16];
  for (uint32_t i = 0; i < 8; ++i) {
    record[i] = static_cast<uint8_t>(unpadded >> (8 * i));
    record[8 + i] = static_cast<uint8_t>(uncompressed >> (8 * i));
  }
  t->hash = xz_crc32(record, sizeof(record), t->hash);
  ++t->count;
  t->unpadded += unpadded;
  t->uncompressed += uncompressed;
}

bool tally_equal(const xz_index_tally* a, const xz_index_tally* b) {
  return a->count == b->count && a->unpadded == b->unpadded &&
         a->uncompressed == b->uncompressed && a->hash == b->hash;
}

// Zero bytes from *pos up to the next multiple of 4 counted from start.
xz_ret skip_padding(const xz_buf* b, size_t start, size_t* pos) {
  // With start 12 and *pos 33, 21 bytes are used, so three zeros are read and *pos stops at 36.
  while ((*pos - start) & 3) {
    if (*pos >= b->in_size) return XZ_BUF_ERROR;
    if (b->in[(*pos)++] != 0) return XZ_DATA_ERROR;
  }
  return XZ_OK;
}

xz_ret decode_stream_header(xz_dec* s, const xz_buf* b) {
  const uint8_t* h = b->in + b->in_pos;
  const size_t avail = b->in_size - b->in_pos;
  // Comparing only the bytes present lets a short input with a wrong start report XZ_FORMAT_ERROR,
  // while a truncated but matching one reports XZ_BUF_ERROR below.
  if (memcmp(h, kHeaderMagic, avail < kMagicSize ? avail : kMagicSize) != 0)
    return XZ_FORMAT_ERROR;
  if (avail < XZ_STREAM_HEADER_SIZE) return XZ_BUF_ERROR;
  // The CRC is checked before the flags are interpreted, so damaged flags give XZ_DATA_ERROR
  // rather than looking like an unsupported option.
  if (xz_crc32(h + kMagicSize, 2, 0) != le32(h + kMagicSize + 2)) return XZ_DATA_ERROR;
  s->stream_flags[0] = h[kMagicSize];
  s->stream_flags[1] = h[kMagicSize + 1];
  if (s->stream_flags[0] != 0 || (s->stream_flags[1] & ~kCheckTypeMask) != 0)
    return XZ_OPTIONS_ERROR;
  s->check_type = s->stream_flags[1];
  if (s->check_type != XZ_CHECK_NONE && s->check_type != XZ_CHECK_CRC32) return XZ_OPTIONS_ERROR;
  return XZ_OK;
}

// What a block header asks for, once checked.
struct block_header {
  size_t size;
  uint8_t flags;
  uint8_t arm;  // ARM branch converter before LZMA2
  uint32_t arm_start;
  // Zero when the header omits the field; the flag bit, not the value, tells whether there is a
  // size to compare.
  uint64_t compressed;
  uint64_t uncompressed;
};

xz_ret decode_block_header(const xz_buf* b, block_header* bh) {
  const uint8_t* h = b->in + b->in_pos;
  // The size byte counts 4-byte units minus one: 2 means 12 bytes. The caller has made sure that
  // this byte exists and is not the index indicator, so the size is at least 8.
  bh->size = (static_cast<size_t>(h[0]) + 1) * 4;
  if (b->in_size - b->in_pos < bh->size) return XZ_BUF_ERROR;
  // Every later read stops at end, before the CRC. The whole header is present by then, so a field
  // running past end is corrupt data, not short input.
  const size_t end = bh->size - kCrc32Size;
  if (xz_crc32(h, end, 0) != le32(h + end)) return XZ_DATA_ERROR;

  bh->flags = h[1];
  bh->compressed = 0;
  bh->uncompressed = 0;
  if (bh->flags & kBlockReservedMask) return XZ_OPTIONS_ERROR;
  size_t pos = 2;
  xz_ret ret;
  if ((bh->flags & kBlockCompressedSize) &&
      (ret = read_vli(h, &pos, end, &bh->compressed, XZ_DATA_ERROR)) != XZ_OK)
    return ret;
  if ((bh->flags & kBlockUncompressedSize) &&
      (ret = read_vli(h, &pos, end, &bh->uncompressed, XZ_DATA_ERROR)) != XZ_OK)
    return ret;

  const uint32_t filters = (bh->flags & kBlockFilterCountMask) + 1u;
  if (filters > kBlockFiltersSupported) return XZ_OPTIONS_ERROR;
  bh->arm = 0;
  bh->arm_start = 0;
  for (uint32_t i = 0; i < filters; ++i) {
    uint64_t id, props_size;
    if ((ret = read_vli(h, &pos, end, &id, XZ_DATA_ERROR)) != XZ_OK) return ret;
    if ((ret = read_vli(h, &pos, end, &props_size, XZ_DATA_ERROR)) != XZ_OK) return ret;
    // Comparing with the space left avoids the overflow that pos + props_size could have, and
    // keeps the property reads below inside the header.
    if (props_size > end - pos) return XZ_DATA_ERROR;
    // LZMA2 must be the last filter. Its dictionary code is checked but not kept, since matches
    // refer straight back into the output.
    if (i + 1 == filters) {
      if (id != XZ_FILTER_LZMA2 || props_size != 1) return XZ_OPTIONS_ERROR;
      const uint8_t dict = h[pos];
      if ((dict & kLzma2DictReservedMask) || dict > kLzma2DictCodeMax) return XZ_OPTIONS_ERROR;
    } else {
      if (id != XZ_FILTER_ARM) return XZ_OPTIONS_ERROR;
      if (props_size == kArmStartOffsetSize) {
        bh->arm_start = le32(h + pos);
        if (bh->arm_start & 3) return XZ_OPTIONS_ERROR;
      } else if (props_size != 0) {
        return XZ_OPTIONS_ERROR;
      }
      bh->arm = 1;
    }
    pos += static_cast<size_t>(props_size);
  }
  for (; pos < end; ++pos)
    if (h[pos] != 0) return XZ_OPTIONS_ERROR;
  return XZ_OK;
}

xz_ret decode_block(xz_dec* s, xz_buf* b) {
  const size_t start = b->in_pos;
  block_header bh;
  xz_ret ret = decode_block_header(b, &bh);
  if (ret != XZ_OK) return ret;

  const size_t data_start = start + bh.size;
  const size_t out_start = b->out_pos;
  b->in_pos = data_start;
  // Each block starts afresh, with no dictionary or properties carried over from the one before.
  xz_dec_lzma2_reset(s->lzma2);
  ret = xz_dec_lzma2_run(s->lzma2, b);
  if (ret != XZ_STREAM_END) return ret;

  const uint64_t compressed = b->in_pos - data_start;
  const size_t uncompressed = b->out_pos - out_start;
  if ((bh.flags & kBlockCompressedSize) && bh.compressed != compressed) return XZ_DATA_ERROR;
  if ((bh.flags & kBlockUncompressedSize) && bh.uncompressed != uncompressed)
    return XZ_DATA_ERROR;
  uint8_t* const data = b->out + out_start;
  // The conversion waits until the block is fully decoded, because LZMA2 matches copy from the
  // unconverted output. It comes before the CRC check, which covers the converted bytes.
  if (bh.arm) {
    xz_dec_bcj_reset(s->bcj, bh.arm_start);
    xz_dec_bcj_arm(s->bcj, data, uncompressed);
  }

  size_t pos = b->in_pos;
  if ((ret = skip_padding(b, start, &pos)) != XZ_OK) return ret;
  uint32_t check_size = 0;
  if (s->check_type == XZ_CHECK_CRC32) {
    check_size = kCrc32Size;
    if (b->in_size - pos < kCrc32Size) return XZ_BUF_ERROR;
    if (xz_crc32(data, uncompressed, 0) != le32(b->in + pos)) return XZ_DATA_ERROR;
    pos += kCrc32Size;
  }
  b->in_pos = pos;
  // The padding is left out of the unpadded size: a 12-byte header, 21 compressed bytes and a
  // 4-byte CRC are tallied as 37, although the block takes 40 bytes of input.
  tally_add(&s->blocks, bh.size + compressed + check_size, uncompressed);
  return XZ_OK;
}

xz_ret decode_index(xz_dec* s, xz_buf* b, size_t* index_size) {
  const size_t start = b->in_pos;  // at the index indicator
  size_t pos = start + 1;
  uint64_t count;
  xz_ret ret = read_vli(b->in, &pos, b->in_size, &count, XZ_BUF_ERROR);
  if (ret != XZ_OK) return ret;
  // Checking the count first limits the loop to the number of blocks decoded, whatever the input
  // claims.
  if (count != s->blocks.count) return XZ_DATA_ERROR;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t unpadded, uncompressed;
    if ((ret = read_vli(b->in, &pos, b->in_size, &unpadded, XZ_BUF_ERROR)) != XZ_OK) return ret;
    if ((ret = read_vli(b->in, &pos, b->in_size, &uncompressed, XZ_BUF_ERROR)) != XZ_OK)
      return ret;
    tally_add(&s->index, unpadded, uncompressed);
  }
  if ((ret = skip_padding(b, start, &pos)) != XZ_OK) return ret;
  if (b->in_size - pos < kCrc32Size) return XZ_BUF_ERROR;
  // The CRC covers everything from the indicator through the padding.
  if (xz_crc32(b->in + start, pos - start, 0) != le32(b->in + pos)) return XZ_DATA_ERROR;
  pos += kCrc32Size;
  if (!tally_equal(&s->blocks, &s->index)) return XZ_DATA_ERROR;
  *index_size = pos - start;
  b->in_pos = pos;
  return XZ_OK;
}

// Ties the footer to the rest of the stream: its backward size must match the index just read, so
// a 16-byte index is stored as 3, and its flags must repeat the header's. The size is widened to
// 64 bits so that adding one to 0xffffffff cannot wrap.
xz_ret decode_stream_footer(const xz_dec* s, xz_buf* b, size_t index_size) {
  if (b->in_size - b->in_pos < XZ_STREAM_FOOTER_SIZE) return XZ_BUF_ERROR;
  const uint8_t* f = b->in + b->in_pos;
  if (f[10] != kFooterMagic[0] || f[11] != kFooterMagic[1]) return XZ_DATA_ERROR;
  if (xz_crc32(f + 4, 6, 0) != le32(f)) return XZ_DATA_ERROR;
  // The backward size is the index size in units of 4 bytes, minus one.
  if ((static_cast<uint64_t>(le32(f + 4)) + 1) * 4 != index_size) return XZ_DATA_ERROR;
  if (f[8] != s->stream_flags[0] || f[9] != s->stream_flags[1]) return XZ_DATA_ERROR;
  b->in_pos += XZ_STREAM_FOOTER_SIZE;
  return XZ_STREAM_END;
}

}  // namespace

extern "C" {

// Returns null for any mode but XZ_SINGLE or when an allocation fails, after releasing what was
// already allocated.
xz_dec* xz_dec_init(xz_mode mode, uint32_t dict_max) {
  (void)dict_max;  // the output is the dictionary
  if (mode != XZ_SINGLE) return nullptr;
  auto* s = static_cast<xz_dec*>(xz_alloc(sizeof(xz_dec)));
  if (!s) return nullptr;
  s->bcj = static_cast<xz_dec_bcj*>(xz_alloc(sizeof(xz_dec_bcj)));
  if (!s->bcj) {
    xz_free(s);
    return nullptr;
  }
  s->lzma2 = static_cast<xz_dec_lzma2*>(xz_alloc(sizeof(xz_dec_lzma2)));
  if (!s->lzma2) {
    xz_free(s->bcj);
    xz_free(s);
    return nullptr;
  }
  s->lzma2->lc = 0;
  s->lzma2->lp = 0;
  s->lzma2->lit_mask = 0;
  s->lzma2->pb_mask2 = 0;
  xz_dec_lzma2_reset(s->lzma2);
  xz_dec_bcj_reset(s->bcj, 0);
  return s;
}

// Runs header, blocks, index and footer in that order; a zero byte where a block would start marks
// the index. Both tallies are cleared first, so one decoder can run several streams in turn. On an
// error the positions may already have moved and output may have been written. Success is
// XZ_STREAM_END, with in_pos just past the footer.
xz_ret xz_dec_run(xz_dec* s, xz_buf* b) {
  if (b->in_pos > b->in_size || b->out_pos > b->out_size) return XZ_BUF_ERROR;
  tally_reset(&s->blocks);
  tally_reset(&s->index);

  xz_ret ret = decode_stream_header(s, b);
  if (ret != XZ_OK) return ret;
  b->in_pos += XZ_STREAM_HEADER_SIZE;

  for (;;) {
    if (b->in_pos >= b->in_size) return XZ_BUF_ERROR;
    if (b->in[b->in_pos] == kIndexIndicator) break;
    if ((ret = decode_block(s, b)) != XZ_OK) return ret;
  }
  size_t index_size;
  if ((ret = decode_index(s, b, &index_size)) != XZ_OK) return ret;
  return decode_stream_footer(s, b, index_size);
}

// Accepts null. The filter states go first because their pointers are stored in s.
void xz_dec_end(xz_dec* s) {
  if (!s) return;
  xz_free(s->lzma2);
  xz_free(s->bcj);
  xz_free(s);
}

}  // extern "C"
