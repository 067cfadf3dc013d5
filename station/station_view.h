#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/devices.h"
#include "station/slot_life.h"
#include "station/text_colour.h"

// What the station shows, as updates posted to whoever displays it (the window, the
// terminal board, a test). Posting never waits for the display.
namespace tamblin {

// A slot's bar text in the active message table's bytes ("$p" stands for the percentage).
struct BarTextUpdate {
  int Slot;
  std::string Text;
  TextColour Colour;
};
struct BarPositionUpdate {
  int Slot;
  int Percent;
};
struct ButtonUpdate {
  int Slot;
  std::string Caption;
  bool Enabled;
};
struct StopAllUpdate {
  bool Enabled;
};
// The bad-block tree: Cleared set means the tree was emptied; otherwise the node was added,
// or its text changed when the node is known already.
struct TreeUpdate {
  bool Cleared = false;
  uint32_t Node = 0;
  uint32_t Parent = 0;  // 0 for a slot's root node
  std::string Text;
};
// A question for the operator (message numbers for text and caption, OK and Cancel).
// Whoever shows it answers with Station::Answer(Id, ok).
struct QuestionUpdate {
  uint64_t Id;
  uint32_t TextNumber;
  uint32_t CaptionNumber;
  int Slot = -1;  // the slot it asks about, or -1 for the station
};

// Why a drive is not in a slot although it was plugged in.
enum class DriveNoteReason : uint8_t {
  UnsupportedRevision,  // its firmware revision is none the station knows; Detail: the revision
  NotAStationDrive,     // no USB storage interface of its own
  NoFreeSlot,           // every slot is bound
  LeftBeforeRun,        // identified, then gone before its run; Slot: the slot it left
  NotBack,              // reset by its loader pass and not back when all were started
  UnmappedSocket,       // on a USB port the socket map does not name; Detail: the port
};

// A drive the station refused at its arrival or lost sight of before its run, so that no
// drive vanishes without a word. A drive that is bound later takes its note back.
struct DriveNoteUpdate {
  DriveNoteReason Reason = DriveNoteReason::NotAStationDrive;
  char Letter = 0;
  platform::DriveIdentity Drive;  // as far as it could be read
  int Slot = -1;
  std::string Detail;
};

// A slot's life changed (the station thread's truth, as a copy).
struct SlotUpdate {
  int Slot;
  SlotLife Life;
};
// A run ended: its outcome, published once per run. `Run` counts the slot's runs from 1.
struct RunEndedUpdate {
  int Slot;
  uint64_t Run;
  std::shared_ptr<const RunOutcome> Outcome;
};
// Whether the station has settled: no slot busy or waiting for its drive, no notification
// queued. Posted when it changes.
struct SettledUpdate {
  bool Settled;
};

// Detection chose the settings page's flash type item (-1: none) and chip count.
struct FlashChoiceUpdate {
  int Item;
  int ChipCount;
};

using ViewUpdate = std::variant<BarTextUpdate, BarPositionUpdate, ButtonUpdate, StopAllUpdate,
                                TreeUpdate, QuestionUpdate, DriveNoteUpdate, SlotUpdate,
                                RunEndedUpdate, SettledUpdate, FlashChoiceUpdate>;

class StationView {
 public:
  virtual ~StationView() = default;
  // Called from any station thread; must return at once (queue, never display here).
  virtual void Post(ViewUpdate update) = 0;
};

// A view that only queues; its owner drains the queue on its own thread, and may sleep
// until something is posted.
class QueuedStationView : public StationView {
 public:
  void Post(ViewUpdate update) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(update));
    }
    posted_.notify_all();
  }
  std::vector<ViewUpdate> Drain() {
    std::lock_guard lock(mutex_);
    std::vector<ViewUpdate> out(std::make_move_iterator(queue_.begin()),
                                std::make_move_iterator(queue_.end()));
    queue_.clear();
    return out;
  }
  // Waits until an update is queued or the time passes; true when one is queued.
  bool WaitForUpdate(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, timeout, [this] { return !queue_.empty(); });
  }
  // Wakes a waiter without an update (a signal came).
  void Wake() { posted_.notify_all(); }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<ViewUpdate> queue_;
};

}  // namespace tamblin
