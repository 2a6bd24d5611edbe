// Every fatal end passes its message between the fixed frame to put_char, then loops.
#include <cstring>

#include "decompressor_fixture.h"
#include "support.h"

namespace {

using FatalTest = SlotFixture;

// The output is cleared first so that text from an earlier call cannot leak into this result. It
// is returned by value, so the next call's clear does not disturb it.
template <typename F>
std::string halt_output(F f) {
  captured_output().clear();
  EXPECT_THROW(f(), halted);
  return captured_output();
}

TEST_F(FatalTest, EachEndShowsItsMessageInTheFrame) {
  struct Case {
    const char* name;
    std::string output;
  };
  // Braced initialisers run in the order written, so the calls share one capture buffer without
  // mixing.
  const Case cases[] = {
      {"fatal_halt", halt_output([] { fatal_halt("boom"); })},
      {"divide_by_zero_trap", halt_output([] { divide_by_zero_trap(); })},
      {"udivmod by zero", halt_output([] { velmo_udivmod32(7, 0, nullptr); })},
      {"stack_guard_failed", halt_output([] { stack_guard_failed(); })},
      {"overflow_detected", halt_output([] { overflow_detected("strnlen"); })},
  };
  // These pair with the cases by index. The stack guard message brings its own newline, hence
  // three in a row.
  const char* expected[] = {
      "\n\nboom\n\n -- System halted",
      "\n\nAttempting division by 0!\n\n -- System halted",
      "\n\nAttempting division by 0!\n\n -- System halted",
      "\n\nstack-protector: Kernel stack is corrupted\n\n\n -- System halted",
      "\n\ndetected buffer overflow\n\n -- System halted",
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].output, expected[i]);
  }
}

TEST_F(FatalTest, PutTextPassesEveryByteButTheNul) {
  // Char 0xff may be negative, yet must arrive unchanged.
  put_text("a\x01\xff");
  put_text("");
  EXPECT_EQ(captured_output(), std::string("a\x01\xff"));
}

}  // namespace
