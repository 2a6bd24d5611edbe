// The fatal ends of the image: one message between a fixed frame, then an endless loop.
// Interrupt masks, caches and MMU are left as they are.
#include "decompress.h"
#include "support.h"

extern "C" {

void put_text(const char* text) {
  while (*text) put_char(*text++);
}

void fatal_halt(const char* message) {
  put_text("\n\n");
  put_text(message);
  put_text("\n\n -- System halted");
  halt_forever();
}

void divide_by_zero_trap(void) { fatal_halt("Attempting division by 0!"); }

void stack_guard_failed(void) { fatal_halt("stack-protector: Kernel stack is corrupted\n"); }

void overflow_detected(const char*) { fatal_halt("detected buffer overflow"); }
}
