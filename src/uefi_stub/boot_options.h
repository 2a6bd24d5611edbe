// Boot options: the command line cut into name[=value] tokens and applied, left to right,
// to the option globals (stub_globals.h) and the display request.
#pragma once

#include <stdint.h>

#include "efi_types.h"

// Parses a private pool copy of the first MAX_COMMAND_LINE bytes of `line` (null: nothing
// to do). Returns 0, or the firmware's
// status when the copy cannot be allocated, in which case no option has been applied.
// The caller's line is never written.
EFI_STATUS apply_boot_options(const char* line);

// Applies every option of a writable NUL-terminated text, which the tokens are cut in.
// Stops early at a bare "--".
void apply_option_text(char* text);

// Cuts one token at `text` (a byte that is neither NUL nor blank): *name gets its name,
// *value its value or null. Double quotes group blanks into a token; a quote that opens a
// token or a value, and one that ends it, are cut off. The first '=' after the token's
// first byte splits it, also inside quotes. Returns the next token or the line's NUL.
char* split_next_param(char* text, char** name, char** value);

// 1 when an element of the comma-separated list equals word (nothing trimmed), else 0.
int list_has_word(const char* list, const char* word);

const char* first_non_blank(const char* text);
inline char* first_non_blank(char* text) {
  return const_cast<char*>(first_non_blank(static_cast<const char*>(text)));
}

// 1 while spare_efi_flag is 0, 0 when it is 1.
int spare_efi_flag_inverse();
