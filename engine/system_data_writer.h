#pragma once

#include <cstdint>

#include "station/run_context.h"
#include "station/status.h"

namespace tamblin {

// Writes the system area the builder prepared in the slot's record and proves every write
// by reading it back: block 0, then (outside the loader pass) SYSINFO, both mapping table
// copies and the empty-block table. Runs on the slot's worker beside other slots' writers;
// the code image is the run plan's. Stops at the first failure
// with its red text and returns its status: the failed command's, or kMsgCfgVerifyError
// (block 0 differs), kMsgSysInfoVerifyError (SYSINFO or a mapping table copy differs),
// kMsgEptVerifyError (an empty-block table differs). A block whose verify failed, other
// than block 0, is marked bad and counted.
Status WriteSystemData(RunContext& run);

}  // namespace tamblin
