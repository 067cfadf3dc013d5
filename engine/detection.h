#pragma once

#include <cstdint>

#include "station/station.h"

namespace tamblin {

inline constexpr int32_t kDetectLoaderPassRan = 4;

// Identifies the flash behind a slot's controller: reads the chip IDs, finds the type in
// the flash library, records it in the slot and on the settings page, and shows a result
// containing "FlashID". In low-level and fast modes a drive without a loader configuration
// first gets a loader pass (the production sequence writes the scan code and resets the
// drive). Runs on the station thread.
//
// Returns 0 when the type is identified, kDetectLoaderPassRan after a loader pass, -1 when
// no flash answers, the type is not in the library, or the ID cannot be read (shown in red;
// the slot keeps no stale type).
int32_t DetectFlash(Station& station, int slot, platform::DeviceHandle device);

// Whether block 0 of chip 0 begins with the configuration sector of a loader pass.
bool LoaderPresent(Station& station, int slot);

}  // namespace tamblin
