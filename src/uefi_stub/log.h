// The stub's only output path: the bounded formatter, the levelled log and the console.
#pragma once

#include <stdarg.h>

#include "efi_types.h"

// Level headers: the byte 0x01 and a level character, joined to the text by the compiler,
// e.g. stub_log(LOG_ERR "ERROR: Failed to parse options\n").
#define LOG_ERR "\x01" "3"
#define LOG_WARN "\x01" "4"
#define LOG_INFO "\x01" "6"
#define LOG_DEBUG "\x01" "7"
#define LOG_CONT "\x01" "c"

int format_to_buffer(char* buffer, uint32_t size, const char* format, va_list args);
int format_into(char* buffer, uint32_t size, const char* format, ...);

int stub_log(const char* format, ...);
void console_write_utf8(const char* text);
EFI_STATUS console_write_ucs2(const CHAR16* text);

struct EFI_INPUT_KEY;
EFI_STATUS wait_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY* key);
