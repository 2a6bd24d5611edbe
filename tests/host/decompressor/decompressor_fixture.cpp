/*
 * Replaces the image's surroundings with host objects: characters collect in one string shared by
 * all tests, and halting becomes an exception. SetUp has to run before the code under test,
 * because it empties that string and points the slots at the current fixture object's members.
 */
#include "decompressor_fixture.h"

extern "C" {
uintptr_t address_slots[SLOT_COUNT];

void put_char(char c) { captured_output().push_back(c); }

void halt_forever(void) { throw halted{}; }
}

std::string& captured_output() {
  static std::string text;
  return text;
}

void SlotFixture::SetUp() {
  captured_output().clear();
  // No input by default; a test that unpacks through the slots sets both bounds itself.
  address_slots[SLOT_INPUT_END] = 0;
  address_slots[SLOT_INPUT_START] = 0;
  address_slots[SLOT_ARENA_CURSOR] = reinterpret_cast<uintptr_t>(&cursor);
  address_slots[SLOT_ARENA_LIVE_COUNT] = reinterpret_cast<uintptr_t>(&live);
  address_slots[SLOT_CRC32_TABLE] = reinterpret_cast<uintptr_t>(crc_table_stand_in);
  address_slots[SLOT_ARENA_END] = reinterpret_cast<uintptr_t>(&arena_hi);
  address_slots[SLOT_ERROR_ROUTINE] = reinterpret_cast<uintptr_t>(&fatal_halt);
  address_slots[SLOT_UNPACK_TARGET] = reinterpret_cast<uintptr_t>(&unread_target);
  address_slots[SLOT_MACHINE_NUMBER] = reinterpret_cast<uintptr_t>(&unread_machine);
  address_slots[SLOT_ARENA_START] = reinterpret_cast<uintptr_t>(&arena_lo);
}

void SlotFixture::use_arena(uintptr_t start, uintptr_t end) {
  arena_lo = start;
  arena_hi = end;
}
