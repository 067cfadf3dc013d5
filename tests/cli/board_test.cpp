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
  EXPECT_EQ(TailColumns("完成了", 5), "成了");
  EXPECT_EQ(TailColumns("abc", 2), "bc");
}

std::string Plain(std::string text) {
  for (std::size_t at; (at = text.find("\x1b[")) != std::string::npos;) {
    text.erase(at, text.find('m', at) - at + 1);
  }
  return text;
}

BoardLayout Layout(int columns, int bar, int drive, bool wrap = true) {
  BoardLayout layout;
  layout.Columns = columns;
  layout.BarWidth = bar;
  layout.DriveWidth = drive;
  layout.Wrap = wrap;
  return layout;
}

TEST(Board, RowShowsMarkDriveBarPercentElapsedAndColouredText) {
  BoardSlot slot{3, "E", "drive03", 45, "Formatting 45%", TextColour::Blue, 75, false};
  EXPECT_EQ(BoardRow(slot, Layout(200, 20, 8)),
            (std::vector<std::string>{" 3   E drive03  [#########...........]  45%  1:15 "
                                      "\x1b[94mFormatting 45%\x1b[0m"}));
  // A finished run: a tick, a full bar, green, whatever position the bar was left at; its
  // own elapsed time is not shown twice.
  slot.Done = true;
  slot.Percent = 0;
  slot.Text = "Finished. Total blocks 256  Bad blocks 2  Size: 28 MB 0:0:7";
  EXPECT_EQ(BoardRow(slot, Layout(200, 10, 0)),
            (std::vector<std::string>{" 3 \u2713 E [##########] 100%  1:15 \x1b[1;32mFinished. "
                                      "Total blocks 256 Bad blocks 2 Size: 28 MB\x1b[0m"}));
  // Failed and stopped read apart without colour too.
  slot.Done = false;
  slot.Colour = TextColour::Red;
  EXPECT_EQ(Plain(BoardRow(slot, Layout(200, 0, 0))[0]).substr(0, 8), " 3 \u2717 E");
  slot.Colour = TextColour::Purple;
  EXPECT_EQ(Plain(BoardRow(slot, Layout(200, 0, 0))[0]).substr(0, 8), " 3 \u25A0 E");
  EXPECT_EQ(BoardRow(BoardSlot{14, "", "", 0, "", TextColour::Black, 0, false}, Layout(80, 10, 7)),
            (std::vector<std::string>{"14   -"}));
}

// The counts and a failure's reason are at a text's end: they always show, on further lines
// or, when the board must keep one line a slot, by giving up the text's middle.
TEST(Board, ALongTextWrapsOrLosesItsMiddleNeverItsEnd) {
  BoardSlot slot{6,
                 "K",
                 "drive13",
                 0,
                 "Flash type cannot be used: the drive has no flash type (its flash was not "
                 "identified, or no type is selected)",
                 TextColour::Red,
                 0,
                 false};
  for (int columns : {60, 80, 120}) {
    SCOPED_TRACE(columns);
    std::vector<std::string> lines = BoardRow(slot, Layout(columns, 0, 7));
    ASSERT_GE(lines.size(), 2u);
    std::string joined;
    for (const std::string& line : lines) {
      EXPECT_LE(DisplayColumns(Plain(line)), columns) << line;
      joined += Plain(line) + "\n";
    }
    EXPECT_NE(joined.find("selected)"), std::string::npos) << joined;
    EXPECT_NE(joined.find("Flash type"), std::string::npos) << joined;

    std::vector<std::string> one = BoardRow(slot, Layout(columns, 0, 7, false));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_LE(DisplayColumns(Plain(one[0])), columns);
    EXPECT_NE(one[0].find("no type is selected)"), std::string::npos) << one[0];
    EXPECT_NE(one[0].find("\u2026"), std::string::npos) << one[0];
  }
  // Chinese texts have no blanks to break at: they break between characters.
  slot.Text = "格式化失败格式化失败格式化失败格式化失败格式化失败格式化失败";
  for (const std::string& line : BoardRow(slot, Layout(40, 0, 0))) {
    EXPECT_LE(DisplayColumns(Plain(line)), 40) << line;
  }
}

TEST(Board, ProgressTextsAreCondensedToFitEightyColumns) {
  // The layout gives the bar up before the text has to wrap.
  BoardLayout narrow = LayoutFor(79, 7);
  EXPECT_EQ(narrow.BarWidth, 0);
  EXPECT_EQ(LayoutFor(119, 24).BarWidth, 10);
  EXPECT_EQ(LayoutFor(160, 24).BarWidth, 20);
  for (const char* text : {"Fast formating......Total: 8192  Bad: 18  ...Progress: 55%... 0:0:3",
                           "Finished. Total blocks 8192  Bad blocks 18  Size: 1018 MB 0:0:11"}) {
    SCOPED_TRACE(text);
    BoardSlot slot{12, "P", "drive12", 55, text, TextColour::Blue, 11, false};
    std::vector<std::string> lines = BoardRow(slot, narrow);
    ASSERT_EQ(lines.size(), 1u) << Plain(lines[0]);
    EXPECT_NE(lines[0].find("Bad"), std::string::npos);
  }
}

TEST(Board, ShownTextPutsThePercentageInPlaceOfTheMark) {
  EXPECT_EQ(ShownText("Writing $p% ($p)", 7), "Writing 7% (7)");
  EXPECT_EQ(ShownText("no mark", 7), "no mark");
}

TEST(Board, TheTextsOwnElapsedTimeIsLeftToTheClockColumn) {
  EXPECT_EQ(WithoutElapsed("Size: 28 MB 0:0:7"), "Size: 28 MB");
  EXPECT_EQ(WithoutElapsed("Progress: 5%... 1:12:30"), "Progress: 5%...");
  EXPECT_EQ(WithoutElapsed("Error . No such device"), "Error . No such device");
  EXPECT_EQ(WithoutElapsed("FlashID = 0x98DA 1:2"), "FlashID = 0x98DA 1:2");
  EXPECT_EQ(WithoutElapsed("0:0:7"), "0:0:7");
}

}  // namespace
}  // namespace tamblin::cli
