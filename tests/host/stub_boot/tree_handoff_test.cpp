// The kernel's device tree, the final map in "/chosen", and the exit from boot services
// with its map-key retry.
#include <cstring>

#include "libfdt.h"
#include "stub_boot_support.h"
#include "stub_globals.h"
#include "tree_handoff.h"

namespace {

using fake::allocation_kind;
using fake::service;
using stub_test::number_property;
using stub_test::property;
using stub_test::string_property;

constexpr uint64_t UNSET = 0xffffffffffffffffull;

// On the first `times` ExitBootServices calls the firmware takes memory of its own, as
// an event run at the exit may: the map grows by a runtime region and its key changes.
void stale_key_on_exit(fake::fake_firmware& fw, int times) {
  // The hook runs after this function has returned, so the count lives on the heap; copies of the
  // hook share it and count down together.
  auto left = std::make_shared<int>(times);
  fw.on_call(service::ExitBootServices, [&fw, left] {
    if (*left > 0) {
      (*left)--;
      // This happens before the firmware compares keys, so the key the stub has just fetched is
      // already stale when the call looks at it.
      fw.grow_map();
    }
  });
}

// Runs the hand-off against the fake firmware `fw` and reads the result back through the address
// left in `new_tree`. The defaults of run() stand for a plain boot: a command line, no initrd and
// no source tree, so a test names just the arguments it is about.
class TreeHandoff : public stub_test::FirmwareTest {
 protected:
  uint32_t new_tree = 0;

  EFI_STATUS run(const char* command_line = "console=ttyAMA0", uint64_t initrd_addr = 0,
                 uint64_t initrd_size = 0, const void* source = nullptr,
                 uint32_t source_size = 0) {
    // Addresses cross this interface as 32-bit numbers, so a source tree has to lie below 4 GiB;
    // the cast would cut a higher pointer.
    return finish_tree_and_exit_firmware(
        fw.image_handle, &new_tree, initrd_addr, initrd_size, command_line,
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(source)), source_size);
  }
  // Meaningful once run() has stored an address in `new_tree`; ram() turns that firmware address
  // into a pointer the host can read.
  const void* tree() const { return fake::fake_firmware::ram(new_tree); }
  std::string console() const { return stub_test::console_text(fw); }
  bool logged(const char* text) const { return console().find(text) != std::string::npos; }

  // The map that "/chosen" describes, as the kernel reads it.
  std::vector<stub_test::descriptor> chosen_map() const {
    // A missing property reads as 0 here, so the helper goes on to its own expectation below
    // instead of throwing on an empty optional.
    uint64_t start = number_property(tree(), "/chosen", "velmo,uefi-mmap-start").value_or(0);
    uint64_t size = number_property(tree(), "/chosen", "velmo,uefi-mmap-size").value_or(0);
    uint64_t desc = number_property(tree(), "/chosen", "velmo,uefi-mmap-desc-size").value_or(0);
    EXPECT_TRUE(fw.is_pool_block(fake::fake_firmware::ram(start)));
    return stub_test::read_map(fake::fake_firmware::ram(start), static_cast<uint32_t>(size),
                               static_cast<uint32_t>(desc));
  }

  // A source tree with its own "/chosen", a memory node and reservation entries.
  void* source_tree() {
    return stub_test::make_tree(fw, 0x4000, [](void* fdt) {
      // The copied tree must not carry these two entries over: the copy test expects a reservation
      // count of 0. ASSERT_* works here because the lambda returns void; a failure leaves the
      // lambda, not the calling test.
      ASSERT_EQ(fdt_add_mem_rsv(fdt, 0x40000000, 0x1000), 0);
      ASSERT_EQ(fdt_add_mem_rsv(fdt, 0x48000000, 0x2000), 0);
      int chosen = fdt_add_subnode(fdt, 0, "chosen");
      ASSERT_GE(chosen, 0);
      ASSERT_EQ(fdt_setprop_string(fdt, chosen, "bootargs", "from the tree"), 0);
      // Values no test passes as an initrd range, so finding 0x1111 and 0x2222 in the new tree
      // proves they were kept, not written again.
      ASSERT_EQ(fdt_setprop_u64(fdt, chosen, "velmo,initrd-start", 0x1111), 0);
      ASSERT_EQ(fdt_setprop_u64(fdt, chosen, "velmo,initrd-end", 0x2222), 0);
      ASSERT_EQ(fdt_setprop_string(fdt, chosen, "stdout-path", "/pl011@9000000"), 0);
      int memory = fdt_add_subnode(fdt, 0, "memory@40000000");
      ASSERT_GE(memory, 0);
      ASSERT_EQ(fdt_setprop_string(fdt, memory, "device_type", "memory"), 0);
    });
  }
};

TEST_F(TreeHandoff, EmptyTreeCarriesTheHandOffAndTheFinalMap) {
  // With no source the stub starts from an empty tree. The initrd is given as address and size but
  // stored as start and exclusive end: 0x45000000 + 0x123456 = 0x45123456.
  ASSERT_EQ(run("console=ttyAMA0 efi=debug", 0x45000000, 0x123456), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited);
  EXPECT_LT(new_tree, 0xffffffffu);
  EXPECT_EQ(new_tree % 8, 0u);
  ASSERT_EQ(fdt_check_header(tree()), 0);
  EXPECT_LT(fdt_totalsize(tree()), NEW_TREE_SIZE);  // packed
  EXPECT_EQ(fdt_num_mem_rsv(tree()), 0);
  // The cell counts are written just for a tree made from nothing; the copy test checks that a
  // source without them does not gain them.
  EXPECT_EQ(number_property(tree(), "/", "#address-cells"), 2u);
  EXPECT_EQ(number_property(tree(), "/", "#size-cells"), 2u);
  EXPECT_EQ(string_property(tree(), "/chosen", "bootargs"), "console=ttyAMA0 efi=debug");
  EXPECT_EQ(number_property(tree(), "/chosen", "velmo,initrd-start"), 0x45000000u);
  EXPECT_EQ(number_property(tree(), "/chosen", "velmo,initrd-end"), 0x45123456u);
  EXPECT_EQ(number_property(tree(), "/chosen", "velmo,uefi-system-table"),
            reinterpret_cast<uintptr_t>(fw.system_table));
  EXPECT_EQ(number_property(tree(), "/chosen", "velmo,uefi-mmap-desc-size"), 48u);
  EXPECT_EQ(number_property(tree(), "/chosen", "velmo,uefi-mmap-desc-ver"), 1u);
  // Unlike the map's start, which may need 64 bits, the size has to be stored as a single 32-bit
  // cell, so its width is checked as well as its value.
  EXPECT_EQ(property(tree(), "/chosen", "velmo,uefi-mmap-size")->size(), 4u);

  // The map in "/chosen" is the firmware's final map, with the runtime regions at
  // their new virtual addresses, and SetVirtualAddressMap got the same two.
  auto map = chosen_map();
  // Compared index by index below, so the stub must keep the firmware's order as well as its
  // regions.
  auto firmware = fw.memory_map();
  ASSERT_EQ(map.size(), firmware.size());
  std::vector<uint64_t> runtime_va;
  for (size_t i = 0; i < map.size(); i++) {
    EXPECT_EQ(map[i].physical, firmware[i].start);
    if (map[i].attribute & EFI_MEMORY_RUNTIME) runtime_va.push_back(map[i].virtual_start);
  }
  EXPECT_EQ(runtime_va, (std::vector<uint64_t>{0x20000000, 0x20100000}));
  ASSERT_EQ(fw.virtual_map.size(), 2u);
  EXPECT_EQ(fw.virtual_map[1].VirtualStart, 0x20100000u);

  // Kept for the kernel: the tree's pages, the runtime list and the final map.
  EXPECT_EQ(stub_test::live_count(fw, allocation_kind::pages), 1u);
  // A count of two also shows that the map of the first fetch was freed, and freed before the
  // exit, since no boot service may be called afterwards.
  EXPECT_EQ(stub_test::live_count(fw, allocation_kind::pool), 2u) << fw.ledger_report();
  EXPECT_TRUE(logged("EFI stub: Exiting boot services...\n"));
  // SetVirtualAddressMap does run after the exit, but it is a runtime service and does not add to
  // this count.
  EXPECT_EQ(fw.calls_after_exit, 0);
  EXPECT_EQ(fw.calls(service::LocateHandle), 0);  // no PCI quiescing unless asked
}

// The version in "/chosen" and the one SetVirtualAddressMap gets are the firmware's (EDK2
// and U-Boot both report 1), also after the map-key retry.
TEST_F(TreeHandoff, DescriptorVersionIsTheFirmwares) {
  for (int retry = 0; retry < 2; retry++) {
    SCOPED_TRACE(retry ? "after a retry" : "first key taken");
    // A run that succeeds leaves boot services exited, so the second pass needs a firmware of its
    // own.
    fresh_firmware();
    // Differs from the version 1 that the fake reports by default, so a constant 1 in the stub
    // would fail here.
    fw.set_descriptor_version(3);
    if (retry) stale_key_on_exit(fw, 1);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(number_property(tree(), "/chosen", "velmo,uefi-mmap-desc-ver"), 3u);
    EXPECT_TRUE(fw.virtual_map_set);
    EXPECT_EQ(fw.virtual_map_version, 3u);
  }
}

// The parameter is the command line. An empty string and a null pointer must have the same effect:
// no "bootargs" property, not an empty one.
class TreeHandoffNoLine : public TreeHandoff,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(TreeHandoffNoLine, WritesNoBootargs) {
  ASSERT_EQ(run(GetParam()), EFI_SUCCESS);
  EXPECT_FALSE(property(tree(), "/chosen", "bootargs").has_value());
  // run() passes an initrd size of 0, which means no initrd: both properties stay absent and are
  // not written as zeros.
  EXPECT_FALSE(property(tree(), "/chosen", "velmo,initrd-start").has_value());
  EXPECT_FALSE(property(tree(), "/chosen", "velmo,initrd-end").has_value());
  EXPECT_TRUE(number_property(tree(), "/chosen", "velmo,uefi-mmap-start").has_value());
}

INSTANTIATE_TEST_SUITE_P(EmptyOrNone, TreeHandoffNoLine, ::testing::Values("", nullptr));

TEST_F(TreeHandoff, CopiedTreeKeepsWhatTheHandOffDoesNotWrite) {
  void* source = source_tree();
  // Taken before the run, over the whole size in the header, so that any write to the source shows
  // up in the comparison at the end.
  std::vector<uint8_t> before(static_cast<uint8_t*>(source),
                              static_cast<uint8_t*>(source) + fdt_totalsize(source));
  // An empty command line and an initrd size of 0 ask for nothing to be written, so the source's
  // own values must survive. The reservation entries are the exception: they are dropped from the
  // copy.
  ASSERT_EQ(run("", 0, 0, source, fdt_totalsize(source)), EFI_SUCCESS);
  EXPECT_EQ(fdt_num_mem_rsv(tree()), 0);
  EXPECT_EQ(string_property(tree(), "/chosen", "bootargs"), "from the tree");
  EXPECT_EQ(number_property(tree(), "/chosen", "velmo,initrd-start"), 0x1111u);
  EXPECT_EQ(number_property(tree(), "/chosen", "velmo,initrd-end"), 0x2222u);
  EXPECT_EQ(string_property(tree(), "/chosen", "stdout-path"), "/pl011@9000000");
  EXPECT_EQ(string_property(tree(), "/memory@40000000", "device_type"), "memory");
  EXPECT_FALSE(property(tree(), "/", "#address-cells").has_value());
  EXPECT_NE(number_property(tree(), "/chosen", "velmo,uefi-mmap-start"), UNSET);
  // The source is only read.
  EXPECT_EQ(std::memcmp(before.data(), source, before.size()), 0);
}

TEST_F(TreeHandoff, CopiedTreeGetsTheCommandLineAndInitrd) {
  void* source = source_tree();
  // A source size of 0 is not taken for a truncated tree: this run succeeds, while a size one byte
  // short of the header's total fails in the "Truncated" case below. Here the values passed in
  // replace those of the source.
  ASSERT_EQ(run("root=/dev/vda", 0x44000000, 0x1000, source, 0), EFI_SUCCESS);
  EXPECT_EQ(string_property(tree(), "/chosen", "bootargs"), "root=/dev/vda");
  EXPECT_EQ(number_property(tree(), "/chosen", "velmo,initrd-start"), 0x44000000u);
  EXPECT_EQ(number_property(tree(), "/chosen", "velmo,initrd-end"), 0x44001000u);
}

// `make` builds the source in the fake firmware and may set the size given to the stub; a case
// that leaves it alone passes 0.
struct bad_tree_case {
  const char* name;
  std::function<void*(fake::fake_firmware&, uint32_t*)> make;  // returns the source
  const char* message;  // the specific one, or null
};

class TreeHandoffBadSource : public TreeHandoff,
                             public ::testing::WithParamInterface<bad_tree_case> {};

TEST_P(TreeHandoffBadSource, FailsWithNothingHeld) {
  uint32_t size = 0;
  void* source = GetParam().make(fw, &size);
  // Each bad source ends in the same status and the same general error. The message of a case,
  // where it has one, comes in addition and tells which check refused the tree.
  EXPECT_EQ(run("x", 0, 0, source, size), EFI_LOAD_ERROR);
  if (GetParam().message) EXPECT_TRUE(logged(GetParam().message)) << console();
  EXPECT_TRUE(logged("EFI stub: ERROR: Unable to construct new device tree.\n")) << console();
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
  EXPECT_EQ(fw.calls(service::ExitBootServices), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, TreeHandoffBadSource,
    ::testing::Values(
        bad_tree_case{"BadMagic",
                      [](fake::fake_firmware& fw, uint32_t*) {
                        auto* t = static_cast<uint8_t*>(stub_test::make_tree(fw, 0x1000));
                        // The header starts with the magic number 0xd00dfeed, stored big-endian,
                        // so its first byte turns from 0xd0 into 0x2f. The size stays 0, which
                        // leaves the magic as the reason for the refusal.
                        t[0] ^= 0xff;
                        return static_cast<void*>(t);
                      },
                      "EFI stub: ERROR: Device Tree header not valid!\n"},
        bad_tree_case{"Truncated",
                      [](fake::fake_firmware& fw, uint32_t* size) {
                        // The header is intact and the size given is one byte below its total, the
                        // smallest shortfall that has to be noticed.
                        void* t = stub_test::make_tree(fw, 0x1000);
                        *size = fdt_totalsize(t) - 1;
                        return t;
                      },
                      "EFI stub: ERROR: Truncated device tree! foo!\n"},
        bad_tree_case{"LargerThanTheBuffer",
                      [](fake::fake_firmware& fw, uint32_t* size) {
                        // The blob alone takes 0x200000 bytes (2 MiB); 0x210000 leaves room for
                        // the tree around it. Header and size agree, so neither of the two
                        // messages above applies and the failure comes from copying into the new
                        // tree's buffer.
                        void* t = stub_test::make_tree(fw, 0x210000, [](void* fdt) {
                          std::vector<uint8_t> blob(0x200000, 0x5a);
                          ASSERT_EQ(fdt_setprop(fdt, 0, "blob", blob.data(),
                                                static_cast<int>(blob.size())),
                                    0);
                        });
                        *size = fdt_totalsize(t);
                        return t;
                      },
                      nullptr}),
    [](const ::testing::TestParamInfo<bad_tree_case>& i) { return std::string(i.param.name); });

TEST_F(TreeHandoff, FirstMapOrTreeBufferMissing) {
  // The first fetch comes before the "Exiting boot services" line, and its failure returns the
  // firmware's own status. Later failures are turned into EFI_LOAD_ERROR.
  fw.fail_nth(service::GetMemoryMap, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(run(), EFI_DEVICE_ERROR);
  EXPECT_TRUE(logged("EFI stub: ERROR: Unable to retrieve UEFI memory map.\n"));
  EXPECT_FALSE(logged("Exiting boot services"));
  EXPECT_TRUE(fw.ledger_empty());

  // The same firmware is used again, which works because the first run never reached the exit. The
  // fault must go so that the map fetch succeeds, and the old text must go because the whole
  // console is compared.
  fw.clear_faults();
  fw.clear_console();
  fw.fail_always(service::AllocatePages, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(run(), EFI_LOAD_ERROR);
  EXPECT_EQ(console(),
            "EFI stub: Exiting boot services...\n"
            "EFI stub: ERROR: Unable to allocate memory for new device tree.\n");
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
}

// ---- Exit from boot services ---------------------------------------------------------

TEST_F(TreeHandoff, RejectedKeyIsRetriedOnceIntoTheSameBuffer) {
  stale_key_on_exit(fw, 1);
  size_t pools_before_exit = 0;
  // Notes the number of pool requests at each map fetch until the first exit call. The last value
  // is taken in the final fetch, whose buffer is already allocated by then, so any later request
  // makes the counts differ.
  fw.on_call(service::GetMemoryMap, [&] {
    if (fw.calls(service::ExitBootServices) == 0) pools_before_exit = fw.pool_requests.size();
  });
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(fw.calls(service::ExitBootServices), 2);
  EXPECT_TRUE(fw.boot_services_exited);
  EXPECT_EQ(fw.pool_requests.size(), pools_before_exit);  // no allocation in the retry

  // The map in "/chosen" is the grown one, with virtual addresses from the second hook
  // run: the firmware's new page (the last of a 64 KiB granule) comes first in map
  // order, before its code and data.
  auto map = chosen_map();
  auto firmware = fw.memory_map();
  ASSERT_EQ(map.size(), firmware.size());
  std::vector<uint64_t> physical, virtual_start;
  for (size_t i = 0; i < map.size(); i++) {
    EXPECT_EQ(map[i].physical, firmware[i].start);
    if (!(map[i].attribute & EFI_MEMORY_RUNTIME)) continue;
    physical.push_back(map[i].physical);
    virtual_start.push_back(map[i].virtual_start);
  }
  // The two regions the firmware starts with and the page that grow_map() added.
  ASSERT_EQ(physical.size(), 3u);
  EXPECT_EQ(physical[1], fake::RUNTIME_CODE_BASE);
  EXPECT_EQ(physical[0] % 0x10000, 0xf000u);
  // Addresses are given out from 0x20000000 and keep the offset within 64 KiB: the page ending in
  // 0xf000 goes to 0x2000f000 and ends at 0x20010000, where the code region starts. The data
  // region follows 0x100000 higher, the same distance as without a retry.
  EXPECT_EQ(virtual_start, (std::vector<uint64_t>{0x2000f000, 0x20010000, 0x20110000}));
  // SetVirtualAddressMap got that second run's list.
  ASSERT_EQ(fw.virtual_map.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(fw.virtual_map[i].PhysicalStart, physical[i]);
    EXPECT_EQ(fw.virtual_map[i].VirtualStart, virtual_start[i]);
  }
  EXPECT_EQ(fw.virtual_map_descriptor_size, 48u);
  EXPECT_EQ(fw.calls_after_exit, 0);
}

// `arrange` sets up the failure before the run; `exit_attempts` is the number of ExitBootServices
// calls expected, refused ones included.
struct exit_case {
  const char* name;
  std::function<void(fake::fake_firmware&)> arrange;
  int exit_attempts;
};

class TreeHandoffExitFails : public TreeHandoff,
                             public ::testing::WithParamInterface<exit_case> {};

TEST_P(TreeHandoffExitFails, EndsTheHandOffSilently) {
  GetParam().arrange(fw);
  // The firmware's own status, such as EFI_DEVICE_ERROR, is not passed on.
  EXPECT_EQ(run(), EFI_LOAD_ERROR);
  EXPECT_EQ(fw.calls(service::ExitBootServices), GetParam().exit_attempts);
  EXPECT_FALSE(fw.boot_services_exited);
  EXPECT_FALSE(fw.virtual_map_set);
  // Stays set although the exit was refused, which tells this state from a failure before the
  // first exit call.
  EXPECT_TRUE(firmware_exit_attempted);
  // Nothing is written after a failed exit.
  EXPECT_EQ(console(), "EFI stub: Exiting boot services...\n");
  // The tree and the runtime list are given back; the final map stays (the firmware
  // may already have begun to shut its services down).
  EXPECT_EQ(stub_test::live_count(fw, allocation_kind::pages), 0u);
  EXPECT_EQ(stub_test::live_count(fw, allocation_kind::pool), 1u) << fw.ledger_report();
}

INSTANTIATE_TEST_SUITE_P(
    Exits, TreeHandoffExitFails,
    ::testing::Values(
        exit_case{"BothKeysRejected", [](fake::fake_firmware& fw) { stale_key_on_exit(fw, 2); }, 2},
        exit_case{"OtherStatusNotRetried",
                  [](fake::fake_firmware& fw) {
                    // Not the status of a stale key, so the stub has to stop after one call, even
                    // though the fault would meet a second one as well.
                    fw.fail_always(service::ExitBootServices, EFI_DEVICE_ERROR);
                  },
                  1},
        exit_case{"RetryMapFails",
                  [](fake::fake_firmware& fw) {
                    // Fetch 1 is the early map and fetch 2 the final one; the rejected key causes
                    // fetch 3, which fails. The exit is therefore not tried a second time.
                    stale_key_on_exit(fw, 1);
                    fw.fail_nth(service::GetMemoryMap, 3, EFI_DEVICE_ERROR);
                  },
                  1}),
    [](const ::testing::TestParamInfo<exit_case>& i) { return std::string(i.param.name); });

struct hook_case {
  const char* name;
  std::function<void(fake::fake_firmware&)> arrange;
};

class TreeHandoffHookFails : public TreeHandoff,
                             public ::testing::WithParamInterface<hook_case> {};

// Here the final map arrives but cannot be used. As the exit has not been tried yet, boot services
// still work: the stub may write its error and must free everything, the final map included.
TEST_P(TreeHandoffHookFails, BeforeTheExitEverythingIsReleased) {
  GetParam().arrange(fw);
  EXPECT_EQ(run(), EFI_LOAD_ERROR);
  EXPECT_EQ(fw.calls(service::ExitBootServices), 0);
  EXPECT_FALSE(firmware_exit_attempted);
  EXPECT_TRUE(logged("EFI stub: ERROR: Exit boot services failed.\n")) << console();
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
}

// The second GetMemoryMap call is the final map's.
void on_final_fetch(fake::fake_firmware& fw, std::function<void()> change) {
  fw.on_call(service::GetMemoryMap, [&fw, change] {
    // The count already includes the running call, and the change is made before the firmware
    // answers it, so that same answer shows the new state. Later calls leave it alone.
    if (fw.calls(service::GetMemoryMap) == 2) change();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, TreeHandoffHookFails,
    ::testing::Values(
        hook_case{"DescriptorSizeChanged",
                  [](fake::fake_firmware& fw) {
                    // The first fetch reported 48-byte descriptors, so the two fetches disagree.
                    on_final_fetch(fw, [&fw] { fw.set_descriptor_size(56); });
                  }},
        hook_case{"RuntimeListOverflow",
                  [](fake::fake_firmware& fw) {
                    on_final_fetch(fw, [&fw] {
                      std::vector<fake::region> map = fw.memory_map();
                      // One-page runtime regions, 64 KiB apart, that the first fetch did not show:
                      // too many for the runtime list. They add 64 x 48 = 3072 bytes, more than
                      // the first map buffer holds, so this fetch calls GetMemoryMap again; acting
                      // on call 2 alone keeps the map from growing twice.
                      for (uint64_t i = 0; i < 64; i++)
                        map.push_back({0x80000000 + i * 0x10000, 1, EfiRuntimeServicesData,
                                       EFI_MEMORY_RUNTIME});
                      fw.set_memory_map(map);
                    });
                  }}),
    [](const ::testing::TestParamInfo<hook_case>& i) { return std::string(i.param.name); });

// PCI quiescing starts by looking for PCI I/O handles: once, between the first and the
// final map fetch, and only when asked.
std::vector<service> fetches_and_handle_searches(const fake::fake_firmware& fw) {
  std::vector<service> out;
  for (service s : fw.call_log)
    if (s == service::GetMemoryMap || s == service::LocateHandle) out.push_back(s);
  return out;
}

TEST_F(TreeHandoff, QuiescesPciBeforeTheFinalMapWhenAsked) {
  // Stopping devices may change the memory map and with it the key, so this work has to be done
  // before the final fetch.
  quiesce_pci_before_exit = 1;
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(fetches_and_handle_searches(fw),
            (std::vector<service>{service::GetMemoryMap, service::LocateHandle,
                                  service::GetMemoryMap}));
}

TEST_F(TreeHandoff, FirmwareTreeLookup) {
  // 77 is a marker: when no usable tree is found, the caller's size must be left as it was.
  uint32_t size = 77;
  EXPECT_EQ(firmware_tree_lookup(&size), nullptr);
  EXPECT_EQ(size, 77u);

  void* good = stub_test::make_tree(fw, 0x1000);
  fw.install_table(EFI_DTB_TABLE_GUID, good);
  EXPECT_EQ(firmware_tree_lookup(&size), good);
  EXPECT_EQ(size, fdt_totalsize(good));

  auto* bad = static_cast<uint8_t*>(stub_test::make_tree(fw, 0x1000));
  // Spoils the last byte of the magic number (0xed), so the header check fails while the rest of
  // the tree is intact.
  bad[3] = 0;
  // Takes the place of the good tree under the same GUID. A table that is present but invalid
  // gives the same result as none, plus a message.
  fw.install_table(EFI_DTB_TABLE_GUID, bad);
  size = 77;
  EXPECT_EQ(firmware_tree_lookup(&size), nullptr);
  EXPECT_EQ(size, 77u);
  EXPECT_TRUE(logged("EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n"));
}

}  // namespace
