// Inputs the fuzz targets found (tests/fuzz/regressions), each against the call it broke.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot_options.h"
#include "libfdt.h"
#include "ram_base.h"

namespace {

// A file that cannot be opened is recorded as a failure with its name, and the result is then
// empty.
std::vector<uint8_t> input(const std::string& name) {
  std::ifstream f(std::string(REGRESSIONS) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The blob in an 8-byte-aligned block of at least its total size.
struct blob {
  std::vector<uint64_t> words;
  explicit blob(const std::vector<uint8_t>& bytes, size_t room = 0) {
    // The total size occupies bytes 4 to 7 of the header, so shorter input counts as claiming 0.
    size_t total = bytes.size() >= 8 ? fdt_totalsize(bytes.data()) : 0;
    size_t size = std::max(bytes.size(), total) + room;
    // Rounds up to whole words: 100 bytes claiming 120 get 15 words, and the 20 bytes past the
    // input are zero.
    words.assign((size + 7) / 8, 0);
    std::memcpy(words.data(), bytes.data(), bytes.size());
  }
  void* data() { return words.data(); }
};

TEST(FuzzRegressions, LoneQuoteIsAnEmptyToken) {
  std::vector<uint8_t> text = input("fuzz_command_line/quote_alone");
  text.push_back(0);
  char* name = nullptr;
  // Starts as a non-null dummy, so the check for nullptr passes only if the parser stored it.
  char* value = reinterpret_cast<char*>(1);
  char* rest = split_next_param(reinterpret_cast<char*>(text.data()), &name, &value);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(*rest, '\0');
}

TEST(FuzzRegressions, OpenIntoWritesVersion17) {
  blob tree(input("fuzz_fdt/open_into_later_version.dtb"));
  ASSERT_GT(fdt_version(tree.data()), 17u);
  // 64-bit elements give the output buffer the 8-byte alignment a tree needs.
  std::vector<uint64_t> out(0x4000 / 8);
  ASSERT_EQ(fdt_open_into(tree.data(), out.data(), 0x4000), 0);
  EXPECT_EQ(fdt_version(out.data()), 17u);
  EXPECT_EQ(fdt_last_comp_version(out.data()), 16u);
}

TEST(FuzzRegressions, PropertiesOfAMisalignedStructureBlock) {
  blob tree(input("fuzz_fdt/unaligned_structure_block.dtb"));
  // Makes sure the input still has the misaligned block this test is about.
  ASSERT_NE(fdt_off_dt_struct(tree.data()) % 4, 0u);
  // Every property the walk finds is read by byte offset; the sanitizer sees no
  // misaligned access.
  int found = 0;
  for (int node = 0; node >= 0; node = fdt_next_node(tree.data(), node, nullptr)) {
    for (int p = fdt_first_property_offset(tree.data(), node); p >= 0;
         p = fdt_next_property_offset(tree.data(), p)) {
      const char* name = nullptr;
      int len = 0;
      // The results are dropped; both calls are made for the memory reads they do.
      fdt_getprop_by_offset(tree.data(), p, &name, &len);
      fdt_get_property_by_offset(tree.data(), p, &len);
      found++;
    }
  }
  // Without this the test would pass on a tree where the walk finds no property.
  EXPECT_GT(found, 0);
}

TEST(FuzzRegressions, RangePast2To64HoldsTheEstimate) {
  blob tree(input("fuzz_ram_base/range_past_2_64.dtb"));
  // The tree is passed as an integer address. The 8-byte alignment from blob matters, since
  // validate_ram_start leaves the estimate alone for a tree off such a boundary.
  uintptr_t at = reinterpret_cast<uintptr_t>(tree.data());
  EXPECT_EQ(validate_ram_start(0xf8000000u, at), 0xf8000000u);
}

}  // namespace
