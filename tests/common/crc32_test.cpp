#include "common/crc32.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tamblin {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Values zlib's crc32 gives; files on disk were written with them.
TEST(Crc32, KnownValues) {
  struct Case {
    std::vector<uint8_t> Input;
    uint32_t Crc;
  };
  const std::string_view check = "123456789";
  const std::string_view fox = "The quick brown fox jumps over the lazy dog";
  const Case cases[] = {
      {{}, 0x00000000u},
      {{'a'}, 0xE8B7BE43u},
      {{check.begin(), check.end()}, 0xCBF43926u},
      {{fox.begin(), fox.end()}, 0x414FA339u},
      {std::vector<uint8_t>(32, 0x00), 0x190A55ADu},
      {std::vector<uint8_t>(32, 0xFF), 0xFF6CAB0Bu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Crc32(c.Input), c.Crc) << c.Input.size() << " bytes";
  }
}

// Taken in two pieces, split anywhere (also before the first byte and after the last), an
// input gives the CRC of the whole.
TEST(Crc32, ContinuesOverPieces) {
  const std::string_view text = "123456789";
  for (size_t split = 0; split <= text.size(); ++split) {
    const uint32_t head = Crc32(Bytes(text.substr(0, split)));
    EXPECT_EQ(Crc32(Bytes(text.substr(split)), head), 0xCBF43926u) << "split at " << split;
  }
}

}  // namespace
}  // namespace tamblin
