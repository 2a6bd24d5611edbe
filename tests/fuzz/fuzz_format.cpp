// The stub's formatter with a fuzzed format, buffer size and arguments.
//
// Input: 2 bytes of buffer size (mod 600), the format up to a NUL, then the bytes the
// arguments are made from. The format is read first the way the formatter reads it, to
// learn the kind of every argument it will take (int, unsigned, 64-bit, pointer), and
// the call is made with exactly those types, at most MAX_SLOTS of them: the format is cut
// before a conversion that would need more, or whose width or precision would pad by
// more than MAX_PAD bytes. Strings are malloc'd at their exact size; under a precision
// they may lack the terminator, since no byte beyond the precision may be read.
//
// Checks: nothing stored outside the buffer (also for size 0, with a null buffer); the
// text is terminated; a small buffer holds a prefix of the whole text, cut only where a
// multi-byte sequence from wide text would not leave a byte free; the result is the
// whole text's length; for formats without wide text and %p, the host's snprintf gives
// the same text (the 32-bit target's 'l' is its plain int).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"

namespace {

constexpr int MAX_SLOTS = 5;
constexpr int64_t MAX_PAD = 4096;
constexpr size_t MAX_FORMAT = 256;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_format: %s\n", what);
  std::abort();
}

enum kind { K_INT, K_UINT, K_I64, K_PTR };
struct slot {
  kind k;
  int32_t i;
  uint64_t l;
  const void* p;
};

// Calls f with the slots' values as arguments of their own types.
template <typename F, typename... A>
int call_with(F& f, const slot* s, int n, A... args) {
  if constexpr (sizeof...(A) >= MAX_SLOTS) {
    return f(args...);
  } else {
    if (n == 0) return f(args...);
    switch (s->k) {
      case K_INT: return call_with(f, s + 1, n - 1, args..., s->i);
      case K_UINT: return call_with(f, s + 1, n - 1, args..., static_cast<unsigned>(s->i));
      case K_I64: return call_with(f, s + 1, n - 1, args..., s->l);
      default: return call_with(f, s + 1, n - 1, args..., s->p);
    }
  }
}

struct pool {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint64_t bytes(int count) {
    uint64_t v = 0;
    for (int i = 0; i < count; i++) v |= uint64_t{byte()} << (8 * i);
    return v;
  }
};

// What one conversion asks for, as the formatter parses it.
enum text_kind { T_NONE, T_NARROW, T_WIDE };
struct conversion_slots {
  kind kinds[3];
  int count;
  text_kind text;
  int64_t literal_precision;  // -1: none or from '*'
  bool star_width, star_precision;
};

// Width or precision digits with the formatter's 32-bit wrap-around.
int32_t read_digits(const char** f) {
  uint32_t v = 0;
  while (**f >= '0' && **f <= '9') v = v * 10 + static_cast<uint32_t>(*(*f)++ - '0');
  return static_cast<int32_t>(v);
}

// Parses the conversion after a '%'. False when it ends the text.
bool parse_conversion(const char** cursor, conversion_slots* out, bool* host_comparable, std::string* host) {
  const char* f = *cursor;
  *out = {};
  out->literal_precision = -1;
  std::string flags;
  while (*f == '-' || *f == '0' || *f == '+' || *f == ' ' || *f == '#') flags += *f++;
  std::string width, precision;
  if (*f == '*') {
    out->kinds[out->count++] = K_INT;
    out->star_width = true;
    width = "*";
    f++;
  } else {
    const char* start = f;
    int32_t w = read_digits(&f);
    if (w < -MAX_PAD || w > MAX_PAD) return false;
    width.assign(start, f);
    if (width.size() > 4) *host_comparable = false;  // the host refuses huge widths
  }
  bool has_precision = false;
  if (*f == '.') {
    has_precision = true;
    f++;
    if (*f == '*') {
      out->kinds[out->count++] = K_INT;
      out->star_precision = true;
      precision = "*";
      f++;
    } else {
      const char* start = f;
      int32_t p = read_digits(&f);
      if (p < -MAX_PAD || p > MAX_PAD) return false;
      out->literal_precision = p;
      precision.assign(start, f);
      if (precision.size() > 4) *host_comparable = false;
    }
  }
  std::string modifier;
  if (*f == 'h') {
    modifier = *f == 'h' && f[1] == 'h' ? "hh" : "h";
  } else if (*f == 'l') {
    modifier = f[1] == 'l' ? "ll" : "l";
  }
  f += modifier.size();
  char conv = *f;
  switch (conv) {
    case 'd': case 'i':
      out->kinds[out->count++] = modifier == "ll" ? K_I64 : K_INT;
      break;
    case 'o': case 'u': case 'x': case 'X':
      out->kinds[out->count++] = modifier == "ll" ? K_I64 : K_UINT;
      // The host leaves the prefix off a zero under '#'; the stub writes "0x0".
      if ((conv == 'x' || conv == 'X') && flags.find('#') != std::string::npos)
        *host_comparable = false;
      break;
    case 'p':
      out->kinds[out->count++] = K_PTR;
      *host_comparable = false;
      break;
    case 'c':
      out->kinds[out->count++] = K_INT;
      if (modifier == "l") *host_comparable = false;
      break;
    case 's':
      out->kinds[out->count++] = K_PTR;
      out->text = modifier == "l" ? T_WIDE : T_NARROW;
      if (modifier == "l") *host_comparable = false;
      break;
    default:
      return false;
  }
  // The host's form: the target's 'l' is 32 bits; text conversions take no h or ll.
  std::string host_modifier = modifier == "l" ? "" : modifier;
  if (conv == 'c' || conv == 's') {
    host_modifier = "";
    // The host pads %c and %s with zeros under '0'; the stub never does.
    if (flags.find('0') != std::string::npos) *host_comparable = false;
  }
  *host += "%" + flags + width + (has_precision ? "." + precision : "") + host_modifier + conv;
  *cursor = f + 1;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return -1;
  uint32_t buffer_size = (data[0] | (data[1] << 8)) % 600;
  const char* start = reinterpret_cast<const char*>(data + 2);
  size_t format_length = strnlen(start, std::min(size - 2, MAX_FORMAT));
  std::string format(start, format_length);
  pool args = {data + 2 + format_length, size - 2 - format_length};
  if (args.n > 0) args.byte();  // the NUL

  // Learn the arguments, cutting the format where the call could not be made.
  std::vector<slot> slots;
  std::vector<void*> blocks;
  std::string host;
  bool comparable = true;
  const char* f = format.c_str();
  while (*f) {
    if (*f != '%') {
      host += *f++;
      continue;
    }
    if (f[1] == '%') {
      host += "%%";
      f += 2;
      continue;
    }
    const char* at = f;
    const char* cursor = f + 1;
    conversion_slots conv;
    std::string host_part;
    bool part_comparable = true;
    if (!parse_conversion(&cursor, &conv, &part_comparable, &host_part) ||
        slots.size() + conv.count > MAX_SLOTS) {
      // Both formatters stop here.
      format.resize(at - format.c_str());
      break;
    }
    host += host_part;
    comparable = comparable && part_comparable;
    for (int k = 0; k < conv.count; k++) {
      slot s = {conv.kinds[k], 0, 0, nullptr};
      bool is_star = (k == 0 && conv.star_width) ||
                     (k == (conv.star_width ? 1 : 0) && conv.star_precision);
      if (s.k == K_INT || s.k == K_UINT) {
        s.i = static_cast<int32_t>(args.bytes(4));
        if (is_star) s.i = static_cast<int32_t>(s.i % (MAX_PAD + 1));
      } else if (s.k == K_I64) {
        s.l = args.bytes(8);
      } else if (conv.text == T_NONE) {
        s.p = reinterpret_cast<const void*>(static_cast<uintptr_t>(args.bytes(4)));
      } else {
        uint8_t shape = args.byte();
        size_t units = shape % 40;
        // Unterminated only where a literal precision bounds what may be read.
        bool bare = (shape & 0x80) && conv.literal_precision >= 0 &&
                    static_cast<size_t>(conv.literal_precision) <= units;
        if (shape == 0xff) {
          s.p = nullptr;
        } else if (conv.text == T_NARROW) {
          char* text = static_cast<char*>(std::malloc(units + 1));
          for (size_t i = 0; i < units; i++) text[i] = static_cast<char>(args.byte() | 1);
          if (!bare) text[units] = 0;
          else text = static_cast<char*>(std::realloc(text, units ? units : 1));
          // The sanitizer's printf measures %s to its NUL, whatever the precision.
          if (bare) comparable = false;
          s.p = text;
          blocks.push_back(text);
        } else {
          size_t alloc = (units + (bare ? 0 : 1)) * sizeof(CHAR16);
          CHAR16* text = static_cast<CHAR16*>(std::malloc(alloc ? alloc : 1));
          for (size_t i = 0; i < units; i++) {
            CHAR16 u = static_cast<CHAR16>(args.bytes(2));
            text[i] = u ? u : 0x41;
          }
          if (!bare) text[units] = 0;
          s.p = text;
          blocks.push_back(text);
        }
      }
      slots.push_back(s);
    }
    f = cursor;
  }

  // The whole text, into a buffer one byte larger than it.
  const char* fmt = format.c_str();
  auto measure = [&](auto... a) { return format_into(nullptr, 0, fmt, a...); };
  int total = call_with(measure, slots.data(), static_cast<int>(slots.size()));
  if (total < 0) fail("negative length");
  std::vector<char> whole(total + 1, '\x55');
  auto into_whole = [&](auto... a) {
    return format_into(whole.data(), static_cast<uint32_t>(whole.size()), fmt, a...);
  };
  if (call_with(into_whole, slots.data(), static_cast<int>(slots.size())) != total)
    fail("length differs between calls");
  if (whole[total] != 0) fail("whole text not terminated");

  // Into the fuzzed size, exactly allocated.
  char* buffer = buffer_size ? static_cast<char*>(std::malloc(buffer_size)) : nullptr;
  if (buffer) std::memset(buffer, 0x55, buffer_size);
  auto into_buffer = [&](auto... a) { return format_into(buffer, buffer_size, fmt, a...); };
  if (call_with(into_buffer, slots.data(), static_cast<int>(slots.size())) != total)
    fail("length depends on the buffer size");
  if (buffer_size > 0) {
    uint32_t end = static_cast<uint32_t>(total) < buffer_size - 1 ? total : buffer_size - 1;
    if (buffer[end] != 0) fail("not terminated at min(length, size - 1)");
    uint32_t k = 0;
    while (k < end && buffer[k] == whole[k]) k++;
    if (k < end) {
      // Only a wide-text sequence that would not leave a byte free is left out.
      unsigned char lead = static_cast<unsigned char>(whole[k]);
      uint32_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
      if (buffer[k] != 0 || length == 0 || k + length < buffer_size)
        fail("stored text is no prefix of the whole text");
    }
  }
  std::free(buffer);

  // The host's printf on the same text, where the two are meant to agree.
  if (comparable) {
    std::vector<char> theirs(total + 2);
    auto host_printf = [&](auto... a) {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"
      return std::snprintf(theirs.data(), theirs.size(), host.c_str(), a...);
#pragma clang diagnostic pop
    };
    int n = call_with(host_printf, slots.data(), static_cast<int>(slots.size()));
    if (n != total || std::memcmp(theirs.data(), whole.data(), total) != 0) {
      std::fprintf(stderr, "ours [%s] -> %d, host [%s] -> %d\n", fmt, total, host.c_str(), n);
      fail("differs from the host's printf");
    }
  }
  for (void* b : blocks) std::free(b);
  return 0;
}
