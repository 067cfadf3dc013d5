/*
 * Plugs the volume code's zone writer and file copy into the default production steps, and records
 * under a mutex what each slot's run returned.
 */
#include "app/station_engine.h"

#include "volume/content_copy.h"
#include "volume/zone_writer.h"

namespace tamblin {

SequenceSteps StationSteps() {
  SequenceSteps steps = ProductionEngine::DefaultSteps();
  steps.WriteFileSystems = CreateFileSystems;
  steps.CopyContent = CopyContent;
  return steps;
}

int32_t StationEngine::ProductionSequence(Station& station, int slot) {
  int32_t status = ProductionEngine::ProductionSequence(station, slot);
  // Locked only after the run, so slots producing at once don't wait for each other.
  std::lock_guard lock(mutex_);
  statuses_[slot] = status;
  return status;
}

std::optional<int32_t> StationEngine::LastStatus(int slot) const {
  std::lock_guard lock(mutex_);
  auto it = statuses_.find(slot);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tamblin
