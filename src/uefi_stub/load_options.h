// The command line from the image's load options: UCS-2 text turned into UTF-8 of at most
// MAX_COMMAND_LINE bytes, cut before a blank outside double quotes when longer.
#pragma once

#include <stdint.h>

#include "efi.h"

constexpr uint32_t MAX_COMMAND_LINE = 1023;  // bytes, without the NUL

// Returns the NUL-terminated UTF-8 command line in a pool block (EfiLoaderData) that the
// caller owns, and sets *size to its length plus 1. The text ends at the first LF or NUL
// unit or at LoadOptionsSize / 2 units. Returns null, with *size untouched, when the
// block cannot be allocated.
char* load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size);

// Called with copies of the load options before the device-tree file search scans them;
// leaves both unchanged.
void load_options_hook(VOID** options, UINT32* size);
