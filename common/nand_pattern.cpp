/*
 * Computes the first stretch with a shift register and copies it for the rest.
 */
#include "common/nand_pattern.h"

#include <algorithm>
#include <cstring>

namespace tamblin {

uint8_t NextPatternByte(uint32_t& state) {
  // From state 1 the first bytes are 2, 5 and 11.
  uint32_t feedback = ((state >> 1) ^ (state >> 2) ^ (state >> 3) ^ (state >> 7)) & 1u;
  state = (state << 1) | feedback;
  return static_cast<uint8_t>(state);
}

void FillPatternSequence(std::span<uint8_t> out, uint32_t seed) {
  if (out.empty()) return;
  size_t first = std::min(out.size(), kPatternRestartBytes);
  uint32_t state = seed;
  for (size_t i = 0; i < first; ++i) out[i] = NextPatternByte(state);
  // Every later stretch repeats the first one.
  for (size_t at = first; at < out.size(); at += kPatternRestartBytes) {
    // The last copy may be shorter: 5,000 bytes end with 904 copied at 4096.
    std::memcpy(out.data() + at, out.data(), std::min(kPatternRestartBytes, out.size() - at));
  }
}

}  // namespace tamblin
