// cpu_cache_table as assembled from cache.S: which row each main ID selects and which
// routine each of that row's slots runs, decoded from the linked instructions.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cache_table.h"

namespace {

// Compared as a whole word, so a return written in another form, such as bx lr, would not be
// recognised as an empty slot.
constexpr uint32_t kReturnInsn = 0xe1a0f00e;  // mov pc, lr: the operation does nothing

// The linked cache code: its bytes, where they start, and the symbols.
struct linked_code {
  // Byte 0 here is the byte linked at text_addr, so the two fields are only meaningful together.
  std::vector<uint8_t> text;
  uint32_t text_addr = 0;
  std::map<std::string, uint32_t> symbols;
  // The reverse of symbols, for turning a branch target back into a name. It holds one name per
  // address: if two routines start at the same place, the one later in the symbol table stays.
  std::map<uint32_t, std::string> functions;  // start address -> routine name

  // Takes a linked address, not a file offset: with text_addr at 0x8000, address 0x8010 reads
  // bytes 16 to 19 of text. The word comes out in host byte order, so host and image must agree on
  // it.
  uint32_t word(uint32_t addr) const {
    uint32_t v;
    EXPECT_GE(addr, text_addr);
    EXPECT_LE(addr - text_addr + 4, text.size());
    std::memcpy(&v, &text[addr - text_addr], 4);
    return v;
  }
};

// Fills out from the ELF file and returns false for a file that is too short, not ELF, not ARM or
// without code in .text. A path that cannot be opened reads as an empty file and fails the size
// check.
bool load(const char* path, linked_code& out) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (file.size() < sizeof(Elf32_Ehdr)) return false;
  Elf32_Ehdr eh;
  // Headers are copied out with memcpy because the byte vector promises no alignment for the ELF
  // structs.
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_machine != EM_ARM) return false;
  std::vector<Elf32_Shdr> sh(eh.e_shnum);
  for (size_t i = 0; i < sh.size(); ++i)
    std::memcpy(&sh[i], &file[eh.e_shoff + i * eh.e_shentsize], sizeof(Elf32_Shdr));
  // Section names are offsets into the string table that e_shstrndx selects, so this has to be
  // found before any section can be recognised by name.
  const char* names = reinterpret_cast<const char*>(&file[sh[eh.e_shstrndx].sh_offset]);
  for (const Elf32_Shdr& s : sh) {
    if (std::strcmp(names + s.sh_name, ".text") == 0) {
      out.text.assign(&file[s.sh_offset], &file[s.sh_offset] + s.sh_size);
      out.text_addr = s.sh_addr;
    }
    if (s.sh_type != SHT_SYMTAB) continue;
    // For a symbol table, sh_link is the index of the string section its names live in, which is a
    // different one from the section names above.
    const char* strings = reinterpret_cast<const char*>(&file[sh[s.sh_link].sh_offset]);
    for (size_t off = 0; off + sizeof(Elf32_Sym) <= s.sh_size; off += sizeof(Elf32_Sym)) {
      Elf32_Sym sym;
      std::memcpy(&sym, &file[s.sh_offset + off], sizeof sym);
      // Absolute symbols are plain constants and undefined ones have no place in the image, so
      // neither may pass for an address in the code.
      if (sym.st_name == 0 || sym.st_shndx == SHN_ABS || sym.st_shndx == SHN_UNDEF) continue;
      std::string name = strings + sym.st_name;
      if (name[0] == '$') continue;  // mapping symbols
      out.symbols[name] = sym.st_value;
      // Only symbols typed as functions count as routines. A slot that branches to a data label or
      // an untyped label is therefore reported as not reaching a routine start.
      if (ELF32_ST_TYPE(sym.st_info) == STT_FUNC) out.functions[sym.st_value] = name;
    }
  }
  return !out.text.empty();
}

class CacheTable : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the file is parsed a single time and all tests share the
  // result. The outcome is only stored here and asserted in SetUp.
  static void SetUpTestSuite() { loaded_ = load(CACHE_TABLE_ELF, code_); }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so table() can use at() without
    // the symbol lookup throwing.
    ASSERT_TRUE(loaded_) << "cannot read " << CACHE_TABLE_ELF;
    ASSERT_EQ(code_.symbols.count("cpu_cache_table"), 1u);
  }

  static uint32_t table() { return code_.symbols.at("cpu_cache_table"); }

  // Rebuilds a row from the image field by field at the CACHE_ROW_ offsets. The three slot fields
  // receive instruction words, not addresses of routines.
  static cache_table_row row(int i) {
    cache_table_row r;
    uint32_t at = table() + i * CACHE_ROW_SIZE;
    r.id = code_.word(at + CACHE_ROW_ID);
    r.mask = code_.word(at + CACHE_ROW_MASK);
    r.enable_slot = code_.word(at + CACHE_ROW_ENABLE);
    r.disable_slot = code_.word(at + CACHE_ROW_DISABLE);
    r.clean_slot = code_.word(at + CACHE_ROW_CLEAN);
    return r;
  }

  // The match rule of the dispatcher: the first row with ((id ^ midr) & mask) == 0.
  static int select(uint32_t midr) {
    // Order decides: several rows may match one ID and the lowest index wins. The -1 is reached
    // only if the last row does not match everything.
    for (int i = 0; i < CACHE_TABLE_ROWS; ++i) {
      cache_table_row r = row(i);
      if (((midr ^ r.id) & r.mask) == 0) return i;
    }
    return -1;
  }

  // What a slot runs: "none" for a return, else the routine its branch reaches.
  static std::string slot_routine(int i, uint32_t offset) {
    // The slot's own address is kept, since the branch in it is relative to where it stands.
    uint32_t at = table() + i * CACHE_ROW_SIZE + offset;
    uint32_t insn = code_.word(at);
    if (insn == kReturnInsn) return "none";
    // The top byte 0xea is an unconditional B. A conditional branch or a BL (0xeb) fails here, as
    // the slot must jump away without touching lr.
    if ((insn & 0xff000000) != 0xea000000) return "not a branch";
    // The left shift drops the opcode and brings the sign bit of imm24 to bit 31; the arithmetic
    // right shift by 6 leaves the value times 4. For 0xeafffffe, 0xfffffe00 is -512 and becomes
    // -8, so the target below is the slot itself.
    int32_t imm = static_cast<int32_t>(insn << 8) >> 6;  // sign-extended imm24 * 4
    // In ARM state the program counter reads 8 bytes past the executing instruction, hence the
    // extra 8.
    uint32_t target = at + 8 + imm;
    auto it = code_.functions.find(target);
    return it == code_.functions.end() ? "not a routine start" : it->second;
  }

  static linked_code code_;
  static bool loaded_;
};

linked_code CacheTable::code_;
bool CacheTable::loaded_;

TEST_F(CacheTable, NineteenRowsEndingWithOneThatMatchesEverything) {
  // With ID and mask both 0 the match rule gives 0 for any main ID, which makes this row the
  // fallback.
  EXPECT_EQ(row(CACHE_TABLE_ROWS - 1).id, 0u);
  EXPECT_EQ(row(CACHE_TABLE_ROWS - 1).mask, 0u);
  // A zero mask in an earlier row would match every CPU and hide all the rows behind it.
  for (int i = 0; i < CACHE_TABLE_ROWS - 1; ++i) EXPECT_NE(row(i).mask, 0u) << "row " << i;
  // The table ends exactly where stop_caching begins: no row more, none less.
  EXPECT_EQ(code_.symbols.at("stop_caching"), table() + CACHE_TABLE_ROWS * CACHE_ROW_SIZE);
  for (int i = 0; i < CACHE_TABLE_ROWS; ++i)
    for (uint32_t slot : {CACHE_ROW_ENABLE, CACHE_ROW_DISABLE, CACHE_ROW_CLEAN}) {
      // Both failure strings are tested, so each slot must hold either the return instruction or a
      // branch to the exact first instruction of a known routine.
      std::string r = slot_routine(i, slot);
      EXPECT_NE(r, "not a branch") << "row " << i << " slot " << slot;
      EXPECT_NE(r, "not a routine start") << "row " << i << " slot " << slot;
    }
}

struct selection {
  // The main ID as the CPU reports it, fed to select() unchanged.
  uint32_t midr;
  // Index counted from 0, so 18 is the catch-all row.
  int row;
  const char* enable;
  const char* disable;
  const char* clean;
  const char* cpu;
};

constexpr const char* kLegacyOn = "enable_legacy_mmu";
constexpr const char* kLegacyOff = "disable_legacy_mmu";
constexpr const char* kCpuidOn = "enable_cpuid_mmu";
constexpr const char* kCpuidOff = "disable_cpuid_mmu";
constexpr const char* kCpuidClean = "flush_cpuid_dcache";

// Every row from 0 to 18 appears at least once. A new row shifts the indices of those behind it,
// so the expected numbers here have to move along with the table.
const selection kSelections[] = {
    // Specific implementers and parts win over the architecture rows.
    {0x41059461, 4, "enable_region_unit", "disable_region_unit", "flush_region_unit_by_index",
     "arm946"},
    {0x410fc075, 17, kCpuidOn, kCpuidOff, kCpuidClean, "cortex-a7"},
    {0x4107b362, 16, "enable_legacy_mmu_unaligned", kLegacyOff, "flush_whole_dcache_unified",
     "arm1136-r2"},
    {0x41069265, 5, kLegacyOn, kLegacyOff, "flush_by_test_clean", "arm926"},
    {0x41129200, 13, kLegacyOn, kLegacyOff, "flush_by_displacement", "ARM920T"},
    {0x41560610, 0, "none", "none", "none", "ARM610"},
    {0x12345678, 18, "none", "none", "none", "unknown"},
    // The other CPUs QEMU offers.
    {0x4106a262, 15, kLegacyOn, kLegacyOff, "flush_by_test_clean", "arm1026"},
    {0x4117b363, 16, "enable_legacy_mmu_unaligned", kLegacyOff, "flush_whole_dcache_unified",
     "arm1136"},
    {0x410fb767, 17, kCpuidOn, kCpuidOff, kCpuidClean, "arm1176"},
    {0x410fb022, 17, kCpuidOn, kCpuidOff, kCpuidClean, "arm11mpcore"},
    {0x410fc080, 17, kCpuidOn, kCpuidOff, kCpuidClean, "cortex-a8"},
    {0x410fc090, 17, kCpuidOn, kCpuidOff, kCpuidClean, "cortex-a9"},
    {0x414fc0f0, 17, kCpuidOn, kCpuidOff, kCpuidClean, "cortex-a15"},
    {0x411fc153, 17, kCpuidOn, kCpuidOff, kCpuidClean, "cortex-r5"},
    {0x411fd070, 17, kCpuidOn, kCpuidOff, kCpuidClean, "max"},
    {0x69052100, 14, kLegacyOn, kLegacyOff, "flush_by_displacement", "pxa250"},
    {0x69054110, 14, kLegacyOn, kLegacyOff, "flush_by_displacement", "pxa270"},
    {0x4401a11b, 7, kLegacyOn, kLegacyOff, "flush_by_displacement", "sa1100"},
    {0x6901b119, 8, kLegacyOn, kLegacyOff, "flush_by_displacement", "sa1110"},
    {0x54029252, 13, kLegacyOn, kLegacyOff, "flush_by_displacement", "ti925t"},
    // One ID for each remaining row, so that no row is shadowed by an earlier one.
    {0x41007100, 1, "none", "none", "none", "ARM7 (synthetic)"},
    {0x41807203, 2, kLegacyOn, kLegacyOff, "none", "ARM720T"},
    {0x41807400, 3, "enable_region_unit_old", "disable_region_unit_old", "flush_unified_old",
     "ARM740T (synthetic)"},
    {0x44007000, 6, "none", "none", "none", "ARM7 variant (synthetic)"},
    {0x56056930, 9, kLegacyOn, kLegacyOff, "flush_by_displacement", "Marvell (synthetic)"},
    {0x56158040, 10, kLegacyOn, kLegacyOff, "flush_by_test_clean", "Marvell (synthetic)"},
    {0x56251311, 11, kLegacyOn, kLegacyOff, "flush_by_test_clean", "Marvell (synthetic)"},
    {0x66015261, 12, "enable_legacy_mmu_after_invalidate", kLegacyOff, "flush_whole_dcache",
     "Faraday FA526"},
};

TEST_F(CacheTable, MainIdSelectsRowAndRoutines) {
  for (const selection& s : kSelections) {
    SCOPED_TRACE(testing::Message() << s.cpu << " main ID 0x" << std::hex << s.midr);
    int i = select(s.midr);
    // Fatal, because the routines of a wrong row would only add misleading failures. It also
    // covers -1, which must not be used as an index below.
    ASSERT_EQ(i, s.row);
    EXPECT_EQ(slot_routine(i, CACHE_ROW_ENABLE), s.enable);
    EXPECT_EQ(slot_routine(i, CACHE_ROW_DISABLE), s.disable);
    EXPECT_EQ(slot_routine(i, CACHE_ROW_CLEAN), s.clean);
  }
}

// The second entry cleans .text.cache_ops as one range that starts at dispatch_cache_op;
// it must hold the dispatcher, the table and the disable and clean routines, and none of
// the enable side.
TEST_F(CacheTable, OperationsSectionLayout) {
  const uint32_t start = code_.symbols.at("dispatch_cache_op");
  const char* in_order[] = {"dispatch_cache_op", "cpu_cache_table", "stop_caching",
                            "clean_range_to_memory"};
  // Comparing neighbours is enough to prove the whole order: i = 1 checks dispatch_cache_op
  // against cpu_cache_table, and so on up to clean_range_to_memory.
  for (size_t i = 1; i < std::size(in_order); ++i)
    EXPECT_LT(code_.symbols.at(in_order[i - 1]), code_.symbols.at(in_order[i])) << in_order[i];
  const uint32_t clean = code_.symbols.at("clean_range_to_memory");
  const uint32_t stop = code_.symbols.at("stop_caching");
  for (const auto& [addr, name] : code_.functions) {
    // rfind with position 0 matches only at the start of the name, so it works as a prefix test.
    bool enable_side = name == "start_caching" || name.rfind("enable_", 0) == 0 ||
                       name == "build_section_map" || name == "mmu_enable_tail";
    if (enable_side) {
      // Below the start of the cleaned range means outside it.
      EXPECT_LT(addr, start) << name;
    } else if (name.rfind("disable_", 0) == 0) {
      // Disable routines have to lie between stop_caching and clean_range_to_memory, and the flush
      // routines behind the latter. Routines with other names are not checked, so a new one needs
      // a matching prefix to be covered.
      EXPECT_GT(addr, stop) << name;
      EXPECT_LT(addr, clean) << name;
    } else if (name.rfind("flush_", 0) == 0) {
      EXPECT_GT(addr, clean) << name;
    }
  }
}

}  // namespace
