#pragma once

// The live board of `tamblin produce`: one row per slot, redrawn in place on a terminal.
#include <string>
#include <string_view>

#include "station/station_view.h"

namespace tamblin::cli {

struct BoardSlot {
  int Number = 0;      // 1 to 14
  std::string Letter;  // the slot button's caption; empty when no drive is bound
  int Percent = 0;
  std::string Text;  // UTF-8, "$p" already replaced
  TextColour Colour = TextColour::Black;
  int ElapsedSeconds = 0;
};

// Bar text as shown: "$p" becomes the bar's percentage.
std::string ShownText(std::string text, int percent);

// Terminal columns that UTF-8 text takes: East Asian wide characters take two.
int DisplayColumns(std::string_view utf8);
// The longest leading part of `utf8` that fits in `columns`, cut between characters.
std::string FitColumns(std::string_view utf8, int columns);

// One row, at most `columns` wide on screen: number, letter, bar, percentage, elapsed time,
// then as much of the text as fits, coloured as the station colours it.
std::string BoardRow(const BoardSlot& slot, int columns);

}  // namespace tamblin::cli
