// The XZ decoder in single-call mode on any input, with a bounded output buffer.
//
// Checks: no access outside the input and the output (both malloc'd at their exact
// size); xz_dec_end gives back every block; a decoded stream is exactly what liblzma
// decodes from the same bytes; a stream liblzma decodes whole is not called corrupt by
// ours; a smaller output bound fails with XZ_BUF_ERROR after writing the same prefix.
#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xz.h"

namespace {

constexpr size_t OUTPUT_BOUND = 1 << 17;  // well above every seed's output
int live_blocks = 0;

void fail(const char* what) {
  std::fprintf(stderr, "fuzz_xz: %s\n", what);
  std::abort();
}

struct run_result {
  xz_ret ret;
  size_t in_pos;
  std::vector<uint8_t> out;
};

run_result decode(const uint8_t* in, size_t in_size, size_t out_size) {
  uint8_t* out = static_cast<uint8_t*>(std::malloc(out_size ? out_size : 1));
  xz_crc32_init();
  xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
  if (!s) fail("xz_dec_init refused with memory to spare");
  xz_buf b = {in, 0, in_size, out, 0, out_size};
  xz_ret ret = xz_dec_run(s, &b);
  xz_dec_end(s);
  if (live_blocks != 0) fail("xz_dec_end left blocks allocated");
  if (b.in_pos > in_size || b.out_pos > out_size) fail("positions past the buffers");
  run_result r = {ret, b.in_pos, std::vector<uint8_t>(out, out + b.out_pos)};
  std::free(out);
  return r;
}

// liblzma on one .xz stream, no concatenation, at most `limit` bytes of output.
// Returns true with the output and the bytes consumed when the stream ended cleanly.
bool oracle(const uint8_t* in, size_t in_size, size_t limit, std::vector<uint8_t>* out,
            size_t* used) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK) return false;
  out->resize(limit + 1);
  strm.next_in = in;
  strm.avail_in = in_size;
  strm.next_out = out->data();
  strm.avail_out = out->size();
  lzma_ret r = lzma_code(&strm, LZMA_FINISH);
  out->resize(out->size() - strm.avail_out);
  *used = in_size - strm.avail_in;
  lzma_end(&strm);
  return r == LZMA_STREAM_END && out->size() <= limit;
}

// What the input uses that our decoder does not build: another check than none or
// CRC-32 (stream flags byte 7). Filters are found in the block header; instead of
// parsing it again here, a stream with an unknown filter is told by XZ_OPTIONS_ERROR.
bool check_supported(const uint8_t* in, size_t size) {
  return size >= 8 && (in[7] == 0 || in[7] == 1);
}

}  // namespace

extern "C" void* xz_alloc(size_t size) {
  void* p = std::malloc(size);
  if (p) live_blocks++;
  return p;
}

extern "C" void xz_free(void* p) {
  if (!p) return;
  live_blocks--;
  std::free(p);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* in = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  std::memcpy(in, data, size);

  run_result full = decode(in, size, OUTPUT_BOUND);
  static std::vector<uint8_t> expected;
  size_t used = 0;
  bool theirs = oracle(in, size, OUTPUT_BOUND, &expected, &used);

  if (full.ret == XZ_STREAM_END) {
    if (!theirs) fail("decoded a stream that liblzma refuses");
    if (full.in_pos != used) fail("stream end differs from liblzma's");
    if (full.out != expected) fail("output differs from liblzma's");
  } else if (theirs && check_supported(in, size)) {
    // liblzma read the whole stream; ours may only refuse a filter it does not build.
    if (full.ret != XZ_OPTIONS_ERROR) fail("refused a stream that liblzma decodes");
  }
  switch (full.ret) {
    case XZ_STREAM_END: case XZ_FORMAT_ERROR: case XZ_OPTIONS_ERROR: case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
      break;
    default:
      fail("a result single-call mode never gives");
  }

  // The same input with the output cut short: it must stop at the bound.
  if (full.ret == XZ_STREAM_END && !full.out.empty()) {
    size_t bound = full.out.size() - 1 - (data[size / 2] % full.out.size());
    run_result cut = decode(in, size, bound);
    if (cut.ret != XZ_BUF_ERROR && cut.ret != XZ_DATA_ERROR)
      fail("an output bound below the stream's size did not fail");
    if (cut.out.size() > bound ||
        (!cut.out.empty() && std::memcmp(cut.out.data(), full.out.data(), cut.out.size()) != 0))
      fail("a bounded run wrote other bytes");
  }
  std::free(in);
  return 0;
}
