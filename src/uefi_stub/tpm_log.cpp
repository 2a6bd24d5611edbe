// The TPM event log copy. Every address, size and count here comes from the firmware
// and is checked before use: sums are taken in 64 bits, reads stay inside a window of
// TPM_LOG_COPY_MAX_BYTES from the structure they belong to and below 4 GiB, and walks
// stop at the first event that cannot be sized.
#include "tpm_log.h"

#include "log.h"
#include "memory_services.h"
#include "stub_globals.h"
#include "support.h"
#include "firmware.h"

namespace {

constexpr uint64_t FOUR_GIB = 0x100000000ull;

// TCG_PCR_EVENT: the header event of a format-2 log and every event of a format-1 log.
constexpr uint32_t EVENT1_PCR_INDEX = 0;
constexpr uint32_t EVENT1_TYPE = 4;
constexpr uint32_t EVENT1_DIGEST = 8;
constexpr uint32_t EVENT1_DIGEST_SIZE = 20;
constexpr uint32_t EVENT1_DATA_SIZE = 28;
constexpr uint32_t EVENT1_HEADER = 32;  // the event data follows

// TCG_EfiSpecIDEventStruct, offsets within the event data.
constexpr uint32_t SPEC_ID_SIGNATURE = 0;
constexpr uint32_t SPEC_ID_ALGORITHM_COUNT = 24;
constexpr uint32_t SPEC_ID_DIGEST_SIZES = 28;  // {u16 algorithm, u16 size} each
constexpr uint32_t SPEC_ID_DIGEST_SIZE_ENTRY = 4;
constexpr char SPEC_ID_SIGNATURE_TEXT[16] = "Spec ID Event03";  // with its NUL
constexpr uint32_t EV_NO_ACTION = 3;

// TCG_PCR_EVENT2.
constexpr uint32_t EVENT2_TYPE = 4;
constexpr uint32_t EVENT2_DIGEST_COUNT = 8;
constexpr uint32_t EVENT2_DIGESTS = 12;
constexpr uint32_t EVENT2_ALGORITHM_ID = 2;
constexpr uint32_t EVENT2_DATA_SIZE = 4;

constexpr uint32_t FINAL_EVENTS_COUNT = 8;
constexpr uint32_t FINAL_EVENTS_FIRST = 16;

uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

const uint8_t* at_address(uint64_t address) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

// Bytes that may be read from `address` on: the cap, cut at 4 GiB.
uint32_t room_from(uint64_t address) {
  if (address >= FOUR_GIB) return 0;
  uint64_t left = FOUR_GIB - address;
  return left < TPM_LOG_COPY_MAX_BYTES ? static_cast<uint32_t>(left) : TPM_LOG_COPY_MAX_BYTES;
}

// The algorithm list of a log's header event; count 0 when the event is no Spec ID
// header.
struct spec_id_header {
  const uint8_t* digest_sizes;
  uint32_t count;
};

spec_id_header read_spec_id(const uint8_t* header, uint32_t room) {
  spec_id_header none = {nullptr, 0};
  if (room < EVENT1_HEADER) return none;
  if (read_u32(header + EVENT1_PCR_INDEX) != 0 || read_u32(header + EVENT1_TYPE) != EV_NO_ACTION)
    return none;
  for (uint32_t i = 0; i < EVENT1_DIGEST_SIZE; i++)
    if (header[EVENT1_DIGEST + i] != 0) return none;
  uint64_t data_size = read_u32(header + EVENT1_DATA_SIZE);
  if (data_size < SPEC_ID_DIGEST_SIZES || EVENT1_HEADER + data_size > room) return none;
  const uint8_t* data = header + EVENT1_HEADER;
  if (memcmp(data + SPEC_ID_SIGNATURE, SPEC_ID_SIGNATURE_TEXT, sizeof(SPEC_ID_SIGNATURE_TEXT)) != 0)
    return none;
  uint32_t count = read_u32(data + SPEC_ID_ALGORITHM_COUNT);
  // The list must lie inside the header event.
  if (SPEC_ID_DIGEST_SIZES + static_cast<uint64_t>(count) * SPEC_ID_DIGEST_SIZE_ENTRY > data_size)
    return none;
  return {data + SPEC_ID_DIGEST_SIZES, count};
}

// The size of the format-2 event at `event`, or 0 when it cannot be sized: no Spec ID
// header, a digest count other than the header's, an algorithm the header does not
// list, type and data size both 0, or an event that does not end within `room`.
uint32_t event2_size(const spec_id_header& spec, const uint8_t* event, uint32_t room) {
  if (spec.count == 0 || room < EVENT2_DIGESTS) return 0;
  if (read_u32(event + EVENT2_DIGEST_COUNT) != spec.count) return 0;
  uint64_t at = EVENT2_DIGESTS;
  for (uint32_t i = 0; i < spec.count; i++) {
    if (at + EVENT2_ALGORITHM_ID > room) return 0;
    uint16_t algorithm = read_u16(event + at);
    at += EVENT2_ALGORITHM_ID;
    uint32_t j = 0;
    while (j < spec.count && read_u16(spec.digest_sizes + j * SPEC_ID_DIGEST_SIZE_ENTRY) != algorithm)
      j++;
    if (j == spec.count) return 0;
    at += read_u16(spec.digest_sizes + j * SPEC_ID_DIGEST_SIZE_ENTRY + 2);
  }
  if (at + EVENT2_DATA_SIZE > room) return 0;
  uint32_t data_size = read_u32(event + at);
  if (read_u32(event + EVENT2_TYPE) == 0 && data_size == 0) return 0;
  at += EVENT2_DATA_SIZE + static_cast<uint64_t>(data_size);
  if (at > room) return 0;
  return static_cast<uint32_t>(at);
}

// A whole TCG_PCR_EVENT at `event` within `room`, or 0.
uint32_t event1_size(const uint8_t* event, uint32_t room) {
  if (room < EVENT1_HEADER) return 0;
  uint64_t size = EVENT1_HEADER + static_cast<uint64_t>(read_u32(event + EVENT1_DATA_SIZE));
  return size <= room ? static_cast<uint32_t>(size) : 0;
}

// The bytes of log from `location` to the end of the entry at `last`. False when the
// firmware's addresses describe no log below 4 GiB within the cap.
bool measure_log(uint32_t format, uint64_t location, uint64_t last, uint32_t* size) {
  uint32_t room = room_from(location);
  if (room == 0) return false;
  if (last == 0) {
    *size = 0;
    return true;
  }
  if (last < location || last - location >= room) return false;
  uint32_t offset = static_cast<uint32_t>(last - location);
  uint32_t last_room = room - offset;
  uint32_t entry;
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 || offset == 0) {
    // Format 1, or a format-2 log that holds only its header event.
    entry = event1_size(at_address(last), last_room);
    if (entry == 0) return false;
  } else {
    // An entry that cannot be sized is left out: the copy ends where it begins.
    entry = event2_size(read_spec_id(at_address(location), room), at_address(last), last_room);
  }
  *size = offset + entry;
  return true;
}

// Bytes of events in the final-events table, summed up to the first that cannot be
// sized.
uint32_t final_events_size(const spec_id_header& spec) {
  const uint8_t* table =
      static_cast<const uint8_t*>(lookup_vendor_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
  if (table == nullptr) return 0;
  int32_t count = static_cast<int32_t>(read_u32(table + FINAL_EVENTS_COUNT));
  const uint8_t* events = table + FINAL_EVENTS_FIRST;
  uint32_t room = room_from(reinterpret_cast<uintptr_t>(table) + uint64_t{FINAL_EVENTS_FIRST});
  uint32_t total = 0;
  for (; count > 0; count--) {
    uint32_t size = event2_size(spec, events + total, room - total);
    if (size == 0) break;
    total += size;
  }
  return total;
}

}  // namespace

void publish_tpm_event_log() {
  EFI_BOOT_SERVICES* bs = boot_services();
  void* interface = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &interface))) return;
  EFI_TCG2_PROTOCOL* tcg2 = static_cast<EFI_TCG2_PROTOCOL*>(interface);

  EFI_TCG2_EVENT_LOG_FORMAT format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  EFI_PHYSICAL_ADDRESS location = 0;
  EFI_PHYSICAL_ADDRESS last = 0;
  BOOLEAN truncated = 0;
  EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &location, &last, &truncated);
  if (EFI_ERROR(status) || location == 0) {
    format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    location = 0;
    last = 0;
    status = tcg2->GetEventLog(tcg2, format, &location, &last, &truncated);
    if (EFI_ERROR(status) || location == 0) return;
  }

  uint32_t log_size = 0;
  if (!measure_log(format, location, last, &log_size)) return;

  void* block = nullptr;
  if (EFI_ERROR(pool_alloc(log_size + TPM_LOG_COPY_OVERHEAD, &block))) {
    stub_log(LOG_ERR "ERROR: Unable to allocate memory for event log\n");
    return;
  }

  uint32_t final_size = 0;
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
    final_size = final_events_size(read_spec_id(at_address(location), room_from(location)));

  uint8_t* copy = static_cast<uint8_t*>(block);
  memset(copy, 0, log_size + TPM_LOG_COPY_OVERHEAD);
  memcpy(copy + TPM_LOG_COPY_LOG_SIZE, &log_size, sizeof(log_size));
  memcpy(copy + TPM_LOG_COPY_FINAL_SIZE, &final_size, sizeof(final_size));
  copy[TPM_LOG_COPY_FORMAT] = static_cast<uint8_t>(format);
  memcpy(copy + TPM_LOG_COPY_LOG, at_address(location), log_size);

  if (EFI_ERROR(bs->InstallConfigurationTable(&VELMO_TPM_LOG_COPY_GUID, copy))) pool_free(copy);
}
