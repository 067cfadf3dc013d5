#pragma once

#include <cstdint>

#include "station/station.h"

namespace tamblin {

// Lists the bad blocks a produced drive's system area records, one tree line per bad block
// of the first area under the slot's node and a total line, without changing the flash.
// Runs on the slot's worker thread; opens and closes the device itself. A device that
// cannot be opened releases the slot's binding. Returns 0, or -1 when nothing was listed.
int32_t ReviewRun(Station& station, int slot);

}  // namespace tamblin
