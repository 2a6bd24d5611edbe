// Freestanding string, memory and integer routines shared by every part of the image.
//
// In the image these carry the standard names, since the compiler and the libraries call
// them by those names. In the host build they are prefixed with velmo_ so that they can
// be tested beside the host's own library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(VELMO_TARGET)
#define VELMO_LIBC(name) name
#else
#define VELMO_LIBC(name) velmo_##name
// Library code calls memcpy, strlen and the rest by their standard names: in the host
// build those are the host library's.
#include <string.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

size_t VELMO_LIBC(strlen)(const char* s);
size_t VELMO_LIBC(strnlen)(const char* s, size_t max);
void* VELMO_LIBC(memset)(void* dst, int c, size_t n);
void* VELMO_LIBC(memcpy)(void* dst, const void* src, size_t n);
void* VELMO_LIBC(memmove)(void* dst, const void* src, size_t n);
int VELMO_LIBC(memcmp)(const void* a, const void* b, size_t n);
void* VELMO_LIBC(memchr)(const void* s, int c, size_t n);
int VELMO_LIBC(strcmp)(const char* a, const char* b);
int VELMO_LIBC(strncmp)(const char* a, const char* b, size_t n);
char* VELMO_LIBC(strstr)(const char* haystack, const char* needle);
char* VELMO_LIBC(strchr)(const char* s, int c);
char* VELMO_LIBC(strrchr)(const char* s, int c);

// Quotient and remainder of 32-bit integers. A zero divisor never completes: it ends in
// divide_by_zero_trap. The signed forms truncate toward zero, like C's / and %.
uint32_t velmo_udivmod32(uint32_t n, uint32_t d, uint32_t* rem);
int32_t velmo_sdivmod32(int32_t n, int32_t d, int32_t* rem);

// The end of a division by zero. The decompressor supplies the real one (it halts with a
// message); a weak fallback that spins is linked when it is absent.
[[noreturn]] void divide_by_zero_trap(void);

#ifdef __cplusplus
}
#endif
