/*
 * Supplies the allocator behind the decoder, wrappers around liblzma, and writers for the separate
 * fields of an XZ stream. The allocator keeps its counters in one log for the whole process, so a
 * test that counts or refuses calls resets it first. make_parts encodes each block as raw LZMA2,
 * adds header, padding and check, and derives index and footer from the resulting sizes. A test
 * can then change a part, reseal it and join the parts into a stream for decode and
 * oracle_accepts. Failures inside the helpers are reported as gtest failures, and the helper
 * carries on.
 */
#include "xz_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

namespace xzt {

alloc_log& allocations() {
  static alloc_log log;
  return log;
}

// Also clears fail_at, so a test sets that after the reset. Blocks still live at this point would
// drive the live count below zero when freed later.
void reset_allocations() { allocations() = alloc_log{}; }

}  // namespace xzt

extern "C" void* xz_alloc(size_t size) {
  xzt::alloc_log& log = xzt::allocations();
  // A refused call uses up its number too: fail_at = 2 refuses the third call and lets the fourth
  // through. The default -1 matches no call.
  const int call = log.calls++;
  if (call == log.fail_at) return nullptr;
  void* p = std::malloc(size);
  if (p) {
    ++log.live;
    log.sizes.push_back(size);
  }
  return p;
}

extern "C" void xz_free(void* ptr) {
  // Returns before the counter, so freeing null does not upset the live count.
  if (!ptr) return;
  --xzt::allocations().live;
  std::free(ptr);
}

namespace xzt {

namespace {

void put_word(bytes& out, uint32_t w) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

}  // namespace

namespace {

// filters holds pointers to lzma and bcj of the same object, so a chain must not be copied once
// make_chain has filled it. It also means that later changes to lzma reach the encoder.
struct filter_chain {
  lzma_options_lzma lzma{};
  lzma_options_bcj bcj{};
  lzma_filter filters[3]{};
};

void make_chain(filter_chain& c, uint32_t preset, bool arm, uint32_t arm_start) {
  // lzma_lzma_preset returns true on failure.
  if (lzma_lzma_preset(&c.lzma, preset)) ADD_FAILURE() << "bad preset " << preset;
  int n = 0;
  if (arm) {
    c.bcj.start_offset = arm_start;
    // Null options stand for a start offset of 0.
    c.filters[n++] = {LZMA_FILTER_ARM, arm_start ? &c.bcj : nullptr};
  }
  c.filters[n++] = {LZMA_FILTER_LZMA2, &c.lzma};
  // liblzma reads the array up to this terminator; with ARM and LZMA2 it takes the third and last
  // slot.
  c.filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
}

// Expects an initialized encoder and ends it before returning, so the caller must not use strm
// again.
bytes run_encoder(lzma_stream& strm, const bytes& data) {
  bytes out(lzma_stream_buffer_bound(data.size()) + 4096);
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  lzma_ret r;
  // All the input is there from the start, so each call can ask to finish; LZMA_OK just means that
  // there is more to write.
  while ((r = lzma_code(&strm, LZMA_FINISH)) == LZMA_OK) {
    if (strm.avail_out == 0) {
      const size_t done = out.size();
      out.resize(done * 2);
      // resize may move the buffer, so next_out is set again, just past the bytes already written.
      strm.next_out = out.data() + done;
      strm.avail_out = out.size() - done;
    }
  }
  EXPECT_EQ(r, LZMA_STREAM_END);
  out.resize(strm.total_out);
  lzma_end(&strm);
  return out;
}

}  // namespace

bytes xz_encode(const bytes& data, const encode_options& o) {
  filter_chain c;
  make_chain(c, o.preset | (o.extreme ? LZMA_PRESET_EXTREME : 0), o.arm, o.arm_start);
  // The overrides follow make_chain because the preset fills in every one of these fields.
  if (o.dict_size) c.lzma.dict_size = o.dict_size;
  if (o.lc >= 0) c.lzma.lc = static_cast<uint32_t>(o.lc);
  if (o.lp >= 0) c.lzma.lp = static_cast<uint32_t>(o.lp);
  if (o.pb >= 0) c.lzma.pb = static_cast<uint32_t>(o.pb);
  lzma_stream strm = LZMA_STREAM_INIT;
  switch (o.api) {
    case encode_options::STREAM:
      EXPECT_EQ(lzma_stream_encoder(&strm, c.filters, o.check), LZMA_OK);
      return run_encoder(strm, data);
    case encode_options::BUFFER: {
      bytes out(lzma_stream_buffer_bound(data.size()));
      size_t pos = 0;
      EXPECT_EQ(lzma_stream_buffer_encode(c.filters, o.check, nullptr, data.data(), data.size(),
                                          out.data(), &pos, out.size()),
                LZMA_OK);
      out.resize(pos);
      return out;
    }
    case encode_options::MULTI_BLOCK: {
      lzma_mt mt{};
      mt.threads = 2;
      // A block_size of 0 leaves the choice to liblzma.
      mt.block_size = o.block_size;
      mt.filters = c.filters;
      mt.check = o.check;
      EXPECT_EQ(lzma_stream_encoder_mt(&strm, &mt), LZMA_OK);
      return run_encoder(strm, data);
    }
  }
  return {};
}

bytes lzma2_encode(const bytes& data, uint32_t preset, const bytes* preset_dict) {
  filter_chain c;
  make_chain(c, preset, false, 0);
  // Matches dictionary code 0x10, which single_block_stream and the tests write in the block
  // header.
  c.lzma.dict_size = 1u << 20;
  if (preset_dict) {
    c.lzma.preset_dict = preset_dict->data();
    c.lzma.preset_dict_size = static_cast<uint32_t>(preset_dict->size());
  }
  bytes out(lzma_stream_buffer_bound(data.size()));
  size_t pos = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(c.filters, nullptr, data.data(), data.size(), out.data(), &pos,
                                   out.size()),
            LZMA_OK);
  out.resize(pos);
  return out;
}

bool oracle_accepts(const bytes& stream, const bytes& expected) {
  uint64_t memlimit = UINT64_MAX;
  // One byte of spare room, so that a stream giving one byte too many can finish and then fail the
  // comparison.
  bytes out(expected.size() + 1);
  size_t in_pos = 0, out_pos = 0;
  const lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream.data(), &in_pos,
                                               stream.size(), out.data(), &out_pos, out.size());
  out.resize(out_pos);
  // Decoding stops after one stream, so trailing bytes leave in_pos short of the end and count as
  // a rejection.
  return r == LZMA_OK && in_pos == stream.size() && out == expected;
}

decode_result decode(const bytes& stream, size_t out_size, size_t in_pos) {
  constexpr size_t kGuard = 64;
  constexpr uint8_t kGuardByte = 0xa5;
  // Exactly sized, so that the address sanitizer sees any read past the input.
  std::unique_ptr<uint8_t[]> in(new uint8_t[stream.size()]);
  // An empty vector may return a null pointer, which memcpy does not allow even for zero bytes.
  if (!stream.empty()) std::memcpy(in.get(), stream.data(), stream.size());
  std::unique_ptr<uint8_t[]> out(new uint8_t[out_size + kGuard]);
  std::memset(out.get(), kGuardByte, out_size + kGuard);

  // Fills the decoder's CRC table, which has to happen before the first run.
  xz_crc32_init();
  xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
  EXPECT_NE(s, nullptr);
  xz_buf b{in.get(), in_pos, stream.size(), out.get(), 0, out_size};
  decode_result r{};
  r.ret = s ? xz_dec_run(s, &b) : XZ_MEM_ERROR;
  xz_dec_end(s);
  r.in_pos = b.in_pos;
  r.out_pos = b.out_pos;
  // Capped at out_size, so that a wrong out_pos cannot make the copy itself read past the buffer.
  r.out.assign(out.get(), out.get() + std::min(b.out_pos, out_size));
  r.guard_intact = std::all_of(out.get() + out_size, out.get() + out_size + kGuard,
                               [](uint8_t v) { return v == kGuardByte; });
  return r;
}

// Seven bits per byte, lowest first, with the top bit set on each byte but the last: 3000 becomes
// 0xb8 0x17.
bytes vli(uint64_t v) {
  bytes out;
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

void put_le32(bytes& b, uint32_t v) { put_word(b, v); }

// Uses liblzma's CRC, so a mistake in the decoder's own table cannot cancel itself out.
uint32_t crc32(const uint8_t* p, size_t n) { return lzma_crc32(p, n, 0); }

bytes stream_header(uint8_t flags0, uint8_t flags1) {
  bytes h = {0xfd, '7', 'z', 'X', 'Z', 0x00, flags0, flags1};
  put_le32(h, crc32(h.data() + 6, 2));
  return h;
}

bytes block_header(uint8_t flags, const bytes& fields, size_t extra_words) {
  bytes h = {0, flags};
  h.insert(h.end(), fields.begin(), fields.end());
  while ((h.size() + 4) % 4) h.push_back(0);
  h.insert(h.end(), extra_words * 4, 0);
  // The size in words, CRC included, minus one. The ARM and LZMA2 fields give 2 + 5 = 7 bytes,
  // padded to 8 and 12 with the CRC, so 2 is stored. It is set before the CRC, which covers it.
  h[0] = static_cast<uint8_t>((h.size() + 4) / 4 - 1);
  put_le32(h, crc32(h.data(), h.size()));
  return h;
}

bytes index_bytes(const std::vector<std::pair<uint64_t, uint64_t>>& records) {
  bytes x = {0x00};
  const bytes count = vli(records.size());
  x.insert(x.end(), count.begin(), count.end());
  for (const auto& [unpadded, uncompressed] : records) {
    const bytes u = vli(unpadded), c = vli(uncompressed);
    x.insert(x.end(), u.begin(), u.end());
    x.insert(x.end(), c.begin(), c.end());
  }
  while (x.size() % 4) x.push_back(0);
  put_le32(x, crc32(x.data(), x.size()));
  return x;
}

bytes stream_footer(uint32_t backward_size, uint8_t flags0, uint8_t flags1) {
  // Room for the CRC, which reseal_footer fills in once the fields it covers are in place.
  bytes f(4);
  put_le32(f, backward_size);
  f.push_back(flags0);
  f.push_back(flags1);
  f.push_back('Y');
  f.push_back('Z');
  reseal_footer(f);
  return f;
}

bytes single_block_stream(const bytes& lzma2, uint64_t uncompressed) {
  bytes out = stream_header(0, 0);
  const bytes header = block_header(0x00, {0x21, 0x01, 0x10});
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), lzma2.begin(), lzma2.end());
  while (out.size() % 4) out.push_back(0);
  // The sum leaves out the padding, and there is no check to add because the stream header says
  // none.
  const bytes index = index_bytes({{header.size() + lzma2.size(), uncompressed}});
  out.insert(out.end(), index.begin(), index.end());
  const bytes footer = stream_footer(static_cast<uint32_t>(index.size() / 4 - 1), 0, 0);
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

bytes stream_parts::join() const {
  bytes out = header;
  for (const block& b : blocks) {
    for (const bytes* p : {&b.header, &b.data, &b.padding, &b.check})
      out.insert(out.end(), p->begin(), p->end());
  }
  out.insert(out.end(), index.begin(), index.end());
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

stream_parts make_parts(const std::vector<bytes>& blocks, uint8_t check, bool arm) {
  stream_parts p;
  p.header = stream_header(0, check);
  std::vector<std::pair<uint64_t, uint64_t>> records;
  for (const bytes& data : blocks) {
    stream_parts::block b;
    bytes fields;
    if (arm) fields = {0x07, 0x00};
    fields.insert(fields.end(), {0x21, 0x01, 0x10});
    b.header = block_header(arm ? 0x01 : 0x00, fields);
    filter_chain c;
    make_chain(c, 6, arm, 0);
    c.lzma.dict_size = 1u << 20;
    b.data.resize(lzma_stream_buffer_bound(data.size()));
    size_t pos = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(c.filters, nullptr, data.data(), data.size(), b.data.data(),
                                     &pos, b.data.size()),
              LZMA_OK);
    b.data.resize(pos);
    // The outer % 4 turns 4 into 0 when the length is already a multiple of 4.
    b.padding.assign((4 - b.data.size() % 4) % 4, 0);
    // The check covers the original data, before the ARM converter and the compression. With check
    // 0 it stays empty and adds nothing to the unpadded size.
    if (check == 1) put_le32(b.check, crc32(data.data(), data.size()));
    b.uncompressed = data.size();
    records.emplace_back(b.header.size() + b.data.size() + b.check.size(), data.size());
    p.blocks.push_back(b);
  }
  p.index = index_bytes(records);
  p.footer = stream_footer(static_cast<uint32_t>(p.index.size() / 4 - 1), 0, check);
  return p;
}

void reseal(bytes& field) {
  // The field needs at least 4 bytes, as the last four are taken to be the old CRC and are
  // overwritten.
  const size_t n = field.size() - 4;
  const uint32_t c = crc32(field.data(), n);
  for (int i = 0; i < 4; ++i) field[n + i] = static_cast<uint8_t>(c >> (8 * i));
}

void reseal_footer(bytes& footer) {
  // Covers bytes 4 to 9, the backward size and the flags; the two magic bytes after them stay
  // outside.
  const uint32_t c = crc32(footer.data() + 4, 6);
  for (int i = 0; i < 4; ++i) footer[i] = static_cast<uint8_t>(c >> (8 * i));
}

}  // namespace xzt
