#pragma once

// The live board of `tamblin produce`: one row per slot, redrawn in place on a terminal.
#include <string>
#include <string_view>
#include <vector>

#include "station/station_view.h"

namespace tamblin::cli {

struct BoardSlot {
  int Number = 0;      // 1 to 14
  std::string Letter;  // the slot button's caption; empty when no drive is bound
  std::string Drive;   // who the drive is (port, serial); empty when unknown
  int Percent = 0;
  std::string Text;  // UTF-8, "$p" already replaced
  TextColour Colour = TextColour::Black;
  int ElapsedSeconds = 0;
  bool Done = false;  // the slot's run finished: a full bar and a tick
};

// How the rows use the terminal's width.
struct BoardLayout {
  int Columns = 80;
  int BarWidth = 10;   // cells inside the brackets; 0: neither bar nor percentage
  int DriveWidth = 0;  // 0: no drive column
  bool Wrap = true;    // a text too long goes on under its row; else its middle is cut
};

// Bar text as shown: "$p" becomes the bar's percentage.
std::string ShownText(std::string text, int percent);
// The text without the elapsed time that long steps append (" 0:1:5"): the board has its
// own clock column.
std::string WithoutElapsed(std::string text);

// Terminal columns that UTF-8 text takes: East Asian wide characters take two.
int DisplayColumns(std::string_view utf8);
// The longest leading part of `utf8` that fits in `columns`, cut between characters.
std::string FitColumns(std::string_view utf8, int columns);
// The longest trailing part of `utf8` that fits in `columns`, cut between characters.
std::string TailColumns(std::string_view utf8, int columns);

// The columns a row's text starts at under `layout`.
int TextColumn(const BoardLayout& layout);
// The layout for a terminal `columns` wide whose drive texts take up to `drive_width`.
BoardLayout LayoutFor(int columns, int drive_width);

// One slot as lines at most `layout.Columns` wide on screen: number, a mark of how it
// ended (✓ finished, ✗ failed, ■ stopped: readable without colour), letter, drive, bar,
// percentage, elapsed time, then the text in the station's colours. A text that does not
// fit goes on in further lines, or, without wrapping, loses its middle: the end holds a
// result's counts and a failure's reason.
std::vector<std::string> BoardRow(const BoardSlot& slot, const BoardLayout& layout);

// A drive that has no slot (refused, or gone before its run), under the slots:
// "-- ✗ E  drive14  refused: ...".
std::vector<std::string> BoardNote(const std::string& letter, const std::string& drive,
                                   const std::string& text, const BoardLayout& layout);

}  // namespace tamblin::cli
