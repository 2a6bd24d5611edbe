// The RAM-base check on any blob in r2, for a spread of estimates, against the same check
// read with the system's libfdt (on trees that libfdt finds sound; on others only that
// it ends without reading outside the blob).
//
// Input: a blob; 4 bytes behind its total size, when present, are one more estimate.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "fdt_oracle_extra.h"
#include "libfdt.h"
#include "ram_base.h"
#include "whole_tree.h"

namespace {

constexpr size_t MAX_BLOB = 1 << 16;

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MAX_BLOB) return -1;
  std::vector<uint32_t> estimates = {0, 0x40000000, 0x60000000, 0x80000000, 0xf8000000,
                                     0xffe00000, 0xffffffff};
  uint32_t total = size >= 8 ? be32(data + 4) : 0;
  if (total > MAX_BLOB) total = static_cast<uint32_t>(size);
  if (size >= total + 4 && size >= 8) estimates.push_back(be32(data + total));

  // The blob in a block of exactly max(size, total) bytes: 8-byte aligned, and once more
  // at 4 bytes past an 8-byte boundary, where it must be refused.
  // At least a header's worth: r2 always points at RAM, and the check reads the magic
  // before it knows what is there.
  size_t block = std::max<size_t>({size, total, 64});
  for (size_t shift : {0, 4}) {
    uint8_t* mem = static_cast<uint8_t*>(std::malloc(block + shift + 1));
    uint8_t* blob = mem + shift;
    std::memset(blob, 0, block);
    std::memcpy(blob, data, size);
    if (size >= 8 && be32(data + 4) > MAX_BLOB) {
      blob[4] = static_cast<uint8_t>(total >> 24);
      blob[5] = static_cast<uint8_t>(total >> 16);
      blob[6] = static_cast<uint8_t>(total >> 8);
      blob[7] = static_cast<uint8_t>(total);
    }
    // libfdt's full check fails on some damaged trees before version 16: none is sound.
    bool sound = size >= 8 && be32(blob + 20) >= 16 && oracle::check_full(blob, block) == 0 &&
                 reads_whole_tree(blob);
    for (uint32_t estimate : estimates) {
      uint32_t ours = validate_ram_start(estimate, reinterpret_cast<uintptr_t>(blob));
      if (ours != estimate && (ours & 0x1fffff) != 0) {
        std::fprintf(stderr, "fuzz_ram_base: 0x%x is no 2 MiB boundary\n", ours);
        std::abort();
      }
      if ((sound || shift != 0) && ours != oracle::ram_start(estimate, blob)) {
        std::fprintf(stderr, "fuzz_ram_base: estimate 0x%x gave 0x%x, expected 0x%x\n",
                     estimate, ours, oracle::ram_start(estimate, blob));
        std::abort();
      }
    }
    std::free(mem);
  }
  if (validate_ram_start(0x12345678, 0) != 0x12345678) std::abort();
  return 0;
}
