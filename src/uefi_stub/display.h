// Display set-up: choose a graphics-output device and mode as display_request asks, and
// describe the frame buffer to the kernel in display_record, a configuration table under
// VELMO_DISPLAY_RECORD_GUID.
#pragma once

#include "efi.h"

// The frame-buffer description handed to the kernel: 64 bytes, packed, little-endian,
// zero wherever no field is named.
struct __attribute__((packed)) display_record {
  uint8_t zero0[15];
  uint8_t kind;  // DISPLAY_KIND_LINEAR_FRAMEBUFFER
  uint8_t zero1[2];
  uint16_t width;
  uint16_t height;
  uint16_t bits_per_pixel;
  uint32_t base_low;
  uint32_t size;  // line_length * height
  uint8_t zero2[4];
  uint16_t line_length;  // bytes
  uint8_t red_width;
  uint8_t red_shift;
  uint8_t green_width;
  uint8_t green_shift;
  uint8_t blue_width;
  uint8_t blue_shift;
  uint8_t reserved_width;
  uint8_t reserved_shift;
  uint8_t zero3[4];
  uint16_t one;  // always 1
  uint8_t zero4[2];
  uint32_t flags;  // DISPLAY_FLAG_*
  uint32_t base_high;
  uint8_t zero5[2];
};

constexpr uint8_t DISPLAY_KIND_LINEAR_FRAMEBUFFER = 0x70;
constexpr uint32_t DISPLAY_FLAG_ALWAYS = 0x1;
constexpr uint32_t DISPLAY_FLAG_BASE_ABOVE_4GIB = 0x2;

static_assert(sizeof(display_record) == 64);
static_assert(offsetof(display_record, kind) == 0x0f);
static_assert(offsetof(display_record, width) == 0x12);
static_assert(offsetof(display_record, bits_per_pixel) == 0x16);
static_assert(offsetof(display_record, base_low) == 0x18);
static_assert(offsetof(display_record, size) == 0x1c);
static_assert(offsetof(display_record, line_length) == 0x24);
static_assert(offsetof(display_record, reserved_shift) == 0x2d);
static_assert(offsetof(display_record, one) == 0x32);
static_assert(offsetof(display_record, flags) == 0x36);
static_assert(offsetof(display_record, base_high) == 0x3a);

// A new all-zero record in runtime-services pool memory, published as the configuration
// table; null when the pool block or the table cannot be had (nothing stays allocated).
display_record* create_display_record_table();

// Withdraws the table and frees the record; nothing for a null record.
void drop_display_record_table(display_record* record);

// Picks the device (the first usable one on the console, else the first usable one),
// carries out display_request and fills the record from the device's mode. handle_bytes
// is the size of the handle array that a probe of LocateHandle reported. Returns 0 once
// a device is chosen, whatever became of the requested mode (trouble with it is only
// reported); the status of AllocatePool or LocateHandle; EFI_NOT_FOUND, silently, when
// no device has a usable mode.
EFI_STATUS configure_display(display_record* record, const EFI_GUID* protocol,
                             uint32_t handle_bytes);

// Bits per pixel of a mode as modes are compared and listed: for bit masks the span from
// the lowest to the highest bit set in any mask (0 for no bits); 32 for every other format.
uint8_t mode_bits_per_pixel(int32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                            uint32_t blue_mask, uint32_t reserved_mask);

// The lowest set bit of mask and the span up to its highest; both 0 for no bits.
void mask_shift_and_width(uint32_t mask, uint8_t* shift, uint8_t* width);
