// Files named in the load options, read from the root of the image's own volume and
// joined back to back in one page buffer.
//
// Sizes are checked in 64 bits: a file of 4 GiB or more, or a total whose page-rounded
// size passes 32 bits, fails the load rather than wrapping. A Read that succeeds with no
// bytes (or more than asked) before the file's end fails too, so the loop can neither
// spin nor overrun the buffer.
#include "option_files.h"

#include "load_options.h"
#include "log.h"
#include "memory_services.h"
#include "stub_globals.h"
#include "support.h"
#include "firmware.h"

namespace {

constexpr CHAR16 UNIT_NUL = 0;
constexpr CHAR16 UNIT_LF = 0x0a;
constexpr CHAR16 UNIT_BLANK = 0x20;
constexpr CHAR16 UNIT_SLASH = 0x2f;
constexpr CHAR16 UNIT_BACKSLASH = 0x5c;

// The largest total whose page-rounded size still fits in 32 bits.
constexpr uint64_t MAX_TOTAL = 0x100000000ull - EFI_PAGE_SIZE;

static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);

uint64_t page_round(uint64_t bytes) {
  return (bytes + EFI_PAGE_SIZE - 1) & ~static_cast<uint64_t>(EFI_PAGE_SIZE - 1);
}

uint8_t* at_address(uint32_t address) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

// The part of the load options not searched yet.
struct options_cursor {
  const CHAR16* at;
  uint32_t left;  // units
};

// The option name being searched for.
struct option_name {
  const CHAR16* text;
  uint32_t length;  // bytes
  uint32_t units;
};

// Finds the next occurrence of the option name that has a unit after it, takes the file
// name that follows into `file_name` (NUL-terminated, at most OPTION_FILE_NAME_UNITS
// units) and moves the cursor past everything consumed. False when there is none.
bool next_file_name(options_cursor* cursor, const option_name& name, CHAR16* file_name) {
  const CHAR16* units = cursor->at;
  uint32_t left = cursor->left;
  for (uint32_t k = 0; k + name.units < left; ++k) {
    if (memcmp(units + k, name.text, name.length) != 0) continue;

    uint32_t i = k + name.units;
    while (i < left && (units[i] == UNIT_BACKSLASH || units[i] == UNIT_SLASH)) ++i;

    uint32_t stored = 0;
    uint32_t consumed = 0;
    while (consumed < OPTION_FILE_NAME_UNITS && i + consumed < left) {
      CHAR16 u = units[i + consumed++];
      if (u == UNIT_NUL || u == UNIT_LF || u == UNIT_BLANK) break;
      file_name[stored++] = u == UNIT_SLASH ? UNIT_BACKSLASH : u;
    }
    file_name[stored] = UNIT_NUL;

    cursor->at = units + i + consumed;
    cursor->left = left - (i + consumed);
    return true;
  }
  return false;
}

// What is loaded so far: the buffer holds page_round(total) bytes.
struct loaded_files {
  EFI_FILE_PROTOCOL* root;
  uint32_t buffer;  // 0 while no byte is loaded
  uint32_t total;
};

EFI_STATUS open_root(const EFI_LOADED_IMAGE_PROTOCOL* image, EFI_FILE_PROTOCOL** root) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs_proto = nullptr;
  EFI_STATUS status = boot_services()->HandleProtocol(
      image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
      reinterpret_cast<VOID**>(&fs_proto));
  if (EFI_ERROR(status)) {
    stub_log(LOG_ERR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  status = fs_proto->OpenVolume(fs_proto, root);
  if (EFI_ERROR(status)) {
    stub_log(LOG_ERR "ERROR: Failed to open volume\n");
    return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS alloc_files_buffer(uint32_t bytes, uint32_t soft_limit, uint32_t hard_limit,
                              uint32_t* address) {
  if (soft_limit < hard_limit) {
    EFI_STATUS status = alloc_pages_under_limit(bytes, address, soft_limit);
    if (status != EFI_OUT_OF_RESOURCES) return status;
  }
  return alloc_pages_under_limit(bytes, address, hard_limit);
}

// Makes the buffer hold page_round(new_total) bytes, keeping what it holds. Nothing
// changes on failure.
EFI_STATUS grow_buffer(loaded_files* files, uint32_t new_total, uint32_t soft_limit,
                       uint32_t hard_limit) {
  if (page_round(new_total) <= page_round(files->total)) return EFI_SUCCESS;
  uint32_t fresh = 0;
  EFI_STATUS status = alloc_files_buffer(new_total, soft_limit, hard_limit, &fresh);
  if (EFI_ERROR(status)) return status;
  if (files->buffer != 0) {
    memcpy(at_address(fresh), at_address(files->buffer), files->total);
    release_page_range(files->total, files->buffer);
  }
  files->buffer = fresh;
  return EFI_SUCCESS;
}

// Reads `size` bytes of the file to `position`, asking each time for all that remains.
EFI_STATUS read_file(EFI_FILE_PROTOCOL* file, uint8_t* position, uint32_t size) {
  uint32_t remaining = size;
  while (remaining > 0) {
    UINTN count = remaining;
    EFI_STATUS status = file->Read(file, &count, position);
    if (!EFI_ERROR(status) && (count == 0 || count > remaining)) status = EFI_LOAD_ERROR;
    if (EFI_ERROR(status)) {
      stub_log(LOG_ERR "ERROR: Failed to read file\n");
      return status;
    }
    position += count;
    remaining -= static_cast<uint32_t>(count);
  }
  return EFI_SUCCESS;
}

// Appends the named file to the buffer; the file is closed again whatever happens.
// *new_total (in: the current total) is the byte count the buffer's pages now cover: the
// new total once the buffer has room for the file, so a failed read gives that back.
EFI_STATUS append_file(loaded_files* files, const CHAR16* file_name, uint32_t soft_limit,
                       uint32_t hard_limit, uint32_t* new_total) {
  EFI_FILE_PROTOCOL* file = nullptr;
  EFI_STATUS status = files->root->Open(files->root, &file, file_name, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) {
    stub_log(LOG_ERR "ERROR: Failed to open file: %ls\n", file_name);
    return status;
  }

  alignas(8) uint8_t record[OPTION_FILE_INFO_SIZE];
  UINTN record_size = sizeof(record);
  status = file->GetInfo(file, &EFI_FILE_INFO_ID, &record_size, record);
  if (EFI_ERROR(status)) {
    stub_log(LOG_ERR "ERROR: Failed to get file info\n");
    file->Close(file);
    return status;
  }
  const EFI_FILE_INFO* info = reinterpret_cast<const EFI_FILE_INFO*>(record);

  // Reading a directory would hand its entries to the kernel as data.
  if (info->Attribute & EFI_FILE_DIRECTORY) {
    stub_log(LOG_ERR "ERROR: Not a file: %ls\n", file_name);
    file->Close(file);
    return EFI_INVALID_PARAMETER;
  }

  uint64_t sum = files->total + info->FileSize;
  if (info->FileSize > MAX_TOTAL || sum > MAX_TOTAL) {
    stub_log(LOG_ERR "ERROR: Failed to allocate memory for files\n");
    file->Close(file);
    return EFI_OUT_OF_RESOURCES;
  }
  uint32_t size = static_cast<uint32_t>(info->FileSize);
  *new_total = static_cast<uint32_t>(sum);

  status = grow_buffer(files, *new_total, soft_limit, hard_limit);
  if (EFI_ERROR(status)) {
    stub_log(LOG_ERR "ERROR: Failed to allocate memory for files\n");
    file->Close(file);
    *new_total = files->total;  // the old buffer is still the current one
    return status;
  }

  status = read_file(file, at_address(files->buffer) + files->total, size);
  file->Close(file);
  return status;
}

}  // namespace

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* name,
                             uint32_t name_length, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t* address, uint32_t* size) {
  if (address == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;

  VOID* options = image->LoadOptions;
  UINT32 options_size = image->LoadOptionsSize;
  load_options_hook(&options, &options_size);

  options_cursor cursor = {static_cast<const CHAR16*>(options),
                           options ? options_size / static_cast<uint32_t>(sizeof(CHAR16)) : 0};
  const option_name wanted = {name, name_length,
                              name_length / static_cast<uint32_t>(sizeof(CHAR16))};

  loaded_files files = {nullptr, 0, 0};
  CHAR16 file_name[OPTION_FILE_NAME_UNITS + 1];
  while (next_file_name(&cursor, wanted, file_name)) {
    if (files.root == nullptr) {
      EFI_STATUS status = open_root(image, &files.root);
      if (EFI_ERROR(status)) return status;
    }
    uint32_t new_total = files.total;
    EFI_STATUS status = append_file(&files, file_name, soft_limit, hard_limit, &new_total);
    if (EFI_ERROR(status)) {
      files.root->Close(files.root);
      release_page_range(new_total, files.buffer);
      return status;
    }
    files.total = new_total;
  }

  *address = files.buffer;
  *size = files.total;
  if (files.root != nullptr) files.root->Close(files.root);
  return EFI_SUCCESS;
}
