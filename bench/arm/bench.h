// The bare-metal bench's own routines (entry.S, bench_main.cpp, liblzma_glue.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

// RAM of QEMU's virt board with -m 1024 (0x40000000 up). QEMU's loader device puts the
// runs word and the stream here (tools/bench_target.py); each decoder has its own output,
// so neither can pass on what the other wrote; liblzma's allocations come last.
constexpr uintptr_t kRunsAddress = 0x41000000;
constexpr uint32_t kRunLiblzma = 1;
constexpr uintptr_t kStreamAddress = 0x42000000;
constexpr size_t kStreamMax = 0x02000000;
constexpr uintptr_t kOutputAddress = 0x48000000;
constexpr size_t kOutputMax = 0x04000000;
constexpr uintptr_t kPeerOutputAddress = kOutputAddress + kOutputMax;
constexpr uintptr_t kHeapStart = kPeerOutputAddress + kOutputMax;
constexpr uintptr_t kHeapEnd = 0x60000000;

extern "C" {
// Semihosting: SYS_WRITE0 of a zero-terminated text; the end of QEMU with status 1.
void bench_write0(const char* text);
[[noreturn]] void bench_fail(void);
}

// One "VELMO key=0x..." line.
void bench_report(const char* key, uint64_t v);

// liblzma's single-call decoder on a whole stream (its lzma_ret, 0 for LZMA_OK), and
// the bytes its allocations took.
int bench_liblzma_decode(const uint8_t* in, size_t* in_pos, size_t in_size, uint8_t* out,
                         size_t* out_pos, size_t out_size);
size_t bench_heap_used();
