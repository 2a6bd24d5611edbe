// Layout of a flattened device tree blob: the header, the memory-reservation entries and
// the tags of the structure block. Every word in a blob is big-endian.
#pragma once

#include <stdint.h>

typedef uint32_t fdt32_t;  // a big-endian 32-bit word as stored in the blob
typedef uint64_t fdt64_t;  // a big-endian 64-bit word as stored in the blob

#ifdef __cplusplus
extern "C" {
#endif

struct fdt_header {
  fdt32_t magic;              // FDT_MAGIC
  fdt32_t totalsize;          // bytes of the whole blob, free space included
  fdt32_t off_dt_struct;      // structure block, from the blob's start
  fdt32_t off_dt_strings;     // strings block
  fdt32_t off_mem_rsvmap;     // memory-reservation entries
  fdt32_t version;
  fdt32_t last_comp_version;
  fdt32_t boot_cpuid_phys;    // version 2 and later
  fdt32_t size_dt_strings;    // version 3 and later
  fdt32_t size_dt_struct;     // version 17 and later
};

struct fdt_reserve_entry {
  fdt64_t address;
  fdt64_t size;
};

// A property record in the structure block; its value follows the three words.
struct fdt_property {
  fdt32_t tag;
  fdt32_t len;
  fdt32_t nameoff;
};

#ifdef __cplusplus
}
#endif

#define FDT_MAGIC 0xd00dfeedu
#define FDT_TAGSIZE 4

#define FDT_BEGIN_NODE 0x1  // name, NUL, padding to a word
#define FDT_END_NODE 0x2
#define FDT_PROP 0x3        // length, name offset, value, padding to a word
#define FDT_NOP 0x4
#define FDT_END 0x9

// Header sizes by the version that introduced the last field.
#define FDT_V1_SIZE (7 * 4)
#define FDT_V2_SIZE (FDT_V1_SIZE + 4)
#define FDT_V3_SIZE (FDT_V2_SIZE + 4)
#define FDT_V16_SIZE FDT_V3_SIZE
#define FDT_V17_SIZE (FDT_V16_SIZE + 4)
