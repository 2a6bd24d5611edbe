// Files named in the load options ("dtb=" for device trees), read from the root of the
// volume the image was loaded from into one page buffer.
#pragma once

#include <stdint.h>

#include "efi.h"

// The longest file name taken from the options, in UCS-2 units (without the NUL).
constexpr uint32_t OPTION_FILE_NAME_UNITS = 255;

// The file-information record the firmware fills: EFI_FILE_INFO's fixed part and room
// for a name of 256 units.
constexpr uint32_t OPTION_FILE_INFO_SIZE = 80 + 2 * (OPTION_FILE_NAME_UNITS + 1);

// Every occurrence of `name` (UCS-2, `name_length` bytes) in the image's load options that
// is followed by at least one unit names a file: the units after it, past any leading '\'
// or '/', up to a NUL, LF or blank or 255 units, '/' read as '\'. Every named file is
// read, back to back, into one buffer of loader-data pages, below `soft_limit` if
// possible and else below `hard_limit` (both inclusive highest addresses).
//
// Returns 0 with *address = the buffer (0 when no file or only empty files were named)
// and *size = the bytes read. On failure returns the status (EFI_INVALID_PARAMETER for a
// null output; the firmware's on a failed file-system call; EFI_OUT_OF_RESOURCES when the
// files would pass 4 GiB; EFI_INVALID_PARAMETER for a name that opens a directory;
// EFI_LOAD_ERROR when a read delivers nothing or more than asked), leaves both outputs
// untouched and keeps nothing open or allocated. Each failure logs one error message.
EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* name,
                             uint32_t name_length, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t* address, uint32_t* size);
