// The device-tree library: reads, checks, edits and packs flattened device trees.
//
// Offsets name places in the structure block (0 is the root node). Calls that return int
// give an offset, count or 0 when >= 0 and -FDT_ERR_* when negative. Every offset and
// length read from a blob is checked against its header before use, so a damaged blob
// gives an error, never an access outside its total size. The blob must hold at least
// the bytes its header claims.
//
// Freestanding: no allocation, no writable statics, no tables of addresses, so it runs
// before the image has fixed anything up.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fdt.h"
#include "support.h"

#if !defined(VELMO_TARGET)
#include "fdt_host_names.h"
#endif

#define FDT_FIRST_SUPPORTED_VERSION 0x02
#define FDT_LAST_COMPATIBLE_VERSION 0x10
#define FDT_LAST_SUPPORTED_VERSION 0x11

// Error codes, returned negated.
#define FDT_ERR_NOTFOUND 1       // no such node or property
#define FDT_ERR_EXISTS 2         // the node to add already exists
#define FDT_ERR_NOSPACE 3        // the blob's total size is too small for the change
#define FDT_ERR_BADOFFSET 4      // the offset does not name a node or property
#define FDT_ERR_BADPATH 5        // the path is not absolute nor an alias
#define FDT_ERR_BADPHANDLE 6
#define FDT_ERR_BADSTATE 7
#define FDT_ERR_TRUNCATED 8      // a block or record runs outside its bounds
#define FDT_ERR_BADMAGIC 9       // not a device tree
#define FDT_ERR_BADVERSION 10    // a version this call cannot handle
#define FDT_ERR_BADSTRUCTURE 11  // the structure block's tags are malformed
#define FDT_ERR_BADLAYOUT 12     // blocks not in the order the editing calls need
#define FDT_ERR_INTERNAL 13
#define FDT_ERR_BADNCELLS 14
#define FDT_ERR_BADVALUE 15
#define FDT_ERR_BADOVERLAY 16
#define FDT_ERR_NOPHANDLES 17
#define FDT_ERR_BADFLAGS 18
#define FDT_ERR_ALIGNMENT 19     // the blob does not start at an 8-byte boundary
#define FDT_ERR_MAX 19

#ifdef __cplusplus
extern "C" {
#endif

// Byte-wise loads and stores of big-endian words: safe at any alignment.
static inline uint32_t fdt32_ld(const fdt32_t* p) {
  const uint8_t* b = (const uint8_t*)p;
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}
static inline void fdt32_st(void* p, uint32_t v) {
  uint8_t* b = (uint8_t*)p;
  b[0] = (uint8_t)(v >> 24);
  b[1] = (uint8_t)(v >> 16);
  b[2] = (uint8_t)(v >> 8);
  b[3] = (uint8_t)v;
}
static inline uint64_t fdt64_ld(const fdt64_t* p) {
  const fdt32_t* w = (const fdt32_t*)p;
  return ((uint64_t)fdt32_ld(w) << 32) | fdt32_ld(w + 1);
}
static inline void fdt64_st(void* p, uint64_t v) {
  fdt32_st(p, (uint32_t)(v >> 32));
  fdt32_st((uint8_t*)p + 4, (uint32_t)v);
}

// Conversions between host order and the blob's order of a value held in a variable.
static inline uint32_t cpu_to_fdt32(uint32_t v) {
  fdt32_t r;
  fdt32_st(&r, v);
  return r;
}
static inline uint32_t fdt32_to_cpu(fdt32_t v) { return fdt32_ld(&v); }
static inline uint64_t cpu_to_fdt64(uint64_t v) {
  fdt64_t r;
  fdt64_st(&r, v);
  return r;
}
static inline uint64_t fdt64_to_cpu(fdt64_t v) { return fdt64_ld(&v); }

// Header fields in host order. They read the header as it is: use them after
// fdt_check_header. Byte offsets, not member access, so any alignment is fine.
#define fdt_get_header(fdt, field) \
  (fdt32_ld((const fdt32_t*)((const uint8_t*)(fdt) + offsetof(struct fdt_header, field))))
#define fdt_magic(fdt) (fdt_get_header(fdt, magic))
#define fdt_totalsize(fdt) (fdt_get_header(fdt, totalsize))
#define fdt_off_dt_struct(fdt) (fdt_get_header(fdt, off_dt_struct))
#define fdt_off_dt_strings(fdt) (fdt_get_header(fdt, off_dt_strings))
#define fdt_off_mem_rsvmap(fdt) (fdt_get_header(fdt, off_mem_rsvmap))
#define fdt_version(fdt) (fdt_get_header(fdt, version))
#define fdt_last_comp_version(fdt) (fdt_get_header(fdt, last_comp_version))
#define fdt_boot_cpuid_phys(fdt) (fdt_get_header(fdt, boot_cpuid_phys))
#define fdt_size_dt_strings(fdt) (fdt_get_header(fdt, size_dt_strings))
#define fdt_size_dt_struct(fdt) (fdt_get_header(fdt, size_dt_struct))

#define FDT_SET_HEADER_FIELD_(name)                          \
  static inline void fdt_set_##name(void* fdt, uint32_t v) { \
    fdt32_st((uint8_t*)fdt + offsetof(struct fdt_header, name), v); \
  }
FDT_SET_HEADER_FIELD_(magic)
FDT_SET_HEADER_FIELD_(totalsize)
FDT_SET_HEADER_FIELD_(off_dt_struct)
FDT_SET_HEADER_FIELD_(off_dt_strings)
FDT_SET_HEADER_FIELD_(off_mem_rsvmap)
FDT_SET_HEADER_FIELD_(version)
FDT_SET_HEADER_FIELD_(last_comp_version)
FDT_SET_HEADER_FIELD_(boot_cpuid_phys)
FDT_SET_HEADER_FIELD_(size_dt_strings)
FDT_SET_HEADER_FIELD_(size_dt_struct)
#undef FDT_SET_HEADER_FIELD_

// ---- Header and low-level walking (fdt.cpp) ----

// Bytes of the header of a blob of the given version / of this blob.
size_t fdt_header_size_(uint32_t version);
size_t fdt_header_size(const void* fdt);

// Checks the header: magic, version and that every block lies inside the total size
// without overlapping another.
// Returns 0, -FDT_ERR_ALIGNMENT, -FDT_ERR_BADMAGIC, -FDT_ERR_BADVERSION,
// -FDT_ERR_TRUNCATED (a block outside the total size, or blocks overlapping).
int fdt_check_header(const void* fdt);

// Copies the blob (its total size) to buf, which may overlap it.
// Returns 0, -FDT_ERR_NOSPACE (bufsize below the total size), or a header error as
// fdt_check_header.
int fdt_move(const void* fdt, void* buf, int bufsize);

// Address of checklen bytes at offset in the structure block; null when the header is
// invalid or the bytes are not all inside the structure block.
const void* fdt_offset_ptr(const void* fdt, int offset, unsigned int checklen);
static inline void* fdt_offset_ptr_w(void* fdt, int offset, int checklen) {
  return (void*)(uintptr_t)fdt_offset_ptr(fdt, offset, (unsigned int)checklen);
}

// The tag at offset; *nextoffset receives the offset of the next tag. On a damaged
// block the result is FDT_END with *nextoffset = -FDT_ERR_TRUNCATED (record runs out of
// the block), -FDT_ERR_BADSTRUCTURE (unknown tag) or a header error.
uint32_t fdt_next_tag(const void* fdt, int offset, int* nextoffset);

// The node after the node at offset in document order (offset -1: the root). When
// depth is given it is raised for a child and lowered for every node closed on the way;
// if it falls below 0, the offset just past the closed node is returned.
// Returns the node's offset, -FDT_ERR_NOTFOUND past the last node, -FDT_ERR_BADOFFSET
// (offset is no node), -FDT_ERR_TRUNCATED, -FDT_ERR_BADSTRUCTURE, or a header error
// (not -FDT_ERR_ALIGNMENT: walking needs no alignment).
int fdt_next_node(const void* fdt, int offset, int* depth);

// ---- Read-only calls (fdt_ro.cpp) ----

// The NUL-terminated text at stroffset in the strings block; null on failure, with
// *lenp (when given) = its length or -FDT_ERR_BADOFFSET (outside the block),
// -FDT_ERR_TRUNCATED (not terminated inside the block), -FDT_ERR_ALIGNMENT or another
// header error.
const char* fdt_get_string(const void* fdt, int stroffset, int* lenp);
const char* fdt_string(const void* fdt, int stroffset);

// Number of memory-reservation entries before the (0, 0) terminator.
// Returns the count, -FDT_ERR_TRUNCATED (no terminator inside the blob) or a header
// error (not -FDT_ERR_ALIGNMENT).
int fdt_num_mem_rsv(const void* fdt);

// Entry n of the reservation map, in host order (n = the count gives the terminator).
// Returns 0, -FDT_ERR_BADOFFSET (n outside the blob), -FDT_ERR_ALIGNMENT or a header
// error.
int fdt_get_mem_rsv(const void* fdt, int n, uint64_t* address, uint64_t* size);

// The child of parentoffset named by the first namelen bytes of name. A name without
// "@" also matches a child whose name has that name before its "@unit-address".
// Returns the child's offset, -FDT_ERR_NOTFOUND, -FDT_ERR_BADOFFSET, -FDT_ERR_ALIGNMENT,
// -FDT_ERR_TRUNCATED, -FDT_ERR_BADSTRUCTURE or a header error.
int fdt_subnode_offset_namelen(const void* fdt, int parentoffset, const char* name,
                               int namelen);
int fdt_subnode_offset(const void* fdt, int parentoffset, const char* name);

// The node at an absolute path ("/", "/chosen", "/soc/uart@1000") or at a path that
// starts with an alias of "/aliases". Components match as in fdt_subnode_offset.
// Returns the node's offset, -FDT_ERR_BADPATH (neither absolute nor a known alias),
// -FDT_ERR_NOTFOUND, -FDT_ERR_ALIGNMENT, -FDT_ERR_BADOFFSET, -FDT_ERR_TRUNCATED,
// -FDT_ERR_BADSTRUCTURE or a header error.
int fdt_path_offset_namelen(const void* fdt, const char* path, int namelen);
int fdt_path_offset(const void* fdt, const char* path);

// The name of the node at nodeoffset (with its unit address); null on failure, with
// *lenp (when given) = the name's length or -FDT_ERR_BADOFFSET, -FDT_ERR_BADSTRUCTURE
// (a blob before version 16 whose node holds no path), -FDT_ERR_ALIGNMENT or a header
// error.
const char* fdt_get_name(const void* fdt, int nodeoffset, int* lenp);

// The first property of a node, and the property after the one at offset.
// Returns the property's offset, -FDT_ERR_NOTFOUND (no more), -FDT_ERR_BADOFFSET,
// -FDT_ERR_TRUNCATED, -FDT_ERR_BADSTRUCTURE or a header error (not -FDT_ERR_ALIGNMENT).
int fdt_first_property_offset(const void* fdt, int nodeoffset);
int fdt_next_property_offset(const void* fdt, int offset);

// The property record at offset; null on failure, with *lenp (when given) = the value's
// length or -FDT_ERR_BADOFFSET, -FDT_ERR_TRUNCATED, -FDT_ERR_ALIGNMENT or a header
// error.
const struct fdt_property* fdt_get_property_by_offset(const void* fdt, int offset,
                                                      int* lenp);

// The property of nodeoffset named by name (its first namelen bytes); null on failure,
// with *lenp (when given) = the value's length or -FDT_ERR_NOTFOUND (also for every
// name lookup in a blob that is not 8-byte aligned), -FDT_ERR_BADOFFSET,
// -FDT_ERR_TRUNCATED, -FDT_ERR_BADSTRUCTURE or a header error.
const struct fdt_property* fdt_get_property_namelen(const void* fdt, int nodeoffset,
                                                    const char* name, int namelen,
                                                    int* lenp);
const struct fdt_property* fdt_get_property(const void* fdt, int nodeoffset,
                                            const char* name, int* lenp);
static inline struct fdt_property* fdt_get_property_w(void* fdt, int nodeoffset,
                                                      const char* name, int* lenp) {
  return (struct fdt_property*)(uintptr_t)fdt_get_property(fdt, nodeoffset, name, lenp);
}

// Value of the property at offset; *namep (when given) receives its name. Null on
// failure with *lenp as fdt_get_property_by_offset.
const void* fdt_getprop_by_offset(const void* fdt, int offset, const char** namep,
                                  int* lenp);

// Value of a node's named property; null on failure with *lenp as
// fdt_get_property_namelen.
const void* fdt_getprop_namelen(const void* fdt, int nodeoffset, const char* name,
                                int namelen, int* lenp);
const void* fdt_getprop(const void* fdt, int nodeoffset, const char* name, int* lenp);
static inline void* fdt_getprop_w(void* fdt, int nodeoffset, const char* name,
                                  int* lenp) {
  return (void*)(uintptr_t)fdt_getprop(fdt, nodeoffset, name, lenp);
}
static inline void* fdt_getprop_namelen_w(void* fdt, int nodeoffset, const char* name,
                                          int namelen, int* lenp) {
  return (void*)(uintptr_t)fdt_getprop_namelen(fdt, nodeoffset, name, namelen, lenp);
}

// The path that "/aliases" gives for an alias; null when there is none or its value
// is not a NUL-terminated text.
const char* fdt_get_alias_namelen(const void* fdt, const char* name, int namelen);
const char* fdt_get_alias(const void* fdt, const char* name);

// ---- Changes in place (fdt_wip.cpp) ----

// Overwrites len bytes of an existing property's value from byte idx on, moving
// nothing.
// Returns 0, -FDT_ERR_NOSPACE (the value is shorter than idx + len), or the errors of
// fdt_getprop_namelen.
int fdt_setprop_inplace_namelen_partial(void* fdt, int nodeoffset, const char* name,
                                        int namelen, uint32_t idx, const void* val,
                                        int len);

// Overwrites the whole value of an existing property of exactly len bytes.
// Returns 0, -FDT_ERR_NOSPACE (the value's length is not len), or the errors of
// fdt_getprop.
int fdt_setprop_inplace(void* fdt, int nodeoffset, const char* name, const void* val,
                        int len);
static inline int fdt_setprop_inplace_u32(void* fdt, int nodeoffset, const char* name,
                                          uint32_t val) {
  fdt32_t v = cpu_to_fdt32(val);
  return fdt_setprop_inplace(fdt, nodeoffset, name, &v, sizeof(v));
}
static inline int fdt_setprop_inplace_u64(void* fdt, int nodeoffset, const char* name,
                                          uint64_t val) {
  fdt64_t v = cpu_to_fdt64(val);
  return fdt_setprop_inplace(fdt, nodeoffset, name, &v, sizeof(v));
}
static inline int fdt_setprop_inplace_cell(void* fdt, int nodeoffset, const char* name,
                                           uint32_t val) {
  return fdt_setprop_inplace_u32(fdt, nodeoffset, name, val);
}

// ---- Editing (fdt_empty_tree.cpp, fdt_rw.cpp) ----
// The editing calls need a version-17 blob whose reservation map, structure block and
// strings block follow the header in that order, free space at the end: fdt_open_into
// and fdt_create_empty_tree make one. They fail with -FDT_ERR_BADVERSION on an older
// version and -FDT_ERR_BADLAYOUT on other block orders, besides the header errors
// (-FDT_ERR_ALIGNMENT included) and those listed.

// Writes a tree with only an empty root node and no reservation entries, of total size
// bufsize. Returns 0, -FDT_ERR_NOSPACE (bufsize too small), -FDT_ERR_ALIGNMENT.
int fdt_create_empty_tree(void* buf, int bufsize);

// Copies the tree (version 16 or later) to buf, which may overlap it, as an editable
// version-17 tree of total size bufsize. Returns 0, -FDT_ERR_NOSPACE,
// -FDT_ERR_BADVERSION (before version 16), -FDT_ERR_TRUNCATED, -FDT_ERR_BADSTRUCTURE,
// or a header error.
int fdt_open_into(const void* fdt, void* buf, int bufsize);

// Moves the blocks together behind the header and sets the total size to the bytes
// used. Returns 0 or a layout error.
int fdt_pack(void* fdt);

// Adds a reservation entry after the existing ones. Returns 0, -FDT_ERR_NOSPACE.
int fdt_add_mem_rsv(void* fdt, uint64_t address, uint64_t size);

// Removes reservation entry n; later entries move down. Returns 0, -FDT_ERR_NOTFOUND
// (no entry n).
int fdt_del_mem_rsv(void* fdt, int n);

// Creates the property or replaces its value by len bytes of val. A new property goes
// first in the node. Returns 0, -FDT_ERR_NOSPACE, -FDT_ERR_BADOFFSET,
// -FDT_ERR_BADVALUE (len negative), -FDT_ERR_TRUNCATED, -FDT_ERR_BADSTRUCTURE.
int fdt_setprop(void* fdt, int nodeoffset, const char* name, const void* val, int len);
static inline int fdt_setprop_u32(void* fdt, int nodeoffset, const char* name,
                                  uint32_t val) {
  fdt32_t v = cpu_to_fdt32(val);
  return fdt_setprop(fdt, nodeoffset, name, &v, sizeof(v));
}
static inline int fdt_setprop_u64(void* fdt, int nodeoffset, const char* name,
                                  uint64_t val) {
  fdt64_t v = cpu_to_fdt64(val);
  return fdt_setprop(fdt, nodeoffset, name, &v, sizeof(v));
}
static inline int fdt_setprop_cell(void* fdt, int nodeoffset, const char* name,
                                   uint32_t val) {
  return fdt_setprop_u32(fdt, nodeoffset, name, val);
}
static inline int fdt_setprop_string(void* fdt, int nodeoffset, const char* name,
                                     const char* str) {
  return fdt_setprop(fdt, nodeoffset, name, str, (int)strlen(str) + 1);
}
static inline int fdt_setprop_empty(void* fdt, int nodeoffset, const char* name) {
  return fdt_setprop(fdt, nodeoffset, name, NULL, 0);
}

// Adds an empty child named by the first namelen bytes of name, after the parent's
// properties and before its existing children.
// Returns the new node's offset, -FDT_ERR_EXISTS, -FDT_ERR_NOSPACE, -FDT_ERR_BADOFFSET,
// -FDT_ERR_BADVALUE (namelen negative), -FDT_ERR_TRUNCATED, -FDT_ERR_BADSTRUCTURE.
int fdt_add_subnode_namelen(void* fdt, int parentoffset, const char* name, int namelen);
int fdt_add_subnode(void* fdt, int parentoffset, const char* name);

#ifdef __cplusplus
}
#endif
