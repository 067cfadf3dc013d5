#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/devices.h"
#include "station/run_outcome.h"

// A slot's life as the station thread keeps it. Only the station thread changes it; every
// other thread reads a copy. What the slot's button and bar show is rendered from it.
namespace tamblin {

enum class SlotStage : uint8_t {
  Free,          // no drive
  Bound,         // a drive took the slot; its identification is queued
  Identifying,   // identification runs (on the station thread)
  LoaderPass,    // identification gives the drive its loader pass
  Identified,    // identification ended (its result, good or not, is shown): ready to start
  Running,       // a production run, from the click that starts it to its outcome
  Reviewing,     // the bad-block review run
  AwayForReset,  // the station reset the drive and waits for it to come back
  Ended,         // the drive is still bound, its last run ended (LastRun)
};

const char* StageName(SlotStage stage);

// Why a drive is away: the station asked for its reset.
enum class AwayReason : uint8_t {
  None,
  LoaderPass,  // to come back running its loader, for identification
  Copy,        // to come back as the product, for its file copy
  Verify,      // to come back as the product, to be read as a host reads it
};

// The drive belongs to a run that waits for it: the run ends once it is back.
inline bool AwayForItsRun(AwayReason why) {
  return why == AwayReason::Copy || why == AwayReason::Verify;
}

// What identification made of the slot's drive.
enum class Identification : uint8_t {
  None,     // not identified (yet)
  Found,    // its flash type was found: "FlashID" on the bar
  Unknown,  // no flash type matches, or no chip answers: "FlashID" on the bar, red
  Failed,   // its ID could not be read, or its loader pass failed: the error on the bar
  Chosen,   // automatic selection is off: the chosen type, "Ready" on the bar
};

struct SlotLife {
  SlotStage Stage = SlotStage::Free;
  // The bound volume's letter; 0 when no volume is bound (free, or away once its departure
  // was announced).
  char Letter = 0;
  // The drive of the slot: bound now, away, or the last one (for reports). Its serial is
  // the one it arrived with, also when it comes back from a reset presenting another.
  platform::DriveIdentity Drive;
  Identification Identified = Identification::None;
  AwayReason Away = AwayReason::None;
  // Runs started and ended so far; a run is in progress while they differ.
  uint64_t RunsStarted = 0;
  uint64_t RunsEnded = 0;
  // The last run's outcome (Ended{outcome}); kept, also once the drive has left, until the
  // next run ends.
  std::shared_ptr<const RunOutcome> LastRun;

  bool Bound() const { return Letter != 0; }
  // A run or the review goes on: the slot's record is its worker's.
  bool Working() const { return Stage == SlotStage::Running || Stage == SlotStage::Reviewing; }
  // Bound and doing nothing: a click may start it.
  bool Idle() const {
    return Bound() && (Stage == SlotStage::Identified || Stage == SlotStage::Ended);
  }
  // Something goes on that a settled station waits for.
  bool Busy() const {
    return Stage == SlotStage::Bound || Stage == SlotStage::Identifying ||
           Stage == SlotStage::LoaderPass || Stage == SlotStage::Running ||
           Stage == SlotStage::Reviewing || Stage == SlotStage::AwayForReset;
  }
};

}  // namespace tamblin
