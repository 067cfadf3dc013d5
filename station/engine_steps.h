#pragma once

#include <cstdint>

namespace tamblin {

class Station;

// The preparation engine's operations as the slot control calls them. Each takes the
// station and a slot, shows its own progress and result on the slot's bar, and returns a
// status number (0 success). The station calls them on the threads noted; the engine
// implements them (tests script them).
class EngineSteps {
 public:
  virtual ~EngineSteps() = default;
  // Identification of a newly bound drive, on the station thread. May start a loader pass.
  virtual int32_t Identify(Station& station, int slot) = 0;
  // The production run, on the slot's worker thread, with the device open and RunFlag set.
  virtual int32_t ProductionSequence(Station& station, int slot) = 0;
  // The bad-block review run, on the worker thread; it opens and closes the device itself.
  virtual int32_t ReviewRun(Station& station, int slot) = 0;
  // The file copy for a drive that came back after production, on the station thread.
  virtual int32_t CopyContent(Station& station, int slot) = 0;
  // The system data writer and the file-system writer, on the slot's worker (on the station
  // thread for a loader pass); what the slots share they read on the station thread.
  virtual int32_t WriteSystemData(Station& station, int slot) = 0;
  virtual int32_t WriteFileSystems(Station& station, int slot) = 0;
};

}  // namespace tamblin
