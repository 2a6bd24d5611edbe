// The decoder's memory: a bump allocator over the 64 KiB above the stack. It keeps no
// per-block record; it counts live blocks and rewinds when the count returns to 0.
#include "address_slots.h"
#include "decompress.h"
#include "xz.h"

// In the zero-initialised data at fixed offsets (image.ld); reached only through the
// address slots, so that they are found after a move.
extern "C" {
uintptr_t arena_end;
uintptr_t arena_start;
int32_t arena_live_count;
uintptr_t arena_cursor;
}

namespace {

// The highest aligned address: where a cursor that would pass the top of the address
// space stops, so that it can never wrap into memory below the arena.
constexpr uintptr_t kTopAligned = ~static_cast<uintptr_t>(3);

}  // namespace

extern "C" void* arena_alloc(int32_t size) {
  if (size < 0) return nullptr;
  uintptr_t& cursor = *slot_target<uintptr_t>(SLOT_ARENA_CURSOR);
  const uintptr_t start = *slot_target<uintptr_t>(SLOT_ARENA_START);
  const uintptr_t end = *slot_target<uintptr_t>(SLOT_ARENA_END);

  uintptr_t p = cursor != 0 ? cursor : start;
  p = (p + 3) & kTopAligned;
  const uintptr_t n = static_cast<uintptr_t>(size);
  cursor = n > kTopAligned - p ? kTopAligned : p + n;
  // p + n >= end, without the sum wrapping. The last byte is never handed out.
  if (p >= end || n >= end - p) return nullptr;
  *slot_target<int32_t>(SLOT_ARENA_LIVE_COUNT) += 1;
  return reinterpret_cast<void*>(p);
}

extern "C" void arena_release(void*) {
  int32_t& live = *slot_target<int32_t>(SLOT_ARENA_LIVE_COUNT);
  live -= 1;
  if (live == 0) *slot_target<uintptr_t>(SLOT_ARENA_CURSOR) = *slot_target<uintptr_t>(SLOT_ARENA_START);
}

// The XZ library's allocation hooks.
extern "C" void* xz_alloc(size_t size) {
  if (size > static_cast<size_t>(INT32_MAX)) return nullptr;
  return arena_alloc(static_cast<int32_t>(size));
}

extern "C" void xz_free(void* block) { arena_release(block); }
