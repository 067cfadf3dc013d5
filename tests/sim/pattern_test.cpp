// The pattern generator shared by the block test and the scans that read it back.
#include <gtest/gtest.h>

#include <vector>

#include "common/nand_pattern.h"

namespace tamblin {
namespace {

TEST(NandPattern, SequenceFromOneAndPeriod) {
  uint32_t state = 1;
  const uint8_t expected[] = {2, 5, 11, 22, 44, 88, 177, 99, 199, 143};
  for (uint8_t e : expected) EXPECT_EQ(NextPatternByte(state), e);

  // Period 255 for every non-zero low byte; the high bits of the start do not matter.
  for (uint32_t seed : {1u, 0x55u, 0xFFu, 0x1234501u}) {
    uint32_t a = seed;
    std::vector<uint8_t> first;
    for (int i = 0; i < 255; ++i) first.push_back(NextPatternByte(a));
    for (int i = 0; i < 255; ++i) EXPECT_EQ(NextPatternByte(a), first[static_cast<size_t>(i)]);
    uint32_t low = seed & 0xFF;
    EXPECT_EQ(NextPatternByte(low), first[0]);
  }
  uint32_t zero = 0x100;  // low byte 0
  for (int i = 0; i < 20; ++i) EXPECT_EQ(NextPatternByte(zero), 0);
}

TEST(NandPattern, FillRestartsEvery2048Bytes) {
  std::vector<uint8_t> buf(5000);
  FillPatternSequence(buf, 7);
  uint32_t state = 7;
  for (size_t i = 0; i < buf.size(); ++i) {
    if (i % 2048 == 0) state = 7;
    ASSERT_EQ(buf[i], NextPatternByte(state)) << "byte " << i;
  }
}

}  // namespace
}  // namespace tamblin
