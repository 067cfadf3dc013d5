#include "engine/production_engine.h"

#include <string>

#include "engine/detection.h"
#include "engine/recovery.h"
#include "engine/review.h"
#include "engine/scan.h"
#include "engine/status_text.h"
#include "engine/system_area.h"
#include "engine/system_data_writer.h"

namespace tamblin {

namespace {

inline constexpr int32_t kStatusMissingStep = 0x8301;

int32_t Missing(Station& station, int slot, const char* what) {
  ShowStatusText(station, slot, std::string(what) + " is not available in this build",
                 TextColour::Red);
  station.SetBarPosition(slot, 0);
  return kStatusMissingStep;
}

// Fills empty steps with the engine's own.
SequenceSteps Complete(SequenceSteps steps) {
  if (!steps.RecoverOldBadBlocks) steps.RecoverOldBadBlocks = RecoverOldBadBlocks;
  if (!steps.ScanAndFormat) steps.ScanAndFormat = ScanAndFormat;
  if (!steps.BuildSystemArea) steps.BuildSystemArea = BuildSystemArea;
  if (!steps.WriteFileSystems) {
    steps.WriteFileSystems = [](Station& s, int slot) {
      return Missing(s, slot, "The file-system writer");
    };
  }
  if (!steps.CopyContent) {
    steps.CopyContent = [](Station& s, int slot) { return Missing(s, slot, "The file copy"); };
  }
  return steps;
}

}  // namespace

ProductionEngine::ProductionEngine(SequenceSteps steps) : steps_(Complete(std::move(steps))) {}

SequenceSteps ProductionEngine::DefaultSteps() { return Complete({}); }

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
