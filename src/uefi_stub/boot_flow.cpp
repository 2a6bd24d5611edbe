// The boot sequence from the firmware's call to the decompressor's second entry. Every
// failure before the exit from boot services returns to the firmware through the
// failure tail, which gives back in reverse what the steps before it took:
//   T3: the kernel window, then T2: the display record table, then T1: the command line.
#include "boot_flow.h"

#include "boot_options.h"
#include "boot_seed.h"
#include "cpu_state.h"
#include "display.h"
#include "initrd.h"
#include "kernel_window.h"
#include "libfdt.h"
#include "load_options.h"
#include "log.h"
#include "memory_services.h"
#include "option_files.h"
#include "second_entry.h"
#include "secure_boot.h"
#include "stub_globals.h"
#include "support.h"
#include "tpm_log.h"
#include "tree_handoff.h"
#include "firmware.h"

namespace {

// The steps' shared values: the locals of the sequence, all 0 at the start.
struct boot_values {
  EFI_HANDLE image_handle;
  EFI_LOADED_IMAGE_PROTOCOL* loaded_image;
  char* command_line;
  uint32_t command_line_size;
  display_record* display;
  uint32_t image_addr, image_size;
  uint32_t reserve_addr, reserve_size;
  uint32_t tree_addr, tree_size;
  bool tree_from_files;
  uint32_t initrd_addr, initrd_size;
  uint32_t new_tree;
};

// The load-options name of device-tree files, UCS-2, and its size in bytes.
constexpr CHAR16 DTB_OPTION[] = {'d', 't', 'b', '='};
constexpr uint32_t DTB_OPTION_BYTES = sizeof(DTB_OPTION);


// A display record only when at least one graphics-output handle exists and
// set-up succeeds. Never ends the boot.
void set_up_display(boot_values& v) {
  UINTN bytes = 0;
  EFI_STATUS probe = boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                   nullptr, &bytes, nullptr);
  if (probe != EFI_BUFFER_TOO_SMALL) return;
  display_record* record = create_display_record_table();
  if (record == nullptr) return;
  if (EFI_ERROR(configure_display(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                  static_cast<uint32_t>(bytes)))) {
    drop_display_record_table(record);
    return;
  }
  v.display = record;
}

// "dtb=" files only while Secure Boot is known to be off, else the firmware's
// tree, else none (an empty tree is made later).
EFI_STATUS choose_device_tree(boot_values& v) {
  if (query_secure_boot_state() == SECURE_BOOT_DISABLED) {
    EFI_STATUS status = load_option_files(v.loaded_image, DTB_OPTION, DTB_OPTION_BYTES, 0xffffffff, 0xffffffff,
                                          &v.tree_addr, &v.tree_size);
    if (EFI_ERROR(status)) {
      stub_log(LOG_ERR "ERROR: Failed to load device tree!\n");
      return status;
    }
    v.tree_from_files = v.tree_addr != 0;
  } else if (strstr(v.command_line, "dtb=") != nullptr) {
    stub_log(LOG_ERR "ERROR: Ignoring DTB from command line.\n");
  }
  if (v.tree_addr != 0) {
    stub_log(LOG_INFO "Using DTB from command line\n");
    return EFI_SUCCESS;
  }
  void* tree = firmware_tree_lookup(&v.tree_size);
  if (tree != nullptr) {
    v.tree_addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tree));
    stub_log(LOG_INFO "Using DTB from configuration table\n");
  } else {
    stub_log(LOG_INFO "Generating empty DTB\n");
  }
  return EFI_SUCCESS;
}

// Failure is reported and the boot goes on without an initial RAM disk.
void load_initrd(boot_values& v) {
  if (skip_initrd) return;
  // The limit is an address: one that would pass 4 GiB is 4 GiB.
  uint64_t limit = static_cast<uint64_t>(v.image_addr & ~(INITRD_LIMIT_ALIGN - 1)) +
                   INITRD_LIMIT_SPAN;
  uint32_t hard_limit = limit > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(limit);
  uint32_t addr = 0;
  uint32_t size = 0;
  if (EFI_ERROR(initrd_from_media_provider(v.loaded_image, &addr, &size, 0xffffffff,
                                           hard_limit))) {
    stub_log(LOG_ERR "ERROR: Failed to load initrd!\n");
    return;
  }
  v.initrd_addr = addr;
  v.initrd_size = size;
}

// The firmware's properties tables.
void read_firmware_properties() {
  auto* properties = static_cast<const EFI_PROPERTIES_TABLE*>(
      lookup_vendor_table(EFI_PROPERTIES_TABLE_GUID));
  runtime_nx_data_required =
      properties != nullptr &&
      (properties->MemoryProtectionAttribute &
       EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA) != 0;

  auto* rt_properties = static_cast<const EFI_RT_PROPERTIES_TABLE*>(
      lookup_vendor_table(EFI_RT_PROPERTIES_TABLE_GUID));
  uint32_t supported = rt_properties != nullptr
                           ? rt_properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL
                           : EFI_RT_SUPPORTED_ALL;
  if ((supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0) keep_physical_runtime_map = 1;
}

// An empty memory-reservation list. Neither failure ends the boot.
void install_memreserve_head() {
  void* block = nullptr;
  if (EFI_ERROR(pool_alloc(sizeof(memreserve_head), &block))) {
    stub_log(LOG_ERR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  memset(block, 0, sizeof(memreserve_head));
  if (EFI_ERROR(boot_services()->InstallConfigurationTable(&VELMO_RESERVED_REGIONS_GUID, block)))
    stub_log(LOG_ERR "ERROR: Failed to install memreserve config table!\n");
}

// T3 -> T2 -> T1. After a call of ExitBootServices only memory services may be used,
// so the display record table (a configuration table) is then left as it is.
EFI_STATUS fail_t1(boot_values& v, EFI_STATUS status) {
  pool_free(v.command_line);
  return status;
}

EFI_STATUS fail_t2(boot_values& v, EFI_STATUS status) {
  if (!firmware_exit_attempted) drop_display_record_table(v.display);
  return fail_t1(v, status);
}

EFI_STATUS fail_t3(boot_values& v, EFI_STATUS status) {
  release_page_range(v.image_size, v.image_addr);
  release_page_range(v.reserve_size, v.reserve_addr);
  return fail_t2(v, status);
}

}  // namespace

extern "C" EFI_STATUS stub_boot_flow(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table) {
  firmware_system_table = system_table;
  firmware_exit_attempted = 0;
  boot_values v;
  memset(&v, 0, sizeof(v));
  v.image_handle = image;

  if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) return EFI_INVALID_PARAMETER;

  EFI_STATUS status = check_entry_cpu_state();
  if (EFI_ERROR(status)) return status;

  void* loaded_image = nullptr;
  status = boot_services()->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
  if (EFI_ERROR(status)) {
    stub_log(LOG_ERR "ERROR: Failed to get loaded image protocol\n");
    return status;
  }
  v.loaded_image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(loaded_image);

  v.command_line = load_options_to_utf8(v.loaded_image, &v.command_line_size);
  if (v.command_line == nullptr) {
    stub_log(LOG_ERR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }

  status = apply_boot_options(v.command_line);
  if (EFI_ERROR(status)) {
    stub_log(LOG_ERR "ERROR: Failed to parse options\n");
    return fail_t1(v, status);
  }

  stub_log(LOG_INFO "Booting Velmo Kernel...\n");
  set_up_display(v);

  status = reserve_kernel_window(&v.image_addr, &v.image_size, &v.reserve_addr, &v.reserve_size);
  if (EFI_ERROR(status)) {
    stub_log(LOG_ERR "ERROR: Failed to relocate kernel\n");
    return fail_t2(v, status);
  }

  publish_tpm_event_log();
  status = choose_device_tree(v);
  if (EFI_ERROR(status)) return fail_t3(v, status);
  load_initrd(v);
  publish_boot_seed();
  read_firmware_properties();
  install_memreserve_head();

  status = finish_tree_and_exit_firmware(image, &v.new_tree, v.initrd_addr, v.initrd_size,
                                         v.command_line, v.tree_addr, v.tree_size);
  if (EFI_ERROR(status)) {
    if (!firmware_exit_attempted)
      stub_log(LOG_ERR "ERROR: Failed to update FDT and exit boot services\n");
    release_page_range(v.initrd_size, v.initrd_addr);
    if (v.tree_from_files) release_page_range(v.tree_size, v.tree_addr);
    return fail_t3(v, status);
  }

  // Boot services are gone: no firmware call and no message from here on.
  record_handoff_cpu_state();
  const void* tree = reinterpret_cast<const void*>(static_cast<uintptr_t>(v.new_tree));
  stub_handoff_entry(v.image_addr, v.new_tree, fdt_totalsize(tree));
  return EFI_SUCCESS;  // host build only: the recorded hand-off returns
}
