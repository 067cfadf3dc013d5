#pragma once

#include <cstdint>

#include "station/run_outcome.h"
#include "station/status.h"

namespace tamblin {

class Station;
class RunContext;

// How identification ended. A loader pass is no failure and no result: the drive was reset
// and is away until it comes back to be identified.
enum class IdentifyEnd : uint8_t { Found, Unknown, Failed, LoaderPass };

// The preparation engine's operations as the slot control calls them. Each shows its own
// progress and result on the slot's bar. The station calls them on the threads noted; the
// engine implements them (tests script them).
class EngineSteps {
 public:
  virtual ~EngineSteps() = default;
  // Identification of a newly bound drive, on the station thread, with the slot's device
  // open. May give the drive its loader pass (through ProductionSequence).
  virtual IdentifyEnd Identify(Station& station, int slot) = 0;
  // The production run (or a loader pass), with the device open and RunFlag set: on the
  // slot's worker (a loader pass on the station thread). Its outcome, made as it ends.
  virtual RunOutcome ProductionSequence(RunContext& run) = 0;
  // The bad-block review run, on the worker thread; it opens and closes the device itself.
  virtual Status ReviewRun(RunContext& run) = 0;
  // The file copy for a drive that came back after production, on the station thread.
  virtual Status CopyContent(RunContext& run) = 0;
  // The verify step of a finished run (`produced`) whose drive is back as the product, on
  // the slot's worker; it opens the device itself and leaves it open for the caller.
  virtual DriveVerification VerifyProduct(RunContext& run, const RunOutcome& produced) = 0;
  // The system data writer and the file-system writer, on the slot's worker (on the station
  // thread for a loader pass).
  virtual Status WriteSystemData(RunContext& run) = 0;
  virtual Status WriteFileSystems(RunContext& run) = 0;
};

}  // namespace tamblin
