#include "station/bad_block_tree.h"

#include <gtest/gtest.h>

namespace tamblin {
namespace {

// Two slots' lines arrive interleaved, as their workers add them; the saved text keeps each
// slot's lines under its own top-level line.
TEST(BadBlockTree, SavedTextGroupsEachRunsLinesUnderIt) {
  QueuedStationView view;
  BadBlockTree tree(view);
  uint32_t e = tree.AddRoot("E:");
  uint32_t f = tree.AddRoot("F:");
  tree.AddLine(e, "Chip:0  Block:17  is bad block");
  tree.AddLine(f, "Total Bad Blocks: 0");
  tree.AddLine(e, "Chip:1  Block:3  is bad block");
  tree.AddLine(e, "Total Bad Blocks: 2");
  tree.AppendToText(e, " DiskSize: 123MB");
  EXPECT_EQ(tree.SavedText(),
            "E: DiskSize: 123MB\r\n"
            "\tChip:0  Block:17  is bad block\r\n"
            "\tChip:1  Block:3  is bad block\r\n"
            "\tTotal Bad Blocks: 2\r\n"
            "F:\r\n"
            "\tTotal Bad Blocks: 0\r\n");
  tree.Clear();
  EXPECT_EQ(tree.SavedText(), "");
}

// A slot that still runs after a clear holds its old node; its lines must not reach the new
// tree or the view.
TEST(BadBlockTree, LinesUnderAClearedNodeGoNowhere) {
  QueuedStationView view;
  BadBlockTree tree(view);
  uint32_t old_node = tree.AddRoot("E");
  tree.Clear();
  uint32_t f = tree.AddRoot("F");
  view.Drain();
  EXPECT_EQ(tree.AddLine(old_node, "Chip:0  Block:9  is bad block"), 0u);
  EXPECT_TRUE(view.Drain().empty());
  EXPECT_NE(tree.AddLine(f, "Total Bad Blocks: 0"), 0u);
  EXPECT_EQ(tree.SavedText(), "F\r\n\tTotal Bad Blocks: 0\r\n");
}

}  // namespace
}  // namespace tamblin
