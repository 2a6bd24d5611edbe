// Generated data for the XZ decoder's tests and benchmark; the same seed gives the
// same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace xzt {

using bytes = std::vector<uint8_t>;

bytes arm_code(size_t size, uint32_t seed);  // ARM-like words, many BL calls
bytes random_bytes(size_t size, uint32_t seed);
bytes long_runs(size_t size, uint32_t seed);  // runs of one byte and of short patterns
bytes text(size_t size, uint32_t seed);       // words and lines

}  // namespace xzt
