// The TPM event log copy on any log the firmware could describe: fuzzed addresses (also
// at or above 4 GiB), last-entry offsets, header and event contents, final-events table.
//
// The log and the final-events table lie in mappings of their own below 4 GiB. From each
// structure's start exactly the copy's window (TPM_LOG_COPY_MAX_BYTES) is readable;
// everything before and behind it is poisoned, so a read outside the window is caught.
//
// Input: flags, u32 offset of the log in its area, u32 last-entry offset for format 2
// and for format 1, u16 bytes of log, then the log's bytes and the final-events table's.
//
// Checks: every read stays in its window; a copy is installed only as one pool block of
// log size + 12 bytes holding the header, the log's bytes and three zeros; without a
// copy nothing stays allocated; the copy is freed when the table cannot be installed.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_firmware.h"
#include "tpm_log.h"

namespace {

constexpr uint64_t WINDOW = TPM_LOG_COPY_MAX_BYTES;
constexpr uint64_t SLACK = 0x10000;
constexpr uint64_t AREA_SIZE = WINDOW + 2 * SLACK;
constexpr uint64_t LOG_AREA = 0x30000000;
constexpr uint64_t FINAL_AREA = LOG_AREA + AREA_SIZE + 0x100000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_tpm_log: %s\n", what);
  std::abort();
}

uint8_t* map_area(uint64_t at) {
  void* p = mmap(reinterpret_cast<void*>(at), AREA_SIZE, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != reinterpret_cast<void*>(at)) fail("cannot map the log areas");
  return static_cast<uint8_t*>(p);
}

struct area {
  uint8_t* base = nullptr;
  size_t dirty_from = 0, dirty_to = 0;

  // Makes [offset, offset + window) readable, holding `bytes` then zeros.
  uint8_t* place(size_t offset, size_t window, const uint8_t* bytes, size_t n) {
    ASAN_UNPOISON_MEMORY_REGION(base, AREA_SIZE);
    std::memset(base + dirty_from, 0, dirty_to - dirty_from);
    std::memcpy(base + offset, bytes, n);
    dirty_from = offset;
    dirty_to = offset + n;
    ASAN_POISON_MEMORY_REGION(base, offset);
    ASAN_POISON_MEMORY_REGION(base + offset + window, AREA_SIZE - offset - window);
    return base + offset;
  }
};

area log_area, final_area;

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

const void* installed_copy() {
  for (const EFI_CONFIGURATION_TABLE& t : ff::fw().tables)
    if (std::memcmp(&t.VendorGuid, &VELMO_TPM_LOG_COPY_GUID, sizeof(EFI_GUID)) == 0)
      return t.VendorTable;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t HEADER = 15;
  if (size < HEADER || size > HEADER + 2 * SLACK) return -1;
  if (!log_area.base) {
    log_area.base = map_area(LOG_AREA);
    final_area.base = map_area(FINAL_AREA);
  }
  uint8_t flags = data[0];
  size_t offset = le32(data + 1) % SLACK;
  uint32_t last2 = le32(data + 5), last1 = le32(data + 9);
  size_t log_bytes = (data[13] | (data[14] << 8)) % (size - HEADER + 1);
  const uint8_t* log = data + HEADER;
  const uint8_t* final_events = log + log_bytes;
  size_t final_bytes = size - HEADER - log_bytes;

  ff::reset();
  uint8_t* location = log_area.place(offset, WINDOW, log, log_bytes);
  uint64_t at = reinterpret_cast<uintptr_t>(location);
  if (flags & 0x40) at += 0x100000000ull;  // above 4 GiB: nothing may be read there
  ff::fw().has_tcg2 = (flags & 0x01) == 0;
  // Last-entry offsets with the top bit set stand for "no entry" (0) or a wild address.
  auto last_of = [&](uint32_t v) -> uint64_t {
    if (v == 0xffffffff) return 0;
    if (v & 0x80000000) return at - (v & 0xfff);
    return at + (v & 0x7fffffff);
  };
  ff::fw().logs[2] = {(flags & 0x02) ? EFI_UNSUPPORTED : EFI_SUCCESS, at, last_of(last2)};
  ff::fw().logs[1] = {(flags & 0x04) ? EFI_UNSUPPORTED : EFI_SUCCESS, at, last_of(last1)};
  if (flags & 0x08) {
    // The events start 16 bytes into the table; the window counts from there.
    uint8_t* table = final_area.place(SLACK - 16, WINDOW + 16, final_events, final_bytes);
    ff::fw().tables.push_back({EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table});
    ff::sync_tables();
  }
  ff::fw().install_fails = (flags & 0x10) != 0;
  ff::fw().pool_fail_call = (flags & 0x20) ? 1 : 0;

  publish_tpm_event_log();

  const uint8_t* copy = static_cast<const uint8_t*>(installed_copy());
  if (!copy) {
    if (!ff::fw().pool.empty()) fail("a copy that was not installed stays allocated");
    return 0;
  }
  if (ff::fw().pool.size() != 1 || !ff::fw().pool.count(const_cast<uint8_t*>(copy)))
    fail("the installed copy is not the one pool block");
  uint32_t copied = le32(copy + TPM_LOG_COPY_LOG_SIZE);
  uint32_t final_size = le32(copy + TPM_LOG_COPY_FINAL_SIZE);
  uint8_t format = copy[TPM_LOG_COPY_FORMAT];
  if (ff::fw().pool.at(const_cast<uint8_t*>(copy)) != copied + TPM_LOG_COPY_OVERHEAD)
    fail("the copy's block is not log size + 12 bytes");
  if (copied > WINDOW) fail("a log larger than the cap was copied");
  if (format != 1 && format != 2) fail("a log format other than 1 and 2");
  if (format == 1 && final_size != 0) fail("a format-1 copy with final events");
  if (format == 2 && (flags & 0x02)) fail("format 2 copied though the firmware refused it");
  if (format == 2 && !(flags & 0x08) && final_size != 0) fail("final events without a table");
  if (std::memcmp(copy + TPM_LOG_COPY_LOG, location, copied) != 0)
    fail("the copy differs from the log");
  for (int i = 0; i < 3; i++)
    if (copy[TPM_LOG_COPY_LOG + copied + i] != 0) fail("the copy does not end in three zeros");
  if (flags & 0x40) fail("a log above 4 GiB was copied");
  return 0;
}
