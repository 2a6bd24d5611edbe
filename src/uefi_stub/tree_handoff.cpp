// The kernel's device tree, the final memory map in "/chosen", and the exit from boot
// services with the map-key retry.
#include "tree_handoff.h"

#include "libfdt.h"
#include "log.h"
#include "pci_quiesce.h"
#include "runtime_map.h"
#include "stub_globals.h"
#include "support.h"
#include "firmware.h"

extern "C" {
// Cleared when a hand-off starts and raised just before the first ExitBootServices call, so it
// reads 1 even when that call fails.
STUB_GLOBAL(firmware_exit_attempted) uint8_t firmware_exit_attempted = 0;
}

namespace {

// Two 32-bit cells each, so root-level "reg" entries carry 64-bit addresses and sizes.
constexpr uint32_t ROOT_CELLS = 2;  // #address-cells and #size-cells of an empty tree

void* address_to_pointer(uint32_t address) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

// Starts the new tree as a copy of the source or as an empty tree. 0 or -1; the
// specific message is logged here.
int start_tree(void* fdt, uint32_t tree_addr, uint32_t tree_size) {
  if (tree_addr != 0) {
    const void* source = address_to_pointer(tree_addr);
    if (fdt_check_header(source) != 0) {
      stub_log(LOG_ERR "ERROR: Device Tree header not valid!\n");
      return -1;
    }
    // The passed size is only a bound; the copy goes by the header's total. A size of 0x1000
    // against a total of 0x1800 fails, 0x2000 passes, and 0 skips the test.
    if (tree_size != 0 && tree_size < fdt_totalsize(source)) {
      stub_log(LOG_ERR "ERROR: Truncated device tree! foo!\n");
      return -1;
    }
    // Opening into the larger buffer raises the copy's total size to 2 MiB, and that slack is what
    // the later property and node additions grow into. A source that does not fit fails here.
    return fdt_open_into(source, fdt, NEW_TREE_SIZE) == 0 ? 0 : -1;
  }
  if (fdt_create_empty_tree(fdt, NEW_TREE_SIZE) != 0) return -1;
  int root = fdt_path_offset(fdt, "/");
  fdt_setprop_u32(fdt, root, "#address-cells", ROOT_CELLS);
  fdt_setprop_u32(fdt, root, "#size-cells", ROOT_CELLS);
  return 0;
}

// Writes the hand-off properties; the map's four stay placeholders of their final
// lengths until final_map_hook overwrites them in place.
int write_chosen(void* fdt, const char* command_line, uint64_t initrd_addr,
                 uint64_t initrd_size) {
  // A source tree may bring its own "/chosen"; it is then reused, its other properties stay and
  // those of the same name are replaced.
  int chosen = fdt_subnode_offset(fdt, 0, "chosen");
  if (chosen < 0) chosen = fdt_add_subnode(fdt, 0, "chosen");
  if (chosen < 0) return -1;
  // A null or empty command line leaves a "bootargs" from the source tree as it is. The length
  // includes the terminating NUL, as device-tree strings require.
  if (command_line != nullptr && command_line[0] != '\0' &&
      fdt_setprop(fdt, chosen, "bootargs", command_line,
                  static_cast<int>(strlen(command_line) + 1)) != 0)
    return -1;
  if (initrd_size != 0) {
    if (fdt_setprop_u64(fdt, chosen, "velmo,initrd-start", initrd_addr) != 0) return -1;
    // The end is exclusive: start 0x8000000 with size 0x1000 gives end 0x8001000.
    if (fdt_setprop_u64(fdt, chosen, "velmo,initrd-end", initrd_addr + initrd_size) != 0) return -1;
  }
  uint64_t system_table = reinterpret_cast<uintptr_t>(firmware_system_table);
  if (fdt_setprop_u64(fdt, chosen, "velmo,uefi-system-table", system_table) != 0) return -1;
  // The widths matter, not the all-ones values: the in-place setters refuse a value whose length
  // differs from the property's, so this u64 and the three u32s must match the calls in
  // final_map_hook.
  if (fdt_setprop_u64(fdt, chosen, "velmo,uefi-mmap-start", ~0ull) != 0) return -1;
  if (fdt_setprop_u32(fdt, chosen, "velmo,uefi-mmap-size", ~0u) != 0) return -1;
  if (fdt_setprop_u32(fdt, chosen, "velmo,uefi-mmap-desc-size", ~0u) != 0) return -1;
  if (fdt_setprop_u32(fdt, chosen, "velmo,uefi-mmap-desc-ver", ~0u) != 0) return -1;
  return 0;
}

int build_tree(void* fdt, uint32_t tree_addr, uint32_t tree_size, const char* command_line,
               uint64_t initrd_addr, uint64_t initrd_size) {
  if (start_tree(fdt, tree_addr, tree_size) != 0) return -1;
  // The kernel gets the memory map instead; the last entry first, so indices hold.
  for (int i = fdt_num_mem_rsv(fdt) - 1; i >= 0; i--) fdt_del_mem_rsv(fdt, i);
  if (write_chosen(fdt, command_line, initrd_addr, initrd_size) != 0) return -1;
  // Packing cuts the total size down to what is used, so the tree has no room to grow afterwards.
  // The map values can still be written because their properties already exist at full length.
  fdt_pack(fdt);
  return 0;
}

}  // namespace

// Fetches the memory map twice. The first fetch's buffer becomes the list of runtime regions, and
// its sizes tell how much that list can hold. The tree is allocated and built next, before the
// second fetch in leave_boot_services, because an allocation can change the map and make an
// earlier key stale.
EFI_STATUS finish_tree_and_exit_firmware(EFI_HANDLE image, uint32_t* new_tree,
                                         uint64_t initrd_addr, uint64_t initrd_size,
                                         const char* command_line, uint32_t tree_addr,
                                         uint32_t tree_size) {
  firmware_exit_attempted = 0;
  EFI_MEMORY_DESCRIPTOR* runtime_list = nullptr;
  EFI_MEMORY_DESCRIPTOR* final_map = nullptr;
  uint32_t map_size = 0;
  uint32_t desc_size = 0;
  uint32_t desc_version = 0;
  uint32_t map_key = 0;
  uint32_t buffer_size = 0;
  memory_map_request request = {&runtime_list, &map_size,  &desc_size,
                                &desc_version, &map_key,   &buffer_size};

  EFI_STATUS status = fetch_firmware_memory_map(request);
  if (EFI_ERROR(status)) {
    stub_log(LOG_ERR "ERROR: Unable to retrieve UEFI memory map.\n");
    return status;
  }
  stub_log(LOG_INFO "Exiting boot services...\n");
  uint32_t runtime_count = 0;
  // The buffer and descriptor sizes are copied by value, because later fetches write to the same
  // variables through the request. The count is passed by address so the hook's result comes back
  // here.
  exit_hook_context context = {runtime_list, &runtime_count, nullptr, buffer_size, desc_size};
  // Later fetches must fill final_map; left unchanged, the request would overwrite runtime_list
  // and lose the list buffer.
  request.map = &final_map;

  status = alloc_pages_under_limit(NEW_TREE_SIZE, new_tree, NEW_TREE_LIMIT);
  if (EFI_ERROR(status)) {
    stub_log(LOG_ERR "ERROR: Unable to allocate memory for new device tree.\n");
    pool_free(runtime_list);
    return EFI_LOAD_ERROR;
  }
  void* fdt = address_to_pointer(*new_tree);
  if (build_tree(fdt, tree_addr, tree_size, command_line, initrd_addr, initrd_size) != 0) {
    stub_log(LOG_ERR "ERROR: Unable to construct new device tree.\n");
    release_page_range(NEW_TREE_SIZE, *new_tree);
    pool_free(runtime_list);
    return EFI_LOAD_ERROR;
  }

  context.tree = fdt;
  status = leave_boot_services(image, request, &context, final_map_hook);
  if (EFI_ERROR(status)) {
    if (!firmware_exit_attempted) stub_log(LOG_ERR "ERROR: Exit boot services failed.\n");
    // Memory services stay usable after a failed ExitBootServices, so the tree and the list are
    // released whether or not the exit was tried.
    release_page_range(NEW_TREE_SIZE, *new_tree);
    pool_free(runtime_list);
    return EFI_LOAD_ERROR;
  }
  // The map size, descriptor size and version are those of the last fetch, which the request wrote
  // into these locals.
  install_runtime_va_map(runtime_list, runtime_count, final_map, map_size, desc_size,
                         desc_version);
  return EFI_SUCCESS;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image, const memory_map_request& request,
                               exit_hook_context* context, exit_map_hook hook) {
  // Done before the fetch, so any change this makes to the memory map is already covered by the
  // key fetched next. The retry does not repeat it.
  if (quiesce_pci_before_exit) quiesce_pci_dma();
  EFI_STATUS status = fetch_firmware_memory_map(request);
  if (EFI_ERROR(status)) return status;
  // The hook sits between the fetch and the exit, so it must not allocate or free: either could
  // make the key stale.
  status = hook(request, context);
  if (EFI_ERROR(status)) {
    pool_free(*request.map);
    return status;
  }

  EFI_BOOT_SERVICES* bs = boot_services();
  // Raised before the call, since even a failing ExitBootServices may have shut down part of the
  // firmware.
  firmware_exit_attempted = 1;
  status = bs->ExitBootServices(image, *request.map_key);
  // Success and unrelated errors both end here; EFI_INVALID_PARAMETER is how the firmware reports
  // a stale key.
  if (status != EFI_INVALID_PARAMETER) return status;

  // The map changed since it was fetched: fetch it again into the same buffer, which
  // the fetch left with room to spare, and try once more.
  UINTN size = *request.buffer_size;
  UINTN key = 0;
  UINTN descriptor_size = 0;
  UINT32 version = 0;
  // Called directly, because the fetch helper would take a new buffer. The size goes in as the
  // buffer's full capacity, not the old map's length, so a map that gained entries can still fit.
  status = bs->GetMemoryMap(&size, *request.map, &key, &descriptor_size, &version);
  *request.map_size = static_cast<uint32_t>(size);
  *request.desc_size = static_cast<uint32_t>(descriptor_size);
  if (EFI_ERROR(status)) return status;
  *request.map_key = static_cast<uint32_t>(key);
  if (request.desc_version) *request.desc_version = version;
  // The first run described the old map; the list and the tree must be written again from the new
  // one before the kernel sees them.
  status = hook(request, context);
  if (EFI_ERROR(status)) return status;
  return bs->ExitBootServices(image, *request.map_key);
}

EFI_STATUS final_map_hook(const memory_map_request& request, exit_hook_context* context) {
  uint32_t desc_size = *request.desc_size;
  // The list was sized and its entries will be read by the first fetch's descriptor
  // size; a firmware that reports another one now is not trusted.
  if (desc_size < MEMORY_DESCRIPTOR_MIN_SIZE || desc_size != context->desc_size ||
      *request.map_size > *request.buffer_size)
    return EFI_LOAD_ERROR;
  EFI_MEMORY_DESCRIPTOR* map = *request.map;
  if (EFI_ERROR(build_runtime_va_map(map, *request.map_size, desc_size,
                                     context->runtime_descriptor_list,
                                     context->list_capacity, context->runtime_count)))
    return EFI_LOAD_ERROR;

  void* fdt = context->tree;
  int chosen = fdt_path_offset(fdt, "/chosen");
  if (chosen < 0) return EFI_LOAD_ERROR;
  // Each setter returns 0 on success, so the chain stops at the first failure.
  if (fdt_setprop_inplace_u64(fdt, chosen, "velmo,uefi-mmap-start", reinterpret_cast<uintptr_t>(map)) ||
      fdt_setprop_inplace_u32(fdt, chosen, "velmo,uefi-mmap-size", *request.map_size) ||
      fdt_setprop_inplace_u32(fdt, chosen, "velmo,uefi-mmap-desc-size", desc_size) ||
      fdt_setprop_inplace_u32(fdt, chosen, "velmo,uefi-mmap-desc-ver",
                      request.desc_version ? *request.desc_version : 0))
    return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

// A damaged header gives the same null as an absent table, so a caller can tell the two apart only
// by the log.
void* firmware_tree_lookup(uint32_t* size) {
  void* tree = lookup_vendor_table(EFI_DTB_TABLE_GUID);
  if (tree == nullptr) return nullptr;
  if (fdt_check_header(tree) != 0) {
    stub_log(LOG_ERR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = fdt_totalsize(tree);
  return tree;
}
