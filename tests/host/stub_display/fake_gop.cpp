/*
 * Builds a graphics device whose protocol calls act on a mode list held in the device itself.
 * add_gop fills in the function pointers and the mode block and registers them on a new handle;
 * later calls arrive with the protocol pointer, which is turned back into the device. QueryMode
 * and SetMode log the requested number before any check, so tests also see the calls that fail.
 * The firmware and mode.Info hold addresses inside the device, so it must outlive their use and
 * never be copied in place of the original.
 */
#include "fake_gop.h"

namespace fake {
namespace {

gop_device* device_of(EFI_GRAPHICS_OUTPUT_PROTOCOL* self) {
  return reinterpret_cast<gop_device*>(self);
}

EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number,
                             UINTN* size_of_info, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  gop_device* d = device_of(self);
  d->queried.push_back(number);
  if (size_of_info == nullptr || info == nullptr || number >= d->modes.size())
    return EFI_INVALID_PARAMETER;
  if (d->failing_queries.count(number)) return EFI_DEVICE_ERROR;
  void* block = nullptr;
  EFI_STATUS status =
      active().allocate_pool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION),
                             &block);
  if (status != EFI_SUCCESS) return status;
  auto* out = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
  *out = mode_information(d->modes[number]);
  *size_of_info = sizeof(*out);
  *info = out;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number) {
  gop_device* d = device_of(self);
  d->set_modes.push_back(number);
  // A scripted error returns before select(), so the former mode stays current.
  if (d->set_mode_status != EFI_SUCCESS) return d->set_mode_status;
  if (number >= d->modes.size()) return EFI_UNSUPPORTED;
  d->select(number);
  return EFI_SUCCESS;
}

}  // namespace

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_information(const gop_mode& m) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {};
  info.HorizontalResolution = m.width;
  info.VerticalResolution = m.height;
  info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(m.pixel_format);
  info.PixelInformation = m.masks;
  info.PixelsPerScanLine = m.pixels_per_line ? m.pixels_per_line : m.width;
  return info;
}

// The number must be below modes.size(), as the list is indexed unchecked. The information is
// overwritten in place, so mode.Info stays valid across a change of mode.
void gop_device::select(uint32_t number) {
  mode.Mode = number;
  info = mode_information(modes[number]);
}

std::unique_ptr<gop_device> add_gop(fake_firmware& fw, std::vector<gop_mode> modes,
                                    uint32_t current, uint64_t frame_buffer, bool console) {
  auto d = std::make_unique<gop_device>();
  d->protocol.QueryMode = query_mode;
  d->protocol.SetMode = set_mode;
  d->protocol.Mode = &d->mode;
  d->modes = std::move(modes);
  d->mode.MaxMode = static_cast<UINT32>(d->modes.size());
  d->mode.Info = &d->info;
  d->mode.SizeOfInfo = sizeof(d->info);
  d->mode.FrameBufferBase = frame_buffer;
  // This can only come after the list has been moved in, because it reads the entry of the current
  // mode.
  d->select(current);
  d->handle = fw.add_handle();
  fw.add_protocol(d->handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &d->protocol);
  if (console) fw.add_protocol(d->handle, EFI_CONSOLE_OUT_DEVICE_GUID, &d->mode);
  return d;
}

}  // namespace fake
