// A tree holding only an empty root node.
#include "fdt_internal.h"

namespace {

// The layout that a tree written node by node has: the reservation map on a 16-byte
// boundary after the header, the structure block and the strings block right behind it.
constexpr uint32_t empty_rsv_off = (FDT_V17_SIZE + 15u) & ~15u;
constexpr uint32_t empty_struct_off = empty_rsv_off + fdt_rsv_entry_size_;
constexpr uint32_t empty_struct_size = 4 * FDT_TAGSIZE;  // begin, "", end node, end
constexpr uint32_t empty_size = empty_struct_off + empty_struct_size;

}  // namespace

extern "C" int fdt_create_empty_tree(void* buf, int bufsize) {
  if (!fdt_is_aligned_(buf)) return -FDT_ERR_ALIGNMENT;
  if (bufsize < 0 || (uint32_t)bufsize < empty_size) return -FDT_ERR_NOSPACE;
  uint8_t* p = fdt_bytes_w_(buf);
  memset(p, 0, empty_size);
  fdt_set_magic(p, FDT_MAGIC);
  fdt_set_totalsize(p, (uint32_t)bufsize);
  fdt_set_off_dt_struct(p, empty_struct_off);
  fdt_set_off_dt_strings(p, empty_size);
  fdt_set_off_mem_rsvmap(p, empty_rsv_off);
  fdt_set_version(p, FDT_LAST_SUPPORTED_VERSION);
  fdt_set_last_comp_version(p, FDT_LAST_COMPATIBLE_VERSION);
  fdt_set_size_dt_struct(p, empty_struct_size);
  uint8_t* s = p + empty_struct_off;
  fdt32_st(s, FDT_BEGIN_NODE);  // the root's empty name is the zero word after it
  fdt32_st(s + 8, FDT_END_NODE);
  fdt32_st(s + 12, FDT_END);
  return 0;
}
