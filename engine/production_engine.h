#pragma once

#include "engine/production_sequence.h"
#include "station/engine_steps.h"

namespace tamblin {

// The engine as the station calls it: identification, the production sequence and the
// steps it drives, the review, and the system area and file-system writers.
// Tests may put stand-ins for single steps into `steps`.
class ProductionEngine : public EngineSteps {
 public:
  explicit ProductionEngine(SequenceSteps steps = {}) : steps_(std::move(steps)) {}

  int32_t Identify(Station& station, int slot) override;
  int32_t ProductionSequence(Station& station, int slot) override;
  int32_t ReviewRun(Station& station, int slot) override;
  int32_t CopyContent(Station& station, int slot) override;
  int32_t WriteSystemData(Station& station, int slot) override;
  int32_t WriteFileSystems(Station& station, int slot) override;

 private:
  SequenceSteps steps_;
};

}  // namespace tamblin
