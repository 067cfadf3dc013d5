#pragma once

#include "app/engine_steps.h"
#include "engine/production_sequence.h"

namespace tamblin {

// The engine as the station calls it: identification, the production sequence and the
// steps it drives. Steps given in `steps` replace the engine's own (tests script them); a
// step left empty is the engine's. Steps that another part provides and that are not built
// yet end the run with a red text that says they are missing.
class ProductionEngine : public EngineSteps {
 public:
  explicit ProductionEngine(SequenceSteps steps);

  int32_t Identify(Station& station, int slot) override;
  int32_t ProductionSequence(Station& station, int slot) override;
  int32_t ReviewRun(Station& station, int slot) override;
  int32_t CopyContent(Station& station, int slot) override;
  int32_t WriteSystemData(Station& station, int slot) override;
  int32_t WriteFileSystems(Station& station, int slot) override;

  // The engine's own steps: recovery, scan and format, and the system area builder.
  static SequenceSteps DefaultSteps();

 private:
  SequenceSteps steps_;
};

}  // namespace tamblin
