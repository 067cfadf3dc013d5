/*
 * Forwards each call from the station to the code that does the work: detection, review,
 * verification and system data are free functions, while the content copy and the file systems go
 * through the replaceable functions in steps_.
 */
#include "engine/production_engine.h"

#include "engine/detection.h"
#include "engine/review.h"
#include "engine/system_data_writer.h"
#include "zones/product_check.h"

namespace tamblin {

IdentifyEnd ProductionEngine::Identify(Station& station, int slot) {
  return DetectFlash(station, slot);
}

RunOutcome ProductionEngine::ProductionSequence(RunContext& run) {
  return RunProduction(run, steps_);
}

// The tamblin:: prefix is needed: an unqualified name would find this member, which hides the free
// function.
Status ProductionEngine::ReviewRun(RunContext& run) { return tamblin::ReviewRun(run); }

Status ProductionEngine::CopyContent(RunContext& run) { return steps_.CopyContent(run); }

DriveVerification ProductionEngine::VerifyProduct(RunContext& run, const RunOutcome& produced) {
  return tamblin::VerifyProduct(run, produced);
}

Status ProductionEngine::WriteSystemData(RunContext& run) { return tamblin::WriteSystemData(run); }

Status ProductionEngine::WriteFileSystems(RunContext& run) { return steps_.WriteFileSystems(run); }

}  // namespace tamblin
