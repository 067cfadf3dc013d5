#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "station/station.h"

// The window's side of the station view. Station threads post; the latest update per slot
// and kind waits here, and one queued wake-up per batch brings it to the GUI thread, so a
// slot that updates its bar a thousand times a second costs the window one pass a frame:
// a wake-up that comes sooner than a frame after the last pass waits for the frame.
namespace tamblin::gui {

struct PendingUpdates {
  std::array<std::optional<BarTextUpdate>, kSlotCount> BarTexts;
  std::array<std::optional<BarPositionUpdate>, kSlotCount> BarPositions;
  std::array<std::optional<ButtonUpdate>, kSlotCount> Buttons;
  std::optional<StopAllUpdate> StopAll;
  // Each slot's life as the station last told it.
  std::array<std::optional<SlotLife>, kSlotCount> Lives;
  // Tree lines and questions are never merged: each one counts.
  std::vector<TreeUpdate> TreeLines;
  std::vector<QuestionUpdate> Questions;
  bool DriveNotesChanged = false;  // a drive was refused or lost (its note is the station's)
  std::optional<FlashChoiceUpdate> FlashChoice;  // the last detection's flash type and count
};

class WindowView final : public StationView {
 public:
  // `receiver` must outlive every station thread that posts. `apply` runs on `receiver`'s thread
  // (the GUI thread) once per wake-up.
  WindowView(QObject* receiver, std::function<void(PendingUpdates)> apply);

  void Post(ViewUpdate update) override;

  // Wake-ups queued so far, for the benchmark and tests of the coalescing.
  uint64_t WakeUps() const;

 private:
  void Deliver();

  QObject* receiver_;  // outlives the station, and with it every Post
  std::function<void(PendingUpdates)> apply_;
  mutable std::mutex mutex_;
  PendingUpdates pending_;
  bool wake_up_queued_ = false;
  uint64_t wake_ups_ = 0;
  QElapsedTimer last_pass_;  // GUI thread only
};

}  // namespace tamblin::gui
