// The decompressor's second entry, for the UEFI stub: called once, after
// ExitBootServices, in the mode the firmware started the stub in. Unpacks the payload to
// destination (kernel_base + 0x8000) and enters the kernel with r0 = 0,
// r1 = 0xffffffff, r2 = tree. tree_size is the tree's totalsize (host byte order).
#pragma once

#include <stdint.h>

extern "C" [[noreturn]] void stub_handoff_entry(uint32_t destination, uint32_t tree,
                                                uint32_t tree_size);
