#include "engine/production_engine.h"

#include "engine/detection.h"
#include "engine/review.h"
#include "engine/system_data_writer.h"

namespace tamblin {

int32_t ProductionEngine::Identify(Station& station, int slot) {
  return DetectFlash(station, slot, station.Slot(slot).DeviceHandle);
}

int32_t ProductionEngine::ProductionSequence(Station& station, int slot) {
  return RunProduction(station, slot, steps_);
}

int32_t ProductionEngine::ReviewRun(Station& station, int slot) {
  return tamblin::ReviewRun(station, slot);
}

int32_t ProductionEngine::CopyContent(Station& station, int slot) {
  return steps_.CopyContent(station, slot);
}

int32_t ProductionEngine::WriteSystemData(Station& station, int slot) {
  return tamblin::WriteSystemData(station, slot);
}

int32_t ProductionEngine::WriteFileSystems(Station& station, int slot) {
  return steps_.WriteFileSystems(station, slot);
}

}  // namespace tamblin
