// The bump arena: alignment, the refused last byte, refusal that sticks until every
// block is back, the wholesale rewind, and the library hooks.
#include <climits>
#include <cstdint>

#include "decompressor_fixture.h"
#include "xz.h"

namespace {

constexpr uintptr_t kStart = 0x40061618;  // word aligned, like the stack top
constexpr uintptr_t kSize = 0x10000;

class ArenaTest : public SlotFixture {
 protected:
  void SetUp() override {
    SlotFixture::SetUp();
    use_arena(kStart, kStart + kSize);
  }
  uintptr_t alloc(int32_t size) { return reinterpret_cast<uintptr_t>(arena_alloc(size)); }
};

TEST_F(ArenaTest, FirstBlockStartsAtTheAlignedStartAndMovesTheCursor) {
  use_arena(kStart + 1, kStart + kSize);
  EXPECT_EQ(alloc(10), kStart + 4);
  EXPECT_EQ(cursor, kStart + 14);
  EXPECT_EQ(live, 1);
  EXPECT_EQ(alloc(8), kStart + 16);  // the odd cursor is rounded up again
  EXPECT_EQ(cursor, kStart + 24);
  EXPECT_EQ(live, 2);
}

TEST_F(ArenaTest, NegativeSizeChangesNothingAndSizeZeroCountsABlock) {
  ASSERT_EQ(alloc(6), kStart);
  EXPECT_EQ(alloc(-1), 0u);
  EXPECT_EQ(alloc(INT32_MIN), 0u);
  EXPECT_EQ(cursor, kStart + 6);
  EXPECT_EQ(live, 1);
  EXPECT_EQ(alloc(0), kStart + 8);
  EXPECT_EQ(cursor, kStart + 8);
  EXPECT_EQ(live, 2);
}

TEST_F(ArenaTest, TheLastByteIsNeverHandedOut) {
  struct Case {
    int32_t size;
    bool granted;
  } cases[] = {{static_cast<int32_t>(kSize), false},
               {static_cast<int32_t>(kSize - 1), true},
               {INT32_MAX, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    cursor = 0;
    live = 0;
    EXPECT_EQ(alloc(c.size) != 0, c.granted);
    EXPECT_EQ(live, c.granted ? 1 : 0);
    EXPECT_EQ(cursor, kStart + static_cast<uintptr_t>(c.size));  // set even when refused
  }
}

TEST_F(ArenaTest, RefusalSticksUntilEveryBlockIsReleased) {
  void* a = arena_alloc(100);
  void* b = arena_alloc(200);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(arena_alloc(static_cast<int32_t>(kSize)), nullptr);
  EXPECT_EQ(arena_alloc(4), nullptr);  // the cursor stays past the end
  EXPECT_EQ(live, 2);
  arena_release(a);
  EXPECT_EQ(arena_alloc(4), nullptr);
  arena_release(b);
  EXPECT_EQ(live, 0);
  EXPECT_EQ(cursor, kStart);
  EXPECT_EQ(alloc(4), kStart);
}

TEST_F(ArenaTest, OnlyTheLastReleaseRewinds) {
  void* blocks[3] = {arena_alloc(1208), arena_alloc(56), arena_alloc(28456)};
  EXPECT_EQ(cursor, kStart + 29720);
  arena_release(blocks[2]);
  arena_release(blocks[0]);
  EXPECT_EQ(cursor, kStart + 29720);
  EXPECT_EQ(live, 1);
  arena_release(blocks[1]);
  EXPECT_EQ(cursor, kStart);
  EXPECT_EQ(live, 0);
}

TEST_F(ArenaTest, ExtraReleasesDriveTheCountNegativeWithoutRewinding) {
  ASSERT_EQ(alloc(8), kStart);
  arena_release(nullptr);
  arena_release(nullptr);
  EXPECT_EQ(live, -1);
  EXPECT_EQ(cursor, kStart);  // rewound at 0 on the way down, not at -1
  EXPECT_EQ(alloc(4), kStart);
  EXPECT_EQ(live, 0);         // -1 + 1: not counted as live by a rewind
}

// An arena at the top of the address space: a large request must not wrap the cursor
// around to low memory, from where later requests would be granted outside the arena.
TEST_F(ArenaTest, CursorNeverWrapsPastTheTopOfTheAddressSpace) {
  const uintptr_t top = UINTPTR_MAX & ~static_cast<uintptr_t>(3);
  use_arena(top - 0x100, top - 0x10);
  EXPECT_EQ(alloc(INT32_MAX), 0u);
  EXPECT_EQ(alloc(4), 0u);
  EXPECT_EQ(live, 0);
}

TEST_F(ArenaTest, LibraryHooksForwardToTheArena) {
  void* block = xz_alloc(12);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block), kStart);
  EXPECT_EQ(xz_alloc(static_cast<size_t>(INT32_MAX) + 1), nullptr);
  EXPECT_EQ(live, 1);
  xz_free(block);
  EXPECT_EQ(live, 0);
  EXPECT_EQ(cursor, kStart);
}

}  // namespace
