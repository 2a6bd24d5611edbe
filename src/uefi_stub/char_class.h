// Character classes of the stub's text handling: one 8-bit mask per byte value (ISO
// 8859-1). Only the blank bit and the digit/hexadecimal-letter bits are ever tested.
#pragma once

#include <stdint.h>

constexpr uint8_t CLASS_UPPER = 0x01;
constexpr uint8_t CLASS_LOWER = 0x02;
constexpr uint8_t CLASS_DIGIT = 0x04;
constexpr uint8_t CLASS_CONTROL = 0x08;
constexpr uint8_t CLASS_PUNCT = 0x10;
constexpr uint8_t CLASS_SPACE = 0x20;
constexpr uint8_t CLASS_HEX_LETTER = 0x40;
constexpr uint8_t CLASS_HARD_BLANK = 0x80;
// A byte that can be a digit of a number in some base up to 16.
constexpr uint8_t CLASS_NUMBER_DIGIT = CLASS_DIGIT | CLASS_HEX_LETTER;

extern const uint8_t ctype_class_table[256];

// Tab, vertical tab, form feed, carriage return, line feed, space and no-break space.
inline bool is_blank_byte(uint8_t c) { return (ctype_class_table[c] & CLASS_SPACE) != 0; }
