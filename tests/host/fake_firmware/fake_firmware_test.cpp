// The test firmware keeps the promises the stub's tests rely on.
#include "fake_firmware.h"

#include <gtest/gtest.h>

#include "stub_globals.h"

namespace {

using fake::fake_firmware;
using fake::region;
using fake::service;

TEST(FakeFirmware, InstallsItsTablesBelowFourGiB) {
  fake_firmware fw;
  ASSERT_EQ(firmware_system_table, fw.system_table);
  EXPECT_EQ(fw.system_table->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  // The check is on the host pointer itself, so the fake has to place the table where a 32-bit
  // address can reach it.
  EXPECT_LT(reinterpret_cast<uintptr_t>(fw.system_table), 0x100000000u);
  // A slot the fake does not implement answers EFI_UNSUPPORTED.
  auto slot = reinterpret_cast<EFI_STATUS (*)()>(fw.boot_services->LoadImage);
  // The slot is called through a type without parameters because only the returned status is of
  // interest.
  EXPECT_EQ(slot(), EFI_UNSUPPORTED);
}

TEST(FakeFirmware, PageAllocationSplitsTheMapAndChangesTheKey) {
  fake_firmware fw;
  // The conventional region has 0x100 pages and so ends at 0x40100000; the reserved one lies above
  // it, after a gap.
  fw.set_memory_map({{0x40000000, 0x100, EfiConventionalMemory, 0},
                     {0x40200000, 0x10, EfiReservedMemoryType, 0}});
  uint64_t key = fw.map_key();
  EFI_PHYSICAL_ADDRESS at = 0x40010000;
  ASSERT_EQ(fw.boot_services->AllocatePages(AllocateAddress, EfiLoaderData, 2, &at), EFI_SUCCESS);
  EXPECT_NE(fw.map_key(), key);
  auto map = fw.memory_map();
  // Taking two pages from the middle cuts the first region in three: free up to 0x40010000, loader
  // data up to 0x40012000, free up to 0x40100000. The reserved region is the fourth.
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map[1].start, 0x40010000u);
  EXPECT_EQ(map[1].type, static_cast<uint32_t>(EfiLoaderData));
  EXPECT_EQ(map[2].start, 0x40012000u);
  EXPECT_EQ(map[3].type, static_cast<uint32_t>(EfiReservedMemoryType));
  // Overlapping or outside conventional memory: refused.
  EFI_PHYSICAL_ADDRESS again = 0x40011000;
  // 0x40011000 is the second page of the first allocation, so no conventional descriptor covers it
  // any more.
  EXPECT_EQ(fw.boot_services->AllocatePages(AllocateAddress, EfiLoaderData, 1, &again),
            EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS top = 0x400fffff;
  ASSERT_EQ(fw.boot_services->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &top),
            EFI_SUCCESS);
  // The limit passed in is the last byte the block may use, not its highest start. 0x400fffff is
  // the region's final byte, so the page ending there is allowed.
  EXPECT_EQ(top, 0x400ff000u);
  // A partial free leaves the rest live; freeing the rest empties the ledger.
  EXPECT_EQ(fw.boot_services->FreePages(0x40011000, 1), EFI_SUCCESS);
  // The two entries are the page at 0x40010000, left over from the split allocation, and the one
  // at 0x400ff000.
  EXPECT_EQ(fw.live_allocations().size(), 2u);
  EXPECT_EQ(fw.boot_services->FreePages(0x40010000, 1), EFI_SUCCESS);
  EXPECT_EQ(fw.boot_services->FreePages(0x400ff000, 1), EFI_SUCCESS);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
  // By now the ledger is empty, so this repeated free matches nothing and is counted. The
  // allocation refused earlier does not add to bad_frees.
  EXPECT_EQ(fw.boot_services->FreePages(0x400ff000, 1), EFI_NOT_FOUND);
  EXPECT_EQ(fw.bad_frees, 1);
}

TEST(FakeFirmware, MemoryMapUsesTheConfiguredDescriptorSize) {
  fake_firmware fw;
  // The size is deliberately larger than the structure, so that stepping through the map by sizeof
  // would land in the wrong place.
  fw.set_descriptor_size(56);
  UINTN size = 0, key = 0, desc = 0;
  UINT32 version = 0;
  // A zero size with a null buffer is the sizing call: the size is tested before the buffer, so
  // this reports the bytes needed instead of an invalid parameter.
  ASSERT_EQ(fw.boot_services->GetMemoryMap(&size, nullptr, &key, &desc, &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(desc, 56u);
  EXPECT_EQ(size, fw.memory_map().size() * 56);
  std::vector<uint8_t> buf(size);
  ASSERT_EQ(fw.boot_services->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buf.data()),
                                           &key, &desc, &version),
            EFI_SUCCESS);
  EXPECT_EQ(key, fw.map_key());
  // The second descriptor starts one configured stride into the buffer, at byte 56.
  auto* second = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buf.data() + 56);
  EXPECT_EQ(second->PhysicalStart, fw.memory_map()[1].start);
}

TEST(FakeFirmware, FaultsAreInjectedPerService) {
  fake_firmware fw;
  void* a = nullptr;
  fw.fail_nth(service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.boot_services->AllocatePool(EfiLoaderData, 16, &a), EFI_SUCCESS);
  // The count starts at one, so the first call passes and this one fails. The failing call must
  // leave the pointer alone, since the first block is freed through it below.
  EXPECT_EQ(fw.boot_services->AllocatePool(EfiLoaderData, 16, &a), EFI_OUT_OF_RESOURCES);
  // A script is used up one entry per call, and PASS lets the real service run. The injected error
  // frees nothing, which is why the same block can be released by the next call.
  fw.script(service::FreePool, {EFI_DEVICE_ERROR, fake::PASS});
  EXPECT_EQ(fw.boot_services->FreePool(a), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.boot_services->FreePool(a), EFI_SUCCESS);
  // The call that was made to fail counts as well.
  EXPECT_EQ(fw.calls(service::AllocatePool), 2);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
}

TEST(FakeFirmware, ConfigurationTablesAreAddedReplacedAndRemoved) {
  fake_firmware fw;
  int a = 0, b = 0;
  auto* bs = fw.boot_services;
  EXPECT_EQ(bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &a), EFI_SUCCESS);
  EFI_CONFIGURATION_TABLE* before = fw.system_table->ConfigurationTable;
  EXPECT_EQ(bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &b), EFI_SUCCESS);
  // A caller that keeps the old array pointer across an install would read stale entries, so it
  // has to fetch the pointer from the system table again.
  EXPECT_NE(fw.system_table->ConfigurationTable, before);  // the array moves
  EXPECT_EQ(fw.table_count(), 1u);
  EXPECT_EQ(fw.table(EFI_DTB_TABLE_GUID), &b);
  // A null table pointer removes the entry for the GUID; doing so again finds no entry.
  EXPECT_EQ(bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(fw.table_count(), 0u);
}

TEST(FakeFirmware, HandlesAndDevicePaths) {
  fake_firmware fw;
  auto* bs = fw.boot_services;
  UINTN size = 0;
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr),
            EFI_NOT_FOUND);
  int iface = 0;
  EFI_HANDLE h = fw.add_handle();
  fw.add_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &iface);
  // The four header bytes are type, subtype and a little-endian length of 20. The resize adds 16
  // bytes of payload so that the node really has that length.
  std::vector<uint8_t> node = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
  node.resize(20, 0x5a);
  std::vector<uint8_t> path = node;
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  fw.add_device_path(h, path);

  // The earlier lookup found no handle and left the size at zero, so with one match this call can
  // only report the room it needs.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  // LocateDevicePath moves this pointer past the part it matched, so it is a separate variable
  // that points into the path's own storage.
  auto* asked = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &asked, &found), EFI_SUCCESS);
  EXPECT_EQ(found, h);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(asked), path.data() + 20);  // at the end node
  void* got = nullptr;
  // The handle is valid but does not carry this protocol, which is a different answer from finding
  // no handle at all.
  EXPECT_EQ(bs->HandleProtocol(h, &EFI_PCI_IO_PROTOCOL_GUID, &got), EFI_UNSUPPORTED);
}

TEST(FakeFirmware, TimerAndKeysRunOnSimulatedTime) {
  fake_firmware fw;
  auto* bs = fw.boot_services;
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 1000), EFI_SUCCESS);
  // The key is due at 400 and the timer at 1000, so the first wait must end with the key.
  fw.add_key(0, u'y', 400);
  EFI_EVENT events[2] = {fw.con_in->WaitForKey, timer};
  // 9 is no valid index for two events, so a wait that forgot to write the index would be noticed.
  UINTN index = 9;
  ASSERT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(fw.now, 400u);
  EFI_INPUT_KEY key = {};
  // Reading the key uses it up. If it stayed pending, the next wait would report index 0 again
  // instead of running on to the timer.
  EXPECT_EQ(fw.con_in->ReadKeyStroke(fw.con_in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
  ASSERT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(fw.now, 1000u);
  EXPECT_EQ(bs->CloseEvent(timer), EFI_SUCCESS);
  EXPECT_EQ(fw.live_events(), 0);
}

TEST(FakeFirmware, ExitNeedsTheCurrentKeyAndLaterCallsAreCounted) {
  fake_firmware fw;
  uint64_t key = fw.map_key();
  size_t descriptors = fw.memory_map().size();
  // Growing the map makes the key read above stale, just as a real change between GetMemoryMap and
  // ExitBootServices would.
  fw.grow_map();
  // A runtime page from the top of the highest conventional region.
  auto map = fw.memory_map();
  ASSERT_EQ(map.size(), descriptors + 1);
  // Entries 0 to 2 are the free RAM below the image, the image, and the free RAM above it. The new
  // page is cut from the end of entry 2 and so becomes entry 3.
  EXPECT_EQ(map[3].start, fake::FIRMWARE_BASE - fake::PAGE);
  EXPECT_EQ(map[3].type, static_cast<uint32_t>(EfiRuntimeServicesData));
  EXPECT_TRUE(map[3].attribute & EFI_MEMORY_RUNTIME);
  // The refusal leaves boot services running, so a second try with a fresh key can succeed.
  EXPECT_EQ(fw.boot_services->ExitBootServices(fw.image_handle, key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.boot_services->ExitBootServices(fw.image_handle, fw.map_key()), EFI_SUCCESS);
  void* p = nullptr;
  // The status is ignored; the call is made only to be counted as one that came too late.
  fw.boot_services->AllocatePool(EfiLoaderData, 8, &p);
  EXPECT_EQ(fw.calls_after_exit, 1);
  EFI_MEMORY_DESCRIPTOR d = {};
  EXPECT_EQ(fw.runtime_services->SetVirtualAddressMap(sizeof(d), sizeof(d), 1, &d), EFI_SUCCESS);
  // The address map can be set once. The refused second call must not add to the recorded map,
  // which still has one entry.
  EXPECT_EQ(fw.runtime_services->SetVirtualAddressMap(sizeof(d), sizeof(d), 1, &d),
            EFI_UNSUPPORTED);
  EXPECT_EQ(fw.virtual_map.size(), 1u);
}

TEST(FakeFirmware, Variables) {
  fake_firmware fw;
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
  uint8_t v = 0;
  UINTN size = 1;
  UINT32 attr = 0;
  EXPECT_EQ(fw.runtime_services->GetVariable(reinterpret_cast<const CHAR16*>(u"SecureBoot"),
                                             &EFI_GLOBAL_VARIABLE, &attr, &size, &v),
            EFI_SUCCESS);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(attr, 6u);
  // The attribute pointer may be null, and the GUID alone is not enough: the name has to match
  // too.
  EXPECT_EQ(fw.runtime_services->GetVariable(reinterpret_cast<const CHAR16*>(u"SetupMode"),
                                             &EFI_GLOBAL_VARIABLE, nullptr, &size, &v),
            EFI_NOT_FOUND);
}

}  // namespace

namespace {

// Pool blocks are fenced: a write past the end or after the free is an ASan report.
TEST(FakeFirmwareDeathTest, PoolOverrunAndUseAfterFreeAreCaught) {
#if defined(__SANITIZE_ADDRESS__)
  // This style runs the test binary afresh for the child instead of continuing from a plain fork,
  // which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Byte 16 is the first one past a 16-byte block and falls in the poisoned fence behind it.
  EXPECT_DEATH(
      {
        fake::fake_firmware fw;
        void* p = nullptr;
        fw.boot_services->AllocatePool(EfiLoaderData, 16, &p);
        static_cast<volatile char*>(p)[16] = 1;
      },
      "AddressSanitizer");
  // The arena does not hand the block out again, so its first byte is still poisoned when it is
  // written.
  EXPECT_DEATH(
      {
        fake::fake_firmware fw;
        void* p = nullptr;
        fw.boot_services->AllocatePool(EfiLoaderData, 16, &p);
        fw.boot_services->FreePool(p);
        static_cast<volatile char*>(p)[0] = 1;
      },
      "AddressSanitizer");
#else
  // Without AddressSanitizer the poisoning macros do nothing, so neither write would end the
  // process.
  GTEST_SKIP() << "needs AddressSanitizer";
#endif
}

}  // namespace
