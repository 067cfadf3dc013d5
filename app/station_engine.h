#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "engine/production_engine.h"

namespace tamblin {

// The engine with every step the station has: the engine's own, the zone writer and the
// file copy of the volume code.
SequenceSteps StationSteps();

// The station's engine, keeping each slot's last production status: the number behind the
// slot's text, for reports.
class StationEngine : public ProductionEngine {
 public:
  StationEngine() : ProductionEngine(StationSteps()) {}
  int32_t ProductionSequence(Station& station, int slot) override;
  // None while the slot has not run.
  std::optional<int32_t> LastStatus(int slot) const;

 private:
  mutable std::mutex mutex_;
  std::map<int, int32_t> statuses_;
};

}  // namespace tamblin
