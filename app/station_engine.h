#pragma once

#include "engine/production_engine.h"

namespace tamblin {

// The engine with every step the station has: the engine's own, the zone writer and the
// file copy of the volume code.
SequenceSteps StationSteps();

}  // namespace tamblin
