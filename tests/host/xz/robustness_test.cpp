// Damaged input and a short output: never a success, never a read or write out of
// bounds (the inputs are exactly sized heap buffers under the address sanitizer, the
// output is followed by guard bytes), and the result in the right class.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "xz_private.h"
#include "xz_test_support.h"

namespace {

using xzt::bytes;

bool corrupt_class(xz_ret r) { return r == XZ_DATA_ERROR || r == XZ_BUF_ERROR; }

struct small_stream {
  bytes data;
  bytes stream;
};

// Two blocks (so the index has two records), ARM converter, CRC-32.
small_stream make_small(size_t size) {
  small_stream s;
  s.data = xzt::arm_code(size, 5);
  xzt::encode_options o;
  o.arm = true;
  o.api = xzt::encode_options::MULTI_BLOCK;
  o.block_size = size / 2;
  s.stream = xzt::xz_encode(s.data, o);
  return s;
}

TEST(XzRobustness, EveryTruncation) {
  const small_stream s = make_small(3000);
  for (size_t n = 0; n < s.stream.size(); ++n) {
    const bytes cut(s.stream.begin(), s.stream.begin() + static_cast<std::ptrdiff_t>(n));
    const xzt::decode_result r = xzt::decode(cut, s.data.size());
    ASSERT_TRUE(corrupt_class(r.ret)) << "length " << n << ": " << r.ret;
    ASSERT_TRUE(r.guard_intact) << n;
    ASSERT_LE(r.in_pos, n);
  }
}

TEST(XzRobustness, EverySingleBitFlip) {
  const small_stream s = make_small(1200);
  for (size_t bit = 0; bit < s.stream.size() * 8; ++bit) {
    bytes bad = s.stream;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    const xzt::decode_result r = xzt::decode(bad, s.data.size());
    if (bit / 8 < 6) {
      ASSERT_EQ(r.ret, XZ_FORMAT_ERROR) << "bit " << bit;
    } else {
      ASSERT_TRUE(corrupt_class(r.ret)) << "bit " << bit << ": " << r.ret;
    }
    ASSERT_TRUE(r.guard_intact) << bit;
  }
}

// An LZMA chunk whose compressed size is cut short, at the very end of the input: its
// symbols run out of input before the chunk is complete. The loop that reads without
// bounds checks must stop in time and the last bytes come from the padded copy, so that
// nothing past the input is read (the input is an exactly sized heap buffer).
TEST(XzRobustness, LzmaChunkCutShortAtTheInputEnd) {
  const bytes data = xzt::text(20000, 9);
  const bytes lzma2 = xzt::lzma2_encode(data, 6);
  ASSERT_GE(lzma2[0], 0xe0) << "one chunk with a dictionary reset and properties";
  const size_t unpacked =
      (static_cast<size_t>(lzma2[0] & 0x1f) << 16 | lzma2[1] << 8 | lzma2[2]) + 1;
  const size_t packed = (static_cast<size_t>(lzma2[3]) << 8 | lzma2[4]) + 1;
  ASSERT_EQ(unpacked, data.size());
  constexpr size_t kHeader = 6;
  for (size_t cut = 5; cut < packed; cut += cut < 64 ? 1 : 97) {
    std::unique_ptr<uint8_t[]> in(new uint8_t[kHeader + cut]);
    std::copy(lzma2.begin(), lzma2.begin() + static_cast<std::ptrdiff_t>(kHeader + cut), in.get());
    in[3] = static_cast<uint8_t>((cut - 1) >> 8);
    in[4] = static_cast<uint8_t>(cut - 1);
    std::unique_ptr<uint8_t[]> out(new uint8_t[unpacked]);
    auto* s = static_cast<xz_dec_lzma2*>(::operator new(sizeof(xz_dec_lzma2)));
    xz_dec_lzma2_reset(s);
    xz_buf b{in.get(), 0, kHeader + cut, out.get(), 0, unpacked};
    const xz_ret r = xz_dec_lzma2_run(s, &b);
    ::operator delete(s);
    ASSERT_TRUE(corrupt_class(r)) << "cut to " << cut << " bytes: " << r;
  }
}

// Random damage of several bytes anywhere, also without a check, where the LZMA2
// decoder runs on garbage to the end of each chunk.
TEST(XzRobustness, RandomDamage) {
  std::mt19937 rng(99);
  for (lzma_check check : {LZMA_CHECK_CRC32, LZMA_CHECK_NONE}) {
    xzt::encode_options o;
    o.arm = true;
    o.check = check;
    const bytes data = xzt::text(20000, 3);
    const bytes stream = xzt::xz_encode(data, o);
    for (int i = 0; i < 1500; ++i) {
      bytes bad = stream;
      const int changes = 1 + static_cast<int>(rng() % 8);
      for (int c = 0; c < changes; ++c) {
        // Mostly inside the LZMA2 data, which follows the 24 header bytes.
        const size_t at = 24 + rng() % (bad.size() - 24 - 40);
        bad[at] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
      const xzt::decode_result r = xzt::decode(bad, data.size());
      ASSERT_TRUE(r.guard_intact) << i;
      if (r.ret == XZ_STREAM_END) {
        // Without a check, damaged data may decode to other bytes; with one, never.
        if (check == LZMA_CHECK_CRC32) {
          ASSERT_TRUE(r.out == data) << i;
        }
      } else {
        ASSERT_TRUE(corrupt_class(r.ret)) << i << ": " << r.ret;
      }
    }
  }
}

TEST(XzRobustness, OutputTooSmall) {
  // Compressible data (LZMA chunks) and random data (uncompressed chunks), each of
  // several chunks.
  for (const bytes& data : {xzt::text(600000, 8), xzt::random_bytes(200000, 9)}) {
    xzt::encode_options o;
    o.arm = true;
    const bytes stream = xzt::xz_encode(data, o);
    for (size_t out_size : {size_t{0}, size_t{1}, size_t{4096}, size_t{65535}, size_t{65536},
                            size_t{65537}, data.size() / 2, data.size() - 1}) {
      const xzt::decode_result r = xzt::decode(stream, out_size);
      EXPECT_TRUE(corrupt_class(r.ret)) << out_size << ": " << r.ret;
      EXPECT_TRUE(r.guard_intact) << out_size;
      EXPECT_LE(r.out_pos, out_size);
    }
    EXPECT_EQ(xzt::decode(stream, data.size()).ret, XZ_STREAM_END);
  }
}

// The decompression driver passes out_size = the largest value ("no bound"); nothing may
// form out + out_size, which the pointer-overflow sanitizer would report.
TEST(XzRobustness, UnboundedOutputSize) {
  const bytes data = xzt::arm_code(100000, 12);
  xzt::encode_options o;
  o.arm = true;
  const bytes stream = xzt::xz_encode(data, o);
  bytes out(data.size());
  xz_crc32_init();
  xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
  ASSERT_NE(s, nullptr);
  xz_buf b{stream.data(), 0, stream.size(), out.data(), 0, SIZE_MAX};
  EXPECT_EQ(xz_dec_run(s, &b), XZ_STREAM_END);
  EXPECT_EQ(b.out_pos, data.size());
  EXPECT_TRUE(out == data);
  xz_dec_end(s);
}

TEST(XzRobustness, PositionsPastTheirSizes) {
  xz_crc32_init();
  xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
  ASSERT_NE(s, nullptr);
  uint8_t in[12] = {}, out[4] = {};
  xz_buf b{in, 13, 12, out, 0, 4};
  EXPECT_EQ(xz_dec_run(s, &b), XZ_BUF_ERROR);
  b = {in, 0, 12, out, 5, 4};
  EXPECT_EQ(xz_dec_run(s, &b), XZ_BUF_ERROR);
  xz_dec_end(s);
}

// The three working blocks: their sizes, their release, and a refusal of each.
TEST(XzAllocation, ThreeBlocksUnder30KiB) {
  xzt::reset_allocations();
  xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
  ASSERT_NE(s, nullptr);
  const std::vector<size_t>& sizes = xzt::allocations().sizes;
  // Main state (it holds two pointers, so it is 8 bytes larger on a 64-bit host), ARM
  // converter state, LZMA2 state: 28,460 bytes on the target.
#if UINTPTR_MAX == 0xffffffffu
  const std::vector<size_t> expected = {80, 4, 28376};
#else
  const std::vector<size_t> expected = {88, 4, 28376};
#endif
  EXPECT_EQ(sizes, expected);
  size_t total = 0;
  for (size_t n : sizes) {
    EXPECT_EQ(n % 4, 0u);
    total += n;
  }
  EXPECT_LT(total, 30u * 1024);
  EXPECT_EQ(xzt::allocations().live, 3);
  xz_dec_end(s);
  EXPECT_EQ(xzt::allocations().live, 0);
  xz_dec_end(nullptr);
}

TEST(XzAllocation, RefusedBlockReleasesTheOthers) {
  for (int refused = 0; refused < 3; ++refused) {
    xzt::reset_allocations();
    xzt::allocations().fail_at = refused;
    EXPECT_EQ(xz_dec_init(XZ_SINGLE, 0), nullptr) << refused;
    EXPECT_EQ(xzt::allocations().calls, refused + 1);
    EXPECT_EQ(xzt::allocations().live, 0) << refused;
  }
}

TEST(XzAllocation, OtherModesRefused) {
  xzt::reset_allocations();
  EXPECT_EQ(xz_dec_init(XZ_PREALLOC, 1u << 20), nullptr);
  EXPECT_EQ(xz_dec_init(XZ_DYNALLOC, 1u << 20), nullptr);
  EXPECT_EQ(xzt::allocations().calls, 0);
}

}  // namespace
