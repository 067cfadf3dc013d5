#include "engine/production_engine.h"

#include <string>

#include "engine/detection.h"
#include "engine/scan.h"
#include "engine/status_text.h"

namespace tamblin {

namespace {

inline constexpr int32_t kStatusMissingStep = 0x8301;

int32_t Missing(Station& station, int slot, const char* what) {
  ShowStatusText(station, slot, std::string(what) + " is not available in this build",
                 TextColour::Red);
  station.SetBarPosition(slot, 0);
  return kStatusMissingStep;
}

// Fills empty steps with one that fails visibly, never one that pretends to succeed.
SequenceSteps Complete(SequenceSteps steps) {
  if (!steps.RecoverOldBadBlocks) {
    steps.RecoverOldBadBlocks = [](Station& s, int slot, std::vector<uint32_t>&) {
      return Missing(s, slot, "Recovery of old bad blocks");
    };
  }
  if (!steps.ScanAndFormat) steps.ScanAndFormat = ScanAndFormat;
  if (!steps.BuildSystemArea) {
    steps.BuildSystemArea = [](Station& s, int slot, std::vector<uint32_t>&) {
      return Missing(s, slot, "The system area writer");
    };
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
  return Missing(station, slot, "The bad-block review");
}

int32_t ProductionEngine::CopyContent(Station& station, int slot) {
  return Missing(station, slot, "The file copy");
}

int32_t ProductionEngine::WriteSystemData(Station& station, int slot) {
  return Missing(station, slot, "The system data writer");
}

int32_t ProductionEngine::WriteFileSystems(Station& station, int slot) {
  return Missing(station, slot, "The file-system writer");
}

}  // namespace tamblin
