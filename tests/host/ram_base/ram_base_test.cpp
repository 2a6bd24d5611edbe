// validate_ram_start and root_cell_count on small trees. Every tree ends exactly where
// its heap allocation ends, so AddressSanitizer reports any read past it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libfdt.h"
#include "oracle.h"
#include "ram_base.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Props = std::vector<std::pair<std::string, Bytes>>;

// Encodes each value as four big-endian bytes, the way device-tree properties store cells:
// 0x60100000 becomes 60 10 00 00.
Bytes cells(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back((uint8_t)(v >> shift));
  return out;
}
// The terminating null is part of the value, so "memory" gives 7 bytes.
Bytes text(const char* s) { return Bytes(s, s + strlen(s) + 1); }

const Bytes memory = text("memory");

// A tree whose root has root_props and one child per entry of nodes.
Bytes build(const Props& root_props, const std::vector<Props>& nodes) {
  // Working space for the writer only; the resize at the end cuts the vector to the tree's total
  // size, which lets Placed put the end of the tree at the end of its allocation.
  Bytes buf(8192);
  EXPECT_EQ(oracle::sw_create(buf.data(), (int)buf.size()), 0);
  oracle::sw_finish_reservemap(buf.data());
  oracle::sw_begin_node(buf.data(), "");
  for (const auto& [name, value] : root_props)
    oracle::sw_property(buf.data(), name.c_str(), value.data(), (int)value.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    // The names carry no hint of memory, so a case that finds a range shows that nodes are matched
    // by device_type.
    oracle::sw_begin_node(buf.data(), ("node@" + std::to_string(i)).c_str());
    for (const auto& [name, value] : nodes[i])
      oracle::sw_property(buf.data(), name.c_str(), value.data(), (int)value.size());
    oracle::sw_end_node(buf.data());
  }
  oracle::sw_end_node(buf.data());
  EXPECT_EQ(oracle::sw_finish(buf.data()), 0);
  buf.resize(oracle::totalsize(buf.data()));
  return buf;
}

// With these counts a reg entry is two cells, 8 bytes; with cells_2_2 it is four cells, 16 bytes,
// high word first.
Props cells_1_1 = {{"#address-cells", cells({1})}, {"#size-cells", cells({1})}};
Props cells_2_2 = {{"#address-cells", cells({2})}, {"#size-cells", cells({2})}};

// bytes at shift bytes into an allocation that ends with them.
struct Placed {
  // With shift 0 the tree starts at the allocation's own alignment; shift 4 moves it off an 8-byte
  // boundary on purpose. The address in at is valid only as long as this object lives.
  Placed(const Bytes& bytes, size_t shift = 0) : mem(new uint8_t[bytes.size() + shift]) {
    memcpy(mem.get() + shift, bytes.data(), bytes.size());
    at = (uintptr_t)(mem.get() + shift);
  }
  std::unique_ptr<uint8_t[]> mem;
  uintptr_t at;
};

// An expected value equal to estimate means the estimate is kept, either because a range holds it
// or because the tree gives no usable range.
struct Case {
  const char* name;
  uint32_t estimate;
  Bytes tree;
  uint32_t expected;
};

TEST(ValidateRamStart, Outcomes) {
  // Lies outside the range in low, so a case using both shows whether the tree was read: keeping e
  // and moving to low's start give different results.
  const uint32_t e = 0x80000000;
  // Covers 0x60100000 up to 0x70100000. The start is halfway between two multiples of 0x200000, so
  // rounding up gives 0x60200000.
  const Props low = {{"device_type", memory}, {"reg", cells({0x60100000, 0x10000000})}};
  // Some cases turn on 64-bit arithmetic. 0xc0000000 + 0x40000000 is 0x100000000, which would wrap
  // to 0 in 32 bits and lose the estimate 0xf8000000. Size cells {1, 0} mean 0x100000000, so a
  // range from 0x40000000 reaches past 0xf0000000. Rounding 0xffe00001 up would also give
  // 0x100000000, so the estimate stays, while 0xffe00000 is already a multiple of 2 MiB and is
  // returned as it is.
  std::vector<Case> cases = {
      {"estimate inside the only range", e,
       build(cells_1_1, {{{"device_type", memory}, {"reg", cells({0x80000000, 0x20000000})}}}), e},
      {"lowest range start rounded up to 2 MiB", e, build(cells_1_1, {low}), 0x60200000},
      {"no root cell counts: both 1", e, build({}, {low}), 0x60200000},
      {"2-byte #size-cells is taken as 1", e,
       build({{"#address-cells", cells({1})}, {"#size-cells", {0, 2}}}, {low}), 0x60200000},
      {"#address-cells 3: no node looked at", e,
       build({{"#address-cells", cells({3})}, {"#size-cells", cells({1})}},
             {{{"device_type", memory}, {"reg", cells({0, 0x60100000, 0x10000000})}}}), e},
      {"#size-cells 3", e, build({{"#size-cells", cells({3})}}, {low}), e},
      {"a later node holds the estimate", e,
       build(cells_1_1, {low, {{"device_type", memory}, {"reg", cells({0x80000000, 0x1000})}}}), e},
      {"range ending exactly at 4 GiB", 0xf8000000,
       build(cells_1_1, {{{"device_type", memory}, {"reg", cells({0xc0000000, 0x40000000})}}}),
       0xf8000000},
      {"entries above 4 GiB and of size 0 are skipped", e,
       build(cells_2_2, {{{"device_type", memory},
                          {"reg", cells({1, 0, 0, 0x10000000, 0, 0x40000000, 0, 0})}}}), e},
      {"two-cell address and size", e,
       build(cells_2_2, {{{"device_type", memory}, {"reg", cells({0, 0x60100000, 0, 0x10000000})}}}),
       0x60200000},
      {"64-bit size holds an estimate beyond 32-bit sizes", 0xf0000000,
       build({{"#size-cells", cells({2})}},
             {{{"device_type", memory}, {"reg", cells({0x40000000, 1, 0})}}}), 0xf0000000},
      {"usable memory wins over reg", e,
       build(cells_1_1, {{{"device_type", memory},
                          {"velmo,usable-memory", cells({0x90000000, 0x1000000})},
                          {"reg", cells({0x80000000, 0x40000000})}}}), 0x90000000},
      {"usable memory too short skips the node", e,
       build(cells_1_1, {{{"device_type", memory},
                          {"velmo,usable-memory", cells({0x90000000})},
                          {"reg", cells({0x60000000, 0x1000})}}}), e},
      {"trailing cells of a partial entry are ignored", e,
       build(cells_1_1, {{{"device_type", memory}, {"reg", cells({0x60100000, 0x10000000, 0x400000})}}}),
       0x60200000},
      {"trailing bytes of a partial cell are ignored", e,
       build(cells_1_1, {{{"device_type", memory},
                          {"reg", Bytes{0x60, 0x10, 0, 0, 0x10, 0, 0, 0, 0x40, 0x00}}}}), 0x60200000},
      {"lowest over every entry of every node", e,
       build(cells_1_1, {{{"device_type", memory}, {"reg", cells({0x70000000, 0x1000, 0x50000001, 0x1000})}},
                         low}), 0x50200000},
      {"memory node without range property, other nodes' reg", e,
       build(cells_1_1, {{{"device_type", memory}},
                         {{"device_type", text("cpu")}, {"reg", cells({0x60100000, 0x1000})}},
                         {{"reg", cells({0x60100000, 0x1000})}}}), e},
      {"device_type not exactly \"memory\"", e,
       build(cells_1_1, {{{"device_type", text("memoryx")}, {"reg", cells({0x60100000, 0x1000})}},
                         {{"device_type", text("memor")}, {"reg", cells({0x60100000, 0x1000})}},
                         {{"device_type", Bytes(memory.begin(), memory.end() - 1)},
                          {"reg", cells({0x60100000, 0x1000})}}}), e},
      {"a lowest of 0 gives 0", e,
       build(cells_1_1, {{{"device_type", memory}, {"reg", cells({0, 0x1000})}}}), 0},
      {"an aligned lowest is kept", e,
       build(cells_1_1, {{{"device_type", memory}, {"reg", cells({0x40000000, 0x1000})}}}), 0x40000000},
      // The two open choices.
      {"#address-cells 0", e, build({{"#address-cells", cells({0})}}, {low}), e},
      {"#size-cells 0", e, build({{"#size-cells", cells({0})}}, {low}), e},
      {"both cell counts 0", e,
       build({{"#address-cells", cells({0})}, {"#size-cells", cells({0})}}, {low}), e},
      {"lowest above 0xffe00000 cannot be rounded up", e,
       build(cells_1_1, {{{"device_type", memory}, {"reg", cells({0xffe00001, 0x1000})}}}), e},
      {"lowest 0xffffffff", e,
       build(cells_1_1, {{{"device_type", memory}, {"reg", cells({0xffffffff, 1})}}}), e},
      {"lowest exactly 0xffe00000", e,
       build(cells_1_1, {{{"device_type", memory}, {"reg", cells({0xffe00000, 0x1000})}}}), 0xffe00000},
      {"tree without memory nodes", e, build(cells_1_1, {}), e},
  };
  for (const Case& c : cases) {
    Placed tree(c.tree);
    // EXPECT and not ASSERT, so one failing case does not hide the rest; the name tells which row
    // it was.
    EXPECT_EQ(validate_ram_start(c.estimate, tree.at), c.expected) << c.name;
  }
}

TEST(ValidateRamStart, NotATreeOrUnusable) {
  const uint32_t e = 0x60000000;
  EXPECT_EQ(validate_ram_start(e, 0), e);

  // A tag list: ATAG_CORE, ATAG_MEM at 0x40000000, ATAG_NONE.
  Placed tags(cells({5, 0x54410001, 0, 0, 0, 4, 0x54410002, 0x10000000, 0x40000000, 0, 0}));
  // The first word is 5 and not the device-tree magic, so the memory address inside the list has
  // no effect.
  EXPECT_EQ(validate_ram_start(e, tags.at), e);

  // A tree that would move the base, placed 4 bytes off an 8-byte boundary.
  Bytes good = build(cells_1_1, {{{"device_type", memory}, {"reg", cells({0x40100000, 0x1000})}}});
  // The control for the cases below: intact and aligned, this tree moves the base from e to
  // 0x40100000 rounded up. When a damaged copy gives e, the damage is the cause. The temporary
  // Placed lives until the end of the full expression, so the call reads live memory.
  ASSERT_EQ(validate_ram_start(e, Placed(good).at), 0x40200000u);
  Placed unaligned(good, 4);
  EXPECT_EQ(validate_ram_start(e, unaligned.at), e);

  // Damaged before the first node: the structure block starts with its end tag.
  Bytes no_nodes = good;
  // Header offset 8 holds the offset of the structure block; its first word, the root's begin tag,
  // is overwritten with FDT_END.
  uint32_t st = fdt32_ld((const fdt32_t*)&good[8]);
  fdt32_st(&no_nodes[st], FDT_END);
  EXPECT_EQ(validate_ram_start(e, Placed(no_nodes).at), e);

  // Damaged headers behind a good magic: total sizes that cannot hold the header or
  // the blocks, and a blob cut to what its header claims.
  for (uint32_t total : {8u, 39u, 0x80000000u, 0xffffffffu}) {
    // 8 and 39 are less than the 40-byte header, and the two large values are negative when taken
    // as a signed int. The allocation keeps its real size, so trusting the claimed total would
    // read past it.
    Bytes bad = good;
    fdt32_st(&bad[4], total);
    EXPECT_EQ(validate_ram_start(e, Placed(bad).at), e) << total;
  }
  // Here the total size is true, but the structure block the header describes runs past byte 64.
  Bytes short_blob(good.begin(), good.begin() + 64);
  fdt32_st(&short_blob[4], 64);
  EXPECT_EQ(validate_ram_start(e, Placed(short_blob).at), e);
  // A memory node whose range runs out of the structure block (its last 4 bytes and the
  // closing tags are cut off): the range is not read and the walk ends there.
  Bytes cut = good;
  // Header offset 36 holds the structure block's size. The two end-node tags and FDT_END take 12
  // of the 16 bytes, and the other 4 are the size cell of reg, which build wrote after
  // device_type. The bytes stay in the blob; only the claimed size shrinks.
  fdt32_st(&cut[36], fdt32_ld((const fdt32_t*)&cut[36]) - 16);
  EXPECT_EQ(validate_ram_start(e, Placed(cut).at), e);
}

// A stored 0 is returned as 0 and is not replaced by the default of 1, which is for a property
// that is missing or shorter than one cell. validate_ram_start depends on the difference: it keeps
// its estimate for a count of 0 but reads ranges with a count of 1.
TEST(RootCellCount, ValueOrOne) {
  struct {
    const char* name;
    Bytes tree;
    uint32_t expected;
  } cases[] = {
      {"missing", build({}, {}), 1},
      {"4 bytes", build({{"#address-cells", cells({2})}}, {}), 2},
      {"longer: first cell", build({{"#address-cells", cells({3, 7})}}, {}), 3},
      {"shorter than 4 bytes", build({{"#address-cells", {0, 0, 2}}}, {}), 1},
      {"zero", build({{"#address-cells", cells({0})}}, {}), 0},
  };
  for (const auto& c : cases) {
    Placed tree(c.tree);
    EXPECT_EQ(root_cell_count((const void*)tree.at, "#address-cells"), c.expected) << c.name;
  }
  // The tree stores 2, so a result of 1 shows that the misaligned tree was refused and the default
  // returned.
  Placed unaligned(build({{"#address-cells", cells({2})}}, {}), 4);
  EXPECT_EQ(root_cell_count((const void*)unaligned.at, "#address-cells"), 1u);
}

}  // namespace
