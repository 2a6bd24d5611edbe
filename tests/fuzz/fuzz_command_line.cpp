// The command line from the load options and the option parser, on any load options.
//
// Input: the load options' bytes (LoadOptionsSize = their number, odd sizes included),
// in a block of exactly that size. The same bytes, NUL-terminated, also go straight to
// the option tokeniser, which cuts tokens in place.
//
// Checks: no access outside the options, the line or the parser's copy; the line is at
// most 1023 bytes, terminated, and its reported size is its length + 1 (or 3 more when a
// lone high surrogate was counted but not written); options of 7-bit units give exactly
// the text up to the first line feed or NUL, cut before the last blank outside quotes
// when longer than 1023 bytes; parsing leaves the caller's line unchanged, gives back its
// copy and sets every option global to a value it can have; a refused pool block gives
// null and a refused copy applies no option.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot_options.h"
#include "fuzz_firmware.h"
#include "load_options.h"
#include "stub_globals.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_command_line: %s\n", what);
  std::abort();
}

bool is_blank_unit(uint16_t u) { return u == 9 || u == 11 || u == 12 || u == 13 || u == 32; }

// The line of options made only of units up to 0x7f.
std::string seven_bit_line(const uint16_t* units, size_t count) {
  std::string text;
  for (size_t i = 0; i < count && units[i] != 0 && units[i] != 0x0a; i++)
    text += static_cast<char>(units[i]);
  if (text.size() <= 1023) return text;
  size_t safe = 0;
  bool quoting = false;
  for (size_t i = 0; i < 1024; i++) {
    if (text[i] == '"') quoting = !quoting;
    else if (!quoting && is_blank_unit(static_cast<uint8_t>(text[i]))) safe = i;
  }
  return text.substr(0, safe);
}

void check_globals() {
  if (no_layout_randomization > 1 || spare_efi_flag > 1 || skip_initrd > 1 ||
      unchunked_file_reads > 1 || keep_physical_runtime_map > 1 || quiesce_pci_before_exit > 1)
    fail("an option flag outside 0 and 1");
  if (log_threshold != 7 && log_threshold != 4 && log_threshold != 10)
    fail("a log threshold no option sets");
  if (display_request.kind > DISPLAY_REQUEST_LIST) fail("a display request of no kind");
  if (display_request.kind == DISPLAY_REQUEST_GEOMETRY && display_request.pixel_format != -1 &&
      display_request.pixel_format != 0 && display_request.pixel_format != 1)
    fail("a pixel format no request names");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return -1;
  ff::reset();
  void* options = size ? std::malloc(size) : nullptr;
  if (options) std::memcpy(options, data, size);
  EFI_LOADED_IMAGE_PROTOCOL image = {};
  image.LoadOptions = options;
  image.LoadOptionsSize = static_cast<UINT32>(size);

  uint32_t line_size = 0;
  char* line = load_options_to_utf8(&image, &line_size);
  if (!line) fail("no line with memory to spare");
  size_t length = strnlen(line, 1024);
  if (length > 1023) fail("line longer than 1023 bytes");
  if (line_size != length + 1 && line_size != length + 4) fail("reported size is off");
  if (ff::fw().pool.size() != 1 || ff::fw().pool.at(line) < line_size)
    fail("the line is not one pool block of its size");

  bool seven_bit = true;
  const uint16_t* units = static_cast<const uint16_t*>(options);
  std::vector<uint16_t> aligned(size / 2);
  if (size >= 2) std::memcpy(aligned.data(), units, aligned.size() * 2);
  for (uint16_t u : aligned) seven_bit = seven_bit && u <= 0x7f;
  if (seven_bit && std::string(line) != seven_bit_line(aligned.data(), aligned.size()))
    fail("line differs from the 7-bit options' text");

  std::string before(line, line_size);
  if (apply_boot_options(line) != EFI_SUCCESS) fail("options refused with memory to spare");
  if (std::string(line, line_size) != before) fail("the caller's line was written");
  if (ff::fw().pool.size() != 1) fail("the parser's copy was not given back");
  check_globals();
  ff::fw().pool.erase(line);
  std::free(line);

  // Refused memory: nothing is made and no option is applied.
  ff::reset();
  ff::fw().pool_fail_call = 1;
  uint32_t untouched = 77;
  if (load_options_to_utf8(&image, &untouched) != nullptr || untouched != 77)
    fail("a refused block still gave a line");
  ff::fw().pool_fail_call = ff::fw().pool_calls + 1;
  if (apply_boot_options(before.c_str()) == EFI_SUCCESS) fail("a refused copy succeeded");
  if (no_layout_randomization != 1 || skip_initrd != 0 || log_threshold != 7 ||
      display_request.kind != DISPLAY_REQUEST_NONE)
    fail("an option applied without its copy");

  // The tokeniser on the raw bytes.
  ff::reset();
  char* text = static_cast<char*>(std::malloc(size + 1));
  std::memcpy(text, data, size);
  text[size] = 0;
  apply_option_text(text);
  check_globals();
  std::free(text);
  std::free(options);
  if (!ff::fw().pool.empty()) fail("pool blocks left behind");
  return 0;
}
