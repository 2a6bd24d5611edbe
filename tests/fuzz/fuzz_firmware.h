// A small firmware for the fuzz targets of the stub's entry points. Pool blocks are
// malloc'd at their exact size, so the sanitizer catches any access past one; a ledger
// holds what is live. The memory map, the TCG2 event log and the configuration tables
// are whatever the target puts in. Services the targets do not need return
// EFI_UNSUPPORTED. Reset it before every input.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "efi.h"

namespace ff {

struct page_call {
  EFI_ALLOCATE_TYPE type;
  uint64_t pages;
  uint64_t address;  // passed in
};

struct state {
  // Pool: block -> size. pool_fail_call: 1-based AllocatePool call to refuse (0: none).
  std::map<void*, size_t> pool;
  int pool_calls = 0;
  int pool_fail_call = 0;
  int bad_frees = 0;

  // Memory map as the firmware reports it; map_grow: bytes it grows by after the first
  // successful GetMemoryMap (a map that changes between calls).
  std::vector<uint8_t> map;
  uint32_t desc_size = 40;
  uint32_t map_grow = 0;
  int map_calls = 0;
  EFI_STATUS map_fail_status = EFI_SUCCESS;  // returned by every call when an error

  // Pages: every AllocatePages call; page_fail_mask bit i refuses call i (0-based).
  std::vector<page_call> page_calls;
  uint64_t page_fail_mask = 0;
  std::vector<std::pair<uint64_t, uint64_t>> page_frees;

  // TCG2: the answer of GetEventLog for each format (1 and 2).
  bool has_tcg2 = false;
  struct log_answer {
    EFI_STATUS status = EFI_SUCCESS;
    uint64_t location = 0;
    uint64_t last = 0;
  } logs[3];

  // Configuration tables, in the system table; install_fails refuses installation.
  std::vector<EFI_CONFIGURATION_TABLE> tables;
  bool install_fails = false;
  int console_writes = 0;
};

state& fw();
// Fresh state, the stub's globals reset and firmware_system_table pointing at us.
void reset();
// Publishes fw().tables to the system table (after the target changed them).
void sync_tables();

}  // namespace ff
