// What Debian's armel liblzma.a needs to run bare metal beside our decoder: malloc,
// calloc and free over a bump allocator (nothing is freed: one decode per run), and the
// stack protector's guard and failure routine (Debian builds it with
// -fstack-protector-strong). memcpy, memmove, memset and memcmp are lib/support's, the
// ones our decoder uses in the image.
//
// The archive is built for int-sized enums and this build for small ones: the one call
// below takes and returns plain integers (lzma_ret is an int-sized enum there), so no
// enum crosses between the two.
#include "bench.h"
#include "support.h"

extern "C" {
int lzma_stream_buffer_decode(uint64_t* memlimit, uint32_t flags, const void* allocator,
                              const uint8_t* in, size_t* in_pos, size_t in_size, uint8_t* out,
                              size_t* out_pos, size_t out_size);
}

namespace {
constexpr size_t kAlign = 8;

uintptr_t heap_cursor = kHeapStart;
}  // namespace

extern "C" {
uintptr_t __stack_chk_guard = 0x3a5c17e9;

[[noreturn]] void __stack_chk_fail(void) {
  bench_write0("VELMO lzma_stack_check=failed\n");
  bench_fail();
}

void* malloc(size_t size) {
  const uintptr_t p = (heap_cursor + kAlign - 1) & ~(kAlign - 1);
  if (size > kHeapEnd - p) return nullptr;
  heap_cursor = p + size;
  return reinterpret_cast<void*>(p);
}

void* calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = malloc(count * size);
  return p ? memset(p, 0, count * size) : nullptr;
}

void free(void*) {}
}

int bench_liblzma_decode(const uint8_t* in, size_t* in_pos, size_t in_size, uint8_t* out,
                         size_t* out_pos, size_t out_size) {
  uint64_t memlimit = UINT64_MAX;
  return lzma_stream_buffer_decode(&memlimit, 0, nullptr, in, in_pos, in_size, out, out_pos,
                                   out_size);
}

size_t bench_heap_used() { return heap_cursor - kHeapStart; }
