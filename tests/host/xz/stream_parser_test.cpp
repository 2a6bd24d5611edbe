// Every field of the container and of the LZMA2 chunk headers, made illegal one at a
// time on an otherwise valid hand-made stream: the exact result for each. liblzma must
// reject each mutated stream too, which shows that the mutation made it invalid.
#include <gtest/gtest.h>

#include <functional>

#include "xz_test_support.h"

namespace {

using xzt::bytes;
using xzt::stream_parts;

constexpr uint8_t kCrc32 = 1;
// Filter ID 0x21, one byte of properties, dictionary code 0x10. The code means 2 << (16 / 2 + 11)
// = 1 MiB, the dictionary size make_parts gives the encoder, so header and data agree.
const bytes kLzma2Filter = {0x21, 0x01, 0x10};
// No property bytes, which means a start offset of 0.
const bytes kArmFilter = {0x07, 0x00};

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Block 0 has to stay plain text, because the VALID_ELSEWHERE rows count on converters finding
// nothing to change in it. Block 1 is 2001 bytes long, not a multiple of 4, so the ARM converter
// also meets an incomplete last word.
std::vector<bytes> block_data() { return {xzt::text(3000, 1), xzt::arm_code(2001, 2)}; }

bytes expected_output() {
  bytes out;
  for (const bytes& b : block_data()) out.insert(out.end(), b.begin(), b.end());
  return out;
}

stream_parts base() { return xzt::make_parts(block_data(), kCrc32, true); }

// Unpadded size first, then uncompressed size, the order in which the index stores them. The block
// padding is left out of the unpadded size although it takes up room in the stream.
std::vector<std::pair<uint64_t, uint64_t>> records(const stream_parts& p) {
  std::vector<std::pair<uint64_t, uint64_t>> r;
  for (const auto& b : p.blocks)
    r.emplace_back(b.header.size() + b.data.size() + b.check.size(), b.uncompressed);
  return r;
}

// Rebuilds index and footer after a change of block sizes.
void reindex(stream_parts& p) {
  // The index comes first because the footer stores its size, counted in 4-byte words minus one:
  // an index of 16 bytes gives 3.
  p.index = xzt::index_bytes(records(p));
  p.footer = xzt::stream_footer(static_cast<uint32_t>(p.index.size() / 4 - 1), 0, kCrc32);
}

// Block 0 with another header (flags and fields), index and footer adjusted to match.
void set_block0_header(stream_parts& p, uint8_t flags, const bytes& fields, size_t extra = 0) {
  // block_header works out the size byte and the CRC itself, so a bad field is not hidden behind a
  // CRC error. A header of another length changes the unpadded size, hence the reindex.
  p.blocks[0].header = xzt::block_header(flags, fields, extra);
  reindex(p);
}

// What liblzma makes of a mutated stream: it rejects every invalid one; a filter chain
// that is valid but not built here it decodes (block 0 holds text, on which the branch
// converters change nothing).
enum oracle_view { INVALID, VALID_ELSEWHERE };

// One row of a table. apply has to repair every CRC and size that would otherwise fail before the
// field under test; expected is the result of our decoder alone, oracle says what liblzma does
// with the same bytes.
struct mutation {
  const char* name;
  std::function<void(stream_parts&)> apply;
  xz_ret expected;
  oracle_view oracle = INVALID;
};

void run_table(const std::vector<mutation>& table) {
  const bytes expected = expected_output();
  for (const mutation& m : table) {
    // A fresh stream for each row, so that mutations do not add up.
    stream_parts p = base();
    m.apply(p);
    const bytes stream = p.join();
    const xzt::decode_result r = xzt::decode(stream, expected.size());
    EXPECT_EQ(r.ret, m.expected) << m.name;
    EXPECT_TRUE(r.guard_intact) << m.name;
    // A VALID_ELSEWHERE row passes when our decoder refuses the stream with the expected code
    // while liblzma still decodes it to the unchanged data. Our output is compared only when
    // decoding should succeed.
    if (m.expected == XZ_STREAM_END || m.oracle == VALID_ELSEWHERE) {
      if (m.expected == XZ_STREAM_END) {
        EXPECT_TRUE(r.out == expected) << m.name;
      }
      EXPECT_TRUE(xzt::oracle_accepts(stream, expected)) << m.name;
    } else {
      EXPECT_FALSE(xzt::oracle_accepts(stream, expected)) << m.name << ": liblzma accepts it";
    }
  }
}

TEST(XzStreamParser, BaseStreamIsValid) {
  const stream_parts p = base();
  ASSERT_TRUE(xzt::oracle_accepts(p.join(), expected_output()));
  const xzt::decode_result r = xzt::decode(p.join(), expected_output().size());
  EXPECT_EQ(r.ret, XZ_STREAM_END);
  EXPECT_EQ(r.in_pos, p.join().size());
  // Preconditions of the mutations below.
  ASSERT_FALSE(p.blocks[0].padding.empty() && p.blocks[1].padding.empty());
  // The 2 stands for the index indicator and the one-byte record count. The four sizes take two
  // bytes each, which makes 10 and leaves 2 bytes of padding before the CRC.
  size_t index_fields = 2;
  for (const auto& [u, c] : records(p)) index_fields += xzt::vli(u).size() + xzt::vli(c).size();
  // Strictly less, so at least one padding byte exists for the Index test to overwrite; without it
  // that row would damage a size instead.
  ASSERT_LT(index_fields, p.index.size() - 4) << "the index needs padding";
}

TEST(XzStreamParser, StreamHeader) {
  // The rows for other check types replace the header alone, so it contradicts the blocks and the
  // footer. That is why liblzma, which supports CRC-64 and SHA-256, rejects those streams as well.
  // The magic rows need no new CRC, since the header CRC covers just the two flag bytes.
  run_table({
      {"magic first byte", [](stream_parts& p) { p.header[0] ^= 1; }, XZ_FORMAT_ERROR},
      {"magic last byte", [](stream_parts& p) { p.header[5] = 1; }, XZ_FORMAT_ERROR},
      {"header CRC", [](stream_parts& p) { p.header[8] ^= 1; }, XZ_DATA_ERROR},
      {"flags byte 0 reserved",
       [](stream_parts& p) {
         // Header and footer get the same reserved flag and valid CRCs, so that a mismatch between
         // them cannot be the cause of the error.
         p.header = xzt::stream_header(0x01, kCrc32);
         p.footer[8] = 0x01;
         xzt::reseal_footer(p.footer);
       },
       XZ_OPTIONS_ERROR},
      {"flags byte 1 reserved bits", [](stream_parts& p) { p.header = xzt::stream_header(0, 0x11); },
       XZ_OPTIONS_ERROR},
      {"check CRC-64", [](stream_parts& p) { p.header = xzt::stream_header(0, 0x04); },
       XZ_OPTIONS_ERROR},
      {"check SHA-256", [](stream_parts& p) { p.header = xzt::stream_header(0, 0x0a); },
       XZ_OPTIONS_ERROR},
      {"check reserved type", [](stream_parts& p) { p.header = xzt::stream_header(0, 0x02); },
       XZ_OPTIONS_ERROR},
  });
}

TEST(XzStreamParser, ShortOrForeignInput) {
  const bytes magic = {0xfd, '7', 'z', 'X', 'Z', 0x00};
  // Nothing, or a true prefix of the magic, could still become an XZ stream, so the answer is that
  // input ran out.
  EXPECT_EQ(xzt::decode({}, 16).ret, XZ_BUF_ERROR);
  EXPECT_EQ(xzt::decode(bytes(magic.begin(), magic.begin() + 3), 16).ret, XZ_BUF_ERROR);
  // One wrong byte settles the format even when fewer bytes than the whole magic are there.
  EXPECT_EQ(xzt::decode({0xfd, '7', 'y'}, 16).ret, XZ_FORMAT_ERROR);
  EXPECT_EQ(xzt::decode(magic, 16).ret, XZ_BUF_ERROR);
  // 14 bytes, more than the 12 of a stream header, so a short input cannot explain the result.
  bytes gzip = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(xzt::decode(gzip, 16).ret, XZ_FORMAT_ERROR);
}

TEST(XzStreamParser, BlockHeader) {
  const bytes arm_lzma2 = cat({kArmFilter, kLzma2Filter});
  // The low two bits of the flags hold the number of filters minus one, 0x40 announces a
  // compressed size and 0x80 an uncompressed size. Structural damage, such as a number that does
  // not end inside the header or is not in its shortest form (0x87 0x00 for 7), gives a data
  // error. Well-formed fields that ask for something unsupported give an options error.
  run_table({
      {"header CRC", [](stream_parts& p) { p.blocks[0].header.back() ^= 1; }, XZ_DATA_ERROR},
      {"reserved flag bit",
       [&](stream_parts& p) { set_block0_header(p, 0x01 | 0x08, arm_lzma2); }, XZ_OPTIONS_ERROR},
      {"three filters",
       [&](stream_parts& p) { set_block0_header(p, 0x02, cat({kArmFilter, arm_lzma2})); },
       XZ_OPTIONS_ERROR, VALID_ELSEWHERE},
      {"x86 converter",
       [&](stream_parts& p) { set_block0_header(p, 0x01, cat({{0x04, 0x00}, kLzma2Filter})); },
       XZ_OPTIONS_ERROR, VALID_ELSEWHERE},
      {"LZMA2 before ARM",
       [&](stream_parts& p) { set_block0_header(p, 0x01, cat({kLzma2Filter, kArmFilter})); },
       XZ_OPTIONS_ERROR},
      {"ARM alone", [&](stream_parts& p) { set_block0_header(p, 0x00, kArmFilter); },
       XZ_OPTIONS_ERROR},
      {"LZMA2 properties of 2 bytes",
       [&](stream_parts& p) { set_block0_header(p, 0x01, cat({kArmFilter, {0x21, 0x02, 0x10, 0}})); },
       XZ_OPTIONS_ERROR},
      {"dictionary code 41",
       [&](stream_parts& p) { set_block0_header(p, 0x01, cat({kArmFilter, {0x21, 0x01, 41}})); },
       XZ_OPTIONS_ERROR},
      {"dictionary reserved bits",
       [&](stream_parts& p) { set_block0_header(p, 0x01, cat({kArmFilter, {0x21, 0x01, 0x50}})); },
       XZ_OPTIONS_ERROR},
      {"ARM start offset not a multiple of 4",
       [&](stream_parts& p) {
         // ID 7, four property bytes, then the offset 2 in little-endian order. ARM instructions
         // are 4 bytes long, so the offset has to be a multiple of 4.
         set_block0_header(p, 0x01, cat({{0x07, 0x04, 0x02, 0, 0, 0}, kLzma2Filter}));
       },
       XZ_OPTIONS_ERROR},
      {"ARM properties of 1 byte",
       [&](stream_parts& p) { set_block0_header(p, 0x01, cat({{0x07, 0x01, 0x00}, kLzma2Filter})); },
       XZ_OPTIONS_ERROR},
      {"header padding not zero",
       [&](stream_parts& p) {
         // One extra word guarantees padding whatever the length of the fields. Here the header
         // grows to 16 bytes, and byte 11, just before the CRC, is set to 1.
         set_block0_header(p, 0x01, arm_lzma2, 1);
         bytes& h = p.blocks[0].header;
         h[h.size() - 5] = 1;
         xzt::reseal(h);
       },
       XZ_OPTIONS_ERROR},
      {"filter properties past the header",
       [&](stream_parts& p) { set_block0_header(p, 0x01, cat({kArmFilter, {0x21, 0x20, 0x10}})); },
       XZ_DATA_ERROR},
      {"filter ID not in shortest form",
       [&](stream_parts& p) { set_block0_header(p, 0x01, cat({{0x87, 0x00, 0x00}, kLzma2Filter})); },
       XZ_DATA_ERROR},
      {"size running past the header",
       [&](stream_parts& p) { set_block0_header(p, 0x41, bytes(6, 0x80)); },
       XZ_DATA_ERROR},
      {"ten-byte size",
       [&](stream_parts& p) {
         // Nine bytes of 0xff and a 0x01 spell 2^64 - 1. The format allows nine bytes, or 63 bits,
         // for such a number, so the tenth is already illegal.
         set_block0_header(p, 0x41, cat({bytes(9, 0xff), {0x01}, arm_lzma2}));
       },
       XZ_DATA_ERROR},
  });
}

TEST(XzStreamParser, BlockSizesInTheHeader) {
  const bytes arm_lzma2 = cat({kArmFilter, kLzma2Filter});
  auto with_sizes = [&](int compressed_delta, int uncompressed_delta) {
    // Captured by value because the returned lambda runs inside run_table, when the deltas of this
    // call no longer exist.
    return [=](stream_parts& p) {
      const auto& b = p.blocks[0];
      // 0xc1 announces both sizes and two filters. The index is rebuilt from the real sizes, so
      // with a nonzero delta only the block header is wrong. The compressed size counts the LZMA2
      // data without padding or check.
      set_block0_header(p, 0xc1,
                        cat({xzt::vli(b.data.size() + compressed_delta),
                             xzt::vli(b.uncompressed + uncompressed_delta), arm_lzma2}));
    };
  };
  run_table({
      {"both sizes right", with_sizes(0, 0), XZ_STREAM_END},
      {"compressed size one more", with_sizes(1, 0), XZ_DATA_ERROR},
      {"compressed size one less", with_sizes(-1, 0), XZ_DATA_ERROR},
      {"uncompressed size one more", with_sizes(0, 1), XZ_DATA_ERROR},
      {"uncompressed size one less", with_sizes(0, -1), XZ_DATA_ERROR},
  });
}

TEST(XzStreamParser, BlockPaddingAndCheck) {
  run_table({
      {"padding not zero",
       [](stream_parts& p) {
         // Takes whichever block has padding; BaseStreamIsValid asserts that at least one does.
         auto& b = p.blocks[0].padding.empty() ? p.blocks[1] : p.blocks[0];
         b.padding.back() = 0x01;
       },
       XZ_DATA_ERROR},
      {"check of block 0", [](stream_parts& p) { p.blocks[0].check[0] ^= 0x80; }, XZ_DATA_ERROR},
      {"check of block 1", [](stream_parts& p) { p.blocks[1].check[3] ^= 0x01; }, XZ_DATA_ERROR},
  });
}

TEST(XzStreamParser, Index) {
  run_table({
      {"one record too many",
       [](stream_parts& p) {
         auto r = records(p);
         // The record count becomes 3 for two blocks. The footer is rebuilt because the index may
         // have grown, and a wrong backward size would be an error of its own.
         r.push_back(r[0]);
         p.index = xzt::index_bytes(r);
         p.footer = xzt::stream_footer(static_cast<uint32_t>(p.index.size() / 4 - 1), 0, kCrc32);
       },
       XZ_DATA_ERROR},
      {"one record missing",
       [](stream_parts& p) {
         auto r = records(p);
         r.pop_back();
         p.index = xzt::index_bytes(r);
         p.footer = xzt::stream_footer(static_cast<uint32_t>(p.index.size() / 4 - 1), 0, kCrc32);
       },
       XZ_DATA_ERROR},
      {"unpadded size",
       [](stream_parts& p) {
         auto r = records(p);
         // The number keeps its encoded length, so the index keeps its size and the footer stays
         // valid. The same holds for the rows below that leave the footer alone.
         r[0].first += 4;
         p.index = xzt::index_bytes(r);
       },
       XZ_DATA_ERROR},
      {"uncompressed size",
       [](stream_parts& p) {
         auto r = records(p);
         // 2001 becomes 2000, still two bytes when encoded.
         r[1].second -= 1;
         p.index = xzt::index_bytes(r);
       },
       XZ_DATA_ERROR},
      {"sizes moved between records, sums unchanged",
       [](stream_parts& p) {
         auto r = records(p);
         // 3000 + 2001 becomes 3004 + 1997, again 5001. A decoder that compares nothing but totals
         // would accept this index.
         r[0].second += 4;
         r[1].second -= 4;
         p.index = xzt::index_bytes(r);
       },
       XZ_DATA_ERROR},
      {"records swapped",
       [](stream_parts& p) {
         auto r = records(p);
         // The totals and the set of records stay the same, so this fails only if the order of the
         // records counts.
         std::swap(r[0], r[1]);
         p.index = xzt::index_bytes(r);
       },
       XZ_DATA_ERROR},
      {"padding not zero",
       [](stream_parts& p) {
         // The last byte before the CRC, which BaseStreamIsValid shows to be padding.
         p.index[p.index.size() - 5] = 0x01;
         xzt::reseal(p.index);
       },
       XZ_DATA_ERROR},
      {"index CRC", [](stream_parts& p) { p.index.back() ^= 0x40; }, XZ_DATA_ERROR},
      {"count not in shortest form",
       [](stream_parts& p) {
         // 00, count 2 as 82 00, two records, padding, CRC: the same length as before
         // only by luck, so the footer is rebuilt.
         bytes x = {0x00, 0x82, 0x00};
         // The sizes are written in their shortest form, so the count is the one illegal number:
         // 0x82 0x00 decodes to 2 but spends a byte on zero bits.
         for (const auto& [u, c] : records(p)) x = cat({x, xzt::vli(u), xzt::vli(c)});
         while (x.size() % 4) x.push_back(0);
         xzt::put_le32(x, xzt::crc32(x.data(), x.size()));
         p.index = x;
         p.footer = xzt::stream_footer(static_cast<uint32_t>(p.index.size() / 4 - 1), 0, kCrc32);
       },
       XZ_DATA_ERROR},
  });
}

TEST(XzStreamParser, StreamFooter) {
  // The footer CRC covers the backward size and the flags but not the magic, so the magic row
  // needs no resealing. A bad magic here is a data error, unlike in the header, because the format
  // is already settled.
  run_table({
      {"magic", [](stream_parts& p) { p.footer[10] = 'X'; }, XZ_DATA_ERROR},
      {"footer CRC", [](stream_parts& p) { p.footer[1] ^= 1; }, XZ_DATA_ERROR},
      {"backward size one word more",
       [](stream_parts& p) {
         // Leaves out the - 1 that the stored form needs, so the footer claims an index 4 bytes
         // longer than the real one.
         p.footer = xzt::stream_footer(static_cast<uint32_t>(p.index.size() / 4), 0, kCrc32);
       },
       XZ_DATA_ERROR},
      {"flags differ from the header",
       [](stream_parts& p) {
         // Check type 0 in the footer against CRC-32 in the header. stream_footer gives it a valid
         // CRC, so the comparison of the flags has to catch it.
         p.footer = xzt::stream_footer(static_cast<uint32_t>(p.index.size() / 4 - 1), 0, 0);
       },
       XZ_DATA_ERROR},
  });
}

// Chunk headers of block 0's LZMA2 data. Its first chunk is an LZMA chunk with a
// dictionary reset: control, two bytes of uncompressed size, two of compressed size,
// properties, then the range coder's first byte.
TEST(XzStreamParser, Lzma2Chunks) {
  auto data = [](stream_parts& p) -> bytes& { return p.blocks[0].data; };
  // For rows that change the length of the data. The padding brings the data back to a multiple of
  // 4, for instance 3 bytes after a length of 5 and none after 8, and reindex records the new
  // size.
  auto resize_data = [](stream_parts& p, bytes d) {
    p.blocks[0].data = d;
    p.blocks[0].padding.assign((4 - d.size() % 4) % 4, 0);
    reindex(p);
  };
  // Rows that keep the length edit bytes in place and reseal nothing, as no CRC covers compressed
  // data. Sizes are stored big-endian and minus one, so data[2] and data[4] are their low bytes.
  // The properties byte is (pb * 5 + lp) * 9 + lc: 13 gives lc 4 and lp 1, a sum of 5, and the
  // largest legal value is (4 * 5 + 4) * 9 + 8 = 224.
  run_table({
      {"first chunk keeps the dictionary",
       [&](stream_parts& p) { data(p)[0] = static_cast<uint8_t>((data(p)[0] & 0x1f) | 0xc0); },
       XZ_DATA_ERROR},
      {"reserved control byte 0x03", [&](stream_parts& p) { data(p)[0] = 0x03; }, XZ_DATA_ERROR},
      {"reserved control byte 0x7f", [&](stream_parts& p) { data(p)[0] = 0x7f; }, XZ_DATA_ERROR},
      {"lc + lp above 4", [&](stream_parts& p) { data(p)[5] = (0 * 5 + 1) * 9 + 4; },
       XZ_DATA_ERROR},
      {"properties byte 225", [&](stream_parts& p) { data(p)[5] = 225; }, XZ_DATA_ERROR},
      {"range coder first byte", [&](stream_parts& p) { data(p)[6] = 0x01; }, XZ_DATA_ERROR},
      {"chunk compressed size one more", [&](stream_parts& p) { data(p)[4] += 1; },
       XZ_DATA_ERROR},
      {"chunk compressed size one less", [&](stream_parts& p) { data(p)[4] -= 1; },
       XZ_DATA_ERROR},
      {"chunk uncompressed size one more", [&](stream_parts& p) { data(p)[2] += 1; },
       XZ_DATA_ERROR},
      {"chunk uncompressed size one less", [&](stream_parts& p) { data(p)[2] -= 1; },
       XZ_DATA_ERROR},
      {"LZMA chunk without properties after a dictionary reset",
       [&](stream_parts& p) {
         bytes d = data(p);
         // 0xa0 resets the state but announces no properties byte. The low five bits are kept
         // because they are the top bits of the uncompressed size.
         d[0] = static_cast<uint8_t>((d[0] & 0x1f) | 0xa0);
         d.erase(d.begin() + 5);  // the properties byte
         // An uncompressed chunk holding the single byte 'x' does the dictionary reset, so the
         // LZMA chunk after it fails for its missing properties and not for a missing reset.
         resize_data(p, cat({{0x01, 0x00, 0x00, 'x'}, d}));
       },
       XZ_DATA_ERROR},
      {"range coder shorter than its 5 init bytes",
       [&](stream_parts& p) {
         // The stored compressed size 3 means 4 bytes. They follow the properties byte 0x5d (lc 3,
         // lp 0, pb 2), and the last 0x00 is the end byte.
         resize_data(p, {0xe0, 0x00, 0x00, 0x00, 0x03, 0x5d, 0x00, 0x00, 0x00, 0x00, 0x00});
       },
       XZ_DATA_ERROR},
      {"end byte replaced by a reserved control byte",
       [&](stream_parts& p) {
         bytes d = data(p);
         d.back() = 0x03;
         resize_data(p, d);
       },
       XZ_DATA_ERROR},
  });
}

// A match that reaches before the output's start: block data encoded against a preset
// dictionary, with its first chunk marked as a dictionary reset. The bytes before
// out_pos hold the preset, so only the distance check can refuse it.
TEST(XzStreamParser, DistanceBeforeTheOutputStart) {
  const bytes preset = xzt::text(4000, 41);
  bytes data = preset;
  data.insert(data.end(), preset.begin(), preset.begin() + 2000);
  data.resize(3000);  // a prefix of the preset: long matches into it
  bytes lzma2 = xzt::lzma2_encode(data, 6, &preset);
  // With a preset dictionary liblzma starts with 0xc0: new properties and a state reset, but the
  // dictionary kept. The next step relies on that.
  ASSERT_EQ(lzma2[0] & 0xe0, 0xc0) << "first chunk without a dictionary reset";
  // Turns 0xc0 into 0xe0, so the chunk claims to start from an empty dictionary while its matches
  // still point into the preset.
  lzma2[0] |= 0xe0;

  bytes block = xzt::block_header(0x00, kLzma2Filter);
  // The check type is none, so header and data make up the whole unpadded size; it has to be taken
  // before the padding is added.
  const size_t unpadded = block.size() + lzma2.size();
  block = cat({block, lzma2});
  while (block.size() % 4) block.push_back(0);
  const bytes index = xzt::index_bytes({{unpadded, data.size()}});
  const bytes stream = cat({xzt::stream_header(0, 0), block, index,
                            xzt::stream_footer(static_cast<uint32_t>(index.size() / 4 - 1), 0, 0)});

  bytes in = stream;
  bytes out(preset.size() + data.size());
  std::copy(preset.begin(), preset.end(), out.begin());
  xz_crc32_init();
  xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
  ASSERT_NE(s, nullptr);
  // Output starts at 4000, right behind the preset, which decode() cannot do as it starts at 0. A
  // distance checked against the start of the buffer instead of out_pos would find matching text
  // there and decode without an error.
  xz_buf b{in.data(), 0, in.size(), out.data(), preset.size(), out.size()};
  EXPECT_EQ(xz_dec_run(s, &b), XZ_DATA_ERROR);
  xz_dec_end(s);
}

TEST(XzStreamParser, EmptyStreamAndTrailingBytes) {
  const bytes index = xzt::index_bytes({});
  const bytes empty = cat({xzt::stream_header(0, kCrc32), index,
                           xzt::stream_footer(static_cast<uint32_t>(index.size() / 4 - 1), 0, kCrc32)});
  ASSERT_TRUE(xzt::oracle_accepts(empty, {}));
  // The tail is added after the liblzma check because oracle_accepts wants the whole input
  // consumed.
  const bytes with_tail = cat({empty, {0xde, 0xad, 0xbe, 0xef}});
  const xzt::decode_result r = xzt::decode(with_tail, 0);
  EXPECT_EQ(r.ret, XZ_STREAM_END);
  // 12 bytes of header, 8 of index and 12 of footer: the decoder has to stop at 32 and leave the
  // four extra bytes unread.
  EXPECT_EQ(r.in_pos, empty.size());
  EXPECT_EQ(r.out_pos, 0u);
}

TEST(XzStreamParser, StartsAtInPos) {
  const stream_parts p = base();
  // An offset of 5 is not a multiple of 4, so padding worked out from the position in the buffer,
  // not from the stream itself, would go wrong.
  const bytes stream = cat({{1, 2, 3, 4, 5}, p.join()});
  const xzt::decode_result r = xzt::decode(stream, expected_output().size(), 5);
  EXPECT_EQ(r.ret, XZ_STREAM_END);
  EXPECT_EQ(r.in_pos, stream.size());
  EXPECT_TRUE(r.out == expected_output());
}

}  // namespace
