#pragma once

#include <cstdint>
#include <vector>

#include "settings/production_settings.h"
#include "station/run_context.h"
#include "station/run_outcome.h"

// The verify step: a finished run's drive, reset and back as the product, read the way a
// host reads it (its USB serial, INQUIRY, the capacity of each logical unit, each FAT zone
// by our own reader, the CD-ROM image and the copied files byte for byte) and compared with
// what the run recorded. Runs on the slot's worker; it only reads.
namespace tamblin {

// A logical unit a host is to see.
struct PresentedUnit {
  int Zone = 1;  // 1 to 3
  uint64_t Sectors = 0;
  uint8_t Type = 128;  // 0 local disk, 128 removable, 133 CD-ROM
};

// The units a drive presents once booted from its configuration, in LUN order: up to the
// zone count's zones that have blocks, a hidden second zone left out; a flash with a second
// area presents one unit of all public sectors.
std::vector<PresentedUnit> PresentedUnits(const RunOutcome& produced,
                                          const ProductionOptions& options, bool two_areas);

// Reads the drive behind the slot's device path and says what differs from `produced`
// (the run's outcome) and its plan. Honours a stop between units.
DriveVerification VerifyProduct(RunContext& run, const RunOutcome& produced);

}  // namespace tamblin
