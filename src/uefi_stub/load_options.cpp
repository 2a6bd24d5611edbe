#include "load_options.h"

#include "char_class.h"
#include "log.h"
#include "memory_services.h"
#include "support.h"

namespace {

constexpr CHAR16 UNIT_LF = 0x0a;
constexpr CHAR16 UNIT_QUOTE = '"';

bool is_high_surrogate(CHAR16 u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(CHAR16 u) { return u >= 0xdc00 && u <= 0xdfff; }

// UTF-8 length of the line in the units, by the rules of the formatter's "%ls": the
// conversion then ends exactly where the count stopped. Reads only units[0..count).
uint32_t utf8_line_length(const CHAR16* units, uint32_t count) {
  uint32_t length = 0;
  uint32_t safe = 0;  // length before the last blank outside quotes
  bool quoting = false;
  for (uint32_t i = 0; i < count; ++i) {
    CHAR16 u = units[i];
    if (u <= 0x7f) {
      if (u == UNIT_LF || u == 0) break;
      if (u == UNIT_QUOTE) {
        quoting = !quoting;
      } else if (!quoting && is_blank_byte(static_cast<uint8_t>(u))) {
        safe = length;
      }
      length += 1;
    } else if (u <= 0x7ff) {
      length += 2;
    } else if (!is_high_surrogate(u)) {
      length += 3;
    } else if (i + 1 == count) {
      break;  // a final high surrogate is never converted
    } else if (is_low_surrogate(units[i + 1])) {
      length += 4;
      ++i;
    } else {
      length += 3;  // written as U+FFFD
    }
    if (length > MAX_COMMAND_LINE) {
      stub_log(LOG_ERR "ERROR: Command line is too long: truncated to %d bytes\n",
               static_cast<int>(safe));
      return safe;
    }
  }
  return length;
}

}  // namespace

char* load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size) {
  const CHAR16* units = static_cast<const CHAR16*>(image->LoadOptions);
  uint32_t count = units ? image->LoadOptionsSize / sizeof(CHAR16) : 0;
  uint32_t length = utf8_line_length(units, count);

  void* block = nullptr;
  if (EFI_ERROR(pool_alloc(length + 1, &block))) return nullptr;
  char* line = static_cast<char*>(block);
  format_into(line, length + 1, "%.*ls", static_cast<int>(length), units);
  // A lone high surrogate last in the line is counted but not written: report what is.
  *size = static_cast<uint32_t>(strnlen(line, length)) + 1;
  return line;
}

void load_options_hook(VOID** options, UINT32* size) {
  (void)options;
  (void)size;
}
