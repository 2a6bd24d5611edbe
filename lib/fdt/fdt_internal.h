// Helpers shared by the library's sources. Each works on a blob whose header has been
// checked by fdt_read_blocks_ and bounds every record by the block sizes it returned.
#pragma once

#include "libfdt.h"

// The header's block bounds, checked against the total size. For versions that lack a
// size field the block runs to the end of the blob.
struct fdt_blocks_ {
  uint32_t totalsize;
  uint32_t version;
  uint32_t rsv_off;
  uint32_t struct_off;
  uint32_t struct_size;
  uint32_t strings_off;
  uint32_t strings_size;
};

// Room for a version-17 header; fdt_open_into and fdt_pack put the reservation map here.
constexpr uint32_t fdt_rsv_start_ = (FDT_V17_SIZE + 7u) & ~7u;
constexpr uint32_t fdt_rsv_entry_size_ = 16;

inline uint32_t fdt_align4_(uint32_t v) { return (v + 3u) & ~3u; }
inline bool fdt_is_aligned_(const void* fdt) { return ((uintptr_t)fdt & 7u) == 0; }
inline const uint8_t* fdt_bytes_(const void* fdt) { return (const uint8_t*)fdt; }
inline uint8_t* fdt_bytes_w_(void* fdt) { return (uint8_t*)fdt; }
inline const uint8_t* fdt_struct_at_(const void* fdt, const fdt_blocks_& b, int offset) {
  return fdt_bytes_(fdt) + b.struct_off + (uint32_t)offset;
}

// Header check without / with the 8-byte alignment test. 0 or a negative error.
int fdt_read_blocks_(const void* fdt, fdt_blocks_* b);
int fdt_ro_probe_(const void* fdt, fdt_blocks_* b);

// Tag at offset, *next = the following tag's offset; FDT_END with *next < 0 on damage.
uint32_t fdt_next_tag_(const void* fdt, const fdt_blocks_& b, int offset, int* next);

// Offset past the node's name / past the property, or -FDT_ERR_BADOFFSET when offset
// does not hold that tag.
int fdt_check_node_offset_(const void* fdt, const fdt_blocks_& b, int offset);
int fdt_check_prop_offset_(const void* fdt, const fdt_blocks_& b, int offset);

// Structure-block offset of the value of the property at offset with value length len
// (old versions put long values on an 8-byte boundary).
uint32_t fdt_prop_value_offset_(const fdt_blocks_& b, int offset, uint32_t len);

int fdt_next_node_(const void* fdt, const fdt_blocks_& b, int offset, int* depth);
int fdt_first_property_offset_(const void* fdt, const fdt_blocks_& b, int nodeoffset);
int fdt_next_property_offset_(const void* fdt, const fdt_blocks_& b, int offset);
const char* fdt_get_string_(const void* fdt, const fdt_blocks_& b, int stroffset,
                            int* lenp);
const char* fdt_get_name_(const void* fdt, const fdt_blocks_& b, int nodeoffset,
                          int* lenp);
int fdt_num_mem_rsv_(const void* fdt, const fdt_blocks_& b);
int fdt_subnode_offset_namelen_(const void* fdt, const fdt_blocks_& b, int parentoffset,
                                const char* name, int namelen);

// Offset of the node's property of that name (*lenp = its value length), or a negative
// error. In a blob that is not 8-byte aligned no name matches.
int fdt_find_property_(const void* fdt, const fdt_blocks_& b, int nodeoffset,
                       const char* name, int namelen, int* lenp);
