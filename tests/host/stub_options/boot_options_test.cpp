// Cutting the command line into tokens and applying the options, left to right.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boot_options.h"
#include "options_expect.h"
#include "stub_globals.h"

namespace {

using Token = std::pair<std::string, std::optional<std::string>>;
using Tokens = std::vector<Token>;

// A token without '=' has no value at all, which differs from T("a", "") for "a=": the first holds
// nullopt, the second an empty string, and the comparison tells them apart.
Token T(const char* name) { return {name, std::nullopt}; }
Token T(const char* name, const char* value) { return {name, std::string(value)}; }

// Tokenises a heap copy of exactly the line's size, so that any read or write beyond its
// NUL is caught.
Tokens tokenize(const std::string& line) {
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  // Address of the terminator, the furthest place the cursor may reach. A split that stepped
  // beyond it would fail the check in the loop before the next read.
  char* const nul = buf.data() + line.size();
  Tokens out;
  // Leading blanks are skipped once, here. After that the loop relies on split_next_param
  // returning the start of the next token or the NUL, so a trailing blank, as in " \t\r\n\v\fa\tb
  // ", must not yield an extra empty token.
  char* p = first_non_blank(buf.data());
  while (*p) {
    char* name;
    char* value;
    p = split_next_param(p, &name, &value);
    EXPECT_LE(p, nul);
    // Name and value point into buf, so they are copied into strings before buf goes away. A null
    // value pointer becomes nullopt; a pointer to an empty string stays an empty value.
    out.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  return out;
}

TEST(SplitNextParam, Tokens) {
  // A hex escape swallows each hex digit after it, so "a\xa0" "b" is written as two literals;
  // joined, the 'b' would become part of the escape.
  const std::pair<std::string, Tokens> cases[] = {
      {"a b  c", {T("a"), T("b"), T("c")}},
      {" \t\r\n\v\fa\tb ", {T("a"), T("b")}},
      {"name=value", {T("name", "value")}},
      {"a= b", {T("a", ""), T("b")}},
      {"a==b", {T("a", "=b")}},
      {"=a", {T("=a")}},  // index 0 is no split point
      {"=a=b", {T("=a", "b")}},
      {"\"quoted token\" x", {T("quoted token"), T("x")}},
      {"k=\"v w\" next", {T("k", "v w"), T("next")}},
      {"k=\"\"", {T("k", "")}},
      {"k=\"", {T("k", "")}},
      {"\"k=v w\"", {T("k", "v w")}},   // the first '=' splits inside quotes too
      {"\"=v w\"", {T("=v w")}},
      {"x=\"a\"b", {T("x", "a\"b")}},   // the closing quote is not the last byte
      {"\"a\"=b", {T("a\"", "b")}},     // the quote before '=' closes nothing at the end
      {"a\"b c\"d e", {T("a\"b c\"d"), T("e")}},  // a quote in a name opens quoting
      {"open \"x y", {T("open"), T("x y")}},    // never closed: runs to the end
      {"a\"b c", {T("a\"b c")}},
      {"\"", {T("")}},
      {"a\xa0" "b", {T("a"), T("b")}},
      {"x\xc3\xa0y", {T("x\xc3"), T("y")}},     // 0xa0 inside a UTF-8 character still cuts
      {"\"a\xa0" "b\"", {T("a\xa0" "b")}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(tokenize(line), expected) << line;
}

TEST(ListHasWord, WholeElementsOnly) {
  // An element is the exact text between commas. In "a, debug" the second element is " debug" with
  // its blank, so it does not match, while the empty elements of ",,debug" do no harm.
  const struct {
    const char* list;
    const char* word;
    int found;
  } cases[] = {
      {"debug", "debug", 1},           {"a,debug", "debug", 1},
      {"debug,a", "debug", 1},         {"debugx", "debug", 0},
      {"debu", "debug", 0},            {"xdebug", "debug", 0},
      {"a, debug", "debug", 0},        {"Debug", "debug", 0},
      {"", "debug", 0},                {",,debug", "debug", 1},
      {"nochunk,novamap", "novamap", 1},
      {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(list_has_word(c.list, c.word), c.found) << c.list << " / " << c.word;
}

// Starts from the defaults of option_state and applies one edit, so a row names only the fields
// that differ, while the comparison still covers the untouched ones. The lambdas capture nothing
// and therefore convert to the plain function pointer.
option_state with(void (*edit)(option_state&)) {
  option_state s;
  edit(s);
  return s;
}

// The options land in globals, so the fixture resets them on both sides of a test; otherwise one
// test's options would show up in the next.
class ApplyOptionText : public ::testing::Test {
 protected:
  void SetUp() override { reset_stub_globals(); }
  void TearDown() override { reset_stub_globals(); }

  // Resets first, so that each row of a table starts from the same state, then returns a snapshot
  // of the globals. The text is copied into a writable buffer because apply_option_text takes a
  // non-const char*.
  option_state apply(const std::string& line) {
    reset_stub_globals();
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    apply_option_text(buf.data());
    return option_state::current();
  }
};

TEST_F(ApplyOptionText, LineToGlobals) {
  // Later options overwrite earlier ones: "quiet efi=debug" ends at threshold 10, the reverse
  // order at 4. A "--" without a value ends the options, even when quoted, but "--=x" and "--="
  // carry a value, so the "quiet" after them still counts.
  const std::pair<const char*, option_state> cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"quiet", with([](option_state& s) { s.log_threshold = 4; })},
      {"noinitrd", with([](option_state& s) { s.skip_initrd = 1; })},
      {"quiet efi=debug", with([](option_state& s) { s.log_threshold = 10; })},
      {"efi=debug quiet", with([](option_state& s) { s.log_threshold = 4; })},
      {"efi=novamap efi=debug", with([](option_state& s) { s.log_threshold = 10; })},
      {"efi=novamap,nochunk", with([](option_state& s) {
         // One efi= value may hold several words; each sets its own flag, so both are 1 here.
         s.keep_physical_runtime_map = 1;
         s.unchunked_file_reads = 1;
       })},
      {"efi=disable_early_pci_dma efi=nochunk", with([](option_state& s) {
         // The second efi= does not name disable_early_pci_dma, yet the flag from the first
         // survives. Compare "efi=novamap efi=debug" above, where the second efi= puts the novamap
         // flag back to 0.
         s.quiesce_pci_before_exit = 1;
         s.unchunked_file_reads = 1;
       })},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}},
      {"efi=Debug,NOVAMAP", {}},
      {"efi=\" debug\"", {}},
      {"\"efi=nochunk debug\"", {}},  // one element, blank included
      {"\"efi=nochunk,debug\"", with([](option_state& s) {
         // The quotes enclose the whole token and are removed, leaving the value "nochunk,debug",
         // which is cut at the comma into two words.
         s.unchunked_file_reads = 1;
         s.log_threshold = 10;
       })},
      {"efi=bogus,,nochunk", with([](option_state& s) { s.unchunked_file_reads = 1; })},
      {"quiet=0 noinitrd=no", with([](option_state& s) {
         // The values are ignored: "quiet=0" still lowers the threshold to 4 and "noinitrd=no"
         // still sets its flag.
         s.log_threshold = 4;
         s.skip_initrd = 1;
       })},
      {"QUIET Quiet quiet2 xquiet", {}},
      {"quiet\xa0noinitrd", with([](option_state& s) {
         s.log_threshold = 4;
         s.skip_initrd = 1;
       })},
      {"noinitrd -- quiet", with([](option_state& s) { s.skip_initrd = 1; })},
      {"--=x quiet", with([](option_state& s) { s.log_threshold = 4; })},
      {"--= quiet", with([](option_state& s) { s.log_threshold = 4; })},
      {"\"--\" quiet", {}},
      {"video=efifb:mode=3", with([](option_state& s) {
         // What follows "efifb:" goes to the display request, here "mode=3".
         s.display_kind = DISPLAY_REQUEST_MODE;
         s.display_mode_or_width = 3;
       })},
      {"video=efifb:auto video=efifb:mode=2", with([](option_state& s) {
         // The first option asks for auto, the second replaces that kind with the mode request and
         // records 2.
         s.display_kind = DISPLAY_REQUEST_MODE;
         s.display_mode_or_width = 2;
       })},
      {"video=\"efifb:800x600\"", with([](option_state& s) {
         // Only the width is visible here, as option_state does not carry the height.
         s.display_kind = DISPLAY_REQUEST_GEOMETRY;
         s.display_mode_or_width = 800;
       })},
      {"video=efifb: quiet", with([](option_state& s) { s.log_threshold = 4; })},
      {"video=vesafb:auto video=efifb video=EFIFB:auto video", {}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(apply(line), expected) << line;
}

TEST_F(ApplyOptionText, EfiWithAValueReassignsItsFlags) {
  // Nonzero starting values make it visible which of them an option clears.
  unchunked_file_reads = 1;
  keep_physical_runtime_map = 1;
  spare_efi_flag = 1;
  quiesce_pci_before_exit = 1;
  log_threshold = 4;
  // Without a value, "efi" leaves the flags as they were.
  char bare[] = "efi";
  apply_option_text(bare);
  EXPECT_EQ(unchunked_file_reads, 1);
  EXPECT_EQ(spare_efi_flag, 1);
  EXPECT_EQ(spare_efi_flag_inverse(), 0);
  // An empty value is still a value: no word is present, so the three flags tied to efi= fall to
  // 0.
  char empty[] = "efi=";
  apply_option_text(empty);
  EXPECT_EQ(unchunked_file_reads, 0);
  EXPECT_EQ(keep_physical_runtime_map, 0);
  EXPECT_EQ(spare_efi_flag, 0);
  EXPECT_EQ(spare_efi_flag_inverse(), 1);
  EXPECT_EQ(quiesce_pci_before_exit, 1);  // changed only by its own words
  EXPECT_EQ(log_threshold, 4);
}

TEST_F(ApplyOptionText, NokaslrTakesEffectWithAValue) {
  // The reset leaves this flag at 1, so it is cleared first; otherwise the check would hold even
  // if the option did nothing.
  no_layout_randomization = 0;
  char line[] = "nokaslr=off";
  apply_option_text(line);
  EXPECT_EQ(no_layout_randomization, 1);
}

}  // namespace
