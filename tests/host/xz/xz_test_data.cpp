// Generated test data, the same bytes for the same seed. Shared by the tests and the
// benchmark, so free of any test framework.
#include "xz_test_data.h"

#include <algorithm>
#include <random>
#include <string>

namespace xzt {

namespace {

void put_word(bytes& out, uint32_t w) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

// Index drawn with a strong skew toward small values, like instruction and word use.
size_t skewed(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double x = u(rng);
  return std::min(n - 1, static_cast<size_t>(static_cast<double>(n) * x * x * x));
}

}  // namespace

bytes arm_code(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes out;
  out.reserve(size + 4);
  const size_t words = size / 4;
  // A vocabulary of instruction words: data processing, loads and stores with a few
  // registers and small offsets, conditional branches.
  std::vector<uint32_t> vocab;
  const uint32_t templates[] = {0xe1a00000, 0xe2800000, 0xe5900000, 0xe5800000,
                                0xe3500000, 0xe0800000, 0xe59f0000, 0xe3a00000,
                                0xe2400000, 0xe1500000, 0x0a000000, 0x1a000000};
  for (int i = 0; i < 600; ++i) {
    const uint32_t t = templates[rng() % (sizeof(templates) / sizeof(templates[0]))];
    uint32_t w = t;
    if ((t & 0x0e000000) == 0x0a000000) {
      w |= (0x1000000 - (rng() % 64)) & 0xffffff;  // short backward branch
    } else {
      w |= (rng() % 8) << 16 | (rng() % 8) << 12 | (rng() % 64) * 4;
    }
    vocab.push_back(w);
  }
  std::vector<uint32_t> functions(300);
  for (auto& f : functions) f = static_cast<uint32_t>(rng() % (words ? words : 1));
  for (size_t i = 0; i < words; ++i) {
    const uint32_t kind = rng() % 100;
    uint32_t w;
    if (kind < 10) {
      // BL to a function: the relative offset differs at every call site.
      const uint32_t target = functions[skewed(rng, functions.size())] * 4;
      const uint32_t here = static_cast<uint32_t>(i * 4);
      w = 0xeb000000u | (((target - (here + 8)) >> 2) & 0xffffff);
    } else if (kind < 13) {
      w = 0xc0008000u + functions[rng() % functions.size()] * 4;  // literal pool address
    } else if (kind < 15) {
      w = 0;
    } else if (kind < 17) {
      w = 0xe92d4000u | static_cast<uint32_t>(rng() & 0x0ff0);  // push
    } else {
      w = vocab[skewed(rng, vocab.size())];
    }
    put_word(out, w);
  }
  while (out.size() < size) out.push_back(static_cast<uint8_t>(rng()));
  return out;
}

bytes random_bytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

bytes long_runs(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const uint32_t kind = rng() % 3;
    const size_t len = kind == 2 ? 1 + rng() % 40 : 1 + rng() % 3000;
    if (kind == 0) {
      const uint8_t b = static_cast<uint8_t>(rng());
      for (size_t i = 0; i < len; ++i) out.push_back(b);
    } else if (kind == 1) {
      uint8_t pattern[8];
      const size_t period = 1 + rng() % 8;
      for (size_t i = 0; i < period; ++i) pattern[i] = static_cast<uint8_t>(rng());
      for (size_t i = 0; i < len; ++i) out.push_back(pattern[i % period]);
    } else {
      for (size_t i = 0; i < len; ++i) out.push_back(static_cast<uint8_t>(rng()));
    }
  }
  out.resize(size);
  return out;
}

bytes text(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 2000; ++i) {
    std::string w;
    const size_t len = 1 + rng() % 9;
    for (size_t j = 0; j < len; ++j) w.push_back(static_cast<char>('a' + rng() % 26));
    words.push_back(w);
  }
  bytes out;
  out.reserve(size + 16);
  while (out.size() < size) {
    const std::string& w = words[skewed(rng, words.size())];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(rng() % 12 == 0 ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}

}  // namespace xzt
