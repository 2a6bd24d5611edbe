// Read-only calls: strings, reservation map, node and property lookup.
#include "fdt_internal.h"

namespace {

// A word of the property record at `prop`, read by byte offset: the structure block
// need not lie at a 4-byte boundary (nothing in the header demands it), so the record
// may not be accessed as a struct.
uint32_t property_word(const fdt_property* prop, size_t field) {
  return fdt32_ld((const fdt32_t*)((const uint8_t*)prop + field));
}

// A node name matches a wanted name of namelen bytes exactly, or, when the wanted name
// has no unit address, up to the node name's "@".
bool node_name_matches(const char* node, int nodelen, const char* name, int namelen) {
  // The length test comes first so that memcmp stays within the node's name.
  if (nodelen < namelen || memcmp(node, name, (size_t)namelen) != 0) return false;
  if (nodelen == namelen) return true;
  // "memory" finds "memory@80000000", but "memory@8" doesn't, as a wanted name with its own "@"
  // has to match in full.
  return node[namelen] == '@' && !memchr(name, '@', (size_t)namelen);
}

// Offset of the node at path [p, end) below start, components separated by '/'.
int walk_path(const void* fdt, const fdt_blocks_& b, int start, const char* p,
              const char* end) {
  // With no component left to look up, as for "/", start is returned without reading the blob.
  int offset = start;
  while (p < end) {
    while (p < end && *p == '/') ++p;
    // Repeated and trailing slashes are skipped, so "/soc//uart/" gives the two components "soc"
    // and "uart".
    if (p == end) break;
    const char* q = (const char*)memchr(p, '/', (size_t)(end - p));
    if (!q) q = end;
    offset = fdt_subnode_offset_namelen_(fdt, b, offset, p, (int)(q - p));
    if (offset < 0) return offset;
    p = q;
  }
  return offset;
}

// Returns a pointer into the blob, or null when the aliases node or the property is missing or the
// value isn't a terminated string.
const char* alias_value(const void* fdt, const fdt_blocks_& b, const char* name,
                        int namelen) {
  static const char aliases[] = "/aliases";
  int node = walk_path(fdt, b, 0, aliases, aliases + sizeof(aliases) - 1);
  if (node < 0) return nullptr;
  int len;
  int prop = fdt_find_property_(fdt, b, node, name, namelen, &len);
  // An empty value is refused here because the test of its last byte below would read before its
  // start.
  if (prop < 0 || len <= 0) return nullptr;
  const char* value = (const char*)fdt_struct_at_(fdt, b, (int)fdt_prop_value_offset_(b, prop, (uint32_t)len));
  // A final NUL inside the value lets fdt_path_offset_namelen run strlen on it without leaving the
  // property.
  if (value[len - 1] != '\0') return nullptr;
  return value;
}

}  // namespace

// An offset outside the strings block gives a bad-offset error, while a string that has no NUL
// before the block's end counts as truncated. The offset may point into the middle of a longer
// string; the length runs from there to the NUL, not counting it.
const char* fdt_get_string_(const void* fdt, const fdt_blocks_& b, int stroffset,
                            int* lenp) {
  int err = -FDT_ERR_BADOFFSET;
  if (stroffset >= 0 && (uint32_t)stroffset < b.strings_size) {
    const char* s = (const char*)fdt_bytes_(fdt) + b.strings_off + stroffset;
    const char* nul = (const char*)memchr(s, 0, b.strings_size - (uint32_t)stroffset);
    if (nul) {
      if (lenp) *lenp = (int)(nul - s);
      return s;
    }
    err = -FDT_ERR_TRUNCATED;
  }
  if (lenp) *lenp = err;
  return nullptr;
}

extern "C" const char* fdt_get_string(const void* fdt, int stroffset, int* lenp) {
  fdt_blocks_ b;
  int err = fdt_ro_probe_(fdt, &b);
  if (err) {
    if (lenp) *lenp = err;
    return nullptr;
  }
  return fdt_get_string_(fdt, b, stroffset, lenp);
}

extern "C" const char* fdt_string(const void* fdt, int stroffset) {
  return fdt_get_string(fdt, stroffset, nullptr);
}

// Counts entries up to the one whose address and size are both zero, which isn't included in the
// result.
int fdt_num_mem_rsv_(const void* fdt, const fdt_blocks_& b) {
  uint32_t off = b.rsv_off;
  for (int n = 0;; ++n, off += fdt_rsv_entry_size_) {
    // The subtraction can't wrap: rsv_off is at most totalsize, and off moves on by 16 only after
    // 16 bytes were found to be left. With the map at 40 in a 72-byte blob, two entries are read,
    // and without a terminator the third round fails.
    if (b.totalsize - off < fdt_rsv_entry_size_) return -FDT_ERR_TRUNCATED;
    const fdt64_t* e = (const fdt64_t*)(fdt_bytes_(fdt) + off);
    if (fdt64_ld(e) == 0 && fdt64_ld(e + 1) == 0) return n;
  }
}

extern "C" int fdt_num_mem_rsv(const void* fdt) {
  fdt_blocks_ b;
  int err = fdt_read_blocks_(fdt, &b);
  if (err) return err;
  return fdt_num_mem_rsv_(fdt, b);
}

extern "C" int fdt_get_mem_rsv(const void* fdt, int n, uint64_t* address, uint64_t* size) {
  fdt_blocks_ b;
  int err = fdt_ro_probe_(fdt, &b);
  if (err) return err;
  // n is bounded by the whole entries that fit before the blob's end; the terminating zero entry
  // isn't looked for here.
  uint32_t room = (b.totalsize - b.rsv_off) / fdt_rsv_entry_size_;
  if (n < 0 || (uint32_t)n >= room) return -FDT_ERR_BADOFFSET;
  const fdt64_t* e = (const fdt64_t*)(fdt_bytes_(fdt) + b.rsv_off + (uint32_t)n * fdt_rsv_entry_size_);
  *address = fdt64_ld(e);
  *size = fdt64_ld(e + 1);
  return 0;
}

const char* fdt_get_name_(const void* fdt, const fdt_blocks_& b, int nodeoffset, int* lenp) {
  int err = fdt_check_node_offset_(fdt, b, nodeoffset);
  if (err < 0) {
    if (lenp) *lenp = err;
    return nullptr;
  }
  // The walk that checked the offset found the name's NUL inside the block.
  const char* name = (const char*)fdt_struct_at_(fdt, b, nodeoffset) + FDT_TAGSIZE;
  if (b.version < 16) {  // old blobs store the full path
    // The leaf follows the last slash, so "/soc/uart" gives "uart" and a root stored as "/" gives
    // an empty name. A stored path without a slash is taken as damage.
    const char* leaf = strrchr(name, '/');
    if (!leaf) {
      if (lenp) *lenp = -FDT_ERR_BADSTRUCTURE;
      return nullptr;
    }
    name = leaf + 1;
  }
  if (lenp) *lenp = (int)strlen(name);
  return name;
}

extern "C" const char* fdt_get_name(const void* fdt, int nodeoffset, int* lenp) {
  fdt_blocks_ b;
  int err = fdt_ro_probe_(fdt, &b);
  if (err) {
    if (lenp) *lenp = err;
    return nullptr;
  }
  return fdt_get_name_(fdt, b, nodeoffset, lenp);
}

// Walks the nodes after the parent in block order with the parent at depth 0, so direct children
// are the nodes met at depth 1. If child a holds b and is followed by c, the depths are 1 at a, 2
// at b and 1 again at c.
int fdt_subnode_offset_namelen_(const void* fdt, const fdt_blocks_& b, int parentoffset,
                                const char* name, int namelen) {
  int depth = 0;
  int offset = parentoffset;
  if (offset < 0) return -FDT_ERR_BADOFFSET;
  while (offset >= 0 && depth >= 0) {
    if (depth == 1) {
      int len;
      const char* node = fdt_get_name_(fdt, b, offset, &len);
      if (!node) return len;
      // The first match in block order wins, so a name without a unit address finds the first of
      // several siblings that differ in their address.
      if (node_name_matches(node, len, name, namelen)) return offset;
    }
    offset = fdt_next_node_(fdt, b, offset, &depth);
  }
  // An offset that isn't negative means the walk ended because depth fell below 0: the parent was
  // left without a match, and offset lies past its end tag.
  return offset < 0 ? offset : -FDT_ERR_NOTFOUND;
}

extern "C" int fdt_subnode_offset_namelen(const void* fdt, int parentoffset,
                                          const char* name, int namelen) {
  fdt_blocks_ b;
  int err = fdt_ro_probe_(fdt, &b);
  if (err) return err;
  return fdt_subnode_offset_namelen_(fdt, b, parentoffset, name, namelen);
}

extern "C" int fdt_subnode_offset(const void* fdt, int parentoffset, const char* name) {
  return fdt_subnode_offset_namelen(fdt, parentoffset, name, (int)strlen(name));
}

extern "C" int fdt_path_offset_namelen(const void* fdt, const char* path, int namelen) {
  fdt_blocks_ b;
  int err = fdt_ro_probe_(fdt, &b);
  if (err) return err;
  if (namelen <= 0) return -FDT_ERR_BADPATH;
  const char* end = path + namelen;
  const char* p = path;
  int offset = 0;
  // A path that doesn't start with a slash begins with an alias. For "serial0/port" with serial0
  // set to "/soc/uart", the alias is walked from the root first and "/port" is then walked below
  // the node it names.
  if (*p != '/') {
    const char* q = (const char*)memchr(p, '/', (size_t)namelen);
    if (!q) q = end;
    const char* alias = alias_value(fdt, b, p, (int)(q - p));
    // The alias has to expand to an absolute path, so one alias can't refer to another.
    if (!alias || *alias != '/') return -FDT_ERR_BADPATH;
    offset = walk_path(fdt, b, 0, alias, alias + strlen(alias));
    if (offset < 0) return offset;
    p = q;
  }
  // For a path that was just an alias, p equals end here and the offset found above comes back
  // unchanged.
  offset = walk_path(fdt, b, offset, p, end);
  if (offset == 0) {
    // The root itself: make sure the block starts with a node.
    int next = fdt_check_node_offset_(fdt, b, 0);
    if (next < 0) return next;
  }
  return offset;
}

extern "C" int fdt_path_offset(const void* fdt, const char* path) {
  return fdt_path_offset_namelen(fdt, path, (int)strlen(path));
}

namespace {

// The first property at or after offset within the current node.
int property_from(const void* fdt, const fdt_blocks_& b, int offset) {
  for (;;) {
    int next;
    uint32_t tag = fdt_next_tag_(fdt, b, offset, &next);
    switch (tag) {
      case FDT_PROP:
        return offset;
      case FDT_NOP:
        offset = next;
        break;
      case FDT_END:
        // The block ended while still inside a node. Damage keeps its own error from the tag walk;
        // a real end tag in this place is a structure error.
        return next < 0 ? next : -FDT_ERR_BADSTRUCTURE;
      default:  // a child or the node's end: no more properties
        return -FDT_ERR_NOTFOUND;
    }
  }
}

}  // namespace

// The node check returns the offset just past the name, which is where the node's properties
// start.
int fdt_first_property_offset_(const void* fdt, const fdt_blocks_& b, int nodeoffset) {
  int next = fdt_check_node_offset_(fdt, b, nodeoffset);
  if (next < 0) return next;
  return property_from(fdt, b, next);
}

// offset has to be that of a property, so the result of the previous call can be passed back until
// it turns negative.
int fdt_next_property_offset_(const void* fdt, const fdt_blocks_& b, int offset) {
  int next = fdt_check_prop_offset_(fdt, b, offset);
  if (next < 0) return next;
  return property_from(fdt, b, next);
}

extern "C" int fdt_first_property_offset(const void* fdt, int nodeoffset) {
  fdt_blocks_ b;
  int err = fdt_read_blocks_(fdt, &b);
  if (err) return err;
  return fdt_first_property_offset_(fdt, b, nodeoffset);
}

extern "C" int fdt_next_property_offset(const void* fdt, int offset) {
  fdt_blocks_ b;
  int err = fdt_read_blocks_(fdt, &b);
  if (err) return err;
  return fdt_next_property_offset_(fdt, b, offset);
}

int fdt_find_property_(const void* fdt, const fdt_blocks_& b, int nodeoffset,
                       const char* name, int namelen, int* lenp) {
  // Names live in the strings block, which is only looked at in an aligned blob.
  bool aligned = fdt_is_aligned_(fdt);
  int offset = fdt_first_property_offset_(fdt, b, nodeoffset);
  for (; offset >= 0; offset = fdt_next_property_offset_(fdt, b, offset)) {
    const uint8_t* prop = fdt_struct_at_(fdt, b, offset);
    // Without alignment the walk still runs to the end of the properties, so the caller gets the
    // same error for a missing property or a damaged structure as in an aligned blob.
    if (!aligned) continue;
    int len;
    const char* s = fdt_get_string_(fdt, b, (int)fdt32_ld((const fdt32_t*)(prop + 8)), &len);
    // One unreadable name ends the search with its string error, even if a later property would
    // have matched.
    if (!s) return len;
    // Both lengths have to agree first, so a name that is merely a prefix of the other doesn't
    // match.
    if (len == namelen && memcmp(s, name, (size_t)namelen) == 0) {
      *lenp = (int)fdt32_ld((const fdt32_t*)(prop + 4));
      return offset;
    }
  }
  // The loop ends with a negative offset, which is the error to return: not found, or damage met
  // on the way.
  return offset;
}

extern "C" const struct fdt_property* fdt_get_property_by_offset(const void* fdt, int offset,
                                                                 int* lenp) {
  fdt_blocks_ b;
  int err = fdt_ro_probe_(fdt, &b);
  if (!err) err = fdt_check_prop_offset_(fdt, b, offset);
  // The property check returns a positive offset on success, so only a negative value is a failure
  // here.
  if (err < 0) {
    if (lenp) *lenp = err;
    return nullptr;
  }
  const fdt_property* prop = (const fdt_property*)fdt_struct_at_(fdt, b, offset);
  if (lenp) *lenp = (int)property_word(prop, offsetof(fdt_property, len));
  return prop;
}

extern "C" const struct fdt_property* fdt_get_property_namelen(const void* fdt,
                                                               int nodeoffset,
                                                               const char* name,
                                                               int namelen, int* lenp) {
  fdt_blocks_ b;
  int len = 0;
  // offset first holds the header check's result, so a header error and a failed lookup leave
  // through the same path. Alignment isn't tested here; in a misaligned blob the lookup matches no
  // name.
  int offset = fdt_read_blocks_(fdt, &b);
  if (offset == 0) offset = fdt_find_property_(fdt, b, nodeoffset, name, namelen, &len);
  if (lenp) *lenp = offset < 0 ? offset : len;
  if (offset < 0) return nullptr;
  return (const fdt_property*)fdt_struct_at_(fdt, b, offset);
}

extern "C" const struct fdt_property* fdt_get_property(const void* fdt, int nodeoffset,
                                                       const char* name, int* lenp) {
  return fdt_get_property_namelen(fdt, nodeoffset, name, (int)strlen(name), lenp);
}

extern "C" const void* fdt_getprop_by_offset(const void* fdt, int offset,
                                             const char** namep, int* lenp) {
  fdt_blocks_ b;
  int err = fdt_ro_probe_(fdt, &b);
  if (!err) err = fdt_check_prop_offset_(fdt, b, offset);
  if (err < 0) {
    if (lenp) *lenp = err;
    return nullptr;
  }
  const fdt_property* prop = (const fdt_property*)fdt_struct_at_(fdt, b, offset);
  uint32_t len = property_word(prop, offsetof(fdt_property, len));
  // The name is read only on request. If it can't be read the whole call fails, with the string
  // error in *lenp and *namep left as it was.
  if (namep) {
    int namelen;
    int nameoff = (int)property_word(prop, offsetof(fdt_property, nameoff));
    const char* name = fdt_get_string_(fdt, b, nameoff, &namelen);
    if (!name) {
      if (lenp) *lenp = namelen;
      return nullptr;
    }
    *namep = name;
  }
  if (lenp) *lenp = (int)len;
  // The value's place is computed from the length, since it isn't always directly behind the three
  // words in old versions.
  return fdt_struct_at_(fdt, b, (int)fdt_prop_value_offset_(b, offset, len));
}

extern "C" const void* fdt_getprop_namelen(const void* fdt, int nodeoffset, const char* name,
                                           int namelen, int* lenp) {
  fdt_blocks_ b;
  int len = 0;
  int offset = fdt_read_blocks_(fdt, &b);
  if (offset == 0) offset = fdt_find_property_(fdt, b, nodeoffset, name, namelen, &len);
  if (lenp) *lenp = offset < 0 ? offset : len;
  if (offset < 0) return nullptr;
  // A property with an empty value still gives a pointer that isn't null, with *lenp set to 0, so
  // presence can be tested by the pointer alone.
  return fdt_struct_at_(fdt, b, (int)fdt_prop_value_offset_(b, offset, (uint32_t)len));
}

extern "C" const void* fdt_getprop(const void* fdt, int nodeoffset, const char* name,
                                   int* lenp) {
  return fdt_getprop_namelen(fdt, nodeoffset, name, (int)strlen(name), lenp);
}

// A bad header, a misaligned blob and an unknown alias all give null, with no error code to tell
// them apart. The string returned lies inside the blob and isn't a copy.
extern "C" const char* fdt_get_alias_namelen(const void* fdt, const char* name, int namelen) {
  fdt_blocks_ b;
  if (fdt_ro_probe_(fdt, &b)) return nullptr;
  return alias_value(fdt, b, name, namelen);
}

extern "C" const char* fdt_get_alias(const void* fdt, const char* name) {
  return fdt_get_alias_namelen(fdt, name, (int)strlen(name));
}
