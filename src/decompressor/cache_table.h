// Layout of one row of cpu_cache_table, shared by cache.S and the host tests that read
// the assembled table.
#pragma once

#define CACHE_ROW_ID        0   // main ID value to compare
#define CACHE_ROW_MASK      4   // main ID bits that take part in the comparison
#define CACHE_ROW_ENABLE    8   // one instruction: branch to the enable routine or return
#define CACHE_ROW_DISABLE   12  // one instruction: the disable operation
#define CACHE_ROW_CLEAN     16  // one instruction: the clean operation
#define CACHE_ROW_SIZE      20
#define CACHE_TABLE_ROWS    19

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

// A row matches when ((main ID ^ id) & mask) == 0; the first match wins and the last row
// (0, 0) matches every ID.
struct cache_table_row {
  uint32_t id;
  uint32_t mask;
  uint32_t enable_slot;
  uint32_t disable_slot;
  uint32_t clean_slot;
};

static_assert(offsetof(cache_table_row, id) == CACHE_ROW_ID);
static_assert(offsetof(cache_table_row, mask) == CACHE_ROW_MASK);
static_assert(offsetof(cache_table_row, enable_slot) == CACHE_ROW_ENABLE);
static_assert(offsetof(cache_table_row, disable_slot) == CACHE_ROW_DISABLE);
static_assert(offsetof(cache_table_row, clean_slot) == CACHE_ROW_CLEAN);
static_assert(sizeof(cache_table_row) == CACHE_ROW_SIZE);
#endif
