#include "app/block_picture.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamblin {
namespace {

// Two chips of 16 blocks: block 0, system blocks 1-2, mapping table 3-4, logical blocks
// mapped onto 5..24 (two per zone and private, the rest spare), blocks 25-31 unused.
BlockLayout Layout() {
  BlockLayout l;
  l.BlocksPerChip = 16;
  l.TotalBlocks = 32;
  l.SystemBlockTable.fill(0xFFFF);
  l.SystemBlockTable[2] = 1;
  l.SystemBlockTable[10] = 2;
  l.SystemBlockTable[6] = 3;
  l.SystemBlockTable[7] = 4;
  l.SystemBlockTable[3] = 0xAA55;  // a marker word, no block
  for (uint16_t b = 5; b < 25; ++b) l.MappingTable.push_back(b);
  l.MappingTable.push_back(0xFFFF);
  l.ZoneBlocks = {2, 2, 2};
  l.PrivateZoneBlocks = 2;
  l.BadBlocks = {6, 17, 30};
  return l;
}

TEST(BlockPicture, EveryBlockGetsItsRoleAndBadBlocksWin) {
  BlockPicture p = ClassifyBlocks(Layout());
  EXPECT_EQ(p.Chips, 2u);
  using C = BlockClass;
  const std::vector<C> expected = {
      C::Block0, C::System,      C::System,      C::MappingTable, C::MappingTable,  // 0-4
      C::Zone1,  C::Bad,         C::Zone2,       C::Zone2,        C::Zone3,         // 5-9
      C::Zone3,  C::PrivateZone, C::PrivateZone, C::Spare,        C::Spare,         // 10-14
      C::Spare,  C::Spare,       C::Bad,         C::Spare,        C::Spare,         // 15-19
      C::Spare,  C::Spare,       C::Spare,       C::Spare,        C::Spare,         // 20-24
      C::Unused, C::Unused,      C::Unused,      C::Unused,       C::Unused,        // 25-29
      C::Bad,    C::Unused};
  EXPECT_EQ(p.Blocks, expected);
  EXPECT_EQ(p.Counts[static_cast<std::size_t>(C::Bad)], 3u);

  // With the drive's factory list the bad blocks split into factory and grown.
  p = ClassifyBlocks(Layout(), std::vector<uint32_t>{17, 30});
  EXPECT_EQ(p.Blocks[6], C::GrownBad);
  EXPECT_EQ(p.Blocks[17], C::FactoryBad);
  EXPECT_EQ(p.Blocks[30], C::FactoryBad);
  EXPECT_EQ(p.Counts[static_cast<std::size_t>(C::Bad)], 0u);

  const std::string svg = BlockPictureSvg(p, "Slot 1 <E>");
  EXPECT_NE(svg.find("Slot 1 &lt;E&gt;"), std::string::npos);
  EXPECT_NE(svg.find("chip 1: blocks 16 to 31"), std::string::npos);
  EXPECT_NE(svg.find("<title>block 6: grown bad</title>"), std::string::npos);
  EXPECT_NE(svg.find("factory bad: 2"), std::string::npos);
}

}  // namespace
}  // namespace tamblin
