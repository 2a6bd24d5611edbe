// Streams written by liblzma decode to exactly their input, across data kinds, presets,
// literal/position settings, filter chains, checks and block layouts.
#include <gtest/gtest.h>

#include <functional>

#include "xz_private.h"
#include "xz_test_support.h"

namespace {

using xzt::bytes;
using xzt::encode_options;

// Decodes with an output of exactly the data's size, and checks that a 4-byte word
// behind the stream is not read: decoding stops at the footer's end.
void expect_round_trip(const bytes& data, const encode_options& o, const std::string& what) {
  bytes stream = xzt::xz_encode(data, o);
  const size_t stream_size = stream.size();
  xzt::put_le32(stream, static_cast<uint32_t>(data.size()));
  const xzt::decode_result r = xzt::decode(stream, data.size());
  ASSERT_EQ(r.ret, XZ_STREAM_END) << what;
  EXPECT_EQ(r.in_pos, stream_size) << what;
  ASSERT_EQ(r.out_pos, data.size()) << what;
  EXPECT_TRUE(r.out == data) << what;
  EXPECT_TRUE(r.guard_intact) << what;
}

struct data_kind {
  const char* name;
  std::function<bytes(size_t, uint32_t)> make;
};

const data_kind kKinds[] = {
    {"arm", xzt::arm_code},
    {"random", xzt::random_bytes},  // incompressible: uncompressed chunks
    {"runs", xzt::long_runs},       // long and overlapping matches
    {"text", xzt::text},
    {"mixed",
     [](size_t n, uint32_t seed) {
       // Switches between kinds force chunk changes with and without state resets.
       bytes out;
       for (uint32_t i = 0; out.size() < n; ++i) {
         const bytes part = i % 3 == 0   ? xzt::random_bytes(70000, seed + i)
                            : i % 3 == 1 ? xzt::text(90000, seed + i)
                                         : xzt::arm_code(80000, seed + i);
         out.insert(out.end(), part.begin(), part.end());
       }
       out.resize(n);
       return out;
     }},
};

TEST(XzDifferential, DataKindsWithAndWithoutArmFilterAndChecks) {
  for (const data_kind& k : kKinds) {
    const bytes data = k.make(400000, 7);
    for (bool arm : {false, true}) {
      for (lzma_check check : {LZMA_CHECK_NONE, LZMA_CHECK_CRC32}) {
        encode_options o;
        o.arm = arm;
        o.check = check;
        expect_round_trip(data, o,
                          std::string(k.name) + (arm ? " arm" : "") + " check " +
                              std::to_string(check));
      }
    }
  }
}

TEST(XzDifferential, AllPresetsAndExtreme) {
  const bytes data = kKinds[4].make(300000, 11);
  for (uint32_t preset = 0; preset <= 9; ++preset) {
    for (bool extreme : {false, true}) {
      encode_options o;
      o.preset = preset;
      o.extreme = extreme;
      o.arm = true;
      expect_round_trip(data, o, "preset " + std::to_string(preset) + (extreme ? "e" : ""));
    }
  }
}

TEST(XzDifferential, LiteralAndPositionBits) {
  const bytes data = kKinds[4].make(250000, 13);
  const int settings[][3] = {{0, 0, 0}, {4, 0, 0}, {0, 4, 4}, {1, 3, 1}, {3, 0, 2},
                             {2, 2, 3}, {0, 2, 0}, {3, 1, 4}, {0, 0, 4}, {4, 0, 4}};
  for (const auto& s : settings) {
    encode_options o;
    o.lc = s[0];
    o.lp = s[1];
    o.pb = s[2];
    expect_round_trip(data, o,
                      "lc " + std::to_string(s[0]) + " lp " + std::to_string(s[1]) + " pb " +
                          std::to_string(s[2]));
  }
}

TEST(XzDifferential, SmallSizesAndArmTails) {
  // Sizes around one instruction word leave 0 to 3 unconverted bytes at the end.
  for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 100, 4097}) {
    for (bool arm : {false, true}) {
      encode_options o;
      o.arm = arm;
      expect_round_trip(xzt::arm_code(n, static_cast<uint32_t>(n)), o,
                        "size " + std::to_string(n) + (arm ? " arm" : ""));
    }
  }
}

TEST(XzDifferential, BlockLayouts) {
  const bytes data = kKinds[4].make(700000, 17);
  for (bool arm : {false, true}) {
    encode_options o;
    o.arm = arm;
    // Single block with both sizes in its header.
    o.api = encode_options::BUFFER;
    expect_round_trip(data, o, "buffer encoder");
    // Many blocks, sizes in every header; an ARM converter restarts at each block. Blocks
    // of 4099 bytes start the later ones off the output's word alignment.
    o.api = encode_options::MULTI_BLOCK;
    for (uint64_t block : {4096u, 4099u, 65536u, 300000u}) {
      o.block_size = block;
      expect_round_trip(data, o, "blocks of " + std::to_string(block));
    }
  }
}

TEST(XzDifferential, ArmStartOffset) {
  const bytes data = xzt::arm_code(100000, 19);
  for (uint32_t start : {4u, 0x1000u, 0xfffffffcu}) {
    encode_options o;
    o.arm = true;
    o.arm_start = start;
    expect_round_trip(data, o, "start " + std::to_string(start));
  }
}

TEST(XzDifferential, ChunksOfTheLargestSize) {
  // Highly compressible data reaches the 2 MiB uncompressed limit of a chunk.
  bytes data = xzt::long_runs(5u << 20, 23);
  encode_options o;
  o.preset = 1;
  o.dict_size = 8u << 20;
  expect_round_trip(data, o, "5 MiB of runs");
}

// The payload's own shape: CRC-32, ARM converter then LZMA2 with a 32 MiB dictionary,
// one block without sizes in its header, the size word behind the footer.
TEST(XzDifferential, PayloadFormat) {
  const bytes data = xzt::arm_code(600000, 29);
  encode_options o;
  o.arm = true;
  o.dict_size = 32u << 20;
  o.preset = 1;  // the dictionary size is what matters; a light match finder keeps it quick
  const bytes stream = xzt::xz_encode(data, o);
  ASSERT_GE(stream.size(), 24u);
  const bytes header(stream.begin(), stream.begin() + 12);
  EXPECT_EQ(header, xzt::stream_header(0x00, 0x01));
  const bytes block(stream.begin() + 12, stream.begin() + 20);
  EXPECT_EQ(block, (bytes{0x02, 0x01, 0x07, 0x00, 0x21, 0x01, 0x1a, 0x00}));
  EXPECT_EQ(stream[24] & 0xe0, 0xe0) << "first chunk: dictionary reset, properties, state reset";
  EXPECT_EQ(stream[29], 3 + 9 * (0 + 5 * 2)) << "lc 3, lp 0, pb 2";
  expect_round_trip(data, o, "payload format");
}

TEST(XzDifferential, OneDecoderRunsSeveralStreams) {
  xz_crc32_init();
  xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
  ASSERT_NE(s, nullptr);
  for (int lc : {4, 0, 3}) {
    const bytes data = xzt::text(50000, static_cast<uint32_t>(lc));
    encode_options o;
    o.lc = lc;
    o.lp = 0;
    const bytes stream = xzt::xz_encode(data, o);
    bytes out(data.size());
    xz_buf b{stream.data(), 0, stream.size(), out.data(), 0, out.size()};
    ASSERT_EQ(xz_dec_run(s, &b), XZ_STREAM_END);
    EXPECT_TRUE(out == data);
  }
  xz_dec_end(s);
}

TEST(XzCrc32, MatchesLiblzma) {
  xz_crc32_init();
  EXPECT_EQ(xz_crc32_table[1], 0x77073096u);
  EXPECT_EQ(xz_crc32_table[128], 0xedb88320u);
  const bytes data = xzt::random_bytes(1000, 31);
  for (size_t n : {0, 1, 3, 4, 5, 255, 1000}) {
    EXPECT_EQ(xz_crc32(data.data(), n, 0), lzma_crc32(data.data(), n, 0)) << n;
  }
  const uint32_t first = xz_crc32(data.data(), 333, 0);
  EXPECT_EQ(xz_crc32(data.data() + 333, 667, first), lzma_crc32(data.data(), 1000, 0));
}

TEST(XzCrc32, WordStepsAtEveryAlignment) {
  xz_crc32_init();
  const bytes data = xzt::random_bytes(600, 37);
  for (size_t start = 0; start < 8; ++start) {
    for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 15, 16, 17, 64, 511}) {
      EXPECT_EQ(xz_crc32(data.data() + start, n, 0), lzma_crc32(data.data() + start, n, 0))
          << start << " " << n;
      EXPECT_EQ(xz_crc32(data.data() + start, n, 0x12345678),
                lzma_crc32(data.data() + start, n, 0x12345678))
          << start << " " << n;
    }
  }
}

}  // namespace
