// The firmware console: the levelled log, UTF-8 text to the console's UCS-2, and the
// wait for a key stroke or a time-out.
#include <stdarg.h>

#include "efi.h"
#include "firmware.h"
#include "log.h"
#include "stub_globals.h"

namespace {

constexpr char LOG_HEADER = 0x01;
constexpr uint32_t MESSAGE_BUFFER = 256;
// A chunk is written once this many units are queued; one character adds at most two
// (CR LF, or a surrogate pair), and the terminator one more.
constexpr uint32_t CHUNK_UNITS = 126;
constexpr uint32_t CONSOLE_BUFFER = 130;
constexpr uint32_t HUNDRED_NS_PER_US = 10;

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Decodes the UTF-8 sequence at text when it is well formed (continuations present,
// shortest form, not a surrogate, below 0x110000). Returns its length and stores the
// code point; 0 when the byte stands for itself.
uint32_t decode_utf8(const uint8_t* text, uint32_t* code) {
  uint8_t lead = text[0];
  uint32_t length;
  uint32_t value;
  uint32_t lowest;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
    lowest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
    lowest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
    lowest = 0x10000;
  } else {
    return 0;
  }
  // A NUL is no continuation, so nothing past the text's end is read.
  for (uint32_t i = 1; i < length; i++) {
    if (!is_continuation(text[i])) return 0;
    value = (value << 6) | (text[i] & 0x3F);
  }
  if (value < lowest || value >= 0x110000 || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

}  // namespace

EFI_STATUS console_write_ucs2(const CHAR16* text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = firmware_system_table->ConOut;
  return out->OutputString(out, text);
}

void console_write_utf8(const char* text) {
  CHAR16 queue[CONSOLE_BUFFER];
  uint32_t n = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  while (*p != 0) {
    uint32_t code;
    uint32_t length;
    if (*p == '\n') {
      queue[n++] = '\r';
      queue[n++] = '\n';
      p++;
    } else if ((length = decode_utf8(p, &code)) != 0) {
      if (code < 0x10000) {
        queue[n++] = static_cast<CHAR16>(code);
      } else {
        queue[n++] = static_cast<CHAR16>(0xD800 + ((code - 0x10000) >> 10));
        queue[n++] = static_cast<CHAR16>(0xDC00 + (code & 0x3FF));
      }
      p += length;
    } else {
      queue[n++] = *p++;
    }
    if (n >= CHUNK_UNITS || *p == 0) {
      queue[n] = 0;
      console_write_ucs2(queue);
      n = 0;
    }
  }
}

int stub_log(const char* format, ...) {
  int32_t threshold = log_threshold;
  if (format[0] == LOG_HEADER && format[1] >= '0' && format[1] <= '7') {
    if (format[1] - '0' >= threshold) return 0;
    console_write_utf8("EFI stub: ");
    format += 2;
  } else if (format[0] == LOG_HEADER && format[1] == 'c') {
    if (threshold < 0) return 0;
    format += 2;
  } else if (threshold < 0) {
    return 0;
  }

  char message[MESSAGE_BUFFER];
  va_list args;
  va_start(args, format);
  int length = format_to_buffer(message, MESSAGE_BUFFER, format, args);
  va_end(args);
  console_write_utf8(message);
  if (static_cast<uint32_t>(length) < MESSAGE_BUFFER) return length;
  console_write_utf8("[Message truncated]\n");
  return -1;
}

EFI_STATUS wait_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY* key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = firmware_system_table->ConIn;
  if (in == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES* bs = boot_services();

  EFI_EVENT timer = nullptr;
  EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (EFI_ERROR(status)) return status;
  status = bs->SetTimer(timer, TimerRelative,
                        static_cast<uint64_t>(microseconds) * HUNDRED_NS_PER_US);
  if (EFI_ERROR(status)) {
    bs->CloseEvent(timer);
    return status;
  }
  EFI_EVENT events[2] = {in->WaitForKey, timer};
  UINTN index = 0;
  status = bs->WaitForEvent(2, events, &index);
  if (!EFI_ERROR(status)) status = index != 0 ? EFI_TIMEOUT : in->ReadKeyStroke(in, key);
  bs->CloseEvent(timer);
  return status;
}
