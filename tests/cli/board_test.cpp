#include "cli/board.h"

#include <gtest/gtest.h>

namespace tamblin::cli {
namespace {

TEST(Board, ColumnsCountWideCharactersTwice) {
  EXPECT_EQ(DisplayColumns("Finished"), 8);
  EXPECT_EQ(DisplayColumns("完成 OK"), 7);
  EXPECT_EQ(DisplayColumns("ＡＢ"), 4);      // full-width forms
  EXPECT_EQ(DisplayColumns("\xE5\xAE"), 2);  // a cut sequence: one column per byte
  // Never cut inside a character, nor let a wide one overhang.
  EXPECT_EQ(FitColumns("完成了", 5), "完成");
  EXPECT_EQ(FitColumns("完成了", 1), "");
  EXPECT_EQ(FitColumns("abc", 10), "abc");
}

TEST(Board, RowShowsBarPercentElapsedAndColouredText) {
  BoardSlot slot{3, "E:", 45, "Formatting 45%", TextColour::Black, 75};
  EXPECT_EQ(BoardRow(slot, 200), " 3  E:  [#########...........]  45%   1:15  Formatting 45%");
  slot.Colour = TextColour::Red;
  slot.Text = "格式化失败";
  slot.Percent = 150;  // clamped
  EXPECT_EQ(BoardRow(slot, 200),
            " 3  E:  [####################] 100%   1:15  \x1b[31m格式化失败\x1b[0m");
  // A narrow terminal cuts the text, never the escape that ends the colour.
  std::string narrow = BoardRow(slot, 48);
  EXPECT_EQ(narrow, " 3  E:  [####################] 100%   1:15  \x1b[31m格式\x1b[0m");
  EXPECT_EQ(BoardRow(BoardSlot{14, "", 0, "", TextColour::Black, 0}, 80), "14  -");
}

TEST(Board, ShownTextPutsThePercentageInPlaceOfTheMark) {
  EXPECT_EQ(ShownText("Writing $p% ($p)", 7), "Writing 7% (7)");
  EXPECT_EQ(ShownText("no mark", 7), "no mark");
}

}  // namespace
}  // namespace tamblin::cli
