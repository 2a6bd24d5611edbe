// Editing calls against the system's libfdt: the same sequence of calls on the same
// tree gives the same results and trees that libfdt's reader sees as equal (header
// fields, reservation entries, every tag at the same offset, the strings block).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libfdt.h"
#include "oracle.h"
#include "test_blob.h"

namespace {

struct Api {
  int (*open_into)(const void*, void*, int);
  int (*create_empty_tree)(void*, int);
  int (*pack)(void*);
  int (*add_mem_rsv)(void*, uint64_t, uint64_t);
  int (*del_mem_rsv)(void*, int);
  int (*setprop)(void*, int, const char*, const void*, int);
  int (*setprop_inplace)(void*, int, const char*, const void*, int);
  int (*add_subnode)(void*, int, const char*);
  int (*path_offset)(const void*, const char*);
};

const Api ours = {fdt_open_into, fdt_create_empty_tree, fdt_pack, fdt_add_mem_rsv,
                  fdt_del_mem_rsv, fdt_setprop, fdt_setprop_inplace, fdt_add_subnode,
                  fdt_path_offset};
const Api libfdt = {oracle::open_into, oracle::create_empty_tree, oracle::pack,
                    oracle::add_mem_rsv, oracle::del_mem_rsv, oracle::setprop,
                    oracle::setprop_inplace, oracle::add_subnode, oracle::path_offset};

enum class Kind { SetProp, SetPropInplace, AddSubnode, AddMemRsv, DelMemRsv, DelAllMemRsv, Pack };

// One call; nodes are named by path and looked up with the same library. A path
// starting with '#' is a raw node offset.
struct Op {
  Kind kind;
  const char* path = "/";
  const char* name = "";
  std::vector<uint8_t> value = {};
  uint64_t n = 0;
};

std::vector<uint8_t> bytes(const char* s) { return std::vector<uint8_t>(s, s + strlen(s) + 1); }
std::vector<uint8_t> be(uint64_t v, int len) {
  std::vector<uint8_t> out;
  for (int i = len - 1; i >= 0; --i) out.push_back(i < 8 ? (uint8_t)(v >> (8 * i)) : 0);
  return out;
}

int node_of(const Api& api, const uint8_t* fdt, const char* path) {
  if (path[0] == '#') return atoi(path + 1);
  return api.path_offset(fdt, path);
}

int apply(const Api& api, uint8_t* fdt, const Op& op) {
  int node = node_of(api, fdt, op.path);
  const void* v = op.value.empty() ? nullptr : op.value.data();
  int len = (int)op.value.size();
  switch (op.kind) {
    case Kind::SetProp:
      return api.setprop(fdt, node, op.name, v, len);
    case Kind::SetPropInplace:
      return api.setprop_inplace(fdt, node, op.name, v, len);
    case Kind::AddSubnode:
      return api.add_subnode(fdt, node, op.name);
    case Kind::AddMemRsv:
      return api.add_mem_rsv(fdt, op.n, op.n * 2);
    case Kind::DelMemRsv:
      return api.del_mem_rsv(fdt, (int)op.n);
    case Kind::DelAllMemRsv: {
      int r = 0;
      for (int i = oracle::num_mem_rsv(fdt) - 1; i >= 0 && r == 0; --i) r = api.del_mem_rsv(fdt, i);
      return r;
    }
    case Kind::Pack:
      return api.pack(fdt);
  }
  return -1000;
}

// Runs the sequence with both libraries on equal copies of start and compares after
// every call.
void run_both(Blob& start_ours, Blob& start_theirs, const std::vector<Op>& ops) {
  for (size_t i = 0; i < ops.size(); ++i) {
    int a = apply(ours, start_ours.data(), ops[i]);
    int b = apply(libfdt, start_theirs.data(), ops[i]);
    ASSERT_EQ(a, b) << "call " << i << " " << ops[i].name;
    ASSERT_EQ(oracle::dump(start_ours.data()), oracle::dump(start_theirs.data())) << "after call " << i;
  }
}

// Opens tree into a buffer of bufsize with both libraries, then runs the sequence.
void open_and_run(const std::vector<uint8_t>& tree, int bufsize, const std::vector<Op>& ops) {
  Blob src(tree);
  Blob a({}, (size_t)bufsize), b({}, (size_t)bufsize);
  ASSERT_EQ(fdt_open_into(src.data(), a.data(), bufsize), 0);
  ASSERT_EQ(oracle::open_into(src.data(), b.data(), bufsize), 0);
  run_both(a, b, ops);
}

// What the UEFI stub does to a copied tree: clear the reservations, complete /chosen
// with fresh and replaced properties and placeholders, pack, fill the placeholders in.
std::vector<Op> handoff_ops() {
  std::vector<uint8_t> ff8(8, 0xff), ff4(4, 0xff);
  return {
      {Kind::DelAllMemRsv},
      {Kind::SetProp, "/chosen", "bootargs", bytes("console=ttyAMA0 quiet")},
      {Kind::SetProp, "/chosen", "velmo,initrd-start", be(0x48000000, 8)},
      {Kind::SetProp, "/chosen", "velmo,initrd-end", be(0x48400000, 8)},
      {Kind::SetProp, "/chosen", "velmo,uefi-system-table", be(0xbfe1f000, 8)},
      {Kind::SetProp, "/chosen", "velmo,uefi-mmap-start", ff8},
      {Kind::SetProp, "/chosen", "velmo,uefi-mmap-size", ff4},
      {Kind::SetProp, "/chosen", "velmo,uefi-mmap-desc-size", ff4},
      {Kind::SetProp, "/chosen", "velmo,uefi-mmap-desc-ver", ff4},
      {Kind::Pack},
      {Kind::SetPropInplace, "/chosen", "velmo,uefi-mmap-start", be(0xbfd00000, 8)},
      {Kind::SetPropInplace, "/chosen", "velmo,uefi-mmap-size", be(0x1230, 4)},
      {Kind::SetPropInplace, "/chosen", "velmo,uefi-mmap-desc-size", be(0x30, 4)},
      {Kind::SetPropInplace, "/chosen", "velmo,uefi-mmap-desc-ver", be(1, 4)},
      {Kind::SetPropInplace, "/chosen", "velmo,uefi-mmap-size", be(0x1230, 8)},
      {Kind::SetPropInplace, "/chosen", "no-such-prop", be(1, 4)},
  };
}

TEST(TreeWrites, HandoffOnCopiedTrees) {
  for (const char* name : {"basic.dtb", "basic_v16.dtb", "basic_padded.dtb", "qemu_virt.dtb",
                           "qemu_vexpress-a9.dtb"}) {
    SCOPED_TRACE(name);
    std::vector<Op> ops = handoff_ops();
    // Trees without a /chosen get one; the others answer -FDT_ERR_EXISTS.
    ops.insert(ops.begin(), Op{Kind::AddSubnode, "/", "chosen"});
    open_and_run(load_tree(name), 0x200000, ops);
  }
}

TEST(TreeWrites, HandoffOnEmptyTree) {
  for (int bufsize : {0x200000, 4096}) {
    Blob a({}, (size_t)bufsize), b({}, (size_t)bufsize);
    ASSERT_EQ(fdt_create_empty_tree(a.data(), bufsize), 0);
    ASSERT_EQ(oracle::create_empty_tree(b.data(), bufsize), 0);
    std::vector<Op> ops = {
        {Kind::SetProp, "/", "#address-cells", be(2, 4)},
        {Kind::SetProp, "/", "#size-cells", be(2, 4)},
        {Kind::AddSubnode, "/", "chosen"},
    };
    std::vector<Op> handoff = handoff_ops();
    ops.insert(ops.end(), handoff.begin(), handoff.end());
    run_both(a, b, ops);
  }
}

TEST(TreeWrites, EmptyTreeSizes) {
  for (int bufsize : {-1, 0, 40, 79, 80, 81, 88, 4096}) {
    Blob a({}, bufsize > 0 ? (size_t)bufsize : 1), b({}, bufsize > 0 ? (size_t)bufsize : 1);
    int ra = fdt_create_empty_tree(a.data(), bufsize);
    ASSERT_EQ(ra, oracle::create_empty_tree(b.data(), bufsize)) << bufsize;
    if (ra == 0) EXPECT_EQ(oracle::dump(a.data()), oracle::dump(b.data()));
  }
  Blob c({}, 200, 4);
  EXPECT_EQ(fdt_create_empty_tree(c.data(), 196), -FDT_ERR_ALIGNMENT);
}

// Replacing values with longer, shorter and empty ones; names that share suffixes with
// stored names; the errors for existing nodes, bad offsets and reservation indexes.
TEST(TreeWrites, EditsAndErrors) {
  open_and_run(load_tree("basic.dtb"), 4096, {
      {Kind::SetProp, "/soc/serial@1000", "reg", be(0x1000, 12)},
      {Kind::SetProp, "/soc/serial@1000", "reg", be(7, 1)},
      {Kind::SetProp, "/soc/serial@1000", "reg", {}},
      {Kind::SetProp, "/soc/serial@1000", "status", bytes("a much longer status text")},
      {Kind::SetProp, "/soc", "size-cells", be(1, 4)},
      {Kind::SetProp, "/soc", "cells", be(1, 4)},
      {Kind::SetProp, "/soc", "new-name", be(1, 3)},
      {Kind::SetProp, "/soc", "new-name", be(2, 5)},
      {Kind::SetProp, "/empty", "name", bytes("x")},
      {Kind::SetProp, "#4", "x", {}},
      {Kind::SetProp, "#100000", "x", {}},
      {Kind::AddSubnode, "/soc", "added@10"},
      {Kind::AddSubnode, "/soc", "added@10"},
      {Kind::AddSubnode, "/soc", "added"},
      {Kind::AddSubnode, "/soc", "serial"},
      {Kind::AddSubnode, "/empty", "child"},
      {Kind::AddSubnode, "/empty/child", "grandchild-with-a-long-name"},
      {Kind::AddSubnode, "#8", "x"},
      {Kind::SetPropInplace, "/soc/serial@2000", "status", bytes("enabled!")},
      {Kind::SetPropInplace, "/soc/serial@2000", "status", bytes("short")},
      {Kind::DelMemRsv, "/", "", {}, 5},
      {Kind::DelMemRsv, "/", "", {}, 0},
      {Kind::AddMemRsv, "/", "", {}, 0x9000},
      {Kind::AddMemRsv, "/", "", {}, 0xa000},
      {Kind::DelMemRsv, "/", "", {}, 1},
      {Kind::Pack},
      {Kind::SetProp, "/", "after-pack", be(1, 4)},
      {Kind::Pack},
  });
}

// Growth past the buffer: every call that needs room fails with -FDT_ERR_NOSPACE and
// leaves the tree as it was, while calls that fit still succeed.
TEST(TreeWrites, GrowthPastTheBuffer) {
  std::vector<uint8_t> tree = load_tree("basic.dtb");
  int used = (int)tree.size();
  for (int spare : {0, 3, 4, 12, 16, 20, 24, 40}) {
    SCOPED_TRACE(spare);
    open_and_run(tree, used + spare, {
        {Kind::SetProp, "/chosen", "bootargs", bytes("console=ttyAMA0 root=/dev/vda rw")},
        {Kind::SetProp, "/chosen", "brand-new-name", be(1, 4)},
        {Kind::SetProp, "/chosen", "bootargs", {}},
        {Kind::SetProp, "/chosen", "model", be(1, 4)},
        {Kind::SetProp, "/chosen", "brand-new-name", be(1, 4)},
        {Kind::AddSubnode, "/", "node-with-a-long-name"},
        {Kind::AddSubnode, "/", "n"},
        {Kind::AddMemRsv, "/", "", {}, 0x4000},
        {Kind::SetProp, "/chosen", "model", be(1, 64)},
        {Kind::DelAllMemRsv},
        {Kind::SetProp, "/chosen", "model", be(1, 64)},
        {Kind::Pack},
        {Kind::SetProp, "/", "model", be(1, 4)},
    });
  }
}

// Opening into buffers of every size around the needed one, from each version and
// block order; in place and over itself shifted.
TEST(TreeWrites, OpenInto) {
  std::vector<std::pair<const char*, std::vector<uint8_t>>> trees;
  for (const char* name : {"basic.dtb", "basic_padded.dtb", "basic_v16.dtb", "basic_v3.dtb",
                           "basic_v2.dtb"})
    trees.emplace_back(name, load_tree(name));
  trees.emplace_back("strings before struct", strings_before_struct(load_tree("basic.dtb")));
  for (const auto& [name, t] : trees) {
    SCOPED_TRACE(name);
    Blob src(t);
    int needed = -1;
    for (int size = (int)t.size() - 48; size <= (int)t.size() + 64; ++size) {
      Blob a({}, (size_t)size), b({}, (size_t)size);
      int ra = fdt_open_into(src.data(), a.data(), size);
      ASSERT_EQ(ra, oracle::open_into(src.data(), b.data(), size)) << size;
      if (ra == 0) {
        if (needed < 0) needed = size;
        ASSERT_EQ(oracle::dump(a.data()), oracle::dump(b.data())) << size;
      }
    }
    EXPECT_EQ(needed > 0, be32(t, kVersion) >= 16);
    // Over itself: same place, and shifted inside one buffer.
    for (size_t shift : {0, 8, 64}) {
      Blob a(t, t.size() * 3), b(t, t.size() * 3);
      int size = (int)t.size() * 2;
      int ra = fdt_open_into(a.data(), a.data() + shift, size);
      ASSERT_EQ(ra, oracle::open_into(b.data(), b.data() + shift, size)) << shift;
      if (ra != 0) continue;
      // When it rebuilds over the old tree, libfdt takes the boot CPU field from bytes
      // it has already overwritten; ours keeps the old tree's.
      EXPECT_EQ(be32(a.data() + shift + kBootCpu), be32(t, kBootCpu));
      put_be32(b.data() + shift + kBootCpu, be32(t, kBootCpu));
      EXPECT_EQ(oracle::dump(a.data() + shift), oracle::dump(b.data() + shift));
    }
  }
}

// A version above 17 is edited as 17; in-place writes keep it.
TEST(TreeWrites, NewerVersion) {
  Blob a({}, 1024), b({}, 1024);
  ASSERT_EQ(fdt_create_empty_tree(a.data(), 1024), 0);
  ASSERT_EQ(oracle::create_empty_tree(b.data(), 1024), 0);
  put_be32(a.data() + kVersion, 18);
  put_be32(b.data() + kVersion, 18);
  run_both(a, b, {{Kind::SetPropInplace, "/", "x", {}}, {Kind::SetProp, "/", "x", be(1, 4)},
                  {Kind::SetPropInplace, "/", "x", be(2, 4)}});
}

// Editing needs version 17 and the usual block order.
TEST(TreeWrites, RefusedLayouts) {
  std::vector<std::vector<uint8_t>> trees = {load_tree("basic_v16.dtb"),
                                             strings_before_struct(load_tree("basic.dtb"))};
  std::vector<Op> ops = {
      {Kind::SetProp, "/", "x", {}},       {Kind::AddSubnode, "/", "x"},
      {Kind::DelMemRsv, "/", "", {}, 0},   {Kind::AddMemRsv, "/", "", {}, 1},
      {Kind::Pack},                        {Kind::SetPropInplace, "/", "#size-cells", be(1, 4)},
  };
  for (const std::vector<uint8_t>& t : trees) {
    Blob a(t, t.size() + 256), b(t, t.size() + 256);
    put_be32(a.data() + kTotalSize, (uint32_t)a.size());
    put_be32(b.data() + kTotalSize, (uint32_t)b.size());
    run_both(a, b, ops);
  }
  EXPECT_EQ(fdt_setprop(Blob(trees[0]).data(), 0, "x", nullptr, 0), -FDT_ERR_BADVERSION);
  EXPECT_EQ(fdt_setprop(Blob(trees[1]).data(), 0, "x", nullptr, 0), -FDT_ERR_BADLAYOUT);
}

// The convenience forms write big-endian values of their width.
TEST(TreeWrites, ConvenienceForms) {
  Blob blob({}, 1024);
  uint8_t* fdt = blob.data();
  ASSERT_EQ(fdt_create_empty_tree(fdt, 1024), 0);
  ASSERT_EQ(fdt_setprop_u32(fdt, 0, "a", 0x11223344), 0);
  ASSERT_EQ(fdt_setprop_u64(fdt, 0, "b", 0x1122334455667788ull), 0);
  ASSERT_EQ(fdt_setprop_string(fdt, 0, "c", "text"), 0);
  ASSERT_EQ(fdt_setprop_empty(fdt, 0, "d"), 0);
  ASSERT_EQ(fdt_setprop_inplace_u32(fdt, 0, "a", 0xaabbccdd), 0);
  ASSERT_EQ(fdt_setprop_inplace_u64(fdt, 0, "b", 0x0102030405060708ull), 0);
  EXPECT_EQ(fdt_setprop_inplace_u32(fdt, 0, "b", 1), -FDT_ERR_NOSPACE);
  int len;
  const uint8_t* a = (const uint8_t*)oracle::getprop(fdt, 0, "a", &len);
  ASSERT_EQ(len, 4);
  EXPECT_EQ(be32(a), 0xaabbccddu);
  const uint8_t* b = (const uint8_t*)oracle::getprop(fdt, 0, "b", &len);
  ASSERT_EQ(len, 8);
  EXPECT_EQ(be32(b), 0x01020304u);
  EXPECT_EQ(be32(b + 4), 0x05060708u);
  EXPECT_STREQ((const char*)oracle::getprop(fdt, 0, "c", &len), "text");
  EXPECT_EQ(len, 5);
  EXPECT_NE(oracle::getprop(fdt, 0, "d", &len), nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(fdt_setprop(fdt, 0, "e", "x", -1), -FDT_ERR_BADVALUE);
}

}  // namespace
