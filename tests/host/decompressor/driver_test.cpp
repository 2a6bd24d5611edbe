// The decompression driver over real XZ streams (made by liblzma): the success path
// with its messages and a clean arena afterwards, and every failure ending in fatal_halt
// with the decoder's message, never writing past the size the image was built for.
#include <lzma.h>

#include <cstring>
#include <string>
#include <vector>

#include "decompressor_fixture.h"
#include "xz.h"

namespace {

using bytes = std::vector<uint8_t>;

// Handed to decompress_payload as the arena's length; the tests never let the arena reach past it.
constexpr size_t kArenaSize = 0x10000;
constexpr uint8_t kCanary = 0xa5;

// ARM-code-like words with BL instructions (work for the branch converter), runs of a
// few values and some noise.
bytes kernel_like(size_t size) {
  // Zero-filled, so a size that is no multiple of 4 ends in up to three zero bytes.
  bytes out(size);
  // A fixed seed gives the same data on each run. It must not be 0, since the xorshift steps below
  // would then yield nothing but zeros.
  uint32_t x = 0x12345678;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // One word in 16 is a BL with a varying offset. The others keep only 16 of their 32 bits,
    // which leaves them compressible.
    const uint32_t word = (i % 64 == 0) ? (0xeb000000u | (x & 0xffff)) : (x & 0x0f0f00ffu);
    std::memcpy(&out[i], &word, 4);
  }
  return out;
}

bytes encode(const bytes& data, lzma_check check = LZMA_CHECK_CRC32) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  // Set after the preset, which fills in the whole struct and would overwrite it.
  opt.dict_size = 1u << 20;
  // Filters run in this order when encoding: the ARM converter first, then LZMA2, which has to be
  // the last one. The LZMA_VLI_UNKNOWN entry ends the list.
  lzma_filter filters[] = {{LZMA_FILTER_ARM, nullptr},
                           {LZMA_FILTER_LZMA2, &opt},
                           {LZMA_VLI_UNKNOWN, nullptr}};
  // Sized for the worst case so that the one-shot encoder cannot run out of room, then cut to the
  // bytes really written.
  bytes out(lzma_stream_buffer_bound(data.size()));
  size_t pos = 0;
  EXPECT_EQ(lzma_stream_buffer_encode(filters, check, nullptr, data.data(), data.size(),
                                      out.data(), &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  return out;
}

// The payload as the image stores it: the stream, then decompressed_size_word.
bytes payload(bytes stream, uint32_t size) {
  // Low byte first: 200000 is 0x00030d40 and is appended as 40 0d 03 00.
  for (int i = 0; i < 4; ++i) stream.push_back(static_cast<uint8_t>(size >> (8 * i)));
  return stream;
}

// Static storage, because an error routine is a bare function pointer and cannot carry a pointer
// to the test object.
std::vector<std::string>& routine_messages() {
  static std::vector<std::string> messages;
  return messages;
}

// An error routine that returns, unlike fatal_halt.
void record_message(const char* message) { routine_messages().push_back(message); }

class DriverTest : public SlotFixture {
 protected:
  void SetUp() override {
    SlotFixture::SetUp();
    // Made of 32-bit words so that the arena starts word aligned and the first block lies exactly
    // at its start.
    arena_memory.assign(kArenaSize / 4 + 1, 0);
    routine_messages().clear();
  }

  // Runs decompress_payload over INPUT into an output of CAPACITY bytes (plus canaries);
  // returns whether it came back (false: it halted).
  bool run(const bytes& input, size_t capacity) {
    in = input;
    // Output bytes start as canaries too, not just the 64 behind them, so untouched bytes inside
    // the capacity can also be told apart.
    out.assign(capacity + 64, kCanary);
    // The slots refer to the member copy, so the addresses stay valid however short-lived the
    // caller's vector is.
    address_slots[SLOT_INPUT_START] = reinterpret_cast<uintptr_t>(in.data());
    address_slots[SLOT_INPUT_END] = reinterpret_cast<uintptr_t>(in.data() + in.size());
    const auto lo = reinterpret_cast<uintptr_t>(arena_memory.data());
    try {
      EXPECT_EQ(decompress_payload(reinterpret_cast<uintptr_t>(out.data()), lo,
                                   lo + kArenaSize, 0xffffffff),
                0);
      return true;
    } catch (const halted&) {
      return false;
    }
  }

  // FROM may lie below the capacity, which is how a write past the declared size but still inside
  // the buffer is found.
  bool canaries_intact(size_t from) const {
    for (size_t i = from; i < out.size(); ++i)
      if (out[i] != kCanary) return false;
    return true;
  }

  std::vector<uint32_t> arena_memory;
  bytes in;
  bytes out;
};

TEST(XzResultMessage, EveryResultCodeHasItsMessage) {
  struct Case {
    // A plain int, so that values outside the enum, such as 9 and -1, can be passed as well.
    int result;
    const char* message;
  } cases[] = {
      {XZ_STREAM_END, nullptr},
      {XZ_OK, "Bug in the XZ decompressor"},
      {XZ_UNSUPPORTED_CHECK, "Bug in the XZ decompressor"},
      {XZ_MEM_ERROR, "XZ decompressor ran out of memory"},
      {XZ_MEMLIMIT_ERROR, "Bug in the XZ decompressor"},
      {XZ_FORMAT_ERROR, "Input is not in the XZ format (wrong magic bytes)"},
      {XZ_OPTIONS_ERROR,
       "Input was encoded with settings that are not supported by this XZ decoder"},
      {XZ_DATA_ERROR, "XZ-compressed data is corrupt"},
      {XZ_BUF_ERROR, "XZ-compressed data is corrupt"},
      {9, "Bug in the XZ decompressor"},
      {-1, "Bug in the XZ decompressor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const char* got = xz_result_message(c.result);
    if (c.message == nullptr)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(got, c.message);
  }
}

TEST_F(DriverTest, WellFormedPayloadIsUnpackedAndTheArenaIsEmptyAgain) {
  const bytes kernel = kernel_like(200000);
  ASSERT_TRUE(run(payload(encode(kernel), kernel.size()), kernel.size()));
  EXPECT_EQ(bytes(out.begin(), out.begin() + kernel.size()), kernel);
  EXPECT_TRUE(canaries_intact(kernel.size()));
  EXPECT_EQ(captured_output(), "Uncompressing Velmo... done, booting the kernel.\n");
  // run() never sets the arena words, so these two checks show that decompress_payload stored its
  // arguments through the slots.
  EXPECT_EQ(arena_lo, reinterpret_cast<uintptr_t>(arena_memory.data()));
  EXPECT_EQ(arena_hi, arena_lo + kArenaSize);
  EXPECT_EQ(live, 0);
  // The cursor goes back only when the live count drops to 0, so this also proves that the decoder
  // released its blocks.
  EXPECT_EQ(cursor, arena_lo);
}

TEST_F(DriverTest, DamagedPayloadsHaltWithTheDecodersMessage) {
  const bytes kernel = kernel_like(100000);
  const bytes stream = encode(kernel);
  bytes bad_magic = stream;
  bad_magic[0] ^= 0xff;
  bytes flipped = stream;
  flipped[stream.size() / 2] ^= 0x10;
  // Only the stream is cut; payload() still adds a full size word, so the decoder meets the
  // missing data and not a missing size.
  const bytes truncated(stream.begin(), stream.begin() + stream.size() / 2);
  struct Case {
    const char* name;
    bytes input;
    const char* message;
  } cases[] = {
      {"bad magic", payload(bad_magic, kernel.size()),
       "Input is not in the XZ format (wrong magic bytes)"},
      {"truncated", payload(truncated, kernel.size()), "XZ-compressed data is corrupt"},
      {"flipped byte", payload(flipped, kernel.size()), "XZ-compressed data is corrupt"},
      {"CRC-64 check", payload(encode(kernel, LZMA_CHECK_CRC64), kernel.size()),
       "Input was encoded with settings that are not supported by this XZ decoder"},
      // A size word smaller than the stream's output: the output bound stops it.
      {"size word too small", payload(stream, kernel.size() - 1),
       "XZ-compressed data is corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp ran once for the whole test, so each case has to drop the output of the one before.
    captured_output().clear();
    // Reads the size word back from the last four bytes. In the last case it is 99999 while the
    // buffer holds 100000, so the byte at index 99999 must still be a canary.
    const uint32_t declared = static_cast<uint32_t>(c.input[c.input.size() - 4]) |
                              static_cast<uint32_t>(c.input[c.input.size() - 3]) << 8 |
                              static_cast<uint32_t>(c.input[c.input.size() - 2]) << 16 |
                              static_cast<uint32_t>(c.input[c.input.size() - 1]) << 24;
    EXPECT_FALSE(run(c.input, kernel.size()));
    EXPECT_EQ(captured_output(),
              std::string("Uncompressing Velmo...\n\n") + c.message + "\n\n -- System halted");
    EXPECT_TRUE(canaries_intact(declared));
  }
}

// A size word that leaves no room above the output below the top of the address space:
// the corrupt-data halt before the decoder starts. The output address is never valid
// memory, so any write to it would fault.
TEST_F(DriverTest, SizeThatCannotEndBelowTheTopHaltsBeforeTheDecoderStarts) {
  const bytes kernel = kernel_like(1000);
  in = payload(encode(kernel), kernel.size());
  address_slots[SLOT_INPUT_START] = reinterpret_cast<uintptr_t>(in.data());
  address_slots[SLOT_INPUT_END] = reinterpret_cast<uintptr_t>(in.data() + in.size());
  const auto lo = reinterpret_cast<uintptr_t>(arena_memory.data());
  const uintptr_t past_the_top = UINTPTR_MAX - kernel.size() + 1;
  EXPECT_THROW(decompress_payload(past_the_top, lo, lo + kArenaSize, 0xffffffff), halted);
  EXPECT_EQ(captured_output(),
            "Uncompressing Velmo...\n\nXZ-compressed data is corrupt\n\n -- System halted");
  EXPECT_EQ(cursor, 0u);  // the decoder never took its memory
  EXPECT_EQ(live, 0);
}

TEST_F(DriverTest, ArenaTooSmallForTheDecoder) {
  const bytes kernel = kernel_like(1000);
  const bytes input = payload(encode(kernel), kernel.size());
  const auto lo = reinterpret_cast<uintptr_t>(arena_memory.data());
  // xz_unpack_single is called directly here, without the driver that would set the arena, so the
  // bounds are stored by hand: 16 KiB of the 64 KiB.
  arena_lo = lo;
  arena_hi = lo + 0x4000;
  out.assign(kernel.size(), 0);
  // record_message returns, which lets the -1 come back; with fatal_halt the call would end in an
  // exception.
  EXPECT_EQ(xz_unpack_single(input.data(), input.size(), out.data(), out.size(),
                             record_message),
            -1);
  ASSERT_EQ(routine_messages().size(), 1u);
  EXPECT_EQ(routine_messages()[0], "XZ decompressor ran out of memory");
  EXPECT_EQ(live, 0);  // the blocks taken before the refusal went back
}

TEST_F(DriverTest, ReturningErrorRoutineStillEndsInFatalHalt) {
  // Replaces the slot after SetUp has filled it; the next test's SetUp puts fatal_halt back.
  address_slots[SLOT_ERROR_ROUTINE] = reinterpret_cast<uintptr_t>(&record_message);
  bytes input = payload(encode(kernel_like(1000)), 1000);
  input[0] = 0;
  EXPECT_FALSE(run(input, 1000));
  ASSERT_EQ(routine_messages().size(), 1u);
  EXPECT_EQ(routine_messages()[0], "Input is not in the XZ format (wrong magic bytes)");
  // The decoder's message went to record_message, so the captured text holds only the driver's own
  // words and the halt notice.
  EXPECT_EQ(captured_output(),
            "Uncompressing Velmo...\n\ndecompressor returned an error\n\n -- System halted");
}

}  // namespace
