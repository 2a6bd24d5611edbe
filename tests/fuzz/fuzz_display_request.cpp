// The display request ("video=efifb:<items>") on any text, alone and behind items that
// earlier calls left.
//
// Checks: no access past the text (malloc'd at its exact size); the request is of a known
// kind with a pixel format that a request can name; a text of one well-formed item
// followed by fuzzed bytes still reads that item when the bytes start a new item.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display_request.h"
#include "stub_globals.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_display_request: %s\n", what);
  std::abort();
}

void check_request() {
  const display_request_t& r = display_request;
  if (r.kind > DISPLAY_REQUEST_LIST) fail("a request of no kind");
  if (r.pixel_format < -1 || r.pixel_format > 1) fail("a pixel format no request names");
}

void read_exact(const uint8_t* data, size_t size) {
  char* text = static_cast<char*>(std::malloc(size + 1));
  std::memcpy(text, data, size);
  text[size] = 0;
  read_display_request(text);
  std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  reset_stub_globals();
  read_exact(data, size);
  check_request();

  // An item that earlier text did not end must not swallow a later one: "list" after
  // a ',' is always read, whatever came before.
  if (std::memchr(data, 0, size) == nullptr) {
    reset_stub_globals();
    char* text = static_cast<char*>(std::malloc(size + 6));
    std::memcpy(text, data, size);
    std::memcpy(text + size, ",list", 6);
    read_display_request(text);
    if (display_request.kind != DISPLAY_REQUEST_LIST) fail("a trailing \"list\" item was not read");
    std::free(text);
  }
  return 0;
}
