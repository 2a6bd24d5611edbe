// A UEFI firmware for host tests of the stub: our own, modelled on what the stub expects
// of the firmware, not on any firmware's code.
//
// - RAM: 256 MiB mapped at 0x40000000, so 32-bit addresses of the stub are real host
//   addresses. The system table, the service tables and the configuration-table array
//   live in it (in a runtime-data region), as on a real machine.
// - Memory map: a list of descriptors in the order given (unsorted maps stay unsorted),
//   reported with a configurable descriptor size and version (written on "buffer too
//   small" too, unless told otherwise); page allocations split conventional descriptors
//   in place; every change of the map changes the map key.
// - Pool blocks come from a boot-services-data arena at the top of RAM and do not change
//   the map (unless pool_changes_map is set). Under ASan the bytes around and behind
//   pool blocks are poisoned, so overruns and use after free are caught.
// - A ledger of every allocation made through the services: what is still live.
// - Console output recorded (UCS-2 and UTF-8), console input from scripted keys,
//   events and a timer on simulated time, handles with protocols, variables,
//   configuration tables, ExitBootServices and SetVirtualAddressMap records.
// - Every service slot the fake does not implement returns EFI_UNSUPPORTED, so a test
//   that forgot to provide a service fails loudly.
// - Fault injection per service: fail the N-th call, fail every call, or a scripted list
//   of statuses; and a hook that runs before a service does its work.
//
// One fake_firmware exists at a time. Constructing it resets the stub's globals and
// installs its system table in firmware_system_table; destroying it clears that.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi.h"

namespace fake {

constexpr uint64_t RAM_BASE = 0x40000000;
constexpr uint64_t RAM_SIZE = 0x10000000;
constexpr uint64_t RAM_END = RAM_BASE + RAM_SIZE;

// Layout of the default map. Conventional regions set by a test must stay below
// FIRMWARE_BASE: above it lie the firmware's own tables, the scratch area and the pool.
constexpr uint64_t IMAGE_BASE = 0x48000000;          // loader code, 1 MiB
constexpr uint64_t FIRMWARE_BASE = 0x4E000000;
constexpr uint64_t RUNTIME_CODE_BASE = 0x4E000000;   // 1 MiB
constexpr uint64_t RUNTIME_DATA_BASE = 0x4E100000;   // 1 MiB: the firmware's tables
constexpr uint64_t SCRATCH_BASE = 0x4E200000;        // reserved: data placed by tests
constexpr uint64_t POOL_BASE = 0x4F000000;           // boot-services data: pool arena
constexpr uint64_t POOL_END = RAM_END;

constexpr uint32_t PAGE = 4096;

// Services that can be counted, hooked and made to fail.
enum class service {
  AllocatePages,
  FreePages,
  GetMemoryMap,
  AllocatePool,
  FreePool,
  CreateEvent,
  SetTimer,
  WaitForEvent,
  CloseEvent,
  HandleProtocol,
  LocateHandle,
  LocateDevicePath,
  InstallConfigurationTable,
  ExitBootServices,
  Stall,
  DisconnectController,
  LocateProtocol,
  GetVariable,
  SetVirtualAddressMap,
  OutputString,
  ReadKeyStroke,
  count,
};
const char* service_name(service s);

// A scripted status meaning "do the real work".
constexpr EFI_STATUS PASS = ~static_cast<EFI_STATUS>(0);

struct region {
  uint64_t start;
  uint64_t pages;
  uint32_t type;
  uint64_t attribute;
};

enum class allocation_kind { pool, pages };

struct allocation {
  allocation_kind kind;
  uint64_t address;
  uint64_t size;  // bytes (pages: pages * 4096)
  uint32_t memory_type;
  uint64_t serial;  // order of allocation
};

struct page_request {
  EFI_ALLOCATE_TYPE type;
  EFI_MEMORY_TYPE memory_type;
  uint64_t pages;
  uint64_t address;  // the address passed in (limit or exact address)
};

struct page_release {
  uint64_t address;
  uint64_t pages;
};

struct pool_request {
  EFI_MEMORY_TYPE memory_type;
  uint64_t size;
};

struct key_event {
  EFI_INPUT_KEY key;
  uint64_t at;  // simulated time in 100 ns units at which the key is pressed
};

struct variable {
  std::u16string name;
  EFI_GUID vendor;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

struct event {
  uint32_t type;
  bool is_key;  // ConIn's WaitForKey
  bool closed;
  bool timer_set;
  uint64_t trigger;  // simulated time at which the timer fires
};

class fake_firmware {
 public:
  fake_firmware();
  ~fake_firmware();
  fake_firmware(const fake_firmware&) = delete;
  fake_firmware& operator=(const fake_firmware&) = delete;

  // The tables, to read or to replace a slot with a test's own function.
  EFI_SYSTEM_TABLE* system_table;
  EFI_BOOT_SERVICES* boot_services;
  EFI_RUNTIME_SERVICES* runtime_services;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in;
  EFI_HANDLE image_handle;
  EFI_LOADED_IMAGE_PROTOCOL* loaded_image;  // on image_handle; no load options at first

  // Load options as the firmware hands them over: UCS-2 in scratch memory, the size in
  // bytes counting the terminating unit when with_terminator is set.
  void set_load_options(const std::u16string& text, bool with_terminator = true);

  // ---- Fault injection and call records --------------------------------------------
  void fail_nth(service s, int n, EFI_STATUS status);  // n counts from 1, all calls so far
  void fail_always(service s, EFI_STATUS status);
  void script(service s, std::vector<EFI_STATUS> statuses);  // next calls; PASS = real
  void on_call(service s, std::function<void()> hook);
  void clear_faults();
  int calls(service s) const;
  std::vector<service> call_log;  // every counted call in order
  int calls_after_exit = 0;       // boot services or console used after ExitBootServices

  // ---- Memory ------------------------------------------------------------------------
  void set_memory_map(std::vector<region> regions);
  void set_descriptor_size(uint32_t size);
  void set_descriptor_version(uint32_t version) { desc_version_ = version; }
  // UEFI promises only the needed size on EFI_BUFFER_TOO_SMALL: when set, GetMemoryMap
  // writes the descriptor size and version only when it succeeds.
  bool descriptor_size_on_success_only = false;
  std::vector<region> memory_map() const { return map_; }
  uint64_t map_key() const { return map_key_; }
  // The firmware takes a runtime-data page for itself (as an event run at the exit may):
  // the page is carved from the top of the highest conventional region, so the map
  // grows and its key changes.
  void grow_map();
  bool pool_changes_map = false;
  uint32_t pool_alignment = 8;

  std::vector<page_request> page_requests;
  std::vector<page_release> page_releases;
  std::vector<pool_request> pool_requests;
  int bad_frees = 0;  // FreePages/FreePool of something not allocated

  std::vector<allocation> live_allocations() const;
  bool ledger_empty() const { return ledger_.empty(); }
  std::string ledger_report() const;
  // A host pointer for a 32-bit (or 64-bit) physical address.
  static void* ram(uint64_t address) { return reinterpret_cast<void*>(address); }
  // Memory in the scratch area for a test's own data (device trees, protocol objects,
  // strings); 16-byte aligned, not in the ledger, below 4 GiB.
  void* scratch(size_t size);
  template <typename T>
  T* scratch_object() {
    return static_cast<T*>(scratch(sizeof(T)));
  }
  bool is_pool_block(const void* p) const;

  // ---- Console -----------------------------------------------------------------------
  std::vector<std::u16string> console_writes;  // one entry per OutputString call
  std::u16string console_ucs2() const;
  std::string console_utf8() const;  // lone surrogates become U+FFFD
  void clear_console() { console_writes.clear(); }
  void remove_console_input();  // ConIn becomes null
  void add_key(uint16_t scan, char16_t unicode, uint64_t at_100ns = 0);

  // ---- Time and events ---------------------------------------------------------------
  uint64_t now = 0;  // 100 ns units
  int live_events() const;
  int events_created = 0;
  std::vector<uint64_t> timer_settings;  // trigger times asked for by SetTimer
  int stalls = 0;

  // ---- Handles and protocols ---------------------------------------------------------
  EFI_HANDLE add_handle();
  void add_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  // Installs the device path (copied into scratch memory, must end with an end node).
  EFI_DEVICE_PATH_PROTOCOL* add_device_path(EFI_HANDLE handle, const std::vector<uint8_t>& path);
  std::vector<EFI_HANDLE> disconnected;

  // ---- Configuration tables ----------------------------------------------------------
  void* table(const EFI_GUID& guid) const;  // null when absent
  size_t table_count() const { return system_table->NumberOfTableEntries; }
  // Installs without counting as a stub call (firmware set-up).
  void install_table(const EFI_GUID& guid, void* table);

  // ---- Variables ---------------------------------------------------------------------
  void set_variable(const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes,
                    std::vector<uint8_t> data);

  // ---- Exit and virtual map ----------------------------------------------------------
  bool boot_services_exited = false;
  int exit_attempts = 0;
  bool virtual_map_set = false;
  std::vector<EFI_MEMORY_DESCRIPTOR> virtual_map;
  uint32_t virtual_map_descriptor_size = 0;
  uint32_t virtual_map_version = 0;

  // ---- Service implementations (called through the tables) --------------------------
  bool intercept(service s, EFI_STATUS* status);
  EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                            EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                            UINTN* desc_size, UINT32* version);
  EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS free_pool(VOID* buffer);
  EFI_STATUS create_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                          EFI_EVENT* event);
  EFI_STATUS set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger);
  EFI_STATUS wait_for_event(UINTN count, EFI_EVENT* events, UINTN* index);
  EFI_STATUS close_event(EFI_EVENT event);
  EFI_STATUS read_key_stroke(EFI_INPUT_KEY* key);
  EFI_STATUS output_string(const CHAR16* text);
  EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** interface);
  EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID* key,
                           UINTN* size, EFI_HANDLE* buffer);
  EFI_STATUS locate_device_path(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                                EFI_HANDLE* device);
  EFI_STATUS locate_protocol(const EFI_GUID* guid, VOID* registration, VOID** interface);
  EFI_STATUS install_configuration_table(const EFI_GUID* guid, VOID* table);
  EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN key);
  EFI_STATUS stall(UINTN microseconds);
  EFI_STATUS disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
  EFI_STATUS get_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                          UINTN* size, VOID* data);
  EFI_STATUS set_virtual_address_map(UINTN size, UINTN desc_size, UINT32 version,
                                     EFI_MEMORY_DESCRIPTOR* map);

 private:
  struct fault_plan {
    int fail_at = 0;
    EFI_STATUS fail_at_status = EFI_SUCCESS;
    bool always = false;
    EFI_STATUS always_status = EFI_SUCCESS;
    std::vector<EFI_STATUS> scripted;
    std::function<void()> hook;
  };
  struct protocol_entry {
    EFI_GUID guid;
    void* interface;
  };
  struct handle_record {
    std::vector<protocol_entry> protocols;
  };

  void build_tables();
  void set_default_map();
  void map_changed() { map_key_++; }
  void record_allocation(allocation_kind kind, uint64_t address, uint64_t size, uint32_t type);
  bool carve(size_t index, uint64_t start, uint64_t pages, uint32_t type);
  bool find_pages(EFI_ALLOCATE_TYPE type, uint64_t pages, uint64_t limit, uint64_t* start,
                  size_t* index) const;
  handle_record* find_handle(EFI_HANDLE h);
  void* find_protocol(EFI_HANDLE h, const EFI_GUID& guid);
  event* find_event(EFI_EVENT e);
  uint64_t signal_time(const event& e) const;
  void write_table_array(const std::vector<EFI_CONFIGURATION_TABLE>& entries);

  int counts_[static_cast<int>(service::count)] = {};
  fault_plan faults_[static_cast<int>(service::count)];

  std::vector<region> map_;
  uint32_t desc_size_ = 48;
  uint32_t desc_version_ = EFI_MEMORY_DESCRIPTOR_VERSION;
  uint64_t map_key_ = 0x1000;
  std::map<uint64_t, allocation> ledger_;
  uint64_t serial_ = 0;
  uint64_t pool_next_ = POOL_BASE;
  uint64_t scratch_next_ = SCRATCH_BASE;
  uint64_t runtime_next_ = RUNTIME_DATA_BASE;

  std::vector<key_event> keys_;
  std::vector<std::unique_ptr<event>> events_;
  EFI_EVENT wait_for_key_ = nullptr;

  std::vector<std::unique_ptr<handle_record>> handles_;
  std::vector<variable> variables_;

  EFI_CONFIGURATION_TABLE* table_areas_[2] = {};
  int table_area_ = 0;
};

// The firmware that the service functions reach.
fake_firmware& active();

// UTF-8 text as UCS-2, for load options and file names.
std::u16string ucs2(const std::string& utf8);

}  // namespace fake
