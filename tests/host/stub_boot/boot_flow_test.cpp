// The boot sequence from the firmware's call to the second entry: its order, its
// failure tail, and what stays with the firmware or the kernel.
#include <cstring>
#include <memory>

#include "boot_flow.h"
#include "cpu_state.h"
#include "fake_gop.h"
#include "fake_volume.h"
#include "host_seams.h"
#include "initrd.h"
#include "libfdt.h"
#include "stub_boot_support.h"
#include "stub_globals.h"
#include "tree_handoff.h"

namespace {

using fake::allocation_kind;
using fake::service;
using stub_test::console_text;
using stub_test::live_count;
using stub_test::number_property;
using stub_test::property;
using stub_test::string_property;

// An initial RAM disk provider on the vendor media path.
struct initrd_provider {
  EFI_LOAD_FILE2_PROTOCOL protocol;  // first: LoadFile's self is the provider
  uint32_t size;
  static EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL*,
                                     BOOLEAN, UINTN* buffer_size, VOID* buffer) {
    // The cast relies on protocol sitting at offset zero; a field put in front of it would make
    // p->size read the wrong memory.
    auto* p = reinterpret_cast<initrd_provider*>(self);
    // A null or short buffer is a size query: the needed size goes out through buffer_size with
    // EFI_BUFFER_TOO_SMALL, and the caller is expected to allocate that much and call again.
    if (buffer == nullptr || *buffer_size < p->size) {
      *buffer_size = p->size;
      return EFI_BUFFER_TOO_SMALL;
    }
    // The fill value is what HandsTheKernelWindowAndTheNewTreeToTheSecondEntry looks for at
    // velmo,initrd-start, so the two must change together.
    std::memset(buffer, 0x1d, p->size);
    *buffer_size = p->size;
    return EFI_SUCCESS;
  }
};

// Fixture for one boot: a test arranges the firmware, calls boot() and then inspects host_handoff,
// the tree handed over and the firmware's ledgers. The volume, initrd provider and display are
// members here, not parts of fw, so they outlive fresh_firmware(), but they must be attached again
// to the new firmware.
class BootFlow : public stub_test::FirmwareTest {
 protected:
  fake::fake_volume volume;
  // 0x3000 bytes are exactly three 4 KiB pages, a size that the tests check both in the tree and
  // in the page releases.
  initrd_provider initrd = {{&initrd_provider::load_file}, 0x3000};
  // Null until add_display() runs; held by the fixture so that the device lives through the boot.
  std::unique_ptr<fake::gop_device> display;

  // These options go to the first firmware only. After fresh_firmware() a test that needs
  // particular options has to set them again.
  BootFlow() { fw.set_load_options(fake::ucs2("console=ttyAMA0 root=/dev/vda")); }

  // Returns on success as well, because on the host the second entry is recorded in host_handoff
  // instead of being jumped to.
  EFI_STATUS boot() { return stub_boot_flow(fw.image_handle, fw.system_table); }
  std::string console() const { return console_text(fw); }
  bool logged(const std::string& text) const { return console().find(text) != std::string::npos; }
  // r1 holds the tree's address as the kernel would receive it, and ram() turns it into a host
  // pointer. Meaningful only after a boot that reached the second entry.
  const void* handed_tree() const { return fake::fake_firmware::ram(host_handoff.r1); }

  // Makes the provider discoverable the way the stub searches for it: a handle with the locator
  // device path and LoadFile2 on the same handle. The firmware keeps a pointer to the fixture's
  // protocol, so initrd must not move afterwards.
  void add_initrd_provider() {
    EFI_HANDLE h = fw.add_handle();
    fw.add_device_path(h, std::vector<uint8_t>(initrd_locator, initrd_locator + INITRD_LOCATOR_SIZE));
    fw.add_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &initrd.protocol);
  }
  // Pointing the loaded image's DeviceHandle at the volume is what matters here: files named by
  // dtb= are looked up on the device the stub was loaded from.
  void add_volume() {
    EFI_HANDLE device = fw.add_handle();
    fw.add_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, volume.protocol());
    fw.loaded_image->DeviceHandle = device;
  }
  // A display of the console; its record is a configuration table of runtime data.
  void add_display() {
    display = fake::add_gop(fw, {{800, 600, PixelBlueGreenRedReserved8BitPerColor, {}, 0}}, 0,
                            0x50000000, true);
  }
  // Searches the history of requests, not the live allocations, so it stays true after the failure
  // tail has freed the record. The memory type sets the display record apart: a run that fails
  // earlier has already allocated the CPU-mode record and must still give false.
  bool display_record_made() const {
    for (const auto& r : fw.pool_requests)
      if (r.memory_type == EfiRuntimeServicesData) return true;
    return false;
  }
  // Both variables are needed, because UEFI firmware enforces Secure Boot only when SecureBoot is
  // 1 and SetupMode is 0.
  void set_secure_boot(uint8_t on) {
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_RUNTIME_ACCESS, {on});
    fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_RUNTIME_ACCESS, {0});
  }
};

// Builds a tree in fw's scratch memory and returns an independent copy for use as file contents.
// The marker in model tells which tree the stub chose, and the one reservation entry lets a test
// see whether the stub drops such entries.
std::vector<uint8_t> tree_bytes(fake::fake_firmware& fw, const char* marker) {
  void* t = stub_test::make_tree(fw, 0x1000, [marker](void* fdt) {
    // A failed ASSERT leaves only this lambda, not tree_bytes, so the test goes on with a partly
    // filled tree but is marked as failed.
    ASSERT_EQ(fdt_setprop_string(fdt, 0, "model", marker), 0);
    ASSERT_EQ(fdt_add_mem_rsv(fdt, 0x40000000, 0x1000), 0);
  });
  auto* b = static_cast<uint8_t*>(t);
  // The copy has the packed size, not the 0x1000 bytes of room, so as a file it fits in a single
  // page.
  return std::vector<uint8_t>(b, b + fdt_totalsize(t));
}

// ---- The road to the kernel ----------------------------------------------------------

TEST_F(BootFlow, HandsTheKernelWindowAndTheNewTreeToTheSecondEntry) {
  add_initrd_provider();
  ASSERT_EQ(boot(), EFI_SUCCESS);
  // Fatal on purpose: without a hand-off r1 has no tree address, and every check below reads
  // through it.
  ASSERT_EQ(host_handoff.calls, 1);
  // The first conventional region starts at 1 GiB: kernel_base 1 GiB.
  EXPECT_EQ(host_handoff.r0, 0x40008000u);
  EXPECT_EQ(host_handoff.r2, fdt_totalsize(handed_tree()));
  EXPECT_TRUE(fw.boot_services_exited);
  // The default boot still calls SetVirtualAddressMap after the exit, as kSweep shows; that
  // runtime service is allowed there and does not count here.
  EXPECT_EQ(fw.calls_after_exit, 0);

  const void* t = handed_tree();
  EXPECT_EQ(string_property(t, "/chosen", "bootargs"), "console=ttyAMA0 root=/dev/vda");
  EXPECT_EQ(number_property(t, "/chosen", "velmo,uefi-system-table"),
            reinterpret_cast<uintptr_t>(fw.system_table));
  uint64_t initrd_start = number_property(t, "/chosen", "velmo,initrd-start").value_or(0);
  // The end is exclusive: the start plus the full 0x3000 bytes. If the start is missing,
  // value_or(0) makes this comparison fail instead of throwing.
  EXPECT_EQ(number_property(t, "/chosen", "velmo,initrd-end"), initrd_start + 0x3000);
  EXPECT_EQ(static_cast<uint8_t*>(fake::fake_firmware::ram(initrd_start))[0], 0x1d);
  // Below the destination rounded down to 4 MiB plus 512 MiB.
  bool limited = false;
  // The limit is the last usable address: 0x40000000 + 0x20000000 - 1 = 0x5fffffff. Searching the
  // whole request list keeps the test independent of how many other page allocations the boot
  // makes.
  for (const auto& r : fw.page_requests)
    limited |= r.type == AllocateMaxAddress && r.address == 0x5fffffffu;
  EXPECT_TRUE(limited);

  // The tables the kernel finds: the CPU-mode record, both halves filled, and an empty
  // memory-reservation list.
  auto* record = static_cast<cpu_mode_record*>(fw.table(VELMO_CPU_MODE_RECORD_GUID));
  ASSERT_NE(record, nullptr);
  // The host's registers do not change during the boot, so the value taken at entry and the one
  // taken at hand-off both equal the same seam field.
  EXPECT_EQ(record->entry_cpsr, host_cpu_registers.cpsr);
  EXPECT_EQ(record->handoff_cpsr, host_cpu_registers.cpsr);
  EXPECT_EQ(record->handoff_system_control, host_cpu_registers.sctlr);
  auto* head = static_cast<memreserve_head*>(fw.table(VELMO_RESERVED_REGIONS_GUID));
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->size, 0);
  EXPECT_EQ(head->count, 0);
  EXPECT_EQ(head->next, 0u);

  // Compares the whole console, so an extra, missing or reordered line fails the test, not just a
  // changed one.
  EXPECT_EQ(console(),
            "EFI stub: Entering in SVC mode with MMU enabled\n"
            "EFI stub: Booting Velmo Kernel...\n"
            "EFI stub: Generating empty DTB\n"
            "EFI stub: Loaded initrd from VELMO_EFI_INITRD_MEDIA_GUID device path\n"
            "EFI stub: Exiting boot services...\n");
  // For the kernel: window and tree pages, initrd pages; the CPU-mode record, command
  // line, reservation head, runtime list and final map.
  EXPECT_EQ(live_count(fw, allocation_kind::pages), 3u) << fw.ledger_report();
  // One fewer than BOOTED_POOL, since this boot has no display and so no display record.
  EXPECT_EQ(live_count(fw, allocation_kind::pool), 5u) << fw.ledger_report();
}

TEST_F(BootFlow, EmptyLoadOptionsGiveNoBootargs) {
  fw.set_load_options(u"", false);
  ASSERT_EQ(boot(), EFI_SUCCESS);
  // Checks for an absent property, which differs from one that holds an empty string.
  EXPECT_FALSE(property(handed_tree(), "/chosen", "bootargs").has_value());
}

TEST_F(BootFlow, NoInitrdSkipsTheProvider) {
  add_initrd_provider();
  fw.set_load_options(fake::ucs2("noinitrd"));
  ASSERT_EQ(boot(), EFI_SUCCESS);
  // The provider is present, so zero lookups show that the option stopped the search itself, and
  // not that the search found nothing.
  EXPECT_EQ(fw.calls(service::LocateDevicePath), 0);
  EXPECT_FALSE(property(handed_tree(), "/chosen", "velmo,initrd-start").has_value());
}

TEST_F(BootFlow, InitrdLimitFollowsTheDestinationRoundedTo4MiB) {
  // The first region that holds the window starts at 1 GiB + 6 MiB.
  fw.set_memory_map({{0x40000000, 0x600, EfiBootServicesData, EFI_MEMORY_WB},
                     {0x40600000, 0x8000, EfiConventionalMemory, EFI_MEMORY_WB},
                     {fake::RUNTIME_CODE_BASE, 0x100, EfiRuntimeServicesCode,
                      EFI_MEMORY_WB | EFI_MEMORY_RUNTIME}});
  add_initrd_provider();
  ASSERT_EQ(boot(), EFI_SUCCESS);
  EXPECT_EQ(host_handoff.r0, 0x40608000u);
  bool limited = false;
  // The first 0x600 pages are 6 MiB of boot-services data, so the window starts at 0x40600000.
  // Rounded down to 4 MiB that is 0x40400000; adding 0x20000000 and subtracting one gives
  // 0x603fffff. Without the rounding the limit would be 0x605fffff.
  for (const auto& r : fw.page_requests)
    limited |= r.type == AllocateMaxAddress && r.address == 0x603fffffu;
  EXPECT_TRUE(limited);
}

// The two expectations are separate: whether SetVirtualAddressMap is called, and whether runtime
// regions keep their physical addresses. The case with non-executable runtime data has both, an
// installed map that is an identity map.
TEST_F(BootFlow, FirmwarePropertiesDecideTheRuntimeMap) {
  struct props_case {
    const char* name;
    uint64_t protection;    // ~0: no properties table
    uint32_t rt_supported;  // 0: no runtime-properties table
    const char* options;
    bool map_installed;
    bool identity;
  };
  // Bit 7 (0x80) of the supported services stands for SetVirtualAddressMap, so 0x3fff & ~0x80 =
  // 0x3f7f claims every other service.
  const props_case cases[] = {
      {"no tables", ~0ull, 0, "", true, false},
      {"runtime data not executable", 1, 0, "", true, true},
      {"no SetVirtualAddressMap", ~0ull, 0x3fff & ~0x80u, "", false, true},
      {"all services", 0, 0x3fff, "", true, false},
      // The firmware's table only ever sets the option's switch, never clears it.
      {"novamap with all services", 0, 0x3fff, "efi=novamap", false, true},
  };
  for (const props_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a firmware that has not exited boot services and carries no tables from the
    // case before. The options and tables must be set after this call, which would discard them.
    fresh_firmware();
    fw.set_load_options(fake::ucs2(c.options));
    // The sentinel is ~0 because 0 is a real case here: a table that is present with no protection
    // bit set.
    if (c.protection != ~0ull) {
      auto* t = fw.scratch_object<EFI_PROPERTIES_TABLE>();
      *t = {0x10000, sizeof(*t), c.protection};
      fw.install_table(EFI_PROPERTIES_TABLE_GUID, t);
    }
    if (c.rt_supported) {
      auto* t = fw.scratch_object<EFI_RT_PROPERTIES_TABLE>();
      *t = {1, sizeof(*t), c.rt_supported};
      fw.install_table(EFI_RT_PROPERTIES_TABLE_GUID, t);
    }
    ASSERT_EQ(boot(), EFI_SUCCESS);
    EXPECT_EQ(fw.virtual_map_set, c.map_installed);
    const void* t = handed_tree();
    // The map properties hold an address, a size and a descriptor size. value() throws when one is
    // absent, which fails the test rather than reading from a made-up address.
    auto* map = fake::fake_firmware::ram(number_property(t, "/chosen", "velmo,uefi-mmap-start").value());
    auto descs = stub_test::read_map(map, number_property(t, "/chosen", "velmo,uefi-mmap-size").value(),
                                     number_property(t, "/chosen", "velmo,uefi-mmap-desc-size").value());
    for (const auto& d : descs) {
      // Only runtime regions are given virtual addresses, so the virtual start of other
      // descriptors is not checked.
      if (!(d.attribute & EFI_MEMORY_RUNTIME)) continue;
      if (c.identity) EXPECT_EQ(d.virtual_start, d.physical);
      else EXPECT_GE(d.virtual_start, 0x20000000u);
    }
  }
}

// ---- Device-tree choice --------------------------------------------------------------

TEST_F(BootFlow, DtbFilesAreReadOnlyWithSecureBootOff) {
  add_volume();
  volume.add_file(u"a.dtb", tree_bytes(fw, "from a file"));
  fw.set_load_options(fake::ucs2("dtb=a.dtb"));
  ASSERT_EQ(boot(), EFI_SUCCESS);
  EXPECT_EQ(string_property(handed_tree(), "/", "model"), "from a file");
  // tree_bytes put one reservation entry in the file, so zero here shows that the stub removed it
  // while building the new tree.
  EXPECT_EQ(fdt_num_mem_rsv(handed_tree()), 0);
  EXPECT_TRUE(logged("EFI stub: Using DTB from command line\n")) << console();
}

TEST_F(BootFlow, SecureBootOnOrUnknownIgnoresDtbFiles) {
  for (int unknown = 0; unknown < 2; unknown++) {
    SCOPED_TRACE(unknown ? "unknown" : "enabled");
    // The volume keeps its files and its list of opens across this call, but the handle that
    // exposes it belongs to the old firmware, hence add_volume() again.
    fresh_firmware();
    add_volume();
    volume.add_file(u"a.dtb", tree_bytes(fw, "from a file"));
    void* firmware_tree = stub_test::make_tree(fw, 0x1000, [](void* fdt) {
      ASSERT_EQ(fdt_setprop_string(fdt, 0, "model", "firmware"), 0);
    });
    fw.install_table(EFI_DTB_TABLE_GUID, firmware_tree);
    // A read error must count as enabled: the stub cannot show that Secure Boot is off, so it must
    // not accept a tree from a file.
    if (unknown) fw.fail_always(service::GetVariable, EFI_DEVICE_ERROR);
    else set_secure_boot(1);
    fw.set_load_options(fake::ucs2("dtb=a.dtb"));
    ASSERT_EQ(boot(), EFI_SUCCESS);
    EXPECT_EQ(string_property(handed_tree(), "/", "model"), "firmware");
    EXPECT_TRUE(logged("EFI stub: ERROR: Ignoring DTB from command line.\n")) << console();
    EXPECT_TRUE(logged("EFI stub: Using DTB from configuration table\n"));
    // The file was not merely rejected after reading; it was not opened. The list belongs to the
    // fixture, so on the second pass it still covers the first.
    EXPECT_TRUE(volume.opens.empty());
  }
}

TEST_F(BootFlow, NoDtbNoticeWithoutDtbOption) {
  set_secure_boot(1);
  ASSERT_EQ(boot(), EFI_SUCCESS);
  EXPECT_FALSE(logged("Ignoring DTB"));
}

TEST_F(BootFlow, InvalidFirmwareTreeGivesAnEmptyTree) {
  auto* bad = static_cast<uint8_t*>(stub_test::make_tree(fw, 0x1000));
  // Clears the first byte of the header's magic number, so the header check fails while the table
  // itself is still found.
  bad[0] = 0;
  fw.install_table(EFI_DTB_TABLE_GUID, bad);
  ASSERT_EQ(boot(), EFI_SUCCESS);
  EXPECT_TRUE(logged("EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n"
                     "EFI stub: Generating empty DTB\n"));
  EXPECT_EQ(number_property(handed_tree(), "/", "#address-cells"), 2u);
}

TEST_F(BootFlow, DtbFileWithBadHeaderFailsLateAndGivesEverythingBack) {
  add_volume();
  add_initrd_provider();
  auto bytes = tree_bytes(fw, "broken");
  // Only the magic is damaged. The file still loads, and the error shows up when the new tree is
  // built, by which time the window, the file and the initrd are all held and have to be released.
  bytes[0] ^= 0xff;
  volume.add_file(u"a.dtb", bytes);
  fw.set_load_options(fake::ucs2("dtb=a.dtb"));
  EXPECT_EQ(boot(), EFI_LOAD_ERROR);
  EXPECT_EQ(host_handoff.calls, 0);
  EXPECT_TRUE(logged("EFI stub: ERROR: Device Tree header not valid!\n"
                     "EFI stub: ERROR: Unable to construct new device tree.\n"
                     "EFI stub: ERROR: Failed to update FDT and exit boot services\n"))
      << console();
  // The initrd's pages, then the file's, then the window.
  auto& rel = fw.page_releases;
  // Keeps n - 3 below from wrapping around when there are too few releases.
  ASSERT_GE(rel.size(), 3u);
  // Indexes from the end because trimming the window's head and tail has already released pages
  // earlier in the boot.
  size_t n = rel.size();
  EXPECT_EQ(rel[n - 3].pages, 3u);                  // initrd, 0x3000 bytes
  EXPECT_EQ(rel[n - 2].pages, 1u);                  // the file
  EXPECT_EQ(rel[n - 1].pages, 0x2000000u / 4096);   // the window
  // Left: the CPU-mode record and the reservation head, both installed.
  EXPECT_EQ(live_count(fw, allocation_kind::pages), 0u) << fw.ledger_report();
  EXPECT_EQ(live_count(fw, allocation_kind::pool), 2u) << fw.ledger_report();
}

// ---- The failure table ---------------------------------------------------------------

struct failure_row {
  const char* name;
  // Runs after the display has been attached and just before boot(), so it can override anything
  // the fixture set up.
  std::function<void(fake::fake_firmware&)> arrange;
  EFI_STATUS status;
  const char* message;  // the last line written, or null for none at all
  size_t pool_left;     // the CPU-mode record, and the reservation head once installed
  bool past_display;    // the display record was made before the failure
};

// With a display present, so that a failure after its set-up shows the record withdrawn.
class BootFlowFailure : public BootFlow, public ::testing::WithParamInterface<failure_row> {
 protected:
  BootFlowFailure() { add_display(); }
};

TEST_P(BootFlowFailure, ReturnsTheStatusAndGivesBackWhatItTook) {
  const failure_row& row = GetParam();
  row.arrange(fw);
  EXPECT_EQ(boot(), row.status);
  // Holds even for the row with a bad signature, so the stub must store the pointer before it
  // validates the table.
  EXPECT_EQ(firmware_system_table, fw.system_table);
  EXPECT_EQ(host_handoff.calls, 0);
  EXPECT_FALSE(fw.boot_services_exited);
  // With a wrong signature nothing may be called through the table, not even the console, so the
  // failure shows in the returned status alone.
  if (row.message == nullptr) {
    EXPECT_TRUE(fw.console_writes.empty());
    EXPECT_TRUE(fw.call_log.empty());
  } else {
    std::string c = console();
    std::string last = std::string("EFI stub: ") + row.message;
    // Matches the end of the console text, so the message must be the last one written. The size
    // test comes first because the subtraction would wrap for a shorter text.
    EXPECT_TRUE(c.size() >= last.size() && c.compare(c.size() - last.size(), last.size(), last) == 0)
        << c;
  }
  EXPECT_EQ(live_count(fw, allocation_kind::pages), 0u) << fw.ledger_report();
  EXPECT_EQ(live_count(fw, allocation_kind::pool), row.pool_left) << fw.ledger_report();
  // The CPU-mode record is the first thing installed and stays after a later failure, so it is
  // present exactly when something is left in the pool.
  EXPECT_EQ(fw.table(VELMO_CPU_MODE_RECORD_GUID) != nullptr, row.pool_left > 0);
  EXPECT_EQ(display_record_made(), row.past_display);
  // Checked together with the line above: in rows past the display set-up the record was made and
  // then withdrawn, and in earlier rows it did not exist.
  EXPECT_EQ(fw.table(VELMO_DISPLAY_RECORD_GUID), nullptr);
  EXPECT_EQ(fw.bad_frees, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, BootFlowFailure,
    ::testing::Values(
        failure_row{"Signature",
                    [](fake::fake_firmware& fw) { fw.system_table->Hdr.Signature ^= 1; },
                    EFI_INVALID_PARAMETER, nullptr, 0, false},
        failure_row{"CpuCheck", [](fake::fake_firmware&) { host_cpu_registers.id_mmfr0 = 0x3; },
                    EFI_UNSUPPORTED, "ERROR: This LPAE kernel is not supported by your CPU\n", 0,
                    false},
        failure_row{"LoadedImage",
                    [](fake::fake_firmware& fw) {
                      fw.fail_nth(service::HandleProtocol, 1, EFI_DEVICE_ERROR);
                    },
                    EFI_DEVICE_ERROR, "ERROR: Failed to get loaded image protocol\n", 1, false},
        failure_row{"CommandLine",
                    [](fake::fake_firmware& fw) {
                      // The second pool allocation is the command line; the first is the CPU-mode
                      // record. The ordinals in these rows follow the order in kSweep and shift if
                      // the stub gains an earlier call of the same service.
                      fw.fail_nth(service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
                    },
                    EFI_OUT_OF_RESOURCES,
                    "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n", 1, false},
        failure_row{"Options",
                    [](fake::fake_firmware& fw) {
                      // The third allocation is the options copy. Injecting a status other than
                      // EFI_OUT_OF_RESOURCES shows that the stub passes on what it received.
                      fw.fail_nth(service::AllocatePool, 3, EFI_DEVICE_ERROR);
                    },
                    EFI_DEVICE_ERROR, "ERROR: Failed to parse options\n", 1, false},
        failure_row{"KernelWindow",
                    [](fake::fake_firmware& fw) {
                      // 0x2000 pages are 32 MiB, exactly the final window. The stub first
                      // allocates a larger block and then trims its head and tail, so this region
                      // is too small.
                      fw.set_memory_map({{0x40000000, 0x2000, EfiConventionalMemory, EFI_MEMORY_WB}});
                    },
                    EFI_NOT_FOUND, "ERROR: Failed to relocate kernel\n", 1, true},
        failure_row{"DtbFiles",
                    [](fake::fake_firmware& fw) {
                      // Secure Boot off, a file named, no file system to read it from.
                      fw.set_load_options(fake::ucs2("dtb=a.dtb"));
                      // A bare handle without the file-system protocol replaces the device the
                      // image was loaded from.
                      fw.loaded_image->DeviceHandle = fw.add_handle();
                    },
                    EFI_UNSUPPORTED, "ERROR: Failed to load device tree!\n", 1, true},
        failure_row{"TreeAndExit",
                    [](fake::fake_firmware& fw) {
                      // The first page allocation is the window. With no initrd provider the
                      // second is the new tree, and its failure comes back as EFI_LOAD_ERROR, not
                      // as the injected status.
                      fw.fail_nth(service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
                    },
                    EFI_LOAD_ERROR, "ERROR: Failed to update FDT and exit boot services\n", 2,
                    true}),
    [](const ::testing::TestParamInfo<failure_row>& i) { return std::string(i.param.name); });

TEST_F(BootFlow, NonFatalStepsOnlyReport) {
  add_initrd_provider();
  fw.fail_nth(service::LocateDevicePath, 1, EFI_DEVICE_ERROR);  // the initrd
  // The first installation is the CPU-mode record. No display record comes between them here, so
  // the reservation head is the second; with a display it would be the third.
  fw.fail_nth(service::InstallConfigurationTable, 2, EFI_OUT_OF_RESOURCES);  // reservations
  fw.fail_nth(service::LocateHandle, 1, EFI_DEVICE_ERROR);      // the display probe
  ASSERT_EQ(boot(), EFI_SUCCESS);
  EXPECT_TRUE(logged("EFI stub: ERROR: Failed to load initrd!\n"));
  EXPECT_TRUE(logged("EFI stub: ERROR: Failed to install memreserve config table!\n"));
  EXPECT_FALSE(property(handed_tree(), "/chosen", "velmo,initrd-start").has_value());
  EXPECT_EQ(fw.table(VELMO_RESERVED_REGIONS_GUID), nullptr);

  fresh_firmware();
  // Without a display the pool allocations before it are the CPU-mode record, the command line,
  // the options copy and the first-fit map.
  fw.fail_nth(service::AllocatePool, 5, EFI_OUT_OF_RESOURCES);  // the reservation head
  ASSERT_EQ(boot(), EFI_SUCCESS);
  EXPECT_TRUE(logged("EFI stub: ERROR: Failed to allocate memreserve entry!\n"));
}

// ---- Every firmware call in turn fails -----------------------------------------------

enum class outcome {
  // The boot fails and returns the injected status unchanged; the next two are failures for which
  // the stub returns a status of its own.
  injected,
  load_error,
  out_of_resources,
  boots,
  boots_without_display,
  // The call is listed to keep the order and the per-service counts right, but no failure is
  // injected into it.
  not_injected,
};

struct sweep_step {
  service call;
  outcome result;
  size_t pool_left, pages_left;
};

// Left after a boot: the CPU-mode record, command line, reservation head, runtime list,
// final map and display record (one fewer without a display); the window and the tree.
constexpr size_t BOOTED_POOL = 6, BOOTED_PAGES = 2;

// A failure of the display set-up: the boot goes on without a display record.
constexpr sweep_step without_display(service call) {
  return {call, outcome::boots_without_display, BOOTED_POOL - 1, BOOTED_PAGES};
}

// The calls of a boot with default firmware and a display, in order. A failure of a
// release (FreePool, FreePages) or of the console is not injected: the stub ignores
// those results.
const sweep_step kSweep[] = {
    {service::AllocatePool, outcome::injected, 0, 0},               // CPU-mode record
    {service::InstallConfigurationTable, outcome::injected, 0, 0},
    {service::HandleProtocol, outcome::injected, 1, 0},             // loaded image
    {service::AllocatePool, outcome::out_of_resources, 1, 0},       // command line
    {service::AllocatePool, outcome::injected, 1, 0},               // options copy
    {service::FreePool, outcome::not_injected, 0, 0},
    without_display(service::LocateHandle),                         // display probe
    without_display(service::AllocatePool),                         // display record
    without_display(service::InstallConfigurationTable),
    without_display(service::AllocatePool),                         // handle list
    without_display(service::LocateHandle),
    without_display(service::HandleProtocol),                       // its device
    {service::HandleProtocol, outcome::boots, BOOTED_POOL, BOOTED_PAGES},  // the console's?
    {service::FreePool, outcome::not_injected, 0, 0},
    {service::AllocatePool, outcome::injected, 1, 0},               // first-fit map
    {service::GetMemoryMap, outcome::injected, 1, 0},
    {service::AllocatePages, outcome::boots, BOOTED_POOL, BOOTED_PAGES},  // next region fits
    {service::FreePool, outcome::not_injected, 0, 0},
    {service::FreePages, outcome::not_injected, 0, 0},              // window head
    {service::FreePages, outcome::not_injected, 0, 0},              // window tail
    {service::LocateProtocol, outcome::boots, BOOTED_POOL, BOOTED_PAGES},  // TPM
    {service::GetVariable, outcome::boots, BOOTED_POOL, BOOTED_PAGES},     // Secure Boot
    {service::LocateDevicePath, outcome::boots, BOOTED_POOL, BOOTED_PAGES},  // initrd
    {service::LocateProtocol, outcome::boots, BOOTED_POOL, BOOTED_PAGES},  // RNG
    {service::AllocatePool, outcome::boots, BOOTED_POOL - 1, BOOTED_PAGES},  // reservations
    {service::InstallConfigurationTable, outcome::boots, BOOTED_POOL, BOOTED_PAGES},
    {service::AllocatePool, outcome::injected, 2, 0},               // first map
    {service::GetMemoryMap, outcome::injected, 2, 0},
    {service::AllocatePages, outcome::load_error, 2, 0},            // new tree
    {service::AllocatePool, outcome::load_error, 2, 0},             // final map
    {service::GetMemoryMap, outcome::load_error, 2, 0},
    // The final map stays, and so does the display record: after a call of
    // ExitBootServices only memory services may be used.
    {service::ExitBootServices, outcome::load_error, 4, 0},
    {service::SetVirtualAddressMap, outcome::boots, BOOTED_POOL, BOOTED_PAGES},
};

// Differs from EFI_LOAD_ERROR and EFI_OUT_OF_RESOURCES, so the sweep can tell a status passed on
// from one the stub substituted.
constexpr EFI_STATUS INJECTED = EFI_DEVICE_ERROR;

// Console output is left out, so that adding or splitting a message does not shift the positions
// in kSweep.
std::vector<service> counted_calls(const fake::fake_firmware& fw) {
  std::vector<service> out;
  for (service s : fw.call_log)
    if (s != service::OutputString) out.push_back(s);
  return out;
}

// Guards the table for the next test: if the stub's calls change, this fails first and names the
// position, where the injection test would hit the wrong call.
TEST_F(BootFlow, SweepFollowsTheCallsOfABoot) {
  add_display();
  ASSERT_EQ(boot(), EFI_SUCCESS);
  ASSERT_NE(fw.table(VELMO_DISPLAY_RECORD_GUID), nullptr);
  std::vector<service> expected;
  for (const sweep_step& s : kSweep) expected.push_back(s.call);
  std::vector<service> actual = counted_calls(fw);
  // Must be fatal, since the loop indexes both vectors by the same i.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++)
    EXPECT_EQ(fake::service_name(actual[i]), std::string(fake::service_name(expected[i]))) << i;
}

// Runs one boot for each injectable row of kSweep, failing just that call, and checks the status,
// what is left allocated and whether the display record survives.
TEST_F(BootFlow, EachFirmwareCallFailingInTurn) {
  int nth[static_cast<int>(service::count)] = {};
  for (size_t i = 0; i < std::size(kSweep); i++) {
    const sweep_step& step = kSweep[i];
    // Counted before the skip below, so that rows without injection still advance their service's
    // ordinal. For example, the handle list at index 9 is the fifth AllocatePool, after those at
    // 0, 3, 4 and 7.
    int n = ++nth[static_cast<int>(step.call)];
    if (step.result == outcome::not_injected) continue;
    SCOPED_TRACE(std::string("call ") + std::to_string(i) + ": " + fake::service_name(step.call) +
                 " #" + std::to_string(n));
    fresh_firmware();
    add_display();
    fw.fail_nth(step.call, n, INJECTED);
    // SIZE_MAX means that ExitBootServices was not reached, in which case the console check below
    // does not apply.
    size_t writes_at_exit = SIZE_MAX;
    fw.on_call(service::ExitBootServices, [&] { writes_at_exit = fw.console_writes.size(); });

    EFI_STATUS status = boot();
    switch (step.result) {
      case outcome::injected: EXPECT_EQ(status, INJECTED); break;
      case outcome::load_error: EXPECT_EQ(status, EFI_LOAD_ERROR); break;
      case outcome::out_of_resources: EXPECT_EQ(status, EFI_OUT_OF_RESOURCES); break;
      // Both booting outcomes land here; they differ in the pool count and in the display record,
      // checked below.
      default: EXPECT_EQ(status, EFI_SUCCESS); break;
    }
    bool booted = step.result == outcome::boots || step.result == outcome::boots_without_display;
    EXPECT_EQ(host_handoff.calls, booted ? 1 : 0);
    EXPECT_EQ(fw.boot_services_exited, booted);
    EXPECT_EQ(live_count(fw, allocation_kind::pool), step.pool_left) << fw.ledger_report();
    EXPECT_EQ(live_count(fw, allocation_kind::pages), step.pages_left) << fw.ledger_report();
    EXPECT_EQ(fw.bad_frees, 0);
    // Nothing is written once ExitBootServices has been called, whatever it answered.
    if (writes_at_exit != SIZE_MAX) EXPECT_EQ(fw.console_writes.size(), writes_at_exit);
    // The tail withdraws the display record, unless ExitBootServices has been called.
    bool display_kept = step.result == outcome::boots || step.call == service::ExitBootServices;
    // Also covers failures before the record is installed and set-up failures that the boot
    // survives: in both the table must be absent.
    EXPECT_EQ(fw.table(VELMO_DISPLAY_RECORD_GUID) != nullptr, display_kept);
  }
}

}  // namespace
