#pragma once

// Test data that differs from byte to byte and from seed to seed, the same on every run.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tamblin::testing {

inline std::vector<uint8_t> Pattern(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

}  // namespace tamblin::testing
