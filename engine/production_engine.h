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

  IdentifyEnd Identify(Station& station, int slot) override;
  RunOutcome ProductionSequence(RunContext& run) override;
  Status ReviewRun(RunContext& run) override;
  Status CopyContent(RunContext& run) override;
  DriveVerification VerifyProduct(RunContext& run, const RunOutcome& produced) override;
  Status WriteSystemData(RunContext& run) override;
  Status WriteFileSystems(RunContext& run) override;

 private:
  SequenceSteps steps_;
};

}  // namespace tamblin
