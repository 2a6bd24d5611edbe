// The decompressor's second entry, called once at the end of the boot sequence after
// the exit from boot services. In the image it never returns. In the host build the
// call is recorded in host_handoff and returns, so tests see the registers.
#pragma once

#include <stdint.h>

#if defined(VELMO_TARGET)
#include "../decompressor/stub_handoff.h"
#else
struct handoff_registers {
  int calls;
  uint32_t r0, r1, r2;
};
extern handoff_registers host_handoff;
extern "C" void stub_handoff_entry(uint32_t destination, uint32_t tree, uint32_t tree_size);
#endif
