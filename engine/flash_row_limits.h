#pragma once

#include <vector>

#include "settings/production_settings.h"
#include "station/status_text.h"

namespace tamblin {

// Every reason production stops on a drive of library row `row` before touching it, as the
// settings are now, for the best drive there is: as many chips as the row (or the fixed
// chip count) says and no bad block. What a check can name before any drive is plugged.
// Empty when such a drive would be produced.
std::vector<TableText> FlashRowLimits(const ProductionSettings& settings, int row);

}  // namespace tamblin
