// The address slots: ten words at the start of the data section holding the link
// addresses of what the decompression driver, its allocator and the decoder use. The
// start-up code adds the load offset to each before the driver runs; code that runs
// earlier never reads them.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum address_slot : unsigned {
  SLOT_INPUT_END = 0,         // byte after decompressed_size_word
  SLOT_ARENA_CURSOR = 1,
  SLOT_INPUT_START = 2,       // first byte of the XZ stream
  SLOT_ARENA_LIVE_COUNT = 3,
  SLOT_CRC32_TABLE = 4,
  SLOT_ARENA_END = 5,
  SLOT_ERROR_ROUTINE = 6,     // fatal_halt
  SLOT_UNPACK_TARGET = 7,
  SLOT_MACHINE_NUMBER = 8,
  SLOT_ARENA_START = 9,
  SLOT_COUNT = 10,
};

// Defined by the start-up assembly in the image; by the tests on the host.
extern "C" uintptr_t address_slots[SLOT_COUNT];

// The object a slot points at.
template <typename T>
inline T* slot_target(address_slot slot) {
  return reinterpret_cast<T*>(address_slots[slot]);
}
