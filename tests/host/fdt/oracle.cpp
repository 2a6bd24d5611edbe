// Forwarders to the system's libfdt (see oracle.h).
#include "oracle.h"

#include <libfdt.h>

#include <cstdio>

namespace oracle {

// Each forwarder hands its arguments and result through unchanged, libfdt's negative error codes
// included, so a test can compare return values directly with those of the implementation under
// test. Inside this namespace the names drop the fdt_ prefix, so the calls in the bodies reach
// libfdt and not the forwarders themselves.
int check_header(const void* fdt) { return fdt_check_header(fdt); }
uint32_t totalsize(const void* fdt) { return fdt_totalsize(fdt); }
int next_node(const void* fdt, int offset, int* depth) { return fdt_next_node(fdt, offset, depth); }
uint32_t next_tag(const void* fdt, int offset, int* next) { return fdt_next_tag(fdt, offset, next); }
int path_offset(const void* fdt, const char* path) { return fdt_path_offset(fdt, path); }
int subnode_offset_namelen(const void* fdt, int parent, const char* name, int namelen) {
  return fdt_subnode_offset_namelen(fdt, parent, name, namelen);
}
int get_path(const void* fdt, int node, char* buf, int buflen) {
  return fdt_get_path(fdt, node, buf, buflen);
}
const char* get_name(const void* fdt, int node, int* lenp) { return fdt_get_name(fdt, node, lenp); }
const char* get_alias(const void* fdt, const char* name) { return fdt_get_alias(fdt, name); }
int first_property_offset(const void* fdt, int node) { return fdt_first_property_offset(fdt, node); }
int next_property_offset(const void* fdt, int offset) { return fdt_next_property_offset(fdt, offset); }
const void* getprop_by_offset(const void* fdt, int offset, const char** namep, int* lenp) {
  return fdt_getprop_by_offset(fdt, offset, namep, lenp);
}
const void* getprop(const void* fdt, int node, const char* name, int* lenp) {
  return fdt_getprop(fdt, node, name, lenp);
}
int num_mem_rsv(const void* fdt) { return fdt_num_mem_rsv(fdt); }
int get_mem_rsv(const void* fdt, int n, uint64_t* address, uint64_t* size) {
  return fdt_get_mem_rsv(fdt, n, address, size);
}

int create_empty_tree(void* buf, int bufsize) { return fdt_create_empty_tree(buf, bufsize); }
int open_into(const void* fdt, void* buf, int bufsize) { return fdt_open_into(fdt, buf, bufsize); }
int pack(void* fdt) { return fdt_pack(fdt); }
int add_mem_rsv(void* fdt, uint64_t address, uint64_t size) { return fdt_add_mem_rsv(fdt, address, size); }
int del_mem_rsv(void* fdt, int n) { return fdt_del_mem_rsv(fdt, n); }
int setprop(void* fdt, int node, const char* name, const void* val, int len) {
  return fdt_setprop(fdt, node, name, val, len);
}
int setprop_inplace(void* fdt, int node, const char* name, const void* val, int len) {
  return fdt_setprop_inplace(fdt, node, name, val, len);
}
int add_subnode(void* fdt, int parent, const char* name) { return fdt_add_subnode(fdt, parent, name); }
int nop_property(void* fdt, int node, const char* name) { return fdt_nop_property(fdt, node, name); }
int nop_node(void* fdt, int node) { return fdt_nop_node(fdt, node); }

// The sequential writer has a fixed order: create, any reservation entries, finish_reservemap,
// then nested begin_node, property and end_node calls, and finish last. The buffer is a readable
// tree only after sw_finish.
int sw_create(void* buf, int bufsize) { return fdt_create(buf, bufsize); }
int sw_add_reservemap_entry(void* fdt, uint64_t address, uint64_t size) {
  return fdt_add_reservemap_entry(fdt, address, size);
}
int sw_finish_reservemap(void* fdt) { return fdt_finish_reservemap(fdt); }
int sw_begin_node(void* fdt, const char* name) { return fdt_begin_node(fdt, name); }
int sw_property(void* fdt, const char* name, const void* val, int len) {
  return fdt_property(fdt, name, val, len);
}
int sw_end_node(void* fdt) { return fdt_end_node(fdt); }
int sw_finish(void* fdt) { return fdt_finish(fdt); }

namespace {

// Appends two lowercase digits per byte with no separator, so {0x0a, 0xff} gives "0aff". tmp holds
// the two digits and their terminator; a len of 0 appends nothing.
void append_hex(std::string& out, const void* p, int len) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  char tmp[4];
  for (int i = 0; i < len; ++i) {
    snprintf(tmp, sizeof(tmp), "%02x", b[i]);
    out += tmp;
  }
}

}  // namespace

// Needs a tree with a sound header, since the fields are used without a call to check_header. The
// result is text with one line per item, so a failed comparison points at the entry or tag that
// differs.
std::string dump(const void* fdt) {
  std::string out;
  char line[160];
  // With ten digits for every decimal field this line takes 147 characters, so it fits in the
  // buffer with its terminator.
  snprintf(line, sizeof(line),
           "magic %08x total %u struct %u+%u strings %u+%u rsv %u ver %u/%u cpu %u\n",
           fdt_magic(fdt), fdt_totalsize(fdt), fdt_off_dt_struct(fdt), fdt_size_dt_struct(fdt),
           fdt_off_dt_strings(fdt), fdt_size_dt_strings(fdt), fdt_off_mem_rsvmap(fdt),
           fdt_version(fdt), fdt_last_comp_version(fdt), fdt_boot_cpuid_phys(fdt));
  out += line;
  // A negative result, libfdt's form for an error, makes the loop run zero times.
  int n = fdt_num_mem_rsv(fdt);
  for (int i = 0; i < n; ++i) {
    uint64_t a = 0, s = 0;
    fdt_get_mem_rsv(fdt, i, &a, &s);
    snprintf(line, sizeof(line), "rsv %llx %llx\n", (unsigned long long)a, (unsigned long long)s);
    out += line;
  }
  int offset = 0, next = 0;
  // fdt_next_tag stores the offset of the following tag in next; a root with an empty name at 0
  // puts it at 8, four bytes of tag and four of padded name. On a malformed block it returns
  // FDT_END, which ends the loop as the real end tag does. FDT_NOP tags get a line too, so a
  // blanked-out property does not look like a removed one.
  for (int guard = 0; guard < 100000; ++guard, offset = next) {
    uint32_t tag = fdt_next_tag(fdt, offset, &next);
    snprintf(line, sizeof(line), "%d tag %u", offset, tag);
    out += line;
    if (tag == FDT_BEGIN_NODE) {
      out += " node '";
      // The name starts right after the 4-byte tag and ends with a null.
      out += static_cast<const char*>(fdt_offset_ptr(fdt, offset + 4, 1));
      out += "'";
    } else if (tag == FDT_PROP) {
      int len;
      const char* name;
      // This gives the value and the resolved name; the property struct below is fetched only for
      // its raw name offset. Printing that offset shows where the name is stored, so "size-cells"
      // sharing the tail of "#size-cells" differs from a second copy of the string. -1 is printed
      // when libfdt returns no struct.
      const void* v = fdt_getprop_by_offset(fdt, offset, &name, &len);
      const struct fdt_property* prop = fdt_get_property_by_offset(fdt, offset, nullptr);
      snprintf(line, sizeof(line), " prop @%d '%s' len %d = ", prop ? (int)fdt32_ld(&prop->nameoff) : -1,
               name ? name : "?", len);
      out += line;
      if (v) append_hex(out, v, len);
    }
    out += "\n";
    if (tag == FDT_END) break;
  }
  out += "strings ";
  const char* strings = static_cast<const char*>(fdt) + fdt_off_dt_strings(fdt);
  // The whole block goes out as hex because it holds many null-terminated names, and names no
  // property uses any longer must match too.
  append_hex(out, strings, (int)fdt_size_dt_strings(fdt));
  out += "\n";
  return out;
}

}  // namespace oracle
