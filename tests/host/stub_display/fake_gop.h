// Graphics-output devices for the test firmware: a list of modes, a current mode, a
// frame buffer address, scripted QueryMode and SetMode failures, and a record of calls.
// QueryMode hands out test-firmware pool blocks, so a block the stub does not free stays
// in the ledger and one it reads after freeing trips ASan.
#pragma once

#include <memory>
#include <set>
#include <vector>

#include "fake_firmware.h"

namespace fake {

struct gop_mode {
  uint32_t width;
  uint32_t height;
  int32_t pixel_format;
  EFI_PIXEL_BITMASK masks;
  uint32_t pixels_per_line;  // 0: the width
};

struct gop_device {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;  // first: the protocol's self is the device
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;  // what mode.Info points at
  std::vector<gop_mode> modes;
  std::set<uint32_t> failing_queries;
  EFI_STATUS set_mode_status = EFI_SUCCESS;
  std::vector<uint32_t> queried;
  std::vector<uint32_t> set_modes;
  EFI_HANDLE handle = nullptr;

  void select(uint32_t number);  // makes `number` the current mode, as the firmware would
};

// A device on a new handle; `console` also puts the console-out device GUID on it.
std::unique_ptr<gop_device> add_gop(fake_firmware& fw, std::vector<gop_mode> modes,
                                    uint32_t current, uint64_t frame_buffer, bool console);

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_information(const gop_mode& m);

}  // namespace fake
