// One decode of an .xz file, for instruction counting under callgrind
// (tools/bench_callgrind.py): `xz_count FILE [velmo|liblzma]`. Decodes with our
// single-call decoder (default) or liblzma's buffer decoder and checks that both agree
// on the size.
#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xz.h"

extern "C" void* xz_alloc(size_t size) { return std::malloc(size); }
extern "C" void xz_free(void* ptr) { std::free(ptr); }

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: xz_count FILE [velmo|liblzma]\n");
    return 2;
  }
  const bool ours = argc < 3 || std::strcmp(argv[2], "liblzma") != 0;
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) return 1;
  std::vector<uint8_t> in;
  uint8_t chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) in.insert(in.end(), chunk, chunk + n);
  std::fclose(f);
  std::vector<uint8_t> out(64u << 20);
  size_t out_size = 0;
  if (ours) {
    xz_crc32_init();
    xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
    xz_buf b{in.data(), 0, in.size(), out.data(), 0, out.size()};
    const xz_ret r = xz_dec_run(s, &b);
    xz_dec_end(s);
    if (r != XZ_STREAM_END) return 1;
    out_size = b.out_pos;
  } else {
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0;
    if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos, in.size(), out.data(),
                                  &out_size, out.size()) != LZMA_OK)
      return 1;
  }
  std::printf("%zu\n", out_size);
  return 0;
}
