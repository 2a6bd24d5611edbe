// Display set-up: the graphics-output device, the mode that display_request asks for,
// and the display record that describes the frame buffer to the kernel.
#include "display.h"

#include "log.h"
#include "memory_services.h"
#include "stub_globals.h"
#include "support.h"
#include "firmware.h"

namespace {

// Formats up to bit masks have a linear frame buffer; blit-only and beyond have none.
constexpr int32_t HIGHEST_USABLE_PIXEL_FORMAT = PixelBitMask;
// Formats 0 and 1: four 8-bit channels in a 32-bit pixel; green and reserved keep their
// places, red and blue swap.
constexpr uint8_t BYTE_CHANNEL_BITS = 8;
constexpr uint8_t BYTE_CHANNEL_PIXEL_BITS = 32;
constexpr uint32_t BYTE_CHANNEL_PIXEL_BYTES = 4;
constexpr uint8_t GREEN_BYTE_SHIFT = 8;
constexpr uint8_t RESERVED_BYTE_SHIFT = 24;
constexpr uint8_t LOW_BYTE_SHIFT = 0;
constexpr uint8_t HIGH_COLOUR_BYTE_SHIFT = 16;
constexpr uint32_t MODE_LIST_WAIT_US = 10000000;


// What set-up reads of a mode, copied out of the firmware's information block.
struct mode_facts {
  uint32_t width;
  uint32_t height;
  // Signed, so that it compares directly with the request's format, where a negative value means
  // no preference.
  int32_t pixel_format;
  EFI_PIXEL_BITMASK masks;
};

mode_facts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) {
  return {info->HorizontalResolution, info->VerticalResolution,
          static_cast<int32_t>(info->PixelFormat), info->PixelInformation};
}

bool usable(int32_t pixel_format) { return pixel_format <= HIGHEST_USABLE_PIXEL_FORMAT; }

uint8_t bits_of(const mode_facts& m) {
  return mode_bits_per_pixel(m.pixel_format, m.masks.RedMask, m.masks.GreenMask,
                             m.masks.BlueMask, m.masks.ReservedMask);
}

// QueryMode's block is the caller's: copy what is needed and free it at once.
EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t number, mode_facts* out) {
  UINTN info_size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  EFI_STATUS status = gop->QueryMode(gop, number, &info_size, &info);
  // A failed query leaves *out unwritten, so callers must test the status before they look at the
  // facts.
  if (EFI_ERROR(status)) return status;
  *out = facts_of(info);
  pool_free(info);
  return EFI_SUCCESS;
}

// The first usable device that is the console's wins at once; else the first usable one.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_device(const EFI_HANDLE* handles, uint32_t count) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* first = nullptr;
  for (uint32_t i = 0; i < count; i++) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
    if (EFI_ERROR(boot_services()->HandleProtocol(handles[i], &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                  reinterpret_cast<void**>(&gop))))
      continue;
    // Judged by the mode the device is in now; the other modes it offers are not looked at here.
    if (!usable(static_cast<int32_t>(gop->Mode->Info->PixelFormat))) continue;
    void* console = nullptr;
    // The GUID serves as a tag: its presence on the handle marks a console device, and the
    // interface pointer returned is not used.
    if (!EFI_ERROR(boot_services()->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID,
                                                   &console)))
      return gop;
    if (first == nullptr) first = gop;
  }
  return first;
}

// Every refusal returns current, so configure_display sees no change of mode and skips SetMode.
uint32_t mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current) {
  uint32_t wanted = display_request.mode_or_width;
  if (wanted == current) return current;
  if (wanted >= gop->Mode->MaxMode) {
    stub_log(LOG_ERR "ERROR: Requested mode is invalid\n");
    return current;
  }
  mode_facts m;
  if (EFI_ERROR(query_mode(gop, wanted, &m))) {
    stub_log(LOG_ERR "ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!usable(m.pixel_format)) {
    stub_log(LOG_ERR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return wanted;
}

// Width and height must agree exactly; format and bits count only when the request names them.
// "1024x768-32" leaves the format negative, so both an RGB and a BGR mode of that size match on
// their 32 bits.
bool matches_geometry(const mode_facts& m) {
  const display_request_t& r = display_request;
  return m.width == r.mode_or_width && m.height == r.height &&
         (r.pixel_format < 0 || r.pixel_format == m.pixel_format) &&
         (r.bits_per_pixel == 0 || r.bits_per_pixel == bits_of(m));
}

uint32_t mode_by_geometry(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current) {
  if (matches_geometry(facts_of(gop->Mode->Info))) return current;
  for (uint32_t i = 0; i < gop->Mode->MaxMode; i++) {
    mode_facts m;
    // The order matters: query_mode must succeed before m is read. The current mode was tested
    // above, so it is not queried again.
    if (i == current || EFI_ERROR(query_mode(gop, i, &m)) || !usable(m.pixel_format)) continue;
    if (matches_geometry(m)) return i;
  }
  stub_log(LOG_ERR "ERROR: Couldn't find requested mode\n");
  return current;
}

// The largest area, then the most bits; the earlier candidate (the current mode first)
// keeps a tie.
uint32_t largest_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current) {
  mode_facts best_mode = facts_of(gop->Mode->Info);
  uint32_t best = current;
  uint32_t best_area = best_mode.width * best_mode.height;
  uint8_t best_bits = bits_of(best_mode);
  for (uint32_t i = 0; i < gop->Mode->MaxMode; i++) {
    mode_facts m;
    if (i == current || EFI_ERROR(query_mode(gop, i, &m)) || !usable(m.pixel_format)) continue;
    uint32_t area = m.width * m.height;
    uint8_t bits = bits_of(m);
    // 1920x1080 (2073600 pixels) beats 1280x1024 (1310720) whatever their bits; between two modes
    // of 1920x1080, 32 bits beat 16.
    if (area > best_area || (area == best_area && bits > best_bits)) {
      best = i;
      best_area = area;
      best_bits = bits;
    }
  }
  return best;
}

// A bit-mask mode gets an empty name because list_modes prints its bit count in that place, as in
// 1024x768-16.
const char* format_name(int32_t pixel_format) {
  switch (pixel_format) {
    case PixelRedGreenBlueReserved8BitPerColor: return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor: return "bgr";
    case PixelBitMask: return "";
    case PixelBltOnly: return "blt";
    default: return "xxx";
  }
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current) {
  uint32_t count = gop->Mode->MaxMode;
  stub_log("Available graphics modes are 0-%u\n", count - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t i = 0; i < count; i++) {
    mode_facts m;
    if (EFI_ERROR(query_mode(gop, i, &m))) continue;
    // Only bit-mask modes show a bit count; the precision 0 prints a 0 as nothing.
    unsigned bits = m.pixel_format == PixelBitMask ? bits_of(m) : 0;
    stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i, i == current ? '*' : ' ',
             usable(m.pixel_format) ? ' ' : '-', m.width, m.height, format_name(m.pixel_format),
             bits);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key;
  EFI_STATUS status = wait_key_or_timeout(MODE_LIST_WAIT_US, &key);
  // A key and a timeout both mean go on. After another status the fixed pause still gives the user
  // time to read the list.
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    stub_log(LOG_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
    boot_services()->Stall(MODE_LIST_WAIT_US);
  }
}

uint32_t choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  uint32_t current = gop->Mode->Mode;
  switch (display_request.kind) {
    case DISPLAY_REQUEST_MODE: return mode_by_number(gop, current);
    case DISPLAY_REQUEST_GEOMETRY: return mode_by_geometry(gop, current);
    case DISPLAY_REQUEST_AUTO: return largest_mode(gop, current);
    case DISPLAY_REQUEST_LIST: list_modes(gop, current); return current;
    default: return current;
  }
}

// The two arguments are bit positions in the 32-bit pixel: 0 and 16 put red in the lowest byte and
// blue in the third, 16 and 0 the reverse.
void set_byte_channels(display_record* r, uint8_t red_shift, uint8_t blue_shift) {
  r->red_width = r->green_width = r->blue_width = r->reserved_width = BYTE_CHANNEL_BITS;
  r->red_shift = red_shift;
  r->green_shift = GREEN_BYTE_SHIFT;
  r->blue_shift = blue_shift;
  r->reserved_shift = RESERVED_BYTE_SHIFT;
}

void fill_record(display_record* record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = mode->Info;
  // Built in a zeroed local and copied as a whole at the end, so nothing of the record's earlier
  // content survives and the zero fields stay zero.
  display_record r = {};
  r.kind = DISPLAY_KIND_LINEAR_FRAMEBUFFER;
  r.width = static_cast<uint16_t>(info->HorizontalResolution);
  r.height = static_cast<uint16_t>(info->VerticalResolution);
  // The 64-bit base is split in two: 0x180000000 gives base_low 0x80000000 and base_high 1, and
  // the flag for a base above 4 GiB is then set.
  r.base_low = static_cast<uint32_t>(mode->FrameBufferBase);
  r.base_high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);
  r.one = 1;
  r.flags = DISPLAY_FLAG_ALWAYS | (r.base_high != 0 ? DISPLAY_FLAG_BASE_ABOVE_4GIB : 0);

  int32_t pixel_format = static_cast<int32_t>(info->PixelFormat);
  if (pixel_format == PixelBitMask) {
    const EFI_PIXEL_BITMASK& m = info->PixelInformation;
    // For masks 0xf800, 0x07e0, 0x001f and 0 the shifts are 11, 5, 0, 0 and the widths 5, 6, 5, 0:
    // 16 bits per pixel, and 2048 bytes for a line of 1024 pixels.
    mask_shift_and_width(m.RedMask, &r.red_shift, &r.red_width);
    mask_shift_and_width(m.GreenMask, &r.green_shift, &r.green_width);
    mask_shift_and_width(m.BlueMask, &r.blue_shift, &r.blue_width);
    mask_shift_and_width(m.ReservedMask, &r.reserved_shift, &r.reserved_width);
    r.bits_per_pixel = static_cast<uint16_t>(r.red_width + r.green_width + r.blue_width +
                                             r.reserved_width);
    r.line_length = static_cast<uint16_t>((info->PixelsPerScanLine * r.bits_per_pixel) / 8);
  } else {
    // Red first for format 0; every other usable value is read as blue first.
    if (pixel_format == PixelRedGreenBlueReserved8BitPerColor)
      set_byte_channels(&r, LOW_BYTE_SHIFT, HIGH_COLOUR_BYTE_SHIFT);
    else
      set_byte_channels(&r, HIGH_COLOUR_BYTE_SHIFT, LOW_BYTE_SHIFT);
    r.bits_per_pixel = BYTE_CHANNEL_PIXEL_BITS;
    // PixelsPerScanLine may be larger than the width because of padding, so the line length comes
    // from it: 1920 pixels give 7680 bytes.
    r.line_length = static_cast<uint16_t>(info->PixelsPerScanLine * BYTE_CHANNEL_PIXEL_BYTES);
  }
  r.size = static_cast<uint32_t>(r.line_length) * r.height;
  memcpy(record, &r, sizeof(r));
}

}  // namespace

uint8_t mode_bits_per_pixel(int32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                            uint32_t blue_mask, uint32_t reserved_mask) {
  if (pixel_format != PixelBitMask) return BYTE_CHANNEL_PIXEL_BITS;
  uint8_t shift = 0;
  uint8_t width = 0;
  // The masks are merged first, so the span covers the whole pixel: 0xf800 | 0x07e0 | 0x001f is
  // 0xffff, 16 bits. Three 8-bit colours with an empty reserved mask give 0xffffff, 24 bits.
  mask_shift_and_width(red_mask | green_mask | blue_mask | reserved_mask, &shift, &width);
  return width;
}

void mask_shift_and_width(uint32_t mask, uint8_t* shift, uint8_t* width) {
  // The bit-scan builtins below are undefined for 0, so an empty mask must leave here.
  if (mask == 0) {
    *shift = 0;
    *width = 0;
    return;
  }
  // For 0x07e0 the lowest bit is 5 and the highest 10, so the width is 6. Clear bits between the
  // two count as well: 0x5 has width 3.
  uint32_t lowest = static_cast<uint32_t>(__builtin_ctz(mask));
  uint32_t highest = 31 - static_cast<uint32_t>(__builtin_clz(mask));
  *shift = static_cast<uint8_t>(lowest);
  *width = static_cast<uint8_t>(highest + 1 - lowest);
}

display_record* create_display_record_table() {
  void* block = nullptr;
  // Runtime-services memory is preserved after the exit from boot services, so the kernel can
  // still read the record there.
  if (EFI_ERROR(pool_alloc_typed(EfiRuntimeServicesData, sizeof(display_record), &block)))
    return nullptr;
  memset(block, 0, sizeof(display_record));
  if (EFI_ERROR(boot_services()->InstallConfigurationTable(&VELMO_DISPLAY_RECORD_GUID, block))) {
    pool_free(block);
    return nullptr;
  }
  return static_cast<display_record*>(block);
}

void drop_display_record_table(display_record* record) {
  if (record == nullptr) return;
  // Removing the table comes first; freed earlier, the record would still be reachable through the
  // configuration table.
  boot_services()->InstallConfigurationTable(&VELMO_DISPLAY_RECORD_GUID, nullptr);
  pool_free(record);
}

EFI_STATUS configure_display(display_record* record, const EFI_GUID* protocol,
                             uint32_t handle_bytes) {
  void* buffer = nullptr;
  EFI_STATUS status = pool_alloc(handle_bytes, &buffer);
  if (EFI_ERROR(status)) return status;
  // LocateHandle takes the buffer's capacity here and writes back the bytes it used: 12 bytes are
  // three handles where pointers are 4 bytes wide.
  UINTN size = handle_bytes;
  auto* handles = static_cast<EFI_HANDLE*>(buffer);
  status = boot_services()->LocateHandle(ByProtocol, protocol, nullptr, &size, handles);
  if (EFI_ERROR(status)) {
    pool_free(buffer);
    return status;
  }
  // Only the handles inside the buffer count, whatever size the firmware reports.
  if (size > handle_bytes) size = handle_bytes;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop =
      choose_device(handles, static_cast<uint32_t>(size / sizeof(EFI_HANDLE)));
  if (gop == nullptr) {
    pool_free(buffer);
    return EFI_NOT_FOUND;
  }

  uint32_t chosen = choose_mode(gop);
  // SetMode runs only for a real change. When it fails, the set-up goes on, and the record is
  // filled from whatever mode the device reports.
  if (chosen != gop->Mode->Mode && EFI_ERROR(gop->SetMode(gop, chosen)))
    stub_log(LOG_ERR "ERROR: Failed to set requested mode\n");

  // Must follow SetMode, because the firmware updates gop->Mode with the new resolution and frame
  // buffer.
  fill_record(record, gop->Mode);
  pool_free(buffer);
  return EFI_SUCCESS;
}
