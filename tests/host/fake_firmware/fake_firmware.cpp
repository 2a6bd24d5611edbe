// The test firmware's set-up, service tables, fault injection, handles and protocols,
// configuration tables, variables and the exit from boot services.
#include "fake_firmware.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stub_globals.h"

namespace fake {
namespace {

// The service entry points are plain function pointers with no context argument, so they find
// their object through this pointer. The constructor sets it and the destructor clears it.
fake_firmware* current = nullptr;
// Stays true for the rest of the process: the mapping outlives each firmware and the next one
// reuses it.
bool ram_mapped = false;

// Entries in each of the two configuration-table areas. install_configuration_table refuses a new
// GUID once this many are in use.
constexpr size_t TABLE_CAPACITY = 64;

void map_ram() {
  if (!ram_mapped) {
    // Addresses are cast straight to pointers elsewhere, so the mapping has to land exactly at
    // RAM_BASE. MAP_FIXED_NOREPLACE makes the call fail rather than replace something already
    // mapped there.
    void* p = mmap(reinterpret_cast<void*>(RAM_BASE), RAM_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // Covers MAP_FAILED as well as a kernel that takes the address only as a hint and maps
    // elsewhere.
    if (p != reinterpret_cast<void*>(RAM_BASE)) {
      std::fprintf(stderr, "fake firmware: cannot map RAM at 0x%llx\n",
                   static_cast<unsigned long long>(RAM_BASE));
      std::abort();
    }
    ram_mapped = true;
  } else {
    // Fresh zero pages for every firmware.
    madvise(reinterpret_cast<void*>(RAM_BASE), RAM_SIZE, MADV_DONTNEED);
  }
  // ASan keeps its poison in shadow memory, which dropping the pages does not touch. Poison left
  // by an earlier firmware must go before build_tables writes here.
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(RAM_BASE), RAM_SIZE);
}

// Stored in slots of many signatures: it reads no argument and only returns the status.
EFI_STATUS EFIAPI unsupported() { return EFI_UNSUPPORTED; }

// Every slot of a table after its header: the implemented ones are set afterwards.
template <typename T>
void fill_unsupported(T* table, size_t skip_bytes) {
  auto* slots = reinterpret_cast<void**>(reinterpret_cast<uint8_t*>(table) + skip_bytes);
  // Treats what follows the skipped bytes as pointer-sized slots. Data members such as Mode and
  // WaitForKey therefore receive the function's address too, and build_tables has to set them
  // afterwards.
  size_t n = (sizeof(T) - skip_bytes) / sizeof(void*);
  for (size_t i = 0; i < n; i++) slots[i] = reinterpret_cast<void*>(&unsupported);
}

void fill_header(EFI_TABLE_HEADER* hdr, uint64_t signature, uint32_t size) {
  hdr->Signature = signature;
  // UEFI revisions hold the major number in the upper 16 bits and the minor in the lower, so this
  // is 2.70, or 0x00020046.
  hdr->Revision = (2u << 16) | 70u;
  hdr->HeaderSize = size;
  // No checksum is computed for the tables, so this field cannot be used to validate one.
  hdr->CRC32 = 0;
  hdr->Reserved = 0;
}

// These two runtime services stay callable after ExitBootServices; a call to any other service in
// the enum, console included, then adds to calls_after_exit.
bool counts_after_exit(service s) {
  return s != service::GetVariable && s != service::SetVirtualAddressMap;
}

// ---- Service entry points: count, hook, inject, then do the work ---------------------

#define FAKE_INTERCEPT(svc)                                  \
  do {                                                       \
    EFI_STATUS injected_;                                    \
    if (active().intercept(service::svc, &injected_)) return injected_; \
  } while (0)

EFI_STATUS EFIAPI svc_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                     UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
  // Recorded before the interception, so requests that are made to fail appear too, and the
  // address is the caller's input before the service can overwrite it. A null pointer is logged as
  // 0.
  active().page_requests.push_back({type, memory_type, pages, memory ? *memory : 0});
  // The macro contains a return: when intercept supplies a status, this function ends here and the
  // real allocation never runs.
  FAKE_INTERCEPT(AllocatePages);
  return active().allocate_pages(type, memory_type, pages, memory);
}
EFI_STATUS EFIAPI svc_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  active().page_releases.push_back({memory, pages});
  FAKE_INTERCEPT(FreePages);
  return active().free_pages(memory, pages);
}
EFI_STATUS EFIAPI svc_get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                     UINTN* desc_size, UINT32* version) {
  FAKE_INTERCEPT(GetMemoryMap);
  return active().get_memory_map(size, map, key, desc_size, version);
}
EFI_STATUS EFIAPI svc_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  active().pool_requests.push_back({type, size});
  FAKE_INTERCEPT(AllocatePool);
  return active().allocate_pool(type, size, buffer);
}
EFI_STATUS EFIAPI svc_free_pool(VOID* buffer) {
  FAKE_INTERCEPT(FreePool);
  return active().free_pool(buffer);
}
EFI_STATUS EFIAPI svc_create_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                   VOID* context, EFI_EVENT* event) {
  FAKE_INTERCEPT(CreateEvent);
  return active().create_event(type, tpl, notify, context, event);
}
EFI_STATUS EFIAPI svc_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
  FAKE_INTERCEPT(SetTimer);
  return active().set_timer(event, type, trigger);
}
EFI_STATUS EFIAPI svc_wait_for_event(UINTN count, EFI_EVENT* events, UINTN* index) {
  FAKE_INTERCEPT(WaitForEvent);
  return active().wait_for_event(count, events, index);
}
EFI_STATUS EFIAPI svc_close_event(EFI_EVENT event) {
  FAKE_INTERCEPT(CloseEvent);
  return active().close_event(event);
}
EFI_STATUS EFIAPI svc_handle_protocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** iface) {
  FAKE_INTERCEPT(HandleProtocol);
  return active().handle_protocol(handle, guid, iface);
}
EFI_STATUS EFIAPI svc_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid,
                                    VOID* key, UINTN* size, EFI_HANDLE* buffer) {
  FAKE_INTERCEPT(LocateHandle);
  return active().locate_handle(type, guid, key, size, buffer);
}
EFI_STATUS EFIAPI svc_locate_device_path(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                                         EFI_HANDLE* device) {
  FAKE_INTERCEPT(LocateDevicePath);
  return active().locate_device_path(guid, path, device);
}
EFI_STATUS EFIAPI svc_install_configuration_table(const EFI_GUID* guid, VOID* table) {
  FAKE_INTERCEPT(InstallConfigurationTable);
  return active().install_configuration_table(guid, table);
}
EFI_STATUS EFIAPI svc_exit_boot_services(EFI_HANDLE image, UINTN key) {
  FAKE_INTERCEPT(ExitBootServices);
  return active().exit_boot_services(image, key);
}
EFI_STATUS EFIAPI svc_stall(UINTN microseconds) {
  FAKE_INTERCEPT(Stall);
  return active().stall(microseconds);
}
EFI_STATUS EFIAPI svc_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver,
                                            EFI_HANDLE child) {
  FAKE_INTERCEPT(DisconnectController);
  return active().disconnect_controller(controller, driver, child);
}
EFI_STATUS EFIAPI svc_locate_protocol(const EFI_GUID* guid, VOID* registration, VOID** iface) {
  FAKE_INTERCEPT(LocateProtocol);
  return active().locate_protocol(guid, registration, iface);
}
EFI_STATUS EFIAPI svc_get_variable(const CHAR16* name, const EFI_GUID* vendor,
                                   UINT32* attributes, UINTN* size, VOID* data) {
  FAKE_INTERCEPT(GetVariable);
  return active().get_variable(name, vendor, attributes, size, data);
}
EFI_STATUS EFIAPI svc_set_virtual_address_map(UINTN size, UINTN desc_size, UINT32 version,
                                              EFI_MEMORY_DESCRIPTOR* map) {
  FAKE_INTERCEPT(SetVirtualAddressMap);
  return active().set_virtual_address_map(size, desc_size, version, map);
}
// The protocol pointer is ignored. ConOut and StdErr are the same object, so text sent to either
// arrives in the same place.
EFI_STATUS EFIAPI svc_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text) {
  FAKE_INTERCEPT(OutputString);
  return active().output_string(text);
}
EFI_STATUS EFIAPI svc_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
  FAKE_INTERCEPT(ReadKeyStroke);
  return active().read_key_stroke(key);
}

#undef FAKE_INTERCEPT

// A GUID is 16 bytes without padding, so comparing raw bytes is exact.
bool same_guid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

// The length is little-endian in bytes 2 and 3 and includes the 4-byte node header: bytes 0C 00
// give 12. Reading single bytes avoids any alignment requirement.
uint32_t node_length(const uint8_t* node) { return node[2] | (node[3] << 8); }
bool is_end_node(const uint8_t* node) { return node[0] == END_DEVICE_PATH_TYPE; }

// Bytes of `path` matched by the device path `own` (all nodes before its end node), or
// -1 when it does not match.
long device_path_match(const uint8_t* own, const uint8_t* path) {
  long matched = 0;
  while (!is_end_node(own)) {
    uint32_t n = node_length(own);
    // A length under 4 cannot even cover the header, and a length of 0 would loop for ever. The
    // lengths are compared before the contents, so memcmp stays within the node that path
    // declares.
    if (n < 4 || is_end_node(path) || node_length(path) != n || std::memcmp(own, path, n) != 0)
      return -1;
    own += n;
    path += n;
    matched += n;
  }
  return matched;
}

}  // namespace

// Aborts instead of returning null, so a service pointer kept beyond the firmware's lifetime stops
// the test at once with a message.
fake_firmware& active() {
  if (current == nullptr) {
    std::fprintf(stderr, "fake firmware: a service was called with no firmware in place\n");
    std::abort();
  }
  return *current;
}

const char* service_name(service s) {
  switch (s) {
    case service::AllocatePages: return "AllocatePages";
    case service::FreePages: return "FreePages";
    case service::GetMemoryMap: return "GetMemoryMap";
    case service::AllocatePool: return "AllocatePool";
    case service::FreePool: return "FreePool";
    case service::CreateEvent: return "CreateEvent";
    case service::SetTimer: return "SetTimer";
    case service::WaitForEvent: return "WaitForEvent";
    case service::CloseEvent: return "CloseEvent";
    case service::HandleProtocol: return "HandleProtocol";
    case service::LocateHandle: return "LocateHandle";
    case service::LocateDevicePath: return "LocateDevicePath";
    case service::InstallConfigurationTable: return "InstallConfigurationTable";
    case service::ExitBootServices: return "ExitBootServices";
    case service::Stall: return "Stall";
    case service::DisconnectController: return "DisconnectController";
    case service::LocateProtocol: return "LocateProtocol";
    case service::GetVariable: return "GetVariable";
    case service::SetVirtualAddressMap: return "SetVirtualAddressMap";
    case service::OutputString: return "OutputString";
    case service::ReadKeyStroke: return "ReadKeyStroke";
    // The sentinel is listed and there is no default, so compilers that warn about unhandled
    // enumerators will point out a service added without a name.
    case service::count: break;
  }
  return "?";
}

// Decodes UTF-8 and emits UTF-16 units, using a surrogate pair above 0xFFFF. Bytes F0 9F 98 80
// decode to 0x1F600 and come out as D83D DE00.
std::u16string ucs2(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    auto b = static_cast<uint8_t>(utf8[i]);
    // The lead byte alone decides the sequence length. The input is expected to be valid UTF-8,
    // since continuation bytes are not checked.
    uint32_t code = b;
    size_t n = 1;
    if (b >= 0xF0) {
      code = b & 0x07;
      n = 4;
    } else if (b >= 0xE0) {
      code = b & 0x0F;
      n = 3;
    } else if (b >= 0xC0) {
      code = b & 0x1F;
      n = 2;
    }
    // The second bound keeps a sequence cut off at the end of the string from reading past it; i
    // then moves beyond the size and the outer loop ends.
    for (size_t k = 1; k < n && i + k < utf8.size(); k++)
      code = (code << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    i += n;
    if (code >= 0x10000) {
      // For 0x1F600, subtracting 0x10000 leaves 0xF600, whose upper bits are 0x3D, giving D83D.
      // The subtraction does not affect the low ten bits, so the next line can use code directly.
      out.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

fake_firmware::fake_firmware() {
  if (current != nullptr) {
    std::fprintf(stderr, "fake firmware: only one may exist at a time\n");
    std::abort();
  }
  // RAM has to be mapped before build_tables, which writes the tables straight into it.
  map_ram();
  current = this;
  build_tables();
  set_default_map();
  // The reset precedes the assignment below, so it cannot undo the newly installed system table.
  reset_stub_globals();
  firmware_system_table = system_table;
}

fake_firmware::~fake_firmware() {
  // RAM stays mapped here; its pages are dropped only when the next firmware is constructed.
  firmware_system_table = nullptr;
  current = nullptr;
}

void* fake_firmware::scratch(size_t size) {
  // Rounds up to a multiple of 16, so 0x4E200001 becomes 0x4E200010. Blocks are handed out in
  // ascending order and are not given back during the firmware's life.
  uint64_t at = (scratch_next_ + 15) & ~uint64_t{15};
  // The area ends where the pool arena begins, 14 MiB above SCRATCH_BASE. Running over would
  // overwrite pool blocks, hence the abort.
  if (at + size > POOL_BASE) {
    std::fprintf(stderr, "fake firmware: scratch area exhausted\n");
    std::abort();
  }
  scratch_next_ = at + size;
  std::memset(ram(at), 0, size);
  return ram(at);
}

void fake_firmware::build_tables() {
  // Hands out zeroed, 16-byte aligned blocks from the runtime-data region in call order, so the
  // system table sits exactly at RUNTIME_DATA_BASE.
  auto place = [this](size_t size) {
    uint64_t at = (runtime_next_ + 15) & ~uint64_t{15};
    runtime_next_ = at + size;
    std::memset(ram(at), 0, size);
    return ram(at);
  };
  system_table = static_cast<EFI_SYSTEM_TABLE*>(place(sizeof(EFI_SYSTEM_TABLE)));
  boot_services = static_cast<EFI_BOOT_SERVICES*>(place(sizeof(EFI_BOOT_SERVICES)));
  runtime_services = static_cast<EFI_RUNTIME_SERVICES*>(place(sizeof(EFI_RUNTIME_SERVICES)));
  con_out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(
      place(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL)));
  con_in = static_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL*>(
      place(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL)));
  loaded_image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(place(sizeof(EFI_LOADED_IMAGE_PROTOCOL)));
  // Two areas of equal size let write_table_array alternate between them.
  for (auto& area : table_areas_)
    area = static_cast<EFI_CONFIGURATION_TABLE*>(
        place(TABLE_CAPACITY * sizeof(EFI_CONFIGURATION_TABLE)));
  static const char16_t vendor[] = u"Velmo test firmware";
  // The string is copied into the fake RAM because the system table should point only to firmware
  // memory; sizeof includes the terminator.
  auto* vendor_copy = static_cast<CHAR16*>(place(sizeof(vendor)));
  std::memcpy(vendor_copy, vendor, sizeof(vendor));

  EFI_BOOT_SERVICES* bs = boot_services;
  fill_header(&bs->Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof(*bs));
  // Must come before the assignments below, which it would otherwise overwrite, and must skip the
  // header just filled in.
  fill_unsupported(bs, sizeof(EFI_TABLE_HEADER));
  bs->AllocatePages = svc_allocate_pages;
  bs->FreePages = svc_free_pages;
  bs->GetMemoryMap = svc_get_memory_map;
  bs->AllocatePool = svc_allocate_pool;
  bs->FreePool = svc_free_pool;
  bs->CreateEvent = svc_create_event;
  bs->SetTimer = svc_set_timer;
  bs->WaitForEvent = svc_wait_for_event;
  bs->CloseEvent = svc_close_event;
  bs->HandleProtocol = svc_handle_protocol;
  bs->LocateHandle = svc_locate_handle;
  bs->LocateDevicePath = svc_locate_device_path;
  bs->InstallConfigurationTable = svc_install_configuration_table;
  bs->ExitBootServices = svc_exit_boot_services;
  bs->Stall = svc_stall;
  bs->DisconnectController = svc_disconnect_controller;
  bs->LocateProtocol = svc_locate_protocol;

  EFI_RUNTIME_SERVICES* rt = runtime_services;
  fill_header(&rt->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(*rt));
  fill_unsupported(rt, sizeof(EFI_TABLE_HEADER));
  rt->SetVirtualAddressMap = svc_set_virtual_address_map;
  rt->GetVariable = svc_get_variable;

  // The console protocols have no table header, so filling starts at byte 0 and also hits their
  // data members, which are set right after.
  fill_unsupported(con_out, 0);
  con_out->Mode = nullptr;
  con_out->OutputString = svc_output_string;
  fill_unsupported(con_in, 0);
  con_in->ReadKeyStroke = svc_read_key_stroke;
  // Called directly rather than through the table, so it leaves no trace in the call counts or the
  // log. Zeroing events_created keeps the firmware's own key event out of the number a test sees.
  create_event(EVT_NOTIFY_WAIT, TPL_NOTIFY, nullptr, nullptr, &wait_for_key_);
  events_created = 0;
  static_cast<event*>(wait_for_key_)->is_key = true;
  con_in->WaitForKey = wait_for_key_;

  // The handle has to exist before add_protocol, which aborts on an unknown one.
  image_handle = add_handle();
  loaded_image->Revision = 0x1000;
  loaded_image->SystemTable = system_table;
  loaded_image->ImageBase = ram(IMAGE_BASE);
  loaded_image->ImageSize = 0x100000;
  loaded_image->ImageCodeType = EfiLoaderCode;
  loaded_image->ImageDataType = EfiLoaderData;
  add_protocol(image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, loaded_image);

  EFI_SYSTEM_TABLE* st = system_table;
  fill_header(&st->Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof(*st));
  st->FirmwareVendor = vendor_copy;
  st->FirmwareRevision = 0x10000;
  st->ConsoleInHandle = add_handle();
  st->ConIn = con_in;
  st->ConsoleOutHandle = add_handle();
  st->ConOut = con_out;
  st->StandardErrorHandle = st->ConsoleOutHandle;
  st->StdErr = con_out;
  st->RuntimeServices = rt;
  st->BootServices = bs;
  st->NumberOfTableEntries = 0;
  // Must agree with the initial table_area_ of 0, since the first write switches to the other
  // area.
  st->ConfigurationTable = table_areas_[0];
}

// Each call takes fresh scratch memory. For "ab" the reported size is 6 bytes with the terminator
// and 4 without it.
void fake_firmware::set_load_options(const std::u16string& text, bool with_terminator) {
  size_t units = text.size() + (with_terminator ? 1 : 0);
  // The two extra bytes are zero because scratch clears its blocks, so even text reported without
  // a terminator is followed by a zero unit.
  auto* copy = static_cast<char16_t*>(scratch(units * 2 + 2));
  std::memcpy(copy, text.data(), text.size() * 2);
  loaded_image->LoadOptions = copy;
  loaded_image->LoadOptionsSize = static_cast<UINT32>(units * 2);
}

// ---- Fault injection ----------------------------------------------------------------

void fake_firmware::fail_nth(service s, int n, EFI_STATUS status) {
  // n is compared with the count since construction: after three calls, 4 fails the next one. Each
  // service has one such slot, so a second request replaces the first, and 0 turns it off.
  faults_[static_cast<int>(s)].fail_at = n;
  faults_[static_cast<int>(s)].fail_at_status = status;
}

void fake_firmware::fail_always(service s, EFI_STATUS status) {
  faults_[static_cast<int>(s)].always = true;
  faults_[static_cast<int>(s)].always_status = status;
}

void fake_firmware::script(service s, std::vector<EFI_STATUS> statuses) {
  // Replaces whatever was left of an earlier script.
  faults_[static_cast<int>(s)].scripted = std::move(statuses);
}

void fake_firmware::on_call(service s, std::function<void()> hook) {
  faults_[static_cast<int>(s)].hook = std::move(hook);
}

void fake_firmware::clear_faults() {
  // Drops hooks as well as failures, but keeps the counts and the log, so a later fail_nth still
  // has to allow for calls already made.
  for (auto& f : faults_) f = fault_plan{};
}

int fake_firmware::calls(service s) const { return counts_[static_cast<int>(s)]; }

// Returns true when *status is to be handed to the caller instead of doing the work. A script
// comes first, then the N-th-call failure, then the permanent one.
bool fake_firmware::intercept(service s, EFI_STATUS* status) {
  int i = static_cast<int>(s);
  // Counted before anything else, so injected failures count as calls and fail_at compares with
  // the number of the current call.
  counts_[i]++;
  call_log.push_back(s);
  // A successful ExitBootServices does not count itself, because the flag is set only later, when
  // the service does its work.
  if (boot_services_exited && counts_after_exit(s)) calls_after_exit++;
  fault_plan& f = faults_[i];
  if (f.hook) {
    // The copy keeps the function alive while it runs, even if the hook calls clear_faults or
    // on_call. Faults the hook sets for this service already apply to this call, as f is read
    // again below.
    auto hook = f.hook;
    hook();
  }
  if (!f.scripted.empty()) {
    EFI_STATUS next = f.scripted.front();
    f.scripted.erase(f.scripted.begin());
    // PASS also bypasses the other two kinds of failure. With fail_always and the script PASS,
    // EFI_NOT_FOUND, the first call is real, the second returns EFI_NOT_FOUND and the third gets
    // the permanent status. A scripted EFI_SUCCESS reports success without doing the work.
    if (next != PASS) {
      *status = next;
      return true;
    }
    return false;
  }
  if (f.fail_at != 0 && f.fail_at == counts_[i]) {
    *status = f.fail_at_status;
    return true;
  }
  if (f.always) {
    *status = f.always_status;
    return true;
  }
  return false;
}

// ---- Handles and protocols ----------------------------------------------------------

EFI_HANDLE fake_firmware::add_handle() {
  // The record's address serves as the handle. Holding records by unique_ptr keeps that address
  // stable when the vector grows.
  handles_.push_back(std::make_unique<handle_record>());
  return handles_.back().get();
}

// Only compares addresses and never dereferences h, so an arbitrary value just yields null.
fake_firmware::handle_record* fake_firmware::find_handle(EFI_HANDLE h) {
  for (auto& r : handles_)
    if (r.get() == h) return r.get();
  return nullptr;
}

// Null means an unknown handle, a missing protocol or one installed with a null interface; callers
// that must tell these apart check the handle first.
void* fake_firmware::find_protocol(EFI_HANDLE h, const EFI_GUID& guid) {
  handle_record* r = find_handle(h);
  if (r == nullptr) return nullptr;
  for (auto& p : r->protocols)
    if (same_guid(p.guid, guid)) return p.interface;
  return nullptr;
}

void fake_firmware::add_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  handle_record* r = find_handle(handle);
  if (r == nullptr) {
    std::fprintf(stderr, "fake firmware: add_protocol on an unknown handle\n");
    std::abort();
  }
  // Replacing an existing entry keeps each GUID at most once per handle.
  for (auto& p : r->protocols) {
    if (same_guid(p.guid, guid)) {
      p.interface = interface;
      return;
    }
  }
  r->protocols.push_back({guid, interface});
}

EFI_DEVICE_PATH_PROTOCOL* fake_firmware::add_device_path(EFI_HANDLE handle,
                                                         const std::vector<uint8_t>& path) {
  // The copy outlives the caller's vector, since the protocol entry stores only a pointer.
  void* copy = scratch(path.size());
  std::memcpy(copy, path.data(), path.size());
  add_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, copy);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy);
}

EFI_STATUS fake_firmware::handle_protocol(EFI_HANDLE handle, const EFI_GUID* guid,
                                          VOID** interface) {
  // An unknown handle is an invalid parameter, while a known handle without the protocol is
  // unsupported. In both cases the output stays untouched.
  if (guid == nullptr || interface == nullptr || find_handle(handle) == nullptr)
    return EFI_INVALID_PARAMETER;
  void* p = find_protocol(handle, *guid);
  if (p == nullptr) return EFI_UNSUPPORTED;
  *interface = p;
  return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid,
                                        VOID*, UINTN* size, EFI_HANDLE* buffer) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  if (type != ByProtocol && type != AllHandles) return EFI_UNSUPPORTED;
  if (type == ByProtocol && guid == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  // Handles are listed in creation order. The type is tested first, so guid may be null for
  // AllHandles.
  for (auto& r : handles_)
    if (type == AllHandles || find_protocol(r.get(), *guid) != nullptr) found.push_back(r.get());
  if (found.empty()) return EFI_NOT_FOUND;
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // Supports the usual two calls: a size of 0 returns the size needed, 24 bytes for three handles
  // on a 64-bit host. The buffer is checked only afterwards, so it may be null in the first call.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::locate_device_path(const EFI_GUID* guid,
                                             EFI_DEVICE_PATH_PROTOCOL** path,
                                             EFI_HANDLE* device) {
  if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr)
    return EFI_INVALID_PARAMETER;
  // Starts below 0 so that a match of 0 bytes still counts as found.
  long best = -1;
  EFI_HANDLE best_handle = nullptr;
  for (auto& r : handles_) {
    if (find_protocol(r.get(), *guid) == nullptr) continue;
    auto* own = static_cast<const uint8_t*>(find_protocol(r.get(), EFI_DEVICE_PATH_PROTOCOL_GUID));
    if (own == nullptr) continue;
    long m = device_path_match(own, reinterpret_cast<const uint8_t*>(*path));
    // The longest match wins; on a tie the handle created first stays.
    if (m > best) {
      best = m;
      best_handle = r.get();
    }
  }
  // On success the caller's path is advanced past the matched bytes, leaving the remaining nodes,
  // or just the end node after a full match. On failure neither output changes.
  if (best < 0) return EFI_NOT_FOUND;
  *device = best_handle;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*path) + best);
  return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::locate_protocol(const EFI_GUID* guid, VOID*, VOID** interface) {
  if (guid == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  // The handle created first wins when several carry the protocol.
  for (auto& r : handles_) {
    if (void* p = find_protocol(r.get(), *guid)) {
      *interface = p;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS fake_firmware::disconnect_controller(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE) {
  if (find_handle(controller) == nullptr) return EFI_INVALID_PARAMETER;
  // Only records the request: the handle keeps its protocols, and the driver and child arguments
  // are ignored.
  disconnected.push_back(controller);
  return EFI_SUCCESS;
}

// ---- Configuration tables -----------------------------------------------------------

void* fake_firmware::table(const EFI_GUID& guid) const {
  for (UINTN i = 0; i < system_table->NumberOfTableEntries; i++)
    if (same_guid(system_table->ConfigurationTable[i].VendorGuid, guid))
      return system_table->ConfigurationTable[i].VendorTable;
  return nullptr;
}

// Each change moves the array, as a firmware that reallocates it would, so a caller
// that kept the old pointer reads stale entries.
void fake_firmware::write_table_array(const std::vector<EFI_CONFIGURATION_TABLE>& entries) {
  // Switches between 0 and 1. The entries must not lie in the old area, which is overwritten
  // below; the caller passes a separate vector.
  table_area_ ^= 1;
  EFI_CONFIGURATION_TABLE* area = table_areas_[table_area_];
  std::memset(area, 0, TABLE_CAPACITY * sizeof(EFI_CONFIGURATION_TABLE));
  std::copy(entries.begin(), entries.end(), area);
  // Filling the old area with 0xCC makes a stale pointer read obvious garbage instead of entries
  // that still look right.
  std::memset(table_areas_[table_area_ ^ 1], 0xCC,
              TABLE_CAPACITY * sizeof(EFI_CONFIGURATION_TABLE));
  system_table->ConfigurationTable = area;
  system_table->NumberOfTableEntries = entries.size();
}

EFI_STATUS fake_firmware::install_configuration_table(const EFI_GUID* guid, VOID* table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  // Edits a copy, so the early error returns leave the published array and its position unchanged.
  std::vector<EFI_CONFIGURATION_TABLE> entries(
      system_table->ConfigurationTable,
      system_table->ConfigurationTable + system_table->NumberOfTableEntries);
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const EFI_CONFIGURATION_TABLE& e) { return same_guid(e.VendorGuid, *guid); });
  // A null table asks for removal, which fails when the GUID is absent.
  if (table == nullptr) {
    if (it == entries.end()) return EFI_NOT_FOUND;
    entries.erase(it);
  } else if (it != entries.end()) {
    it->VendorTable = table;
  } else {
    // The limit applies only to new GUIDs: with 64 entries in place, replacing and removing still
    // work.
    if (entries.size() >= TABLE_CAPACITY) return EFI_OUT_OF_RESOURCES;
    entries.push_back({*guid, table});
  }
  write_table_array(entries);
  return EFI_SUCCESS;
}

void fake_firmware::install_table(const EFI_GUID& guid, void* table) {
  // Goes straight to the implementation, so injected faults do not apply either. Passing null for
  // a GUID that is not installed ends in the abort.
  if (install_configuration_table(&guid, table) != EFI_SUCCESS) {
    std::fprintf(stderr, "fake firmware: install_table failed\n");
    std::abort();
  }
}

// ---- Variables ----------------------------------------------------------------------

void fake_firmware::set_variable(const std::u16string& name, const EFI_GUID& vendor,
                                 uint32_t attributes, std::vector<uint8_t> data) {
  // Name and vendor together identify a variable, so setting it again overwrites it. Empty data
  // stores an empty variable and does not delete it.
  for (auto& v : variables_) {
    if (v.name == name && same_guid(v.vendor, vendor)) {
      v.attributes = attributes;
      v.data = std::move(data);
      return;
    }
  }
  variables_.push_back({name, vendor, attributes, std::move(data)});
}

EFI_STATUS fake_firmware::get_variable(const CHAR16* name, const EFI_GUID* vendor,
                                       UINT32* attributes, UINTN* size, VOID* data) {
  if (name == nullptr || vendor == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string wanted;
  for (const CHAR16* p = name; *p; p++) wanted.push_back(static_cast<char16_t>(*p));
  for (auto& v : variables_) {
    if (v.name != wanted || !same_guid(v.vendor, *vendor)) continue;
    // A caller can pass size 0 to learn the size needed; the attributes are not written in that
    // case.
    if (*size < v.data.size()) {
      *size = v.data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr) return EFI_INVALID_PARAMETER;
    // An empty vector may return a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
    *size = v.data.size();
    if (attributes) *attributes = v.attributes;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// ---- Exit and virtual map -----------------------------------------------------------

EFI_STATUS fake_firmware::exit_boot_services(EFI_HANDLE image, UINTN key) {
  // Counts refused attempts too, but not those that intercept fails before this function is
  // reached.
  exit_attempts++;
  // Each map change increments the key. If the caller read 0x1005 and the map then changed, the
  // key is 0x1006 and the exit is refused until the map is read again.
  if (image != image_handle || key != map_key_) return EFI_INVALID_PARAMETER;
  // The service tables stay in place, so later calls are still answered and show up in
  // calls_after_exit.
  boot_services_exited = true;
  return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::set_virtual_address_map(UINTN size, UINTN desc_size, UINT32 version,
                                                  EFI_MEMORY_DESCRIPTOR* map) {
  // Accepted once, and only after the exit. A call refused for its parameters leaves
  // virtual_map_set false, so it can be repeated.
  if (!boot_services_exited || virtual_map_set) return EFI_UNSUPPORTED;
  if (desc_size < sizeof(EFI_MEMORY_DESCRIPTOR) || version != desc_version_ || map == nullptr)
    return EFI_INVALID_PARAMETER;
  virtual_map.clear();
  // Steps by the caller's descriptor size, not by the structure's. With size 144 and desc_size 48
  // the entries are at 0, 48 and 96; an incomplete one at the end is ignored.
  for (UINTN off = 0; off + desc_size <= size; off += desc_size) {
    EFI_MEMORY_DESCRIPTOR d;
    // Takes only the known fields from each entry and leaves out the padding behind them.
    std::memcpy(&d, reinterpret_cast<uint8_t*>(map) + off, sizeof(d));
    virtual_map.push_back(d);
  }
  virtual_map_descriptor_size = static_cast<uint32_t>(desc_size);
  virtual_map_version = version;
  virtual_map_set = true;
  return EFI_SUCCESS;
}

}  // namespace fake
