// The test build's output device: every character of the decompression path reaches the
// host through semihosting SYS_WRITEC, and a fatal halt, once its message is out, ends
// QEMU with exit status HALT_EXIT_STATUS instead of spinning, so the run ends by itself.
// Only for QEMU runs with semihosting enabled, from a privileged mode.
#include <stdint.h>

#include "decompress.h"

namespace {

constexpr uint32_t kSysWritec = 0x03;
constexpr uint32_t kSysExitExtended = 0x20;
constexpr uint32_t kApplicationExit = 0x20026;
constexpr uint32_t kHaltExitStatus = 3;  // HALT_EXIT_STATUS in tests/target/loader.py

uint32_t semihosting(uint32_t reason, const void* arg) {
  register uint32_t r0 asm("r0") = reason;
  register const void* r1 asm("r1") = arg;
  asm volatile("svc #0x123456" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

}  // namespace

extern "C" {

void put_char(char c) { semihosting(kSysWritec, &c); }

void halt_forever(void) {
  const uint32_t block[2] = {kApplicationExit, kHaltExitStatus};
  semihosting(kSysExitExtended, block);
  for (;;) asm volatile("");
}
}
