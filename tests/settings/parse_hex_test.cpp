#include "settings/parse_hex.h"

#include <gtest/gtest.h>

namespace tamblin {
namespace {

TEST(ParseHex, Cases) {
  struct Case {
    const char* Text;
    int32_t Expected;
  };
  const Case cases[] = {
      {"0x1A2B", 0x1A2B},
      {"1a2b", 0x1A2B},
      {"0X1a2B", 0x1A2B},
      {"", 0},
      {"0x", 0},
      {"0", 0},
      {"12G4", -1},
      {"0x12 ", -1},  // a trailing blank is a character like any other
      {"x12", -1},    // the prefix needs its zero
      {"00x1", -1},   // only a leading prefix is skipped
      {"ECDA1095", static_cast<int32_t>(0xECDA1095u)},
      {"123456789", 0x23456789},  // wraps in 32 bits
      {"FFFFFFFF", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHex(c.Text), c.Expected) << '"' << c.Text << '"';
}

}  // namespace
}  // namespace tamblin
