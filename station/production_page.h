#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "station/station.h"

// The rules of the production settings page that act on the slots. The page's state lives
// in Station::Page(); the window binds its controls to it.
namespace tamblin {

// Items of the flash-type list: the names of the used library rows, in row order.
std::vector<std::string> FlashTypeItems(const ProductionSettings& settings);

// The first item equal to the text (case-sensitive), or -1.
int FindComboItem(const std::vector<std::string>& items, std::string_view text);

// The operator picks a flash type: every idle slot takes the row, and a double-die type
// doubles its chip count. Counts stay within 1 to 8. Running slots keep what they run with.
void FlashTypeListChange(Station& station, int item);

// The chip-count spin edit (clamped to 1 to 8) changes: every idle slot takes the count.
// Does nothing when the value stays the same, as a spin edit raises no change then.
void SetFlashCountSpin(Station& station, int value);

}  // namespace tamblin
