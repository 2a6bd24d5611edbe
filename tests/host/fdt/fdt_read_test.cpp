// Read calls against the system's libfdt: the same results, offsets and value pointers
// on trees from dtc, from QEMU, with NOP tags, and in other block orders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libfdt.h"
#include "oracle.h"
#include "test_blob.h"

namespace {

// Compares a pointer result and its length/error.
void expect_same(const void* ours, int our_len, const void* theirs, int their_len,
                 const std::string& what) {
  // Both libraries read the same blob, so a match means the same address inside it, not just equal
  // bytes at two places.
  EXPECT_EQ(ours, theirs) << what;
  EXPECT_EQ(our_len, their_len) << what;
}

// Expects the offset of a real node, as collected by the walk in compare_reads. An ASSERT here
// ends only this function, so the caller goes on with the next node.
void compare_node(const uint8_t* fdt, int node) {
  std::string at = "node " + std::to_string(node);
  int ol = 0, tl = 0;
  expect_same(fdt_get_name(fdt, node, &ol), ol, oracle::get_name(fdt, node, &tl), tl, at + " name");

  char path[512];
  // A full path carries every unit address, so resolving it must lead back to this very node. A
  // node whose path does not fit the buffer skips this check.
  if (oracle::get_path(fdt, node, path, sizeof(path)) == 0) {
    EXPECT_EQ(fdt_path_offset(fdt, path), node) << path;
  }

  // Properties, by offset and by name.
  int op = fdt_first_property_offset(fdt, node);
  int tp = oracle::first_property_offset(fdt, node);
  // The two property lists are stepped in lockstep. The check stands before the break, so the
  // negative code that ends the list is compared too; the guard stops a walk that never ends.
  for (int guard = 0; guard < 1000; ++guard) {
    ASSERT_EQ(op, tp) << at;
    if (op < 0) break;
    const char *on = nullptr, *tn = nullptr;
    expect_same(fdt_getprop_by_offset(fdt, op, &on, &ol), ol,
                oracle::getprop_by_offset(fdt, tp, &tn, &tl), tl, at + " prop");
    // Compares the name pointers, not the text: both must point at the same place in the blob.
    EXPECT_EQ(on, tn);
    if (tn) {
      expect_same(fdt_getprop(fdt, node, tn, &ol), ol, oracle::getprop(fdt, node, tn, &tl), tl,
                  at + " getprop " + tn);
      // The length pointer is optional, and leaving it out must not change the value found.
      EXPECT_EQ(fdt_getprop(fdt, node, tn, nullptr), oracle::getprop(fdt, node, tn, nullptr));
    }
    op = fdt_next_property_offset(fdt, op);
    tp = oracle::next_property_offset(fdt, tp);
  }
  expect_same(fdt_getprop(fdt, node, "no-such-prop", &ol), ol,
              oracle::getprop(fdt, node, "no-such-prop", &tl), tl, at + " missing prop");

  // Children, by full name and by name without unit address; a prefix is no match.
  int depth = 0;
  // Depth counts from 0 at the node itself, so its children are met at 1 and deeper nodes at 2 or
  // more. Leaving the subtree brings depth back to 0 or below, which ends the loop before a
  // sibling is taken for a child.
  for (int child = oracle::next_node(fdt, node, &depth); child >= 0 && depth > 0;
       child = oracle::next_node(fdt, child, &depth)) {
    if (depth != 1) continue;
    int len;
    std::string name = oracle::get_name(fdt, child, &len);
    // Without an '@', find gives npos and the bare name is the whole name.
    std::string bare = name.substr(0, name.find('@'));
    // For "serial@1000" the lookups are "serial@1000", "serial", "seria" (11 / 2 = 5 characters)
    // and "serial@1000x". They are compared with libfdt rather than with child, because a bare
    // name shared by several siblings finds the first of them.
    for (const std::string& n : {name, bare, name.substr(0, name.size() / 2), name + "x"}) {
      EXPECT_EQ(fdt_subnode_offset_namelen(fdt, node, n.data(), (int)n.size()),
                oracle::subnode_offset_namelen(fdt, node, n.data(), (int)n.size()))
          << at << " child " << n;
    }
    EXPECT_EQ(fdt_subnode_offset(fdt, node, name.c_str()), child);
  }
  EXPECT_EQ(fdt_subnode_offset(fdt, node, "no-such-node"),
            oracle::subnode_offset_namelen(fdt, node, "no-such-node", 12));
}

// Runs all read comparisons on one intact blob. The header comes first because the bounds used
// further down are taken from its fields.
void compare_reads(const uint8_t* fdt) {
  ASSERT_EQ(fdt_check_header(fdt), oracle::check_header(fdt));
  ASSERT_EQ(fdt_num_mem_rsv(fdt), oracle::num_mem_rsv(fdt));
  // Goes one step beyond both ends: with two entries, i takes -1, 0, 1, 2 (the terminator) and 3.
  for (int i = -1; i <= oracle::num_mem_rsv(fdt) + 1; ++i) {
    // All four start at the same nonzero value, so a call that fails without writing its outputs
    // matches only if the other leaves them alone as well.
    uint64_t oa = 1, os = 1, ta = 1, ts = 1;
    EXPECT_EQ(fdt_get_mem_rsv(fdt, i, &oa, &os), oracle::get_mem_rsv(fdt, i, &ta, &ts)) << i;
    EXPECT_EQ(oa, ta);
    EXPECT_EQ(os, ts);
  }

  // Every node in document order, with depth, and each subtree walk from each node.
  int od = 0, td = 0;
  // Starting from -1 makes the first step return the root.
  int o = -1, t = -1;
  std::vector<int> nodes;
  for (int guard = 0; guard < 100000; ++guard) {
    o = fdt_next_node(fdt, o, &od);
    t = oracle::next_node(fdt, t, &td);
    ASSERT_EQ(o, t);
    ASSERT_EQ(od, td);
    if (o < 0) break;
    nodes.push_back(o);
  }
  // Two walks that both fail at once would agree, and the loop below would then check nothing.
  ASSERT_FALSE(nodes.empty());
  for (int node : nodes) {
    compare_node(fdt, node);
    // Depth starts at 0 on the node and goes negative when the walk leaves its subtree. That last
    // step is compared as well, since the checks run before the loop condition.
    int a = node, b = node, ad = 0, bd = 0;
    do {
      a = fdt_next_node(fdt, a, &ad);
      b = oracle::next_node(fdt, b, &bd);
      ASSERT_EQ(a, b) << "subtree walk from " << node;
      ASSERT_EQ(ad, bd);
    } while (a >= 0 && ad >= 0);
    EXPECT_EQ(fdt_next_node(fdt, node, nullptr), oracle::next_node(fdt, node, nullptr));
  }

  // Every offset of the structure block, valid or not, and a few outside it.
  int end = (int)fdt_size_dt_struct(fdt);
  // Headers before version 17 have no structure size field, so the range is taken up to the end of
  // the blob instead.
  if (fdt_version(fdt) < 17) end = (int)(fdt_totalsize(fdt) - fdt_off_dt_struct(fdt));
  // Steps by single bytes, so offsets that are not a multiple of 4, or that fall in the middle of
  // a name or value, are tried too.
  for (int off = -8; off <= end + 8; ++off) {
    int ol = 0, tl = 0;
    std::string at = "offset " + std::to_string(off);
    EXPECT_EQ(fdt_next_node(fdt, off, nullptr), oracle::next_node(fdt, off, nullptr)) << at;
    EXPECT_EQ(fdt_first_property_offset(fdt, off), oracle::first_property_offset(fdt, off)) << at;
    EXPECT_EQ(fdt_next_property_offset(fdt, off), oracle::next_property_offset(fdt, off)) << at;
    expect_same(fdt_get_name(fdt, off, &ol), ol, oracle::get_name(fdt, off, &tl), tl, at);
    expect_same(fdt_getprop_by_offset(fdt, off, nullptr, &ol), ol,
                oracle::getprop_by_offset(fdt, off, nullptr, &tl), tl, at);
    expect_same(fdt_getprop(fdt, off, "reg", &ol), ol, oracle::getprop(fdt, off, "reg", &tl), tl, at);
    if (off >= 0) {
      EXPECT_EQ(fdt_subnode_offset(fdt, off, "soc"),
                oracle::subnode_offset_namelen(fdt, off, "soc", 3)) << at;
    }
  }

  // Paths: absolute, with doubled and trailing slashes, through aliases, and bad ones.
  for (const char* path :
       {"/", "//", "/chosen", "/chosen/", "/soc/serial", "/soc/serial@2000", "/soc//bus/deep",
        "/soc/bus/deep/deeper", "/nope", "/soc/nope", "nope", "", "serial0", "soc/bus",
        "soc/bus/deep", "/cpus/cpu@1", "/cpus/cpu", "cpus", "/memory", "/intc",
        "/pl011@9000000", "/chosen/bootargs", "/memory@60000000"}) {
    // Not every tree has all of these paths; where one is missing, the two error codes are
    // compared. A path without a leading slash begins with an alias, so "soc/bus" looks up the
    // alias "soc" first.
    EXPECT_EQ(fdt_path_offset(fdt, path), oracle::path_offset(fdt, path)) << path;
  }
  for (const char* alias : {"serial0", "soc", "broken", "nope"}) {
    EXPECT_EQ(fdt_get_alias(fdt, alias), oracle::get_alias(fdt, alias)) << alias;
  }
  // An alias must name a full path; libfdt would also follow one alias to another.
  if (fdt_get_alias(fdt, "broken")) EXPECT_EQ(fdt_path_offset(fdt, "broken"), -FDT_ERR_BADPATH);
}

class TreeReads : public testing::TestWithParam<const char*> {};

// Each tree is a test of its own, so a fatal mismatch in one does not keep the others from
// running.
TEST_P(TreeReads, MatchLibfdt) {
  Blob blob(load_tree(GetParam()));
  compare_reads(blob.data());
}

INSTANTIATE_TEST_SUITE_P(Trees, TreeReads,
                         testing::Values("basic.dtb", "basic_v16.dtb", "basic_v3.dtb",
                                         "basic_v2.dtb", "basic_padded.dtb", "memory.dtb",
                                         "qemu_virt.dtb", "qemu_vexpress-a9.dtb",
                                         "qemu_versatilepb.dtb"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Test names may hold only letters, digits and underscores:
                           // "qemu_vexpress-a9.dtb" becomes "qemu_vexpress_a9". New files must
                           // still differ after this, because names have to be unique.
                           std::string n = info.param;
                           n = n.substr(0, n.find('.'));
                           for (char& c : n)
                             if (!isalnum((unsigned char)c)) c = '_';
                           return n;
                         });

// NOP tags in place of properties and whole nodes are skipped alike.
TEST(TreeReads, NopTagsMatchLibfdt) {
  Blob blob(load_tree("basic.dtb"));
  uint8_t* fdt = blob.data();
  // The tags are overwritten in place, so nothing moves and the remaining offsets stay as they
  // were.
  ASSERT_EQ(oracle::nop_property(fdt, 0, "model"), 0);
  ASSERT_EQ(oracle::nop_property(fdt, oracle::path_offset(fdt, "/soc/serial@1000"), "reg"), 0);
  ASSERT_EQ(oracle::nop_node(fdt, oracle::path_offset(fdt, "/soc/serial@2000")), 0);
  ASSERT_EQ(oracle::nop_node(fdt, oracle::path_offset(fdt, "/cpus/cpu@0")), 0);
  compare_reads(fdt);
  EXPECT_EQ(fdt_path_offset(fdt, "/soc/serial@2000"), -FDT_ERR_NOTFOUND);
}

// Catches reads that take the strings block to follow the structure block instead of using the
// header's offsets.
TEST(TreeReads, StringsBeforeStructMatchLibfdt) {
  Blob blob(strings_before_struct(load_tree("basic.dtb")));
  compare_reads(blob.data());
}

// A blob not on an 8-byte boundary: the calls that libfdt refuses with
// -FDT_ERR_ALIGNMENT are refused, name lookups find nothing, walking still works.
TEST(TreeReads, UnalignedBlobMatchesLibfdt) {
  std::vector<uint8_t> tree = load_tree("basic.dtb");
  // A shift of 4 keeps the 32-bit fields aligned and breaks only the 8-byte rule.
  for (size_t shift : {1, 2, 4}) {
    Blob blob(tree, 0, shift);
    const uint8_t* fdt = blob.data();
    int ol = 0, tl = 0;
    EXPECT_EQ(fdt_check_header(fdt), -FDT_ERR_ALIGNMENT);
    EXPECT_EQ(fdt_check_header(fdt), oracle::check_header(fdt));
    EXPECT_EQ(fdt_path_offset(fdt, "/"), oracle::path_offset(fdt, "/"));
    EXPECT_EQ(fdt_path_offset(fdt, "/soc"), oracle::path_offset(fdt, "/soc"));
    EXPECT_EQ(fdt_subnode_offset(fdt, 0, "soc"), oracle::subnode_offset_namelen(fdt, 0, "soc", 3));
    expect_same(fdt_getprop(fdt, 0, "model", &ol), ol, oracle::getprop(fdt, 0, "model", &tl), tl,
                "getprop");
    // Must stay ahead of the fdt_get_name call, which overwrites ol.
    EXPECT_EQ(ol, -FDT_ERR_NOTFOUND);
    expect_same(fdt_get_name(fdt, 0, &ol), ol, oracle::get_name(fdt, 0, &tl), tl, "name");
    EXPECT_EQ(fdt_num_mem_rsv(fdt), oracle::num_mem_rsv(fdt));
    uint64_t a, s;
    EXPECT_EQ(fdt_get_mem_rsv(fdt, 0, &a, &s), oracle::get_mem_rsv(fdt, 0, &a, &s));
    EXPECT_EQ(fdt_first_property_offset(fdt, 0), oracle::first_property_offset(fdt, 0));
    int od = 0, td = 0, o = -1, t = -1;
    do {
      o = fdt_next_node(fdt, o, &od);
      t = oracle::next_node(fdt, t, &td);
      ASSERT_EQ(o, t);
    } while (o >= 0);
  }
}

// The header accessors and fdt_header_size read the fields as stored.
TEST(TreeReads, HeaderAccessors) {
  Blob blob(load_tree("basic_padded.dtb"));
  const uint8_t* fdt = blob.data();
  EXPECT_EQ(fdt_magic(fdt), FDT_MAGIC);
  EXPECT_EQ(fdt_totalsize(fdt), oracle::totalsize(fdt));
  // The total size includes the padding, so it equals the size of the whole blob.
  EXPECT_EQ(fdt_totalsize(fdt), blob.size());
  EXPECT_EQ(fdt_version(fdt), 17u);
  EXPECT_EQ(fdt_last_comp_version(fdt), 16u);
  EXPECT_EQ(fdt_off_mem_rsvmap(fdt), be32(fdt + kOffRsv));
  EXPECT_EQ(fdt_off_dt_struct(fdt), be32(fdt + kOffStruct));
  EXPECT_EQ(fdt_size_dt_struct(fdt), be32(fdt + kSizeStruct));
  EXPECT_EQ(fdt_off_dt_strings(fdt), be32(fdt + kOffStrings));
  EXPECT_EQ(fdt_size_dt_strings(fdt), be32(fdt + kSizeStrings));
  // Ten 32-bit fields make 40 bytes in version 17; older headers are shorter, with nine, eight and
  // seven fields for versions 16, 2 and 1.
  EXPECT_EQ(fdt_header_size(fdt), 40u);
  EXPECT_EQ(fdt_header_size_(16), 36u);
  EXPECT_EQ(fdt_header_size_(2), 32u);
  EXPECT_EQ(fdt_header_size_(1), 28u);
}

}  // namespace
