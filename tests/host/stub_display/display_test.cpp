// The display record: its table, its bytes, the device it describes, and the bit counts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "display_fixture.h"
#include "stub_globals.h"

namespace {

using fake::fake_firmware;
using fake::gop_mode;
using fake::kBgr;
using fake::kBitMask;
using fake::kBlt;
using fake::kMasks565;
using fake::kNoMasks;
using fake::kRgb;
using fake::run_display_setup;
using fake::service;

// Spaces may stand only between whole pairs of digits. Adjacent literals in the case table join
// without a space, which works because each group has an even number of digits; an odd group would
// pair a digit with the space after it.
std::vector<uint8_t> hex_bytes(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Copies the object as it lies in memory, so a comparison covers reserved fields and padding as
// well as the named members.
std::vector<uint8_t> bytes_of(const display_record* r) {
  auto* p = reinterpret_cast<const uint8_t*>(r);
  return std::vector<uint8_t>(p, p + sizeof(*r));
}

// The width runs from the lowest set bit to the highest. For 0x00F0F000 these are bits 12 and 23,
// giving a shift of 12 and a width of 12 although only 8 bits are set.
TEST(DisplayBits, MaskShiftAndWidth) {
  struct {
    uint32_t mask;
    uint8_t shift, width;
  } cases[] = {
      {0, 0, 0},           {0xF800, 11, 5},     {0x07E0, 5, 6},       {0x001F, 0, 5},
      {0x80000000, 31, 1}, {0xFFFFFFFF, 0, 32}, {0x00F0F000, 12, 12},  // a gap counts
  };
  for (const auto& c : cases) {
    // The filler 0xAA matches no expected value, so the zero mask passes only if both outputs are
    // really written.
    uint8_t shift = 0xAA, width = 0xAA;
    mask_shift_and_width(c.mask, &shift, &width);
    EXPECT_EQ(shift, c.shift) << std::hex << c.mask;
    EXPECT_EQ(width, c.width) << std::hex << c.mask;
  }
}

// The masks are taken together: 0x000F and 0xF000 reach from bit 0 to bit 15 and give 16, not the
// 8 bits that are set. For the other formats, unknown ones such as -1 and 7 included, the masks
// are ignored.
TEST(DisplayBits, ModeBitsAreTheMaskSpanForBitMasksAnd32Otherwise) {
  EXPECT_EQ(mode_bits_per_pixel(kBitMask, 0xF800, 0x07E0, 0x001F, 0), 16);
  EXPECT_EQ(mode_bits_per_pixel(kBitMask, 0xFF0000, 0xFF00, 0xFF, 0xFF000000), 32);
  EXPECT_EQ(mode_bits_per_pixel(kBitMask, 0x000F, 0, 0xF000, 0), 16);  // span, not sum
  EXPECT_EQ(mode_bits_per_pixel(kBitMask, 0, 0, 0, 0), 0);
  for (int32_t format : {kRgb, kBgr, kBlt, -1, 7})
    EXPECT_EQ(mode_bits_per_pixel(format, 0xF800, 0, 0, 0), 32) << format;
}

// The record lies in runtime services data because that memory stays reserved after boot services
// end, when the operating system reads the configuration table.
TEST(DisplayRecordTable, IsPublishedAllZeroInRuntimeDataAndDroppedAgain) {
  fake_firmware fw;
  display_record* record = create_display_record_table();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(fw.table(VELMO_DISPLAY_RECORD_GUID), record);
  EXPECT_EQ(bytes_of(record), std::vector<uint8_t>(64, 0));
  auto live = fw.live_allocations();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].size, 64u);
  EXPECT_EQ(live[0].memory_type, static_cast<uint32_t>(EfiRuntimeServicesData));

  // Dropping has to do two things, take the table entry out and free the block; the next two
  // checks cover one each.
  drop_display_record_table(record);
  EXPECT_EQ(fw.table(VELMO_DISPLAY_RECORD_GUID), nullptr);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();

  // With the log emptied first, any firmware call made for a null record would show up.
  fw.call_log.clear();
  drop_display_record_table(nullptr);
  EXPECT_TRUE(fw.call_log.empty());
}

// When InstallConfigurationTable is the call that fails, the record has already been allocated, so
// an empty ledger shows that it was freed on the way out.
TEST(DisplayRecordTable, FailuresLeaveNoTableAndNothingAllocated) {
  for (service s : {service::AllocatePool, service::InstallConfigurationTable}) {
    fake_firmware fw;
    fw.fail_always(s, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(create_display_record_table(), nullptr) << fake::service_name(s);
    EXPECT_EQ(fw.table(VELMO_DISPLAY_RECORD_GUID), nullptr);
    EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
  }
}

struct record_case {
  const char* name;
  gop_mode mode;
  uint64_t frame_buffer;
  const char* bytes;  // the whole record, 16 bytes a line
};

// The whole record is compared at once, so a field that moves, changes size or is left unset fails
// the case. Between them the cases cover a line longer than the visible width, a frame buffer
// address that needs more than 32 bits, and masks with a gap.
TEST(DisplayRecord, DescribesTheModeByteForByte) {
  const record_case cases[] = {
      {"bgr 1920x1080 below 4 GiB", {1920, 1080, kBgr, kNoMasks, 1920}, 0x80000000,
       "00000000 00000000 00000000 00000070"
       "0000 8007 3804 2000 00000080 00907e00"
       "00000000 001e 08 10 08 08 08 00 08 18 0000"
       "0000 0100 0000 01000000 00000000 0000"},
      {"rgb 800x600 with padded lines", {800, 600, kRgb, kNoMasks, 832}, 0x10000000,
       "00000000 00000000 00000000 00000070"
       "0000 2003 5802 2000 00000010 00781e00"
       "00000000 000d 08 00 08 08 08 10 08 18 0000"
       "0000 0100 0000 01000000 00000000 0000"},
      {"565 bit masks above 4 GiB", {1024, 768, kBitMask, kMasks565, 1024}, 0x123456000ull,
       "00000000 00000000 00000000 00000070"
       "0000 0004 0003 1000 00604523 00001800"
       "00000000 0008 05 0b 06 05 05 00 00 00 0000"
       "0000 0100 0000 03000000 01000000 0000"},
      // Masks with a gap: the record counts the channels' bits (8), not the span (16).
      {"gapped bit masks", {100, 10, kBitMask, {0x000F, 0, 0xF000, 0}, 100}, 0x1000,
       "00000000 00000000 00000000 00000070"
       "0000 6400 0a00 0800 00100000 e8030000"
       "00000000 6400 04 00 00 00 04 0c 00 00 0000"
       "0000 0100 0000 01000000 00000000 0000"},
  };
  for (const record_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_firmware fw;
    // The device is not marked as the console one, yet it is taken, since it is the only usable
    // one.
    auto device = fake::add_gop(fw, {c.mode}, 0, c.frame_buffer, false);
    auto run = run_display_setup(fw);
    ASSERT_EQ(run.status, EFI_SUCCESS);
    EXPECT_EQ(bytes_of(run.record), hex_bytes(c.bytes));
    EXPECT_EQ(fw.table(VELMO_DISPLAY_RECORD_GUID), run.record);
    EXPECT_TRUE(fake::only_the_record_is_live(fw, run.record)) << fw.ledger_report();
  }
}

struct device_setup {
  int32_t format;  // of the current mode
  bool console;
};

struct choice_case {
  const char* name;
  std::vector<device_setup> devices;
  int chosen;  // index, or -1 for none
};

// Blit-only and unknown formats rule a device out even if it is the console. Among the rest the
// first console device wins, and without one the first usable device does. In "console stops the
// search" that is index 1: index 0 is no console, and index 2 is a second console that comes too
// late.
TEST(DisplayDevice, TheConsoleDeviceWinsAmongUsableOnes) {
  const choice_case cases[] = {
      {"second is the console", {{kBgr, false}, {kBgr, true}}, 1},
      {"blit-only console passed over", {{kBlt, true}, {kRgb, false}}, 1},
      {"first usable without console", {{kBlt, false}, {kBitMask, false}, {kRgb, false}}, 1},
      {"console stops the search", {{kRgb, false}, {kRgb, true}, {kRgb, true}}, 1},
      {"only blit-only devices", {{kBlt, true}, {kBlt, false}}, -1},
      {"unknown format is unusable", {{4, true}, {0x7fffffff, false}}, -1},
  };
  for (const choice_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_firmware fw;
    // The firmware is given pointers into these objects, so they have to live until the set-up has
    // run.
    std::vector<std::unique_ptr<fake::gop_device>> devices;
    for (size_t i = 0; i < c.devices.size(); i++) {
      // Device i shows a width of 100 + i, so the record tells which one was taken.
      gop_mode m = {static_cast<uint32_t>(100 + i), 50, c.devices[i].format, kMasks565, 0};
      devices.push_back(fake::add_gop(fw, {m}, 0, 0x20000000, c.devices[i].console));
    }
    auto run = run_display_setup(fw);
    if (c.chosen < 0) {
      EXPECT_EQ(run.status, EFI_NOT_FOUND);
      // If no device is usable, the published record stays as it was created, all zero.
      EXPECT_EQ(bytes_of(run.record), std::vector<uint8_t>(64, 0));
    } else {
      EXPECT_EQ(run.status, EFI_SUCCESS);
      EXPECT_EQ(run.record->width, 100 + c.chosen);
    }
    EXPECT_EQ(run.console, "");
    EXPECT_TRUE(fake::only_the_record_is_live(fw, run.record)) << fw.ledger_report();
    // Picking a device must not set a mode on any of them, whether chosen or passed over.
    for (auto& d : devices) EXPECT_TRUE(d->set_modes.empty());
  }
}

// The first device is the console one and would win, so a width of 800 shows that the failure
// skipped just that handle and the search went on.
TEST(DisplayDevice, AHandleWhoseProtocolCannotBeHadIsPassedOver) {
  fake_firmware fw;
  auto first = fake::add_gop(fw, {{640, 480, kRgb, kNoMasks, 0}}, 0, 0x20000000, true);
  auto second = fake::add_gop(fw, {{800, 600, kRgb, kNoMasks, 0}}, 0, 0x20000000, false);
  fw.script(service::HandleProtocol, {EFI_DEVICE_ERROR});
  auto run = run_display_setup(fw);
  ASSERT_EQ(run.status, EFI_SUCCESS);
  EXPECT_EQ(run.record->width, 800);
}

// This repeats the steps of run_display_setup by hand, because the failure must be put in place
// between creating the record and configuring.
TEST(DisplayDevice, HandleListFailuresReturnTheirStatusAndFreeTheBuffer) {
  for (service s : {service::AllocatePool, service::LocateHandle}) {
    SCOPED_TRACE(fake::service_name(s));
    fake_firmware fw;
    auto device = fake::add_gop(fw, {{640, 480, kRgb, kNoMasks, 0}}, 0, 0x20000000, true);
    UINTN bytes = 0;
    ASSERT_EQ(fw.boot_services->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                             nullptr, &bytes, nullptr),
              EFI_BUFFER_TOO_SMALL);
    display_record* record = create_display_record_table();
    ASSERT_NE(record, nullptr);
    // Scripted any earlier, the error would be used up by the size probe, which also calls
    // LocateHandle, or by the allocation of the record.
    fw.script(s, {EFI_DEVICE_ERROR});
    EXPECT_EQ(configure_display(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, static_cast<uint32_t>(bytes)),
              EFI_DEVICE_ERROR);
    // When LocateHandle fails, the handle buffer has already been allocated and must be freed
    // before the status is returned.
    EXPECT_TRUE(fake::only_the_record_is_live(fw, record)) << fw.ledger_report();
    EXPECT_EQ(fw.console_utf8(), "");
  }
}

// A firmware that reports more handle bytes than the buffer holds: only the buffer's
// handles are read (ASan guards the bytes behind the pool block).
EFI_HANDLE g_only_handle = nullptr;
// Stores one handle but claims 64. It needs a buffer with room for at least one handle and does
// not answer a size probe with a null buffer.
EFI_STATUS EFIAPI overstating_locate_handle(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, VOID*,
                                            UINTN* size, EFI_HANDLE* buffer) {
  buffer[0] = g_only_handle;
  *size = 64 * sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

// The loop over the handles must be bounded by the size the buffer was allocated with, not by the
// size the firmware writes back.
TEST(DisplayDevice, OnlyHandlesInsideTheBufferAreRead) {
  fake_firmware fw;
  auto device = fake::add_gop(fw, {{640, 480, kRgb, kNoMasks, 0}}, 0, 0x20000000, false);
  display_record* record = create_display_record_table();
  ASSERT_NE(record, nullptr);
  // The replacement has the firmware's own signature, with no place for test data, so the handle
  // reaches it through a global.
  g_only_handle = device->handle;
  fw.boot_services->LocateHandle = overstating_locate_handle;
  // The size is passed directly, without a probe, and gives room for exactly one handle.
  EXPECT_EQ(configure_display(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, sizeof(EFI_HANDLE)),
            EFI_SUCCESS);
  EXPECT_EQ(record->width, 640);
}

}  // namespace
