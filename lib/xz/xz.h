/* XZ decoder: one .xz stream held in memory, decoded in a single call straight into the
 * output buffer (which doubles as the LZMA2 dictionary, so no dictionary is allocated).
 *
 * Supported: check types none and CRC-32; filter chains LZMA2 alone, or the ARM branch
 * converter followed by LZMA2; any number of blocks. The index and footer are verified.
 *
 * Usage, once per stream:
 *   xz_crc32_init();
 *   struct xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
 *   enum xz_ret r = xz_dec_run(s, &buf);     // XZ_STREAM_END on success
 *   xz_dec_end(s);
 *
 * The user defines xz_alloc and xz_free; xz_dec_init takes exactly three blocks through
 * xz_alloc and xz_dec_end gives them back through xz_free.
 *
 * C-compatible header. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum xz_mode {
  XZ_SINGLE = 0,   /* whole stream in memory, one call; the only mode built here */
  XZ_PREALLOC = 1, /* not built: xz_dec_init refuses it */
  XZ_DYNALLOC = 2  /* not built: xz_dec_init refuses it */
};

enum xz_ret {
  XZ_OK = 0,                /* never returned in single-call mode */
  XZ_STREAM_END = 1,        /* the stream was decoded and verified */
  XZ_UNSUPPORTED_CHECK = 2, /* never returned: unknown checks are XZ_OPTIONS_ERROR */
  XZ_MEM_ERROR = 3,         /* never returned: the decoder allocates only in xz_dec_init */
  XZ_MEMLIMIT_ERROR = 4,    /* never returned: no dictionary is allocated */
  XZ_FORMAT_ERROR = 5,      /* the input does not start with the XZ magic bytes */
  XZ_OPTIONS_ERROR = 6,     /* check type, filter chain or a reserved field not supported */
  XZ_DATA_ERROR = 7,        /* the stream is corrupt (CRC, LZMA2 data, index, footer) */
  XZ_BUF_ERROR = 8          /* the input ended before the stream, or the output is full */
};

/* The buffers of one run. in[in_pos, in_size) is read, out[out_pos, out_size) written.
 * out_size may exceed the real buffer's end address (e.g. 0xffffffff for "no bound"):
 * the decoder only ever forms out + out_pos + n for bytes it actually writes. */
struct xz_buf {
  const uint8_t* in;
  size_t in_pos;
  size_t in_size;
  uint8_t* out;
  size_t out_pos;
  size_t out_size;
};

struct xz_dec;

/* Fills the CRC-32 table (reflected polynomial 0xEDB88320). Call before xz_dec_run. */
void xz_crc32_init(void);

/* CRC-32 of buf[0, size) continuing from crc (0 for a fresh computation). */
uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc);

/* Allocates the decoder's three state blocks. Returns null for a mode other than
 * XZ_SINGLE or when an allocation is refused (the blocks already taken are freed).
 * dict_max is unused in single-call mode. */
struct xz_dec* xz_dec_init(enum xz_mode mode, uint32_t dict_max);

/* Decodes one whole stream starting at b->in + b->in_pos into b->out + b->out_pos.
 * Stops at the end of the stream footer (input behind it is not read): XZ_STREAM_END
 * with in_pos just past the footer and out_pos past the last byte written. On an error,
 * in_pos and out_pos show how far decoding got. Never reads at or past in_size and never
 * writes at or past out_size. */
enum xz_ret xz_dec_run(struct xz_dec* s, struct xz_buf* b);

/* Frees the three blocks of xz_dec_init. A null s is ignored. */
void xz_dec_end(struct xz_dec* s);

/* Defined by the user of the library. xz_alloc returns a 4-byte aligned block or null. */
void* xz_alloc(size_t size);
void xz_free(void* ptr);

/* The CRC-32 lookup table filled by xz_crc32_init. In the image it sits in its own
 * section of the zero-initialised data, where the linker script places it. */
extern uint32_t xz_crc32_table[256];

#ifdef __cplusplus
}
#endif
