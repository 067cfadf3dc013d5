#pragma once

#include <cstdint>

#include "station/run_context.h"
#include "station/station.h"

namespace tamblin {

// Identifies the flash behind a slot's controller: reads the chip IDs, finds the type in
// the flash library, records it in the slot and on the settings page, and shows a result
// containing "FlashID". In low-level and fast modes a drive without a loader configuration
// first gets a loader pass (the production sequence writes the scan code and resets the
// drive). Runs on the station thread.
//
// Found when the type is identified; LoaderPass after a loader pass that reset the drive;
// Unknown when no flash answers or the type is not in the library; Failed when the ID
// cannot be read or the loader pass failed (shown in red; the slot keeps no stale type).
IdentifyEnd DetectFlash(Station& station, int slot);

// Whether block 0 of chip 0 begins with the configuration sector of a loader pass.
bool LoaderPresent(RunContext& run);

}  // namespace tamblin
