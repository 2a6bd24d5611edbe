// Damaged trees: every call gives an error, and nothing is read outside the blob. Each
// blob ends exactly where its heap allocation ends, so AddressSanitizer reports any
// read past it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libfdt.h"
#include "oracle.h"
#include "test_blob.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Calls every entry point on the blob and returns how many gave a result that is not an
// error. Writing calls get their own copies.
int successes(const Bytes& damaged) {
  int ok = 0;
  auto count = [&](bool success) { ok += success ? 1 : 0; };
  Blob blob(damaged);
  uint8_t* fdt = blob.data();
  int len;
  uint64_t a, s;
  count(fdt_check_header(fdt) >= 0);
  count(fdt_path_offset(fdt, "/") >= 0);
  count(fdt_path_offset(fdt, "/chosen") >= 0);
  count(fdt_path_offset(fdt, "serial0") >= 0);
  count(fdt_subnode_offset(fdt, 0, "chosen") >= 0);
  count(fdt_getprop(fdt, 0, "model", &len) != nullptr);
  count(fdt_get_name(fdt, 0, &len) != nullptr);
  count(fdt_get_string(fdt, 0, &len) != nullptr);
  count(fdt_get_alias(fdt, "soc") != nullptr);
  count(fdt_next_node(fdt, -1, nullptr) >= 0);
  count(fdt_num_mem_rsv(fdt) >= 0);
  count(fdt_get_mem_rsv(fdt, 0, &a, &s) >= 0);
  count(fdt_first_property_offset(fdt, 0) >= 0);
  count(fdt_getprop_by_offset(fdt, 8, nullptr, &len) != nullptr);
  count(fdt_offset_ptr(fdt, 0, 4) != nullptr);
  int next;
  count(fdt_next_tag(fdt, 0, &next) != FDT_END || next >= 0);
  Blob out({}, 8192);
  count(fdt_open_into(fdt, out.data(), 8192) >= 0);
  count(fdt_move(fdt, out.data(), 8192) >= 0);
  count(fdt_setprop_inplace_u32(Blob(damaged).data(), 0, "#size-cells", 1) >= 0);
  count(fdt_setprop_u32(Blob(damaged).data(), 0, "#size-cells", 1) >= 0);
  count(fdt_add_subnode(Blob(damaged).data(), 0, "new") >= 0);
  count(fdt_del_mem_rsv(Blob(damaged).data(), 0) >= 0);
  count(fdt_add_mem_rsv(Blob(damaged).data(), 1, 1) >= 0);
  count(fdt_pack(Blob(damaged).data()) >= 0);
  return ok;
}

// Walks every node and property, reading each value; returns the walk's last result.
int exercise(const Bytes& damaged) {
  Blob blob(damaged);
  const uint8_t* fdt = blob.data();
  int node = -1, depth = 0;
  for (int guard = 0; guard < 10000; ++guard) {
    node = fdt_next_node(fdt, node, &depth);
    if (node < 0) return node;
    int len;
    fdt_get_name(fdt, node, &len);
    for (const char* n : {"reg", "device_type", "model", "compatible", "status"}) {
      const uint8_t* v = (const uint8_t*)fdt_getprop(fdt, node, n, &len);
      if (v) for (int i = 0; i < len; ++i) (void)*(volatile const uint8_t*)(v + i);
    }
    for (int p = fdt_first_property_offset(fdt, node); p >= 0; p = fdt_next_property_offset(fdt, p)) {
      const char* name;
      const uint8_t* v = (const uint8_t*)fdt_getprop_by_offset(fdt, p, &name, &len);
      if (v) for (int i = 0; i < len; ++i) (void)*(volatile const uint8_t*)(v + i);
    }
    fdt_subnode_offset(fdt, node, "serial");
  }
  return 0;
}

Bytes basic() { return load_tree("basic.dtb"); }

Bytes with_field(Bytes t, size_t field, uint32_t v) {
  put_be32(t, field, v);
  return t;
}

// The first n bytes, with the header's total size saying n.
Bytes truncated(Bytes t, size_t n) {
  t.resize(n);
  put_be32(t, kTotalSize, (uint32_t)n);
  return t;
}

// Structure-block offsets of a node and of a property record, found by libfdt.
int node_at(const Bytes& t, const char* path) { return oracle::path_offset(Blob(t).data(), path); }
uint32_t prop_at(const Bytes& t, const char* path, const char* name) {
  Blob b(t);
  const uint8_t* v = (const uint8_t*)oracle::getprop(b.data(), oracle::path_offset(b.data(), path), name, nullptr);
  return (uint32_t)(v - b.data()) - be32(t, kOffStruct) - 12;
}

// Ends the structure block (placed last in the blob) after size bytes.
Bytes struct_cut(Bytes t, uint32_t size) {
  t = strings_before_struct(t);
  put_be32(t, kSizeStruct, size);
  return truncated(t, be32(t, kOffStruct) + size);
}

struct HeaderCase {
  const char* name;
  Bytes tree;
  int check;  // what fdt_check_header says
};

TEST(DamagedTrees, HeaderDamageFailsEveryCall) {
  Bytes t = basic();
  uint32_t total = be32(t, kTotalSize), st = be32(t, kOffStruct), str = be32(t, kOffStrings);
  uint32_t st_size = be32(t, kSizeStruct);
  std::vector<HeaderCase> cases = {
      {"bad magic", with_field(t, kMagic, 0xd00dfeee), -FDT_ERR_BADMAGIC},
      {"sequential-write magic", with_field(t, kMagic, ~FDT_MAGIC), -FDT_ERR_BADMAGIC},
      {"version 1", with_field(t, kVersion, 1), -FDT_ERR_BADVERSION},
      {"version 0", with_field(t, kVersion, 0), -FDT_ERR_BADVERSION},
      {"last compatible 18", with_field(t, kLastComp, 18), -FDT_ERR_BADVERSION},
      {"version below last compatible", with_field(with_field(t, kVersion, 16), kLastComp, 17),
       -FDT_ERR_BADVERSION},
      {"cut to the header", truncated(t, 40), -FDT_ERR_TRUNCATED},
      {"cut inside the structure block", truncated(t, st + 20), -FDT_ERR_TRUNCATED},
      {"cut inside the strings block", truncated(t, total - 5), -FDT_ERR_TRUNCATED},
      {"total size below the header", with_field(t, kTotalSize, 20), -FDT_ERR_TRUNCATED},
      {"total size beyond int", with_field(t, kTotalSize, 0x80000000u), -FDT_ERR_TRUNCATED},
      {"structure block outside", with_field(t, kOffStruct, total + 4), -FDT_ERR_TRUNCATED},
      {"structure block inside the header", with_field(t, kOffStruct, 8), -FDT_ERR_TRUNCATED},
      {"structure size past the end", with_field(t, kSizeStruct, total), -FDT_ERR_TRUNCATED},
      {"structure size wrapping", with_field(t, kSizeStruct, 0xfffffff0u), -FDT_ERR_TRUNCATED},
      {"strings block outside", with_field(t, kOffStrings, total + 1), -FDT_ERR_TRUNCATED},
      {"strings size wrapping", with_field(t, kSizeStrings, 0xffffff00u), -FDT_ERR_TRUNCATED},
      {"reservation map outside", with_field(t, kOffRsv, total + 16), -FDT_ERR_TRUNCATED},
      {"strings inside the structure block", with_field(t, kOffStrings, st + 8), -FDT_ERR_TRUNCATED},
      {"structure block over the strings", with_field(t, kSizeStruct, st_size + 16), -FDT_ERR_TRUNCATED},
      {"reservation map inside the structure block", with_field(t, kOffRsv, st + 8),
       -FDT_ERR_TRUNCATED},
      {"reservation map inside the strings", with_field(t, kOffRsv, str), -FDT_ERR_TRUNCATED},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fdt_check_header(Blob(c.tree).data()), c.check);
    EXPECT_EQ(successes(c.tree), 0);
  }
  // The plain header faults are judged as libfdt judges them.
  for (size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(oracle::check_header(Blob(cases[i].tree).data()), cases[i].check) << cases[i].name;
  }
}

struct StructureCase {
  const char* name;
  Bytes tree;
  int walk;         // the last result of a walk over all nodes
  const char* path; // a lookup through the damage
  int lookup;       // what fdt_path_offset gives for it
};

TEST(DamagedTrees, StructureDamageFailsWhereItIsMet) {
  Bytes t = basic();
  Bytes long_value = t, bad_tag = t, bad_nameoff = t;
  uint32_t st = be32(t, kOffStruct);
  uint32_t model = prop_at(t, "/", "model");
  put_be32(long_value, st + model + 4, 0x7ffffff0u);
  put_be32(bad_nameoff, st + model + 8, 0x10000);
  put_be32(bad_tag, st + node_at(t, "/soc"), 7);
  uint32_t serial_name = node_at(t, "/soc/serial@1000") + 4;
  uint32_t deeper_value = prop_at(t, "/soc/bus/deep/deeper", "bytes") + 12;
  uint32_t end = be32(t, kSizeStruct);

  std::vector<StructureCase> cases = {
      {"node name runs out of the block", struct_cut(t, serial_name + 4), -FDT_ERR_TRUNCATED,
       "/soc/serial@1000", -FDT_ERR_TRUNCATED},
      {"property value runs out of the block", struct_cut(t, deeper_value + 4),
       -FDT_ERR_TRUNCATED, "/empty", -FDT_ERR_TRUNCATED},
      // Lookups stop at the root's end, before the missing tag.
      {"no end tag", struct_cut(t, end - 4), -FDT_ERR_TRUNCATED, "/nope", -FDT_ERR_NOTFOUND},
      {"property length too large", long_value, -FDT_ERR_TRUNCATED, "/chosen",
       -FDT_ERR_TRUNCATED},
      {"unknown tag", bad_tag, -FDT_ERR_BADSTRUCTURE, "/soc/bus", -FDT_ERR_BADSTRUCTURE},
  };
  for (const StructureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Blob blob(c.tree);
    EXPECT_EQ(fdt_check_header(blob.data()), 0);
    EXPECT_EQ(exercise(c.tree), c.walk);
    EXPECT_EQ(fdt_path_offset(blob.data(), c.path), c.lookup);
    Blob out({}, 8192);
    int opened = fdt_open_into(blob.data(), out.data(), 8192);
    if (opened == 0) EXPECT_EQ(exercise(Bytes(out.data(), out.data() + 8192)), c.walk);
  }

  // A property name outside the strings block fails every name lookup that meets it.
  Blob b(bad_nameoff);
  int len;
  EXPECT_EQ(fdt_getprop(b.data(), 0, "compatible", &len), nullptr);
  EXPECT_EQ(len, -FDT_ERR_BADOFFSET);
  EXPECT_EQ(fdt_setprop_u32(b.data(), 0, "compatible", 1), -FDT_ERR_BADOFFSET);
  EXPECT_EQ(exercise(bad_nameoff), -FDT_ERR_NOTFOUND);
}

// The strings block ends without the NUL of its last name: looking that property up
// fails, and nothing past the block is read.
TEST(DamagedTrees, UnterminatedPropertyName) {
  Bytes t = basic();
  uint32_t str = be32(t, kOffStrings), size = be32(t, kSizeStrings);
  ASSERT_EQ(str + size, t.size());
  uint32_t last_off = size - 1;
  while (last_off > 0 && t[str + last_off - 1] != 0) --last_off;
  std::string last(reinterpret_cast<const char*>(&t[str + last_off]));
  Bytes damaged = truncated(with_field(t, kSizeStrings, size - 1), t.size() - 1);
  Blob blob(damaged);
  int len;
  EXPECT_EQ(fdt_get_string(blob.data(), (int)last_off, &len), nullptr);
  EXPECT_EQ(len, -FDT_ERR_TRUNCATED);
  // Find the node that holds the property and look it up by name.
  bool met = false;
  for (int node = fdt_next_node(blob.data(), -1, nullptr); node >= 0;
       node = fdt_next_node(blob.data(), node, nullptr)) {
    const void* v = fdt_getprop(blob.data(), node, last.c_str(), &len);
    if (!v && len == -FDT_ERR_TRUNCATED) met = true;
  }
  EXPECT_TRUE(met) << last;
  exercise(damaged);
}

// The reservation map must end with its (0, 0) entry inside the blob.
TEST(DamagedTrees, ReservationMapWithoutTerminator) {
  Bytes t = strings_before_struct(basic());
  // Move the map to the very end: two entries, no terminator.
  uint32_t rsv = be32(t, kOffRsv);
  Bytes entries(t.begin() + rsv, t.begin() + rsv + 32);
  t.insert(t.end(), entries.begin(), entries.end());
  put_be32(t, kOffRsv, (uint32_t)t.size() - 32);
  put_be32(t, kTotalSize, (uint32_t)t.size());
  Blob blob(t);
  EXPECT_EQ(fdt_num_mem_rsv(blob.data()), -FDT_ERR_TRUNCATED);
  uint64_t a, s;
  EXPECT_EQ(fdt_get_mem_rsv(blob.data(), 1, &a, &s), 0);
  EXPECT_EQ(fdt_get_mem_rsv(blob.data(), 2, &a, &s), -FDT_ERR_BADOFFSET);
  Blob out({}, 8192);
  EXPECT_EQ(fdt_open_into(blob.data(), out.data(), 8192), -FDT_ERR_TRUNCATED);
  EXPECT_EQ(fdt_del_mem_rsv(blob.data(), 0), -FDT_ERR_TRUNCATED);
}

}  // namespace
