// The TPM event log copy against crafted logs in both formats: sizing of the last entry
// by the header's algorithm list, the final-events walk, and firmware values that must
// not be trusted (bad headers, oversized counts and sizes, addresses out of reach).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fake_firmware.h"
#include "tpm_log.h"

namespace {

using fake::fake_firmware;
using fake::service;

constexpr uint16_t SHA1 = 0x0004;
constexpr uint16_t SHA256 = 0x000b;
// Not in the header's list; its digest has SHA-1's size, so that only the missing entry
// can make it unsizable.
constexpr uint16_t UNLISTED = 0x0005;
constexpr uint16_t DIGEST_SIZE_SHA1 = 20;
constexpr uint16_t DIGEST_SIZE_SHA256 = 32;

// Events in the firmware's byte layout, one after the other.
struct event_bytes {
  std::vector<uint8_t> bytes;

  void u8(uint8_t v) { bytes.push_back(v); }
  void u16(uint16_t v) { put(&v, 2); }
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  void put(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  void fill(size_t n, uint8_t v) { bytes.insert(bytes.end(), n, v); }
  size_t size() const { return bytes.size(); }
};

// What a header event says, with the fields a test may spoil.
struct header_spec {
  uint32_t pcr = 0;
  uint32_t type = 3;
  uint8_t digest_byte = 0;
  std::string signature = std::string("Spec ID Event03", 16);
  std::vector<std::pair<uint16_t, uint16_t>> algorithms = {{SHA1, DIGEST_SIZE_SHA1},
                                                           {SHA256, DIGEST_SIZE_SHA256}};
  int64_t count = -1;  // the algorithm count as written; -1: the list's length
};

// TCG_PCR_EVENT carrying TCG_EfiSpecIDEventStruct. Returns the event's size.
size_t add_header(event_bytes& log, const header_spec& h = {}) {
  size_t start = log.size();
  uint32_t data_size = 16 + 4 + 4 + 4 + 4 * static_cast<uint32_t>(h.algorithms.size()) + 1;
  log.u32(h.pcr);
  log.u32(h.type);
  log.fill(20, h.digest_byte);
  log.u32(data_size);
  log.put(h.signature.data(), 16);
  log.u32(0);  // platform class
  log.u8(0);   // spec version minor, major, errata, uintn size
  log.u8(2);
  log.u8(0);
  log.u8(2);
  log.u32(h.count < 0 ? static_cast<uint32_t>(h.algorithms.size()) : static_cast<uint32_t>(h.count));
  for (auto [id, size] : h.algorithms) {
    log.u16(id);
    log.u16(size);
  }
  log.u8(0);  // vendor info size
  return log.size() - start;
}

uint16_t digest_size(uint16_t id) { return id == SHA256 ? DIGEST_SIZE_SHA256 : DIGEST_SIZE_SHA1; }

// TCG_PCR_EVENT2 with one digest per algorithm given. Returns its offset.
size_t add_event2(event_bytes& log, uint32_t type, std::vector<uint16_t> algorithms,
                  uint32_t data_size, int64_t count = -1) {
  size_t start = log.size();
  log.u32(7);
  log.u32(type);
  log.u32(count < 0 ? static_cast<uint32_t>(algorithms.size()) : static_cast<uint32_t>(count));
  for (uint16_t id : algorithms) {
    log.u16(id);
    log.fill(digest_size(id), 0xAB);
  }
  log.u32(data_size);
  log.fill(data_size < 64 ? data_size : 0, 0xEE);
  return start;
}

// TCG_PCR_EVENT of a format-1 log. Returns its offset.
size_t add_event1(event_bytes& log, uint32_t type, uint32_t data_size) {
  size_t start = log.size();
  log.u32(4);
  log.u32(type);
  log.fill(20, 0x5A);
  log.u32(data_size);
  log.fill(data_size < 64 ? data_size : 0, 0xEE);
  return start;
}

// A TCG2 protocol whose GetEventLog answers per format as set.
struct log_answer {
  EFI_STATUS status = EFI_UNSUPPORTED;
  uint64_t location = 0;
  uint64_t last = 0;
};

struct fake_tcg2 {
  EFI_TCG2_PROTOCOL protocol;  // first: the stub passes this address back as self
  log_answer answers[3];       // by format
  std::vector<uint32_t> formats_asked;
};

EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                     EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                                     BOOLEAN* truncated) {
  auto* tcg2 = reinterpret_cast<fake_tcg2*>(self);
  tcg2->formats_asked.push_back(format);
  if (format != 1 && format != 2) return EFI_INVALID_PARAMETER;
  const log_answer& a = tcg2->answers[format];
  if (EFI_ERROR(a.status)) return a.status;
  *location = a.location;
  *last = a.last;
  *truncated = 0;
  return a.status;
}

// What the stub published.
struct copy_view {
  bool published = false;
  uint32_t log_size = 0;
  uint32_t final_size = 0;
  uint8_t format = 0;
  std::vector<uint8_t> log;
  std::vector<uint8_t> tail;  // the three bytes after the log
  uint64_t block_size = 0;
  uint32_t block_type = 0;  // memory type of the pool block
};

class TpmLog : public ::testing::Test {
 protected:
  void SetUp() override {
    tcg2 = fw.scratch_object<fake_tcg2>();
    new (tcg2) fake_tcg2();
    tcg2->protocol.GetEventLog = tcg2_get_event_log;
    fw.add_protocol(fw.add_handle(), EFI_TCG2_PROTOCOL_GUID, tcg2);
  }
  void TearDown() override { tcg2->~fake_tcg2(); }

  // Places bytes in firmware memory; returns their address.
  uint64_t place(const event_bytes& e) {
    void* p = fw.scratch(e.size() + 16);
    std::memcpy(p, e.bytes.data(), e.size());
    return reinterpret_cast<uint64_t>(p);
  }

  void offer(uint32_t format, uint64_t location, uint64_t last) {
    tcg2->answers[format] = {EFI_SUCCESS, location, last};
  }

  // A final-events table with NumberOfEvents `count` and these events.
  void install_final_events(uint64_t count, const event_bytes& events) {
    event_bytes table;
    table.u64(1);
    table.u64(count);
    table.put(events.bytes.data(), events.size());
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fake_firmware::ram(place(table)));
  }

  copy_view run() {
    publish_tpm_event_log();
    copy_view v;
    auto* copy = static_cast<const uint8_t*>(fw.table(VELMO_TPM_LOG_COPY_GUID));
    if (copy == nullptr) return v;
    v.published = true;
    std::memcpy(&v.log_size, copy + TPM_LOG_COPY_LOG_SIZE, 4);
    std::memcpy(&v.final_size, copy + TPM_LOG_COPY_FINAL_SIZE, 4);
    v.format = copy[TPM_LOG_COPY_FORMAT];
    v.log.assign(copy + TPM_LOG_COPY_LOG, copy + TPM_LOG_COPY_LOG + v.log_size);
    v.tail.assign(copy + TPM_LOG_COPY_LOG + v.log_size, copy + TPM_LOG_COPY_LOG + v.log_size + 3);
    for (const fake::allocation& a : fw.live_allocations())
      if (a.address == reinterpret_cast<uint64_t>(copy)) {
        v.block_size = a.size;
        v.block_type = a.memory_type;
      }
    return v;
  }

  std::vector<uint8_t> prefix(const event_bytes& e, size_t n) {
    return std::vector<uint8_t>(e.bytes.begin(), e.bytes.begin() + static_cast<long>(n));
  }

  fake_firmware fw;
  fake_tcg2* tcg2 = nullptr;
};

// Two events of the final-events table, then one of an algorithm the header lacks.
event_bytes final_events_with_bad_third(size_t* good_bytes) {
  event_bytes e;
  add_event2(e, 0x80000001, {SHA1, SHA256}, 10);
  add_event2(e, 0x80000002, {SHA256, SHA1}, 0);
  *good_bytes = e.size();
  add_event2(e, 0x80000003, {SHA1, UNLISTED}, 4);
  return e;
}

TEST_F(TpmLog, Format2LogIsCopiedToTheEndOfItsLastEntry) {
  event_bytes log;
  add_header(log);
  add_event2(log, 1, {SHA1, SHA256}, 5);
  size_t last = add_event2(log, 0x80000008, {SHA256, SHA1}, 0);  // order need not match
  uint64_t at = place(log);
  offer(2, at, at + last);
  size_t good = 0;
  install_final_events(3, final_events_with_bad_third(&good));

  copy_view v = run();
  ASSERT_TRUE(v.published);
  EXPECT_EQ(v.format, 2);
  EXPECT_EQ(v.log_size, log.size());
  EXPECT_EQ(v.log, log.bytes);
  EXPECT_EQ(v.tail, std::vector<uint8_t>(3, 0));
  EXPECT_EQ(v.block_size, log.size() + 12);
  EXPECT_EQ(v.block_type, static_cast<uint32_t>(EfiLoaderData));  // the kernel's to keep
  EXPECT_EQ(v.final_size, good);
  EXPECT_EQ(tcg2->formats_asked, std::vector<uint32_t>{2});
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(TpmLog, HeaderOnlyLogIsItsHeaderEvent) {
  event_bytes log;
  size_t header = add_header(log);
  uint64_t at = place(log);
  offer(2, at, at);
  copy_view v = run();
  ASSERT_TRUE(v.published);
  EXPECT_EQ(v.log_size, header);
  EXPECT_EQ(v.log, log.bytes);
}

// The last entry cannot be sized: the copy ends where it begins.
struct last_entry_case {
  const char* name;
  header_spec header;
  uint32_t type;
  std::vector<uint16_t> algorithms;
  uint32_t data_size;
  int64_t count;
  bool header_valid;
};

class UnsizedLastEntry : public TpmLog, public ::testing::WithParamInterface<last_entry_case> {};

TEST_P(UnsizedLastEntry, IsLeftOutOfTheCopy) {
  const last_entry_case& c = GetParam();
  event_bytes log;
  add_header(log, c.header);
  add_event2(log, 1, {SHA1, SHA256}, 5);
  size_t last = add_event2(log, c.type, c.algorithms, c.data_size, c.count);
  uint64_t at = place(log);
  offer(2, at, at + last);
  size_t good = 0;
  install_final_events(2, final_events_with_bad_third(&good));

  copy_view v = run();
  ASSERT_TRUE(v.published);
  EXPECT_EQ(v.format, 2);
  EXPECT_EQ(v.log_size, last);
  EXPECT_EQ(v.log, prefix(log, last));
  EXPECT_EQ(v.tail, std::vector<uint8_t>(3, 0));
  // Against a header that is no Spec ID event nothing in the final table can be sized.
  EXPECT_EQ(v.final_size, c.header_valid ? good : 0u);
}

header_spec spoiled(void (*change)(header_spec&)) {
  header_spec h;
  change(h);
  return h;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsizedLastEntry,
    ::testing::Values(
        last_entry_case{"unlisted_algorithm", {}, 1, {SHA1, UNLISTED}, 5, -1, true},
        last_entry_case{"type_and_size_zero", {}, 0, {SHA1, SHA256}, 0, -1, true},
        last_entry_case{"digest_count_differs", {}, 1, {SHA1}, 5, -1, true},
        last_entry_case{"data_beyond_the_cap", {}, 1, {SHA1, SHA256}, 0xfffffff0u, -1, true},
        last_entry_case{"digest_count_huge", {}, 1, {SHA1, SHA256}, 5, 0xffffffff, true},
        last_entry_case{"header_signature",
                        spoiled([](header_spec& h) { h.signature[14] = '2'; }), 1, {SHA1, SHA256}, 5, -1, false},
        last_entry_case{"header_signature_without_nul",
                        spoiled([](header_spec& h) { h.signature[15] = ' '; }), 1, {SHA1, SHA256}, 5, -1, false},
        last_entry_case{"header_pcr", spoiled([](header_spec& h) { h.pcr = 1; }), 1, {SHA1, SHA256}, 5, -1, false},
        last_entry_case{"header_type", spoiled([](header_spec& h) { h.type = 4; }), 1, {SHA1, SHA256}, 5, -1, false},
        last_entry_case{"header_digest", spoiled([](header_spec& h) { h.digest_byte = 1; }), 1, {SHA1, SHA256}, 5, -1, false},
        last_entry_case{"header_no_algorithms",
                        spoiled([](header_spec& h) { h.count = 0; h.algorithms.clear(); }), 1, {}, 5, 0, false},
        // More algorithms than the header event holds: the list would run past it.
        last_entry_case{"header_count_beyond_its_event",
                        spoiled([](header_spec& h) { h.count = 3; }), 1, {SHA1, SHA256, SHA1}, 5, -1, false},
        last_entry_case{"header_count_huge",
                        spoiled([](header_spec& h) { h.count = 0x40000000; }), 1, {SHA1, SHA256}, 5, -1, false}),
    [](const ::testing::TestParamInfo<last_entry_case>& info) { return std::string(info.param.name); });

TEST_F(TpmLog, LastEntryAddressZeroGivesAnEmptyCopy) {
  // Format 2 still measures the final-events table against the header.
  event_bytes log;
  add_header(log);
  uint64_t at = place(log);
  offer(2, at, 0);
  size_t good = 0;
  install_final_events(5, final_events_with_bad_third(&good));
  copy_view v = run();
  ASSERT_TRUE(v.published);
  EXPECT_EQ(v.format, 2);
  EXPECT_EQ(v.log_size, 0u);
  EXPECT_EQ(v.block_size, 12u);
  EXPECT_EQ(v.final_size, good);
  EXPECT_EQ(v.tail, std::vector<uint8_t>(3, 0));
}

TEST_F(TpmLog, FinalEventCountIsTheLow32BitsAsASignedNumber) {
  event_bytes log;
  add_header(log);
  uint64_t at = place(log);
  event_bytes events;
  add_event2(events, 1, {SHA1, SHA256}, 3);
  size_t one = events.size();
  add_event2(events, 2, {SHA1, SHA256}, 0);
  size_t two = events.size();
  add_event2(events, 3, {SHA1, SHA256}, 1);
  events.fill(64, 0);  // then nothing that can be sized
  size_t three = events.size() - 64;
  const std::pair<uint64_t, size_t> cases[] = {
      {0, 0},
      {1, one},
      {2, two},
      {0x100000002ull, two},  // high word ignored
      {0xffffffffull, 0},     // negative
      {0x80000000ull, 0},     // negative
      {0x7fffffffull, three}, // the walk stops at the first event it cannot size
  };
  for (auto [count, expected] : cases) {
    SCOPED_TRACE(count);
    install_final_events(count, events);
    offer(2, at, 0);
    EXPECT_EQ(run().final_size, expected);
  }
}

TEST_F(TpmLog, Format1WhenFormat2IsMissing) {
  event_bytes log;
  add_event1(log, 8, 12);
  size_t last = add_event1(log, 0x80000001, 7);
  uint64_t at = place(log);
  size_t good = 0;
  install_final_events(2, final_events_with_bad_third(&good));

  const struct {
    const char* name;
    log_answer format2;
  } cases[] = {
      {"format 2 unsupported", {EFI_UNSUPPORTED, 0, 0}},
      {"format 2 at address zero", {EFI_SUCCESS, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcg2->formats_asked.clear();
    tcg2->answers[2] = c.format2;
    offer(1, at, at + last);
    copy_view v = run();
    ASSERT_TRUE(v.published);
    EXPECT_EQ(v.format, 1);
    EXPECT_EQ(v.log, log.bytes);
    EXPECT_EQ(v.final_size, 0u);  // even though a final-events table exists
    EXPECT_EQ(v.tail, std::vector<uint8_t>(3, 0));
    EXPECT_EQ(tcg2->formats_asked, (std::vector<uint32_t>{2, 1}));
  }

  offer(1, at, 0);
  copy_view empty = run();
  EXPECT_EQ(empty.format, 1);
  EXPECT_EQ(empty.log_size, 0u);
  EXPECT_EQ(empty.block_size, 12u);
}

// Firmware values that describe no log within reach: nothing is published, nothing is
// allocated, nothing is logged.
TEST_F(TpmLog, LogsOutOfReachAreNotPublished) {
  event_bytes log;
  add_header(log);
  size_t last = add_event2(log, 1, {SHA1, SHA256}, 5);
  uint64_t at = place(log);
  event_bytes v1;
  add_event1(v1, 1, 0xfffffff0u);
  uint64_t at1 = place(v1);

  const struct {
    const char* name;
    uint32_t format;
    uint64_t location, last;
  } cases[] = {
      {"last entry below the log", 2, at + last, at},
      {"last entry beyond the cap", 2, at, at + TPM_LOG_COPY_MAX_BYTES},
      {"log above 4 GiB", 2, 0x100000000ull + at, 0x100000000ull + at + last},
      {"log above 4 GiB without entries", 2, 0x100000000ull, 0},
      {"last entry above 4 GiB", 2, at, 0x100000000ull + at},
      {"format 1 event beyond the cap", 1, at1, at1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcg2->answers[1] = {};
    tcg2->answers[2] = {};
    offer(c.format, c.location, c.last);
    EXPECT_FALSE(run().published);
    EXPECT_EQ(fw.calls(service::AllocatePool), 0);
  }
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(TpmLog, FailuresPublishNothing) {
  event_bytes log;
  add_header(log);
  uint64_t at = place(log);

  // No log in either format.
  tcg2->answers[2] = {EFI_DEVICE_ERROR, 0, 0};
  tcg2->answers[1] = {EFI_SUCCESS, 0, 0};
  EXPECT_FALSE(run().published);
  EXPECT_EQ(tcg2->formats_asked, (std::vector<uint32_t>{2, 1}));

  // The copy cannot be allocated: the one message.
  offer(2, at, at);
  fw.fail_nth(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(run().published);
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");

  // The table cannot be installed: the copy is freed, silently.
  fw.clear_console();
  fw.fail_always(service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(run().published);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST(TpmLogWithoutTcg2, NothingHappens) {
  fake_firmware fw;
  publish_tpm_event_log();
  EXPECT_EQ(fw.table(VELMO_TPM_LOG_COPY_GUID), nullptr);
  EXPECT_EQ(fw.calls(service::AllocatePool), 0);
  EXPECT_EQ(fw.console_utf8(), "");
}

}  // namespace
