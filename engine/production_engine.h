#pragma once

#include "app/engine_steps.h"
#include "engine/production_sequence.h"

namespace tamblin {

// The engine as the station calls it: identification, the production sequence and the
// steps it drives. Steps of the sequence that another part of the engine provides are
// given in `steps`; a step left empty ends the run with a red text that says it is missing.
class ProductionEngine : public EngineSteps {
 public:
  explicit ProductionEngine(SequenceSteps steps);

  int32_t Identify(Station& station, int slot) override;
  int32_t ProductionSequence(Station& station, int slot) override;
  int32_t ReviewRun(Station& station, int slot) override;
  int32_t CopyContent(Station& station, int slot) override;
  int32_t WriteSystemData(Station& station, int slot) override;
  int32_t WriteFileSystems(Station& station, int slot) override;

  // The engine's own steps, with ScanAndFormat filled in.
  static SequenceSteps DefaultSteps();

 private:
  SequenceSteps steps_;
};

}  // namespace tamblin
