// The decompression path's output device in the image: there is none. Characters are
// dropped, and a fatal halt ends in a branch to itself (no wait-for-interrupt, no
// reset). A test build links another output_*.cpp in place of this file.
#include "decompress.h"

extern "C" {

void put_char(char) {}

void halt_forever(void) {
  for (;;) asm volatile("");
}
}
