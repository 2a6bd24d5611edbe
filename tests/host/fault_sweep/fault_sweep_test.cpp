// The whole boot sequence against the test firmware, once per firmware call of a good
// boot with that call failing, and on firmware that behaves oddly but legally.
//
// What the boot leaves is checked against the sequence's own rules, not against a list
// of expected outcomes per call:
//   - it either reaches the second entry (boot services exited) or returns an error;
//   - on an error, no page is left allocated and every pool block left is a
//     configuration table that stays for the kernel (CPU-mode record, TPM log copy,
//     boot seed, memory-reservation head), apart from the map buffers and the display
//     record once ExitBootServices has been called (only memory services may follow
//     it); before that the display record is withdrawn; the last error message is the
//     failing step's own;
//   - on success the pages left are the kernel window, the new tree and the initial RAM
//     disk; the pool blocks left are the installed tables, the command line and the two
//     map buffers;
//   - nothing is written to the console once ExitBootServices has been called, and no
//     block is given back twice.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "boot_flow.h"
#include "fake_firmware.h"
#include "fake_gop.h"
#include "initrd.h"
#include "second_entry.h"
#include "stub_boot_support.h"
#include "stub_globals.h"
#include "tree_handoff.h"

namespace {

using fake::allocation_kind;
using fake::service;

constexpr uint32_t INITRD_SIZE = 0x3000;

// An initial RAM disk provider on the vendor media path.
struct initrd_provider {
  EFI_LOAD_FILE2_PROTOCOL protocol;  // first: LoadFile's self is the provider
  static EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*,
                                     BOOLEAN, UINTN* buffer_size, VOID* buffer) {
    if (buffer == nullptr || *buffer_size < INITRD_SIZE) {
      *buffer_size = INITRD_SIZE;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memset(buffer, 0x1d, INITRD_SIZE);
    *buffer_size = INITRD_SIZE;
    return EFI_SUCCESS;
  }
};

// The messages with which a failing step ends the boot.
const char* const STEP_ERRORS[] = {
    "ERROR: allocate_pool() failed\n",  // the CPU-mode record
    "ERROR: install_configuration_table() failed\n",
    "ERROR: Failed to get loaded image protocol\n",
    "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n",
    "ERROR: Failed to parse options\n",
    "ERROR: Failed to relocate kernel\n",
    "ERROR: Failed to load device tree!\n",
    "ERROR: Failed to update FDT and exit boot services\n",
};

const EFI_GUID* const KEPT_TABLES[] = {&VELMO_CPU_MODE_RECORD_GUID, &VELMO_TPM_LOG_COPY_GUID,
                                       &VELMO_BOOT_SEED_RECORD_GUID,
                                       &VELMO_RESERVED_REGIONS_GUID};

// Odd but legal firmware.
struct variant {
  const char* name;
  uint32_t desc_size;
  bool map_grows;          // every pool allocation changes the map (and its key)
  bool rejects_first_key;  // the map grows while the first exit is attempted
  bool size_on_success_only;  // descriptor size written only by a successful GetMemoryMap,
                              // with a map larger than the first buffer
};

const variant VARIANTS[] = {
    {"descriptors of 48 bytes", 48, false, false, false},
    {"descriptors of 40 bytes", 40, false, false, false},
    {"descriptors of 64 bytes", 64, false, false, false},
    {"a map that changes with every allocation", 48, true, false, false},
    {"the first map key rejected", 48, false, true, false},
    {"descriptor size only on success", 48, false, false, true},
};

// Single pages of reserved memory at the start of RAM: with the default map, more
// descriptors than the first 1280-byte buffer holds.
constexpr uint64_t RESERVED_PAGES = 24;

std::vector<fake::region> long_map(const fake::fake_firmware& fw) {
  std::vector<fake::region> map;
  for (uint64_t i = 0; i < RESERVED_PAGES; i++)
    map.push_back({fake::RAM_BASE + i * fake::PAGE, 1, EfiReservedMemoryType, EFI_MEMORY_WB});
  std::vector<fake::region> rest = fw.memory_map();
  rest[0].start += RESERVED_PAGES * fake::PAGE;
  rest[0].pages -= RESERVED_PAGES;
  map.insert(map.end(), rest.begin(), rest.end());
  return map;
}

class FaultSweep : public stub_test::FirmwareTest {
 protected:
  initrd_provider initrd = {{&initrd_provider::load_file}};
  std::unique_ptr<fake::gop_device> display;
  size_t writes_at_exit = SIZE_MAX;

  void arrange(const variant& v) {
    writes_at_exit = SIZE_MAX;
    fw.set_load_options(fake::ucs2("console=ttyAMA0 root=/dev/vda efi=debug"));
    fw.set_descriptor_size(v.desc_size);
    fw.pool_changes_map = v.map_grows;
    fw.descriptor_size_on_success_only = v.size_on_success_only;
    if (v.size_on_success_only) fw.set_memory_map(long_map(fw));
    EFI_HANDLE h = fw.add_handle();
    fw.add_device_path(h, std::vector<uint8_t>(initrd_locator, initrd_locator + INITRD_LOCATOR_SIZE));
    fw.add_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &initrd.protocol);
    display = fake::add_gop(fw, {{800, 600, PixelBlueGreenRedReserved8BitPerColor, {}, 0}}, 0,
                            0x50000000, true);
    bool grow = v.rejects_first_key;
    fw.on_call(service::ExitBootServices, [this, grow] {
      if (writes_at_exit != SIZE_MAX) return;
      writes_at_exit = fw.console_writes.size();
      if (grow) fw.grow_map();
    });
  }

  EFI_STATUS boot() { return stub_boot_flow(fw.image_handle, fw.system_table); }

  // The calls of a boot whose failure the stub acts on (releases and console output
  // are not: their results are ignored).
  std::vector<service> acted_on_calls() const {
    std::vector<service> out;
    for (service s : fw.call_log)
      if (s != service::OutputString && s != service::FreePool && s != service::FreePages)
        out.push_back(s);
    return out;
  }

  bool is_kept_table(uint64_t address) const {
    for (const EFI_GUID* g : KEPT_TABLES)
      if (reinterpret_cast<uintptr_t>(fw.table(*g)) == address) return true;
    return false;
  }

  bool is_any_table(uint64_t address) const {
    for (size_t i = 0; i < fw.table_count(); i++)
      if (reinterpret_cast<uintptr_t>(fw.system_table->ConfigurationTable[i].VendorTable) ==
          address)
        return true;
    return false;
  }

  void check_common() {
    EXPECT_EQ(fw.bad_frees, 0);
    EXPECT_EQ(fw.calls_after_exit, 0) << "boot services used after a successful exit";
    if (writes_at_exit != SIZE_MAX)
      EXPECT_EQ(fw.console_writes.size(), writes_at_exit) << "console written after the exit";
  }

  void check_failed(EFI_STATUS status) {
    EXPECT_EQ(host_handoff.calls, 0);
    EXPECT_FALSE(fw.boot_services_exited);
    if (fw.calls(service::ExitBootServices) == 0)
      EXPECT_EQ(fw.table(VELMO_DISPLAY_RECORD_GUID), nullptr);
    for (const fake::allocation& a : fw.live_allocations()) {
      if (a.kind == allocation_kind::pages) {
        ADD_FAILURE() << "pages left after a failed boot\n" << fw.ledger_report();
      } else if (!is_kept_table(a.address) && fw.calls(service::ExitBootServices) == 0) {
        ADD_FAILURE() << "pool block left that is no kept table\n" << fw.ledger_report();
      }
    }
    std::string text = stub_test::console_text(fw);
    size_t last = text.rfind("EFI stub: ERROR: ");
    if (last != std::string::npos && status != EFI_INVALID_PARAMETER) {
      std::string line = text.substr(last + 10, text.find('\n', last) + 1 - last - 10);
      bool known = false;
      for (const char* m : STEP_ERRORS) known = known || line == m;
      // A step's own error may be followed by nothing but its tail's silence.
      EXPECT_TRUE(known || fw.calls(service::ExitBootServices) > 0) << "last error: " << line;
    }
  }

  void check_booted() {
    EXPECT_EQ(host_handoff.calls, 1);
    EXPECT_TRUE(fw.boot_services_exited);
    const void* tree = fake::fake_firmware::ram(host_handoff.r1);
    // The kernel destination lies inside the window, the new tree at its start.
    std::set<uint64_t> page_owners = {host_handoff.r0, host_handoff.r1};
    auto start = stub_test::number_property(tree, "/chosen", "velmo,initrd-start");
    if (start) page_owners.insert(*start);
    size_t loose_pool = 0;
    for (const fake::allocation& a : fw.live_allocations()) {
      if (a.kind == allocation_kind::pages) {
        bool owned = false;
        for (uint64_t p : page_owners) owned = owned || (p >= a.address && p < a.address + a.size);
        EXPECT_TRUE(owned) << "pages that are no window, tree or RAM disk\n" << fw.ledger_report();
      } else if (!is_any_table(a.address)) {
        loose_pool++;
      }
    }
    // The command line, the first map (the runtime list) and the final map, which no
    // FreePool may follow once boot services are gone; and the memory-reservation head
    // when its table could not be installed (it is not given back).
    size_t allowed = 3 + (fw.table(VELMO_RESERVED_REGIONS_GUID) == nullptr ? 1 : 0);
    EXPECT_LE(loose_pool, allowed) << "pool blocks beyond the command line and the maps\n"
                              << fw.ledger_report();
  }
};

TEST_F(FaultSweep, EveryCallOfABootFailingInTurn) {
  for (const variant& v : VARIANTS) {
    SCOPED_TRACE(v.name);
    fresh_firmware();
    arrange(v);
    ASSERT_EQ(boot(), EFI_SUCCESS) << stub_test::console_text(fw);
    check_booted();
    check_common();
    ASSERT_NE(fw.table(VELMO_DISPLAY_RECORD_GUID), nullptr);
    if (v.rejects_first_key) EXPECT_EQ(fw.calls(service::ExitBootServices), 2);
    if (v.size_on_success_only) EXPECT_GT(fw.memory_map().size() * v.desc_size, 1280u);
    std::vector<service> calls = acted_on_calls();
    ASSERT_GT(calls.size(), 15u);

    int nth[static_cast<int>(service::count)] = {};
    for (size_t i = 0; i < calls.size(); i++) {
      int n = ++nth[static_cast<int>(calls[i])];
      SCOPED_TRACE(std::string("call ") + std::to_string(i) + ": " +
                   fake::service_name(calls[i]) + " #" + std::to_string(n));
      fresh_firmware();
      arrange(v);
      fw.fail_nth(calls[i], n, EFI_DEVICE_ERROR);
      EFI_STATUS status = boot();
      if (status == EFI_SUCCESS) {
        check_booted();
      } else {
        check_failed(status);
      }
      check_common();
    }
  }
}

TEST_F(FaultSweep, ExitRetriedOnceWithAFreshMap) {
  // Both keys rejected: the boot gives up after the second exit, with nothing but the
  // kept tables and the map buffers left, and writes nothing after the first exit.
  arrange(VARIANTS[0]);
  fw.script(service::ExitBootServices, {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER});
  EFI_STATUS status = boot();
  EXPECT_EQ(efi_status_code32(status), 0x80000001u);
  EXPECT_EQ(fw.calls(service::ExitBootServices), 2);
  check_failed(status);
  check_common();
}

}  // namespace
