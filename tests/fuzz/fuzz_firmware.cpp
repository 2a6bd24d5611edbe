/*
 * Fakes the UEFI services in process: static tables are filled with function pointers that read
 * and write one shared state object. A target calls reset, sets up the state through fw, runs the
 * code under test, then inspects the counters and call records left in the state. Configuration
 * tables live in a vector whose address and length are mirrored into the system table, so a change
 * to them needs sync_tables before it is seen.
 */
#include "fuzz_firmware.h"

#include <cstdlib>
#include <cstring>

#include "stub_globals.h"

namespace ff {
namespace {

state the_state;
EFI_SYSTEM_TABLE system_table;
EFI_BOOT_SERVICES boot_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
EFI_TCG2_PROTOCOL tcg2;

EFI_STATUS EFIAPI unsupported() { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  state& s = the_state;
  // The count goes up before the comparison, so the first call is 1 and a pool_fail_call of 0
  // matches no call.
  if (++s.pool_calls == s.pool_fail_call) return EFI_OUT_OF_RESOURCES;
  // Never 0 bytes: malloc(0) may give null.
  void* p = std::malloc(size ? size : 1);
  if (!p) return EFI_OUT_OF_RESOURCES;
  s.pool[p] = size;
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(VOID* buffer) {
  auto it = the_state.pool.find(buffer);
  // A second free of the same block also lands here, because the first one erased its entry. It is
  // counted and never reaches std::free.
  if (it == the_state.pool.end()) {
    the_state.bad_frees++;
    return EFI_INVALID_PARAMETER;
  }
  the_state.pool.erase(it);
  std::free(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                 UINTN* desc_size, UINT32* version) {
  state& s = the_state;
  // Failed and too-small calls count as well, and the key is built from this count: a size probe
  // followed by a success yields 0x1002.
  s.map_calls++;
  if (EFI_ERROR(s.map_fail_status)) return s.map_fail_status;
  *desc_size = s.desc_size;
  // With a 400-byte map, a size of 0 comes back as 400 and the retry succeeds. If map_grow was 80,
  // the map is then 480 bytes and a buffer of 400 is too small again.
  if (*size < s.map.size()) {
    *size = s.map.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!s.map.empty()) std::memcpy(map, s.map.data(), s.map.size());
  *size = s.map.size();
  *key = 0x1000 + s.map_calls;
  *version = 1;
  // The map grows once, as after an allocation that split a region.
  s.map.resize(s.map.size() + s.map_grow, 0);
  s.map_grow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS* memory) {
  state& s = the_state;
  size_t call = s.page_calls.size();
  // Recorded before the refusal test, so refused requests appear in the list too.
  s.page_calls.push_back({type, pages, *memory});
  // A mask of 5 refuses calls 0 and 2. The bound on call keeps the shift below the mask's 64 bits;
  // later calls are granted.
  if (call < 64 && (s.page_fail_mask >> call) & 1) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  the_state.page_frees.push_back({memory, pages});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID* guid, VOID*, VOID** interface) {
  if (the_state.has_tcg2 && std::memcmp(guid, &EFI_TCG2_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0) {
    *interface = &tcg2;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL*, EFI_TCG2_EVENT_LOG_FORMAT format,
                                EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                                BOOLEAN* truncated) {
  if (format != 1 && format != 2) return EFI_INVALID_PARAMETER;
  const state::log_answer& a = the_state.logs[format];
  if (EFI_ERROR(a.status)) return a.status;
  *location = a.location;
  *last = a.last;
  *truncated = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID* guid, VOID* table) {
  state& s = the_state;
  if (s.install_fails) return EFI_OUT_OF_RESOURCES;
  for (auto it = s.tables.begin(); it != s.tables.end(); ++it) {
    if (std::memcmp(&it->VendorGuid, guid, sizeof(EFI_GUID)) != 0) continue;
    // Erasing invalidates the iterator, so the loop must return straight after this.
    if (table) it->VendorTable = table;
    else s.tables.erase(it);
    sync_tables();
    return EFI_SUCCESS;
  }
  if (!table) return EFI_NOT_FOUND;
  s.tables.push_back({*guid, table});
  sync_tables();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text) {
  // Read the whole text, so that an unterminated one is caught here.
  while (*text) text++;
  the_state.console_writes++;
  return EFI_SUCCESS;
}

template <typename T>
void fill_unsupported(T* table) {
  // Treats the table as an array of pointers and overwrites every slot, header included, so real
  // services must be assigned afterwards.
  auto* slots = reinterpret_cast<void**>(table);
  for (size_t i = 0; i < sizeof(T) / sizeof(void*); i++)
    slots[i] = reinterpret_cast<void*>(&unsupported);
}

}  // namespace

state& fw() { return the_state; }

// Needed after each insertion or removal, since the vector may move its storage and leave the
// published pointer stale.
void sync_tables() {
  system_table.NumberOfTableEntries = the_state.tables.size();
  system_table.ConfigurationTable = the_state.tables.data();
}

void reset() {
  // Must precede the state's replacement, which drops the only record of blocks still live.
  for (auto& [block, size] : the_state.pool) std::free(block);
  the_state = state{};
  reset_stub_globals();

  fill_unsupported(&boot_services);
  boot_services.AllocatePool = allocate_pool;
  boot_services.FreePool = free_pool;
  boot_services.GetMemoryMap = get_memory_map;
  boot_services.AllocatePages = allocate_pages;
  boot_services.FreePages = free_pages;
  boot_services.LocateProtocol = locate_protocol;
  boot_services.InstallConfigurationTable = install_configuration_table;
  fill_unsupported(&con_out);
  con_out.OutputString = output_string;
  fill_unsupported(&tcg2);
  tcg2.GetEventLog = get_event_log;

  std::memset(&system_table, 0, sizeof(system_table));
  system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table.ConOut = &con_out;
  system_table.BootServices = &boot_services;
  sync_tables();
  firmware_system_table = &system_table;
}

}  // namespace ff
