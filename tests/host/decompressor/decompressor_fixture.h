// Host stand-ins for what the image provides around the decompression path: the address
// slots (pointing at test-owned words), a put_char that records every character, and an
// endless loop that ends the test case instead (by throwing halted).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "address_slots.h"
#include "decompress.h"

// Thrown by halt_forever: fatal_halt reached its endless loop.
struct halted {};

// Everything put_char received since the last reset.
std::string& captured_output();

// Slots pointing at the fixture's own arena words and at fatal_halt.
class SlotFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void use_arena(uintptr_t start, uintptr_t end);

  uintptr_t arena_lo = 0;
  uintptr_t arena_hi = 0;
  uintptr_t cursor = 0;
  int32_t live = 0;
  uint32_t crc_table_stand_in[256] = {};
  uintptr_t unread_target = 0;
  uint32_t unread_machine = 0;
};
