// Number parsers of the command line. None of them accepts a sign (except where said) or a
// leading blank, and none tests for overflow: values wrap in their width.
#pragma once

#include <stdint.h>

// Reads digits in `base` (0: "0x"/"0X" before a hexadecimal digit means 16, a leading '0'
// means 8, else 10; 16: a leading "0x"/"0X" is stepped over). Without digits the value is
// 0. *end (when end is not null) receives the first byte not consumed.
uint64_t parse_unsigned_number(const char* text, const char** end, unsigned base);

// As parse_unsigned_number, with an optional leading '-'; the low 32 bits of the value.
int32_t parse_signed_number(const char* text, const char** end, unsigned base);

// Results of take_int_option.
constexpr int TAKE_INT_NONE = 0;   // no number (or the text is empty)
constexpr int TAKE_INT_LAST = 1;   // a number, and nothing of the list follows
constexpr int TAKE_INT_COMMA = 2;  // a number followed by ',' (stepped over)
constexpr int TAKE_INT_RANGE = 3;  // a number followed by '-' (left under the cursor)

// Reads one optionally negated number (base 0) at *cursor and moves the cursor behind it.
// The number goes to *value when value is not null, also when no digit was read.
int take_int_option(const char** cursor, int32_t* value);

// Reads a list such as "1,4-7,9" into values[1..]; values[0] receives the count. With
// capacity > 0 at most capacity - 1 numbers are stored and counted; with capacity 0 the
// numbers are only counted. Returns where reading stopped.
const char* take_int_list(const char* text, int32_t capacity, int32_t* values);

// A base-0 number with an optional suffix K, M, G, T, P or E (either case).
uint64_t parse_size_with_suffix(const char* text, const char** end);
