// The bare-metal bench's own routines (entry.S, bench_main.cpp, liblzma_glue.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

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
