// The decompression driver: the whole payload through the XZ decoder in one single-call
// run, the decoder's result turned into a message for the error routine.
#include "address_slots.h"
#include "decompress.h"
#include "support.h"
#include "xz.h"

extern "C" const char* xz_result_message(int result) {
  switch (result) {
    case XZ_STREAM_END:
      return nullptr;
    case XZ_MEM_ERROR:
      return "XZ decompressor ran out of memory";
    case XZ_FORMAT_ERROR:
      return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_OPTIONS_ERROR:
      return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
      return "XZ-compressed data is corrupt";
    default:  // XZ_OK, XZ_UNSUPPORTED_CHECK, XZ_MEMLIMIT_ERROR and anything else
      return "Bug in the XZ decompressor";
  }
}

extern "C" int xz_unpack_single(const uint8_t* input, size_t input_size, uint8_t* output,
                                size_t output_limit, unpack_error_routine error) {
  xz_crc32_init();
  xz_dec* decoder = xz_dec_init(XZ_SINGLE, 0);
  if (decoder == nullptr) {
    error(xz_result_message(XZ_MEM_ERROR));
    return -1;
  }
  xz_buf buf = {};
  buf.in = input;
  buf.in_pos = 0;
  buf.in_size = input_size;
  buf.out = output;
  buf.out_pos = 0;
  buf.out_size = output_limit;
  const int result = xz_dec_run(decoder, &buf);
  xz_dec_end(decoder);
  const char* message = xz_result_message(result);
  if (message == nullptr) return 0;
  error(message);
  return -1;
}

namespace {

const char kUnpackingText[] = "Uncompressing Velmo...";

// decompressed_size_word: the last four bytes of the input, little-endian, only 2-byte
// aligned.
uint32_t unpacked_size(const uint8_t* input_end) {
  return static_cast<uint32_t>(input_end[-4]) | static_cast<uint32_t>(input_end[-3]) << 8 |
         static_cast<uint32_t>(input_end[-2]) << 16 | static_cast<uint32_t>(input_end[-1]) << 24;
}

}  // namespace

extern "C" void damaged_image_halt(void) {
  put_text(kUnpackingText);
  fatal_halt(xz_result_message(XZ_DATA_ERROR));
}

extern "C" int decompress_payload(uintptr_t output, uintptr_t arena_lo, uintptr_t arena_hi,
                                  uint32_t) {
  *slot_target<uintptr_t>(SLOT_ARENA_START) = arena_lo;
  *slot_target<uintptr_t>(SLOT_ARENA_END) = arena_hi;
  const uint8_t* input = slot_target<const uint8_t>(SLOT_INPUT_START);
  const uint8_t* input_end = slot_target<const uint8_t>(SLOT_INPUT_END);
  const uint32_t size = unpacked_size(input_end);
  // A kernel that would end past the top of the address space cannot be the one the
  // image was built for: its size word is damaged.
  if (size > UINTPTR_MAX - output) damaged_image_halt();
  put_text(kUnpackingText);

  const auto error = reinterpret_cast<unpack_error_routine>(address_slots[SLOT_ERROR_ROUTINE]);
  // The output is bounded by the size the image was built for: a damaged stream then
  // ends in a corrupt-data halt instead of writing over the running image.
  if (xz_unpack_single(input, static_cast<size_t>(input_end - input),
                       reinterpret_cast<uint8_t*>(output), size, error) != 0)
    fatal_halt("decompressor returned an error");
  put_text(" done, booting the kernel.\n");
  return 0;
}
