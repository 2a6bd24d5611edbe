/*
 * Defines the globals that carry settings and firmware pointers between the stub's parts, and puts
 * them back for host tests. For example, build_runtime_va_map takes its first address and two of
 * its choices from here. The initial values stand twice, in the definitions and in
 * reset_stub_globals, so a change to one must be made in the other too.
 */
#include "stub_globals.h"

extern "C" {
STUB_GLOBAL(runtime_va_origin) uint64_t runtime_va_origin = 0x20000000;
STUB_GLOBAL(firmware_system_table) EFI_SYSTEM_TABLE* firmware_system_table = nullptr;
STUB_GLOBAL(runtime_nx_data_required) uint8_t runtime_nx_data_required = 0;
// All zero, which makes the kind DISPLAY_REQUEST_NONE.
STUB_GLOBAL(display_request) display_request_t display_request = {};
STUB_GLOBAL(VELMO_CPU_MODE_RECORD_GUID)
EFI_GUID VELMO_CPU_MODE_RECORD_GUID = {
    0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
STUB_GLOBAL(VELMO_DISPLAY_RECORD_GUID)
EFI_GUID VELMO_DISPLAY_RECORD_GUID = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
STUB_GLOBAL(cpu_mode_record_ptr) cpu_mode_record* cpu_mode_record_ptr = nullptr;
STUB_GLOBAL(log_threshold) int32_t log_threshold = 7;
// Set from the start, unlike the other one-byte globals.
STUB_GLOBAL(no_layout_randomization) uint8_t no_layout_randomization = 1;
STUB_GLOBAL(spare_efi_flag) uint8_t spare_efi_flag = 0;
STUB_GLOBAL(skip_initrd) uint8_t skip_initrd = 0;
STUB_GLOBAL(unchunked_file_reads) uint8_t unchunked_file_reads = 0;
STUB_GLOBAL(keep_physical_runtime_map) uint8_t keep_physical_runtime_map = 0;
STUB_GLOBAL(quiesce_pci_before_exit) uint8_t quiesce_pci_before_exit = 0;
}

void reset_stub_globals() {
  runtime_va_origin = 0x20000000;
  firmware_system_table = nullptr;
  runtime_nx_data_required = 0;
  display_request = {};
  cpu_mode_record_ptr = nullptr;
  log_threshold = 7;
  no_layout_randomization = 1;
  spare_efi_flag = 0;
  skip_initrd = 0;
  unchunked_file_reads = 0;
  keep_physical_runtime_map = 0;
  quiesce_pci_before_exit = 0;
}
