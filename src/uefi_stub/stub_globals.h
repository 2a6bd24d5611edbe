// The stub's initialised globals. In the image each lives in its own section, which the
// linker script places at its fixed offset in the data section's stored part; the stub
// reaches them relative to the program counter. Their initial values come from the file.
#pragma once

#include "efi_types.h"

struct EFI_SYSTEM_TABLE;
struct cpu_mode_record;

#if defined(VELMO_TARGET)
#define STUB_GLOBAL(name) __attribute__((section(".data.stub." #name), used))
#else
#define STUB_GLOBAL(name)
#endif

// The parsed "video=efifb:" request.
enum display_request_kind : uint32_t {
  DISPLAY_REQUEST_NONE = 0,
  DISPLAY_REQUEST_MODE = 1,
  DISPLAY_REQUEST_GEOMETRY = 2,
  DISPLAY_REQUEST_AUTO = 3,
  DISPLAY_REQUEST_LIST = 4,
};

struct display_request_t {
  uint32_t kind;          // display_request_kind
  uint32_t mode_or_width; // mode number, or width for a geometry request
  uint32_t height;
  int32_t pixel_format;   // -1 for any
  uint8_t bits_per_pixel; // 0 for any
};

extern "C" {
extern uint64_t runtime_va_origin;
extern EFI_SYSTEM_TABLE* firmware_system_table;
extern uint8_t runtime_nx_data_required;
extern display_request_t display_request;
extern EFI_GUID VELMO_CPU_MODE_RECORD_GUID;
extern EFI_GUID VELMO_DISPLAY_RECORD_GUID;
extern cpu_mode_record* cpu_mode_record_ptr;
extern int32_t log_threshold;
extern uint8_t no_layout_randomization;
extern uint8_t spare_efi_flag;
extern uint8_t skip_initrd;
extern uint8_t unchunked_file_reads;
extern uint8_t keep_physical_runtime_map;
extern uint8_t quiesce_pci_before_exit;
}

// Host tests: put every global back to its initial value.
void reset_stub_globals();
