/*
 * Turns the comma-separated items of a text into fields of display_request. read_display_request
 * offers each item to the take_ functions in turn; one that recognises it stores its values and
 * returns the start of the next item, while null passes the item on to the next function. An item
 * is checked to its end before anything is stored, so a malformed one changes nothing. Later items
 * overwrite what earlier ones set: after "auto,list" the kind is list.
 */
#include "display_request.h"

#include "option_numbers.h"
#include "stub_globals.h"
#include "support.h"

namespace {

constexpr int32_t ANY_PIXEL_FORMAT = -1;
constexpr int32_t PIXEL_FORMAT_RGB = 0;
constexpr int32_t PIXEL_FORMAT_BGR = 1;

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool ends_item(char c) { return c == '\0' || c == ','; }
// At the end of the text it stays on the NUL, which ends the loop in read_display_request.
const char* next_item(const char* end) { return *end == ',' ? end + 1 : end; }

// "mode=<number>", any base. Returns the next item, or null when this is not one.
const char* take_mode_item(const char* item) {
  if (!text_begins_with(item, "mode=")) return nullptr;
  const char* end;
  uint64_t mode = parse_unsigned_number(item + 5, &end, 0);
  if (!ends_item(*end)) return nullptr;
  display_request.kind = DISPLAY_REQUEST_MODE;
  display_request.mode_or_width = static_cast<uint32_t>(mode);
  return next_item(end);
}

// "<width>x<height>[-rgb|-bgr|-<bits per pixel>]", decimal.
const char* take_geometry_item(const char* item) {
  if (!is_decimal_digit(*item)) return nullptr;
  const char* p;
  uint64_t width = parse_unsigned_number(item, &p, 10);
  // Traced for "1024x768-32": p stops at 'x', then at '-', then at the NUL, which gives 1024, 768,
  // any format and 32 bits.
  if (p[0] != 'x' || !is_decimal_digit(p[1])) return nullptr;
  uint64_t height = parse_unsigned_number(p + 1, &p, 10);
  int32_t pixel_format = ANY_PIXEL_FORMAT;
  uint64_t bits = 0;
  if (*p == '-') {
    ++p;
    if (text_begins_with(p, "rgb")) {
      pixel_format = PIXEL_FORMAT_RGB;
      p += 3;
    } else if (text_begins_with(p, "bgr")) {
      pixel_format = PIXEL_FORMAT_BGR;
      p += 3;
    } else if (is_decimal_digit(*p)) {
      bits = parse_unsigned_number(p, &p, 10);
    } else {
      return nullptr;
    }
  }
  if (!ends_item(*p)) return nullptr;
  display_request.kind = DISPLAY_REQUEST_GEOMETRY;
  display_request.mode_or_width = static_cast<uint32_t>(width);
  display_request.height = static_cast<uint32_t>(height);
  display_request.pixel_format = pixel_format;
  display_request.bits_per_pixel = static_cast<uint8_t>(bits);
  return next_item(p);
}

// A bare word that sets the kind alone ("auto", "list").
const char* take_word_item(const char* item, const char* word, uint32_t kind) {
  size_t len = strlen(word);
  // item[len] is read only after the prefix matched, so it lies within the text or on its NUL;
  // "autos" fails here.
  if (!text_begins_with(item, word) || !ends_item(item[len])) return nullptr;
  display_request.kind = kind;
  return next_item(item + len);
}

}  // namespace

bool text_begins_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

void read_display_request(const char* text) {
  const char* p = text;
  while (*p) {
    const char* next = take_mode_item(p);
    if (!next) next = take_geometry_item(p);
    if (!next) next = take_word_item(p, "auto", DISPLAY_REQUEST_AUTO);
    if (!next) next = take_word_item(p, "list", DISPLAY_REQUEST_LIST);
    if (!next) {
      // Not an item: pass over it, up to and past the next ','.
      next = p;
      while (!ends_item(*next)) ++next;
      next = next_item(next);
    }
    p = next;
  }
}
