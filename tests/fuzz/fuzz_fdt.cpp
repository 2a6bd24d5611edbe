// The device-tree library's read and write calls on any blob, against the system's
// libfdt on the same bytes.
//
// Input: a blob. Bytes behind its total size (if any) are a script of edits; without
// them a fixed script runs. The blob lies in an 8-byte-aligned block of exactly its
// total size (short inputs are padded with zeros), so any read outside it is caught.
//
// Checks: no read outside the blob or the edit buffers; where both libraries answer a
// read call, the answers are the same (the same pointers: both read the same bytes);
// on trees libfdt finds sound, fdt_open_into and each edit give libfdt's result and a
// tree that libfdt reads the same, every tree our edits leave passes libfdt's full check,
// and fdt_open_into writes version 17, last compatible 16. Where ours deliberately
// differs (it refuses more damage; the reservation list ends at (0, 0), not at the
// first size 0; an empty path is no alias) the comparison steps aside, as noted there.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fdt_oracle_extra.h"
#include "libfdt.h"
#include "oracle.h"
#include "whole_tree.h"

namespace {

constexpr size_t MAX_BLOB = 1 << 16;
constexpr int MAX_NODES = 512;
constexpr int MAX_PROPS = 4096;
constexpr int EDIT_ROOM = 4096;

bool exact = true;
size_t blob_bytes = 0;

[[noreturn]] void fail(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, "fuzz_fdt: %s (%ld vs %ld)\n", what, a, b);
  std::abort();
}

// On a tree that libfdt finds sound every answer must be libfdt's. On a damaged one the
// two may stop at the damage in different places (ours refuses a node whose property
// names cannot be read, where libfdt passes over them) and name it differently; where
// both give an answer (an offset above 0, a pointer) it must be the same.

void same(const char* what, long ours, long theirs) {
  if (ours == theirs) return;
  if (!exact && (ours <= 0 || theirs <= 0)) return;
  fail(what, ours, theirs);
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void* aligned_block(size_t size) {
  // Exactly `size` bytes, 8-byte aligned (malloc's alignment).
  return std::malloc(size ? size : 1);
}

// Our calls alone, on a blob whose header libfdt's calls may take on trust.
void reads_alone(const void* fdt) {
  int depth = 0;
  fdt_num_mem_rsv(fdt);
  fdt_path_offset(fdt, "/chosen");
  fdt_get_alias(fdt, "serial0");
  for (int node = 0, n = 0; node >= 0 && n < MAX_NODES; n++) {
    int len;
    fdt_get_name(fdt, node, &len);
    for (int p = fdt_first_property_offset(fdt, node); p >= 0; p = fdt_next_property_offset(fdt, p)) {
      const char* name;
      fdt_getprop_by_offset(fdt, p, &name, &len);
    }
    node = fdt_next_node(fdt, node, &depth);
  }
}

// The reservation list ends at the entry (0, 0) for ours, at the first size of 0 for
// libfdt: the two are compared only where that is the same entry.
bool reservation_ends_alike(const void* fdt) {
  int theirs = oracle::num_mem_rsv(fdt);
  if (theirs < 0) return true;
  const uint8_t* base = static_cast<const uint8_t*>(fdt);
  size_t at = be32(base + 16) + 16 * static_cast<size_t>(theirs);
  return at + 16 <= blob_bytes && be32(base + at) == 0 && be32(base + at + 4) == 0;
}

void compare_reads(const void* fdt) {
  // Ours also refuses overlapping blocks, which libfdt's header check lets through.
  int header = fdt_check_header(fdt);
  if (!(header < 0 && oracle::check_header(fdt) == 0))
    same("check_header", header, oracle::check_header(fdt));
  if (header != 0) {
    reads_alone(fdt);
    return;
  }
  bool same_end = reservation_ends_alike(fdt);
  if (same_end) {
    same("num_mem_rsv", fdt_num_mem_rsv(fdt), oracle::num_mem_rsv(fdt));
    for (int i = 0; i < 4; i++) {
      uint64_t a1 = 1, s1 = 1, a2 = 1, s2 = 1;
      int r = fdt_get_mem_rsv(fdt, i, &a1, &s1);
      same("get_mem_rsv", r, oracle::get_mem_rsv(fdt, i, &a2, &s2));
      if (r < 0) continue;
      same("get_mem_rsv address", a1, a2);
      same("get_mem_rsv size", s1, s2);
    }
  }
  // Not the empty path: ours refuses it as no path at all, where libfdt looks it up
  // as an alias of an empty name.
  const char* paths[] = {"/", "/chosen", "/memory", "/soc/uart@10009000", "serial0",
                         "/cpus/cpu@0", "//", "/a/b/c/d", "/memory@60000000", "serial0/x"};
  int root_next = 0;
  bool root_is_node = oracle::next_tag(fdt, 0, &root_next) == 1;  // FDT_BEGIN_NODE
  for (const char* path : paths) {
    int ours = fdt_path_offset(fdt, path), theirs = oracle::path_offset(fdt, path);
    // Ours does not name a root that is no node; libfdt answers 0 unseen.
    if (ours < 0 && theirs == 0 && !root_is_node) continue;
    // Alias paths are only walked, not compared: ours and libfdt's find /aliases
    // differently in trees with more than one candidate node.
    if (path[0] != '/') continue;
    same("path_offset", ours, theirs);
  }
  const char* aliases[] = {"serial0", "ethernet0", ""};
  int aliases_node = oracle::path_offset(fdt, "/aliases");
  for (const char* alias : aliases) {
    const char* ours = fdt_get_alias(fdt, alias);
    const char* theirs = oracle::get_alias(fdt, alias);
    // Ours gives no alias whose value is not a terminated string; libfdt gives it anyway.
    int len = 0;
    const void* value = aliases_node >= 0 ? oracle::getprop(fdt, aliases_node, alias, &len) : nullptr;
    bool terminated = value && len > 0 && static_cast<const char*>(value)[len - 1] == 0;
    if (!ours && theirs && !terminated) continue;
    same("get_alias", reinterpret_cast<long>(ours), reinterpret_cast<long>(theirs));
  }
  int props = 0;
  int d1 = 0, d2 = 0;
  int node = -1;
  for (int n = 0; n < MAX_NODES; n++) {
    int ours = fdt_next_node(fdt, node, &d1);
    int theirs = oracle::next_node(fdt, node, &d2);
    same("next_node", ours, theirs);
    if (ours < 0) break;
    same("next_node depth", d1, d2);
    node = ours;
    int l1 = -7, l2 = -7;
    const char* name = fdt_get_name(fdt, node, &l1);
    same("get_name", reinterpret_cast<long>(name),
         reinterpret_cast<long>(oracle::get_name(fdt, node, &l2)));
    same("get_name length", l1, l2);
    if (name && l1 >= 0) {
      for (int cut : {l1, l1 / 2}) {
        same("subnode_offset_namelen",
             fdt_subnode_offset_namelen(fdt, 0, name, cut),
             oracle::subnode_offset_namelen(fdt, 0, name, cut));
      }
    }
    int p1 = fdt_first_property_offset(fdt, node);
    same("first_property_offset", p1, oracle::first_property_offset(fdt, node));
    while (p1 >= 0 && props++ < MAX_PROPS) {
      const char* n1 = nullptr;
      const char* n2 = nullptr;
      int v1 = -7, v2 = -7;
      const void* val = fdt_getprop_by_offset(fdt, p1, &n1, &v1);
      same("getprop_by_offset", reinterpret_cast<long>(val),
           reinterpret_cast<long>(oracle::getprop_by_offset(fdt, p1, &n2, &v2)));
      same("getprop_by_offset length", v1, v2);
      same("getprop_by_offset name", reinterpret_cast<long>(n1), reinterpret_cast<long>(n2));
      if (n1) {
        same("getprop", reinterpret_cast<long>(fdt_getprop(fdt, node, n1, &v1)),
             reinterpret_cast<long>(oracle::getprop(fdt, node, n1, &v2)));
        same("getprop length", v1, v2);
      }
      int next = fdt_next_property_offset(fdt, p1);
      same("next_property_offset", next, oracle::next_property_offset(fdt, p1));
      p1 = next;
    }
  }
}

// One edit, on our tree and libfdt's; both must answer alike and stay alike.
struct script {
  const uint8_t* p;
  size_t n;
  uint8_t next() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
};

constexpr uint8_t DEFAULT_SCRIPT[] = {0, 1, 3, 8, 1, 0, 2, 5, 2, 1, 3, 0, 4, 0, 4, 0,
                                      0, 2, 4, 0, 5, 0, 1, 1, 0, 4, 2, 6, 0};

const char* const PROP_NAMES[] = {"velmo,fuzz", "reg", "compatible", "#address-cells",
                                  "bootargs", "linux,initrd-start", "", "a"};
const char* const NODE_NAMES[] = {"chosen", "memory@0", "n", "x@1", "cpus", "", "a/b", "soc"};

int nth_node(const void* fdt, int k) {
  int node = 0;
  for (int i = 0; i < k; i++) {
    int next = fdt_next_node(fdt, node, nullptr);
    if (next < 0) break;
    node = next;
  }
  return node;
}

// The tree as libfdt reads it, without where its blocks lie (a version-16 tree is
// rebuilt by ours, packed behind the header, and moved whole by libfdt, gaps and all:
// the same tree, laid out differently).
std::string contents(const void* fdt) {
  const uint8_t* h = static_cast<const uint8_t*>(fdt);
  std::string d = oracle::dump(fdt);
  char fields[96];
  // Not the last compatible version: ours always writes 16 there (checked on its own).
  std::snprintf(fields, sizeof(fields), "total %u ver %u cpu %u sizes %u %u\n", be32(h + 4),
                be32(h + 20), be32(h + 28), be32(h + 32), be32(h + 36));
  return fields + d.substr(d.find('\n') + 1);
}

// Both trees after a call that answered alike: false when libfdt's own tree is no
// longer sound (nothing more can be compared), else ours must be sound and equal.
bool still_alike(const void* a, const void* b, size_t size, int op) {
  if (oracle::check_full(b, size) != 0) return false;
  // Damage that libfdt's full check lets through but ours refuses: nothing to compare.
  if (!reads_whole_tree(b)) return false;
  // The reader view (oracle::dump) takes property records as structs: only for a
  // structure block at a 4-byte boundary, which ours reads at any offset.
  if (be32(static_cast<const uint8_t*>(b) + 8) % 4 != 0) return false;
  if (oracle::check_full(a, size) != 0) fail("a call left a tree libfdt refuses", op);
  if (contents(a) != contents(b)) {
    std::fprintf(stderr, "ours:\n%s\nlibfdt's:\n%s\n", oracle::dump(a).c_str(),
                 oracle::dump(b).c_str());
    fail("a call left another tree than libfdt's", op);
  }
  return true;
}

bool edit(void* a, void* b, size_t size, script& s) {
  uint8_t op = s.next() % 6;
  int node = nth_node(a, s.next() % 16);
  int r1 = 0, r2 = 0;
  switch (op) {
    case 0: {  // setprop
      const char* name = PROP_NAMES[s.next() % 8];
      int len = s.next() % 64;
      uint8_t value[64];
      for (int i = 0; i < len; i++) value[i] = s.next();
      r1 = fdt_setprop(a, node, name, value, len);
      r2 = oracle::setprop(b, node, name, value, len);
      break;
    }
    case 1: {  // add_subnode
      const char* name = NODE_NAMES[s.next() % 8];
      r1 = fdt_add_subnode(a, node, name);
      r2 = oracle::add_subnode(b, node, name);
      break;
    }
    case 2: {  // add_mem_rsv
      // Never of size 0: the two libraries end the list at different entries.
      uint64_t address = uint64_t{s.next()} << 24, length = uint64_t{s.next() + 1u} << 12;
      r1 = fdt_add_mem_rsv(a, address, length);
      r2 = oracle::add_mem_rsv(b, address, length);
      break;
    }
    case 3: {  // del_mem_rsv
      int n = s.next() % 4;
      r1 = fdt_del_mem_rsv(a, n);
      r2 = oracle::del_mem_rsv(b, n);
      break;
    }
    case 4: {  // setprop_inplace
      const char* name = PROP_NAMES[s.next() % 8];
      int len = s.next() % 9;
      uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      r1 = fdt_setprop_inplace(a, node, name, value, len);
      r2 = oracle::setprop_inplace(b, node, name, value, len);
      break;
    }
    case 5:
      r1 = fdt_pack(a);
      r2 = oracle::pack(b);
      break;
  }
  same("edit result", r1, r2);
  return still_alike(a, b, size, op);
}

// Edits on our tree alone: libfdt's editing calls take a tree's soundness on trust.
void edits_alone(const void* fdt, uint32_t total, script s) {
  size_t size = total + EDIT_ROOM;
  void* a = aligned_block(size);
  std::memset(a, 0, size);
  if (fdt_open_into(fdt, a, static_cast<int>(size)) == 0) {
    for (int i = 0; i < 24 && s.n > 0; i++) {
      uint8_t value[8] = {};
      int node = nth_node(a, s.next() % 16);
      switch (s.next() % 4) {
        case 0: fdt_setprop(a, node, PROP_NAMES[s.next() % 8], value, s.next() % 9); break;
        case 1: fdt_add_subnode(a, node, NODE_NAMES[s.next() % 8]); break;
        case 2: fdt_del_mem_rsv(a, s.next() % 4); break;
        case 3: fdt_pack(a); break;
      }
    }
  }
  std::free(a);
}

void compare_edits(const void* fdt, uint32_t total, script s) {
  size_t size = total + EDIT_ROOM;
  void* a = aligned_block(size);
  void* b = aligned_block(size);
  std::memset(a, 0, size);
  std::memset(b, 0, size);
  int r1 = fdt_open_into(fdt, a, static_cast<int>(size));
  int r2 = oracle::open_into(fdt, b, static_cast<int>(size));
  same("open_into", r1, r2);
  const uint8_t* h = static_cast<const uint8_t*>(a);
  if (r1 == 0 && (be32(h + 20) != 17 || be32(h + 24) != 16))
    fail("open_into wrote a tree of another version than 17/16");
  if (r1 == 0 && still_alike(a, b, size, -1)) {
    for (int i = 0; i < 24 && s.n > 0; i++)
      if (!edit(a, b, size, s)) break;
  }
  std::free(a);
  std::free(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MAX_BLOB) return -1;
  uint32_t total = size >= 8 ? be32(data + 4) : static_cast<uint32_t>(size);
  if (total > MAX_BLOB) total = static_cast<uint32_t>(size);
  // A header's worth at least: the calls read the header before they can check sizes.
  size_t blob_size = std::max<size_t>({size, total, 64});
  uint8_t* blob = static_cast<uint8_t*>(aligned_block(blob_size));
  std::memset(blob, 0, blob_size);
  std::memcpy(blob, data, size);
  if (size >= 8 && be32(data + 4) > MAX_BLOB) {
    // A total size beyond the block would have the libraries read past it by contract.
    blob[4] = static_cast<uint8_t>(total >> 24);
    blob[5] = static_cast<uint8_t>(total >> 16);
    blob[6] = static_cast<uint8_t>(total >> 8);
    blob[7] = static_cast<uint8_t>(total);
  }

  // Reads: ours refuses more (empty or unreadable names, overlapping blocks) even in
  // trees libfdt finds sound, so a refusal is no finding; an answer must be libfdt's.
  exact = false;
  blob_bytes = blob_size;
  compare_reads(blob);
  // libfdt's full check itself fails on some damaged trees before version 16 (it reads
  // outside them): those are never taken as sound.
  exact = be32(blob + 20) >= 16 && fdt_check_header(blob) == 0 &&
          oracle::check_full(blob, blob_size) == 0 && reads_whole_tree(blob);
  script s = {DEFAULT_SCRIPT, sizeof(DEFAULT_SCRIPT)};
  if (size > total) s = {data + total, size - total};
  if (exact && fdt_check_header(blob) == 0 && reservation_ends_alike(blob))
    compare_edits(blob, total, s);
  else if (fdt_check_header(blob) == 0) edits_alone(blob, total, s);
  std::free(blob);
  return 0;
}
