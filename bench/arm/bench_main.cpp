// One decode of the stream at kStreamAddress into kOutputAddress, counted in guest
// instructions (CNTVCT ticks once per instruction under -icount shift=4,sleep=off).
// Reports "VELMO key=value" lines: decode (instructions from xz_crc32_init to
// xz_dec_end, the counter reads excluded), size (bytes out), crc32 (of the output,
// to check against the host), result (xz_ret) and end=ok.
#include "support.h"
#include "xz.h"

extern "C" {
uint64_t bench_cntvct(void);
void bench_write0(const char* text);
extern uint8_t __arena_start[], __arena_end[];
}

namespace {
// QEMU's loader device puts the stream here (virt RAM starts at 0x40000000; -m 1024).
constexpr uintptr_t kStreamAddress = 0x42000000;
constexpr size_t kStreamMax = 0x02000000;
constexpr uintptr_t kOutputAddress = 0x48000000;
constexpr size_t kOutputMax = 0x08000000;

uint8_t* arena_cursor;

void put_hex(const char* key, uint64_t v) {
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
}  // namespace

extern "C" void* xz_alloc(size_t size) {
  uint8_t* p = arena_cursor ? arena_cursor : __arena_start;
  size = (size + 3) & ~static_cast<size_t>(3);
  if (size > static_cast<size_t>(__arena_end - p)) return nullptr;
  arena_cursor = p + size;
  return p;
}

extern "C" void xz_free(void*) {}

extern "C" void bench_main() {
  xz_buf b{reinterpret_cast<const uint8_t*>(kStreamAddress), 0, kStreamMax,
           reinterpret_cast<uint8_t*>(kOutputAddress), 0, kOutputMax};
  const uint64_t t0 = bench_cntvct();
  const uint64_t t1 = bench_cntvct();
  xz_crc32_init();
  xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
  const xz_ret r = s ? xz_dec_run(s, &b) : XZ_MEM_ERROR;
  xz_dec_end(s);
  const uint64_t t2 = bench_cntvct();
  put_hex("decode", (t2 - t1) - (t1 - t0));
  put_hex("size", b.out_pos);
  put_hex("crc32", xz_crc32(b.out, b.out_pos, 0));
  put_hex("result", r);
  put_hex("arena", static_cast<uint64_t>(arena_cursor - __arena_start));
  bench_write0("VELMO end=ok\n");
}
