// Decodes of the stream at kStreamAddress, each counted in guest instructions (CNTVCT
// ticks once per instruction under -icount shift=4,sleep=off): ours into kOutputAddress,
// then, when the runner was linked with Debian's liblzma and the word at kRunsAddress
// asks for it, liblzma's lzma_stream_buffer_decode into kPeerOutputAddress.
// Reports "VELMO key=value" lines: decode (instructions from xz_crc32_init to
// xz_dec_end, the counter reads excluded), size (bytes out), crc32 (of the output, to
// check against the host), result (xz_ret), arena (bytes of decoder state); for liblzma
// lzma_decode, lzma_size, lzma_crc32, lzma_result (lzma_ret) and lzma_heap; end=ok.
#include "bench.h"
#include "support.h"
#include "xz.h"

extern "C" {
uint64_t bench_cntvct(void);
extern uint8_t __arena_start[], __arena_end[];
}

namespace {
uint8_t* arena_cursor;

const uint8_t* stream() { return reinterpret_cast<const uint8_t*>(kStreamAddress); }

void decode_ours() {
  xz_buf b{stream(), 0, kStreamMax, reinterpret_cast<uint8_t*>(kOutputAddress), 0, kOutputMax};
  const uint64_t t0 = bench_cntvct();
  const uint64_t t1 = bench_cntvct();
  xz_crc32_init();
  xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
  const xz_ret r = s ? xz_dec_run(s, &b) : XZ_MEM_ERROR;
  xz_dec_end(s);
  const uint64_t t2 = bench_cntvct();
  bench_report("decode", (t2 - t1) - (t1 - t0));
  bench_report("size", b.out_pos);
  bench_report("crc32", xz_crc32(b.out, b.out_pos, 0));
  bench_report("result", r);
  bench_report("arena", static_cast<uint64_t>(arena_cursor - __arena_start));
}

#if VELMO_BENCH_LIBLZMA
void decode_liblzma() {
  size_t in_pos = 0, out_pos = 0;
  auto* out = reinterpret_cast<uint8_t*>(kPeerOutputAddress);
  const uint64_t t0 = bench_cntvct();
  const uint64_t t1 = bench_cntvct();
  const int r = bench_liblzma_decode(stream(), &in_pos, kStreamMax, out, &out_pos, kOutputMax);
  const uint64_t t2 = bench_cntvct();
  bench_report("lzma_decode", (t2 - t1) - (t1 - t0));
  bench_report("lzma_size", out_pos);
  bench_report("lzma_crc32", xz_crc32(out, out_pos, 0));
  bench_report("lzma_result", static_cast<uint32_t>(r));
  bench_report("lzma_heap", bench_heap_used());
}
#endif
}  // namespace

void bench_report(const char* key, uint64_t v) {
  char line[48];
  size_t n = 0;
  for (const char* k = "VELMO "; *k;) line[n++] = *k++;
  while (*key) line[n++] = *key++;
  line[n++] = '=';
  line[n++] = '0';
  line[n++] = 'x';
  for (int shift = 60; shift >= 0; shift -= 4) line[n++] = "0123456789abcdef"[(v >> shift) & 15];
  line[n++] = '\n';
  line[n] = 0;
  bench_write0(line);
}

extern "C" void* xz_alloc(size_t size) {
  uint8_t* p = arena_cursor ? arena_cursor : __arena_start;
  size = (size + 3) & ~static_cast<size_t>(3);
  if (size > static_cast<size_t>(__arena_end - p)) return nullptr;
  arena_cursor = p + size;
  return p;
}

extern "C" void xz_free(void*) {}

extern "C" void bench_main() {
  decode_ours();
  if (*reinterpret_cast<volatile uint32_t*>(kRunsAddress) & kRunLiblzma) {
#if VELMO_BENCH_LIBLZMA
    decode_liblzma();
#else
    bench_write0("VELMO lzma=absent\n");
#endif
  }
  bench_write0("VELMO end=ok\n");
}
