// Decompression driver, arena allocator and the fatal ends of the decompression path.
// Every failure here ends in fatal_halt; nothing reports an error to its caller.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Where a decoder failure is reported: one NUL-terminated message; does not return in
// the image (it is fatal_halt).
typedef void (*unpack_error_routine)(const char* message);

// Unpacks the payload (address slots 2 and 0) to output. The arena is
// [arena_lo, arena_hi). Returns 0; every failure ends in fatal_halt.
int decompress_payload(uintptr_t output, uintptr_t arena_lo, uintptr_t arena_hi,
                       uint32_t machine_number);

// Decodes one complete XZ stream held at [input, input + input_size) to output, writing
// at most output_limit bytes. Returns 0, or -1 after passing a message to error.
int xz_unpack_single(const uint8_t* input, size_t input_size, uint8_t* output,
                     size_t output_limit, unpack_error_routine error);

// The message for a decoder result, or nullptr for success (XZ_STREAM_END).
const char* xz_result_message(int result);

// Bump allocator over [arena_start, arena_end): a negative size, or a block that would
// reach arena_end, gives nullptr. Blocks come back wholesale when the live count
// returns to 0.
void* arena_alloc(int32_t size);
void arena_release(void* block);

[[noreturn]] void fatal_halt(const char* message);

// The end of an image that cannot be unpacked where it runs (its stored data missing,
// or no room for the kernel or the moved image below the top of the address space):
// the corrupt-data halt of a damaged stream, with the driver's first line before it.
// Reads no address slot: start-up branches here before the fix-up. Needs the stack.
[[noreturn]] void damaged_image_halt(void);

[[noreturn]] void stack_guard_failed(void);
[[noreturn]] void overflow_detected(const char* name);

// The character output of the decompression path, and a text through it (without the
// NUL). The image's put_char discards; a test build captures.
void put_char(char c);
void put_text(const char* text);

// The endless loop after a fatal message (with put_char, the output device).
[[noreturn]] void halt_forever(void);
}
