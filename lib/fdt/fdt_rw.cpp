// Editing calls. An editable blob holds the header, the reservation map, the structure
// block and the strings block in that order, and free space after the strings: every
// insertion moves what follows it towards the end, within the total size.
#include "fdt_internal.h"

namespace {

uint32_t data_end(const fdt_blocks_& b) { return b.strings_off + b.strings_size; }

bool blocks_misordered(const fdt_blocks_& b, uint32_t rsv_size, uint32_t struct_size) {
  uint32_t header_end = ((uint32_t)fdt_header_size_(b.version) + 7u) & ~7u;
  return b.rsv_off < header_end || b.struct_off < b.rsv_off + rsv_size ||
         b.strings_off < b.struct_off + struct_size ||
         b.totalsize < b.strings_off + b.strings_size;
}

uint32_t rsv_size_for(int count) { return ((uint32_t)count + 1) * fdt_rsv_entry_size_; }

int rw_probe(void* fdt, fdt_blocks_* b) {
  int err = fdt_ro_probe_(fdt, b);
  if (err) return err;
  if (b->version < 17) return -FDT_ERR_BADVERSION;
  int count = fdt_num_mem_rsv_(fdt, *b);
  if (count < 0) return count;
  if (blocks_misordered(*b, rsv_size_for(count), b->struct_size)) return -FDT_ERR_BADLAYOUT;
  if (b->version > 17) {
    fdt_set_version(fdt, 17);
    b->version = 17;
  }
  return 0;
}

// Replaces oldlen bytes at blob offset pos by newlen bytes, moving the rest of the data.
// The new bytes hold whatever was there; the caller writes them.
int splice(void* fdt, const fdt_blocks_& b, uint32_t pos, uint32_t oldlen, uint32_t newlen) {
  uint32_t end = data_end(b);
  if (pos > end || oldlen > end - pos) return -FDT_ERR_BADOFFSET;
  if ((uint64_t)end - oldlen + newlen > b.totalsize) return -FDT_ERR_NOSPACE;
  uint8_t* p = fdt_bytes_w_(fdt) + pos;
  memmove(p + newlen, p + oldlen, end - pos - oldlen);
  return 0;
}

int splice_struct(void* fdt, fdt_blocks_* b, int offset, uint32_t oldlen, uint32_t newlen) {
  int err = splice(fdt, *b, b->struct_off + (uint32_t)offset, oldlen, newlen);
  if (err) return err;
  b->struct_size += newlen - oldlen;
  b->strings_off += newlen - oldlen;
  fdt_set_size_dt_struct(fdt, b->struct_size);
  fdt_set_off_dt_strings(fdt, b->strings_off);
  return 0;
}

int splice_rsv(void* fdt, fdt_blocks_* b, int index, uint32_t oldn, uint32_t newn) {
  int err = splice(fdt, *b, b->rsv_off + (uint32_t)index * fdt_rsv_entry_size_,
                   oldn * fdt_rsv_entry_size_, newn * fdt_rsv_entry_size_);
  if (err) return err;
  uint32_t delta = (newn - oldn) * fdt_rsv_entry_size_;
  b->struct_off += delta;
  b->strings_off += delta;
  fdt_set_off_dt_struct(fdt, b->struct_off);
  fdt_set_off_dt_strings(fdt, b->strings_off);
  return 0;
}

// Offset of s in the strings block, shared with any string that ends in s; appended
// when absent (*added = its bytes, for undoing).
int find_add_string(void* fdt, fdt_blocks_* b, const char* s, uint32_t* added) {
  uint32_t len = (uint32_t)strlen(s) + 1;
  const uint8_t* tab = fdt_bytes_(fdt) + b->strings_off;
  *added = 0;
  for (uint32_t p = 0; len <= b->strings_size && p <= b->strings_size - len; ++p)
    if (memcmp(tab + p, s, len) == 0) return (int)p;
  uint32_t end = data_end(*b);
  if (len > b->totalsize - end) return -FDT_ERR_NOSPACE;
  memcpy(fdt_bytes_w_(fdt) + end, s, len);
  int offset = (int)b->strings_size;
  b->strings_size += len;
  fdt_set_size_dt_strings(fdt, b->strings_size);
  *added = len;
  return offset;
}

void undo_string(void* fdt, fdt_blocks_* b, uint32_t added) {
  b->strings_size -= added;
  fdt_set_size_dt_strings(fdt, b->strings_size);
}

// Moves the three blocks, in order and without gaps, behind a version-17 header at dst.
// Safe in place when no block moves up.
void pack_blocks(const void* src, void* dst, const fdt_blocks_& b, uint32_t rsv_size,
                 uint32_t struct_size) {
  uint32_t rsv = fdt_rsv_start_;
  uint32_t st = rsv + rsv_size;
  uint32_t str = st + struct_size;
  uint8_t* d = fdt_bytes_w_(dst);
  const uint8_t* s = fdt_bytes_(src);
  memmove(d + rsv, s + b.rsv_off, rsv_size);
  memmove(d + st, s + b.struct_off, struct_size);
  memmove(d + str, s + b.strings_off, b.strings_size);
  fdt_set_off_mem_rsvmap(dst, rsv);
  fdt_set_off_dt_struct(dst, st);
  fdt_set_off_dt_strings(dst, str);
  fdt_set_size_dt_struct(dst, struct_size);
  fdt_set_size_dt_strings(dst, b.strings_size);
}

// Bytes of the structure block up to and including its FDT_END tag.
int struct_block_size(const void* fdt, const fdt_blocks_& b) {
  int next = 0;
  for (;;) {
    uint32_t tag = fdt_next_tag_(fdt, b, next, &next);
    if (next < 0) return next;
    if (tag == FDT_END) return next;
  }
}

}  // namespace

extern "C" int fdt_open_into(const void* fdt, void* buf, int bufsize) {
  fdt_blocks_ b;
  int err = fdt_ro_probe_(fdt, &b);
  if (err) return err;
  // Before version 16 nodes carry full paths, which this conversion does not rewrite.
  if (b.version < 16) return -FDT_ERR_BADVERSION;
  int count = fdt_num_mem_rsv_(fdt, b);
  if (count < 0) return count;
  uint32_t rsv_size = rsv_size_for(count);
  int struct_size = b.version >= 17 ? (int)b.struct_size : struct_block_size(fdt, b);
  if (struct_size < 0) return struct_size;

  if (b.version >= 17 && !blocks_misordered(b, rsv_size, (uint32_t)struct_size)) {
    if (bufsize < 0 || (uint32_t)bufsize < b.totalsize) return -FDT_ERR_NOSPACE;
    memmove(buf, fdt, b.totalsize);
    fdt_set_totalsize(buf, (uint32_t)bufsize);
    // A later version's tree is taken as the version-17 tree it is compatible with.
    fdt_set_version(buf, 17);
    fdt_set_last_comp_version(buf, 16);
    return 0;
  }

  uint64_t new_size = (uint64_t)fdt_rsv_start_ + rsv_size + (uint32_t)struct_size + b.strings_size;
  if (bufsize < 0 || new_size > (uint32_t)bufsize) return -FDT_ERR_NOSPACE;

  // Rebuilding over the source would destroy it: build behind it inside buf, then move.
  uintptr_t src = (uintptr_t)fdt, dst = (uintptr_t)buf;
  uint8_t* out = fdt_bytes_w_(buf);
  if (dst < src + b.totalsize && src < dst + new_size) {
    uintptr_t tmp = src + b.totalsize;
    if (tmp + new_size > dst + (uint32_t)bufsize) return -FDT_ERR_NOSPACE;
    out = fdt_bytes_w_(buf) + (tmp - dst);
  }
  uint32_t boot_cpu = fdt_boot_cpuid_phys(fdt);
  pack_blocks(fdt, out, b, rsv_size, (uint32_t)struct_size);
  fdt_set_magic(out, FDT_MAGIC);
  fdt_set_totalsize(out, (uint32_t)bufsize);
  fdt_set_version(out, 17);
  fdt_set_last_comp_version(out, 16);
  fdt_set_boot_cpuid_phys(out, boot_cpu);
  if (out != buf) {
    memmove(buf, out, (size_t)new_size);
  }
  return 0;
}

extern "C" int fdt_pack(void* fdt) {
  fdt_blocks_ b;
  int err = rw_probe(fdt, &b);
  if (err) return err;
  int count = fdt_num_mem_rsv_(fdt, b);
  pack_blocks(fdt, fdt, b, rsv_size_for(count), b.struct_size);
  fdt_set_totalsize(fdt, fdt_off_dt_strings(fdt) + b.strings_size);
  return 0;
}

extern "C" int fdt_add_mem_rsv(void* fdt, uint64_t address, uint64_t size) {
  fdt_blocks_ b;
  int err = rw_probe(fdt, &b);
  if (err) return err;
  int count = fdt_num_mem_rsv_(fdt, b);
  err = splice_rsv(fdt, &b, count, 0, 1);
  if (err) return err;
  uint8_t* e = fdt_bytes_w_(fdt) + b.rsv_off + (uint32_t)count * fdt_rsv_entry_size_;
  fdt64_st(e, address);
  fdt64_st(e + 8, size);
  return 0;
}

extern "C" int fdt_del_mem_rsv(void* fdt, int n) {
  fdt_blocks_ b;
  int err = rw_probe(fdt, &b);
  if (err) return err;
  int count = fdt_num_mem_rsv_(fdt, b);
  if (n < 0 || n >= count) return -FDT_ERR_NOTFOUND;
  return splice_rsv(fdt, &b, n, 1, 0);
}

extern "C" int fdt_setprop(void* fdt, int nodeoffset, const char* name, const void* val,
                           int len) {
  fdt_blocks_ b;
  int err = rw_probe(fdt, &b);
  if (err) return err;
  if (len < 0) return -FDT_ERR_BADVALUE;

  int oldlen;
  int prop = fdt_find_property_(fdt, b, nodeoffset, name, (int)strlen(name), &oldlen);
  if (prop >= 0) {
    err = splice_struct(fdt, &b, prop + (int)sizeof(fdt_property), fdt_align4_((uint32_t)oldlen),
                        fdt_align4_((uint32_t)len));
    if (err) return err;
  } else {
    if (prop != -FDT_ERR_NOTFOUND) return prop;
    // A new property goes first, right behind the node's name.
    prop = fdt_check_node_offset_(fdt, b, nodeoffset);
    if (prop < 0) return prop;
    uint32_t added;
    int nameoff = find_add_string(fdt, &b, name, &added);
    if (nameoff < 0) return nameoff;
    err = splice_struct(fdt, &b, prop, 0, sizeof(fdt_property) + fdt_align4_((uint32_t)len));
    if (err) {
      undo_string(fdt, &b, added);
      return err;
    }
    uint8_t* rec = fdt_bytes_w_(fdt) + b.struct_off + (uint32_t)prop;
    fdt32_st(rec, FDT_PROP);
    fdt32_st(rec + 8, (uint32_t)nameoff);
  }
  uint8_t* rec = fdt_bytes_w_(fdt) + b.struct_off + (uint32_t)prop;
  fdt32_st(rec + 4, (uint32_t)len);
  uint8_t* value = rec + sizeof(fdt_property);
  if (len > 0) memcpy(value, val, (size_t)len);
  memset(value + len, 0, fdt_align4_((uint32_t)len) - (uint32_t)len);
  return 0;
}

extern "C" int fdt_add_subnode_namelen(void* fdt, int parentoffset, const char* name,
                                       int namelen) {
  fdt_blocks_ b;
  int err = rw_probe(fdt, &b);
  if (err) return err;
  if (namelen < 0) return -FDT_ERR_BADVALUE;
  int existing = fdt_subnode_offset_namelen_(fdt, b, parentoffset, name, namelen);
  if (existing >= 0) return -FDT_ERR_EXISTS;
  if (existing != -FDT_ERR_NOTFOUND) return existing;

  // The new node goes after the parent's properties, before its first child.
  int next = fdt_check_node_offset_(fdt, b, parentoffset);
  if (next < 0) return next;
  int pos;
  uint32_t tag;
  do {
    pos = next;
    tag = fdt_next_tag_(fdt, b, pos, &next);
  } while (tag == FDT_PROP || tag == FDT_NOP);
  if (tag != FDT_BEGIN_NODE && tag != FDT_END_NODE) return next < 0 ? next : -FDT_ERR_BADSTRUCTURE;

  uint32_t name_room = fdt_align4_((uint32_t)namelen + 1);
  err = splice_struct(fdt, &b, pos, 0, 2 * FDT_TAGSIZE + name_room);
  if (err) return err;
  uint8_t* rec = fdt_bytes_w_(fdt) + b.struct_off + (uint32_t)pos;
  fdt32_st(rec, FDT_BEGIN_NODE);
  memset(rec + FDT_TAGSIZE, 0, name_room);
  memcpy(rec + FDT_TAGSIZE, name, (size_t)namelen);
  fdt32_st(rec + FDT_TAGSIZE + name_room, FDT_END_NODE);
  return pos;
}

extern "C" int fdt_add_subnode(void* fdt, int parentoffset, const char* name) {
  return fdt_add_subnode_namelen(fdt, parentoffset, name, (int)strlen(name));
}
