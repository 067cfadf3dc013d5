#pragma once

#include <cstdint>
#include <vector>

#include "station/run_context.h"
#include "station/status.h"

namespace tamblin {

// Reads back the system area an earlier run left on the flash and marks every block it does
// not name as bad: the bitmap is rewritten whole, BadBlockCount set to the bad blocks it
// holds, SystemBlockTable word 27 set to the old usable count. A drive without a readable
// old system area (no markers, or records that name blocks or counts the drive cannot
// have) returns 0 and leaves the bitmap and the count as they are. A failed read shows the
// read failure in red and returns its status.
Status RecoverOldBadBlocks(RunContext& run, std::vector<uint32_t>& bitmap);

}  // namespace tamblin
