#pragma once

#include <cstdint>

#include "station/run_context.h"
#include "station/status.h"

namespace tamblin {

// Lists the bad blocks a produced drive's system area records, one tree line per bad block
// of the first area under the slot's node and a total line, without changing the flash.
// Runs on the slot's worker thread; closes the device (opening it when it is not open).
// Returns Ok; NoDevice when the device does not open (its drive has gone), or the failure's
// message when nothing was listed.
Status ReviewRun(RunContext& run);

}  // namespace tamblin
