// Display set-up run as the boot sequence runs it: probe the handle array's size,
// publish the record, configure.
#pragma once

#include <cstring>
#include <string>

#include "display.h"
#include "fake_firmware.h"
#include "fake_gop.h"

namespace fake {

constexpr EFI_PIXEL_BITMASK kNoMasks = {0, 0, 0, 0};
constexpr EFI_PIXEL_BITMASK kMasks565 = {0xF800, 0x07E0, 0x001F, 0};
constexpr int32_t kRgb = 0, kBgr = 1, kBitMask = 2, kBlt = 3;

struct display_run {
  EFI_STATUS status;
  display_record* record;
  std::string console;
};

inline display_run run_display_setup(fake_firmware& fw) {
  UINTN bytes = 0;
  EFI_STATUS probe = fw.boot_services->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                    nullptr, &bytes, nullptr);
  if (probe != EFI_BUFFER_TOO_SMALL) return {probe, nullptr, ""};
  display_record* record = create_display_record_table();
  if (record == nullptr) return {EFI_OUT_OF_RESOURCES, nullptr, ""};
  fw.clear_console();
  EFI_STATUS status = configure_display(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, static_cast<uint32_t>(bytes));
  return {status, record, fw.console_utf8()};
}

// Only the published record may still be allocated: every handle buffer and mode
// information block has been given back.
inline bool only_the_record_is_live(const fake_firmware& fw, const display_record* record) {
  auto live = fw.live_allocations();
  return live.size() == 1 && live[0].address == reinterpret_cast<uint64_t>(record) &&
         fw.bad_frees == 0;
}

}  // namespace fake
