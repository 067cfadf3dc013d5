#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "platform/desktop.h"
#include "platform/devices.h"
#include "platform/storage_library.h"
#include "platform/system.h"
#include "platform/volume_files.h"
#include "settings/production_settings.h"
#include "station/background_worker.h"
#include "station/bad_block_tree.h"
#include "station/block_layout.h"
#include "station/engine_steps.h"
#include "station/message_table.h"
#include "station/run_context.h"
#include "station/run_outcome.h"
#include "station/slot_context.h"
#include "station/slot_life.h"
#include "station/station_view.h"

namespace tamblin {

struct StationServices {
  platform::System& System;
  platform::DeviceManager& Devices;
  platform::UsbService& Usb;
  // File calls on the drives' volumes, for the content copy; none: the copy fails.
  platform::VolumeFiles* Files = nullptr;
  // The desktop whose own pop-ups the station closes; none: it closes none.
  platform::Desktop* Desktop = nullptr;
  // The system's removable-storage library; none: there is nothing to clear.
  platform::StorageLibrary* Storage = nullptr;
};

// The state of the settings pages that detection and the slots share: the flash-type
// list's selection and the chip-count spin edit (bounds 1 to 8), and whether the
// engineering page shows a tool that keeps a slot's device open. Station thread only.
struct ProductionPage {
  int FlashTypeSelection = -1;
  int FlashCountSpin = 1;
  bool DeviceToolShown = false;
};

// What a slot's worker does when it starts.
enum class WorkerJob : uint8_t {
  Production,
  Review,
  Verify,  // the drive of a finished run, back as the product, read as a host reads it
};

// Owner of all run-time state: the settings record, the fourteen slot records and their
// lives, what each slot shows (button and bar, rendered from its life and the engine's
// texts), the active message table, the bad-block tree and the slot workers. It runs the
// station thread, which carries out device notifications, clicks, the one-second clock and
// the operations that must run one at a time, and is the only thread that changes a slot's
// life; it publishes every change to its view and its observers.
//
// Threads: a slot's worker uses its slot record while the slot runs; the station thread
// leaves a running slot's record alone (RunFlag, the stop token, and the clock excepted).
// What a slot shows and its life are read from any thread as copies, under a lock; every
// change is posted to the view, never waited for.
class Station {
 public:
  struct Options {
    bool RunClock = true;  // a real one-second clock; tests tick by hand
    // Between tries of a file on a volume that may still be coming up after its drive's
    // reset; a real drive's volume takes seconds, a virtual one's milliseconds.
    std::chrono::milliseconds VolumeRetryPause{1000};
    // The bench's sockets: each USB port's slot (0 to 13), so that a slot is always the same
    // socket. Empty: a drive takes the first free slot.
    std::map<std::string, int> Sockets = {};
  };

  Station(StationServices services, StationView& view, std::filesystem::path folder,
          Options options);
  Station(StationServices services, StationView& view, std::filesystem::path folder)
      : Station(services, view, std::move(folder), Options{}) {}
  // Stops the station thread, asks running slots to stop and waits for their workers.
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // --- The station thread
  // Queues a task; tasks run in order on the station thread.
  void Post(std::function<void()> task);
  // Runs a task on the station thread and waits for it (directly when already there).
  // False when the station has stopped and the task did not run.
  bool RunSynchronized(const std::function<void()>& task);
  // Waits until every task queued before the call has run.
  void WaitIdle();
  bool OnStationThread() const;
  // Stops a debug build when called off the station thread.
  void AssertStationThread() const;

  // --- Observers: each gets every update the view gets, in the same order. They must not
  // block (queue, never work, in Post). Subscribe before the station runs, or from the
  // station thread; an observer unsubscribes before it goes.
  void Subscribe(StationView& observer);
  void Unsubscribe(StationView& observer);

  // --- Slot workers: one thread per running slot
  void SetWorkerBody(std::function<void(int slot, WorkerJob job)> body);
  // True while the slot's worker thread has not ended its pass.
  bool WorkerRunning(int slot) const;

  // --- The two workers beside the slots: the desktop's pop-ups, run from start-up to the
  // close, and the storage library's cleanup, a pass per start of all slots.
  BackgroundWorker& KillWinThread() { return kill_win_thread_; }
  BackgroundWorker& DelErrDevThread() { return del_err_dev_thread_; }

  // --- State
  SlotContext& Slot(int slot) { return slots_[static_cast<std::size_t>(slot)]; }
  // The settings record belongs to the station thread; runs read their plan instead.
  ProductionSettings& Settings();
  const MessageTable& Table() const { return *table_.load(); }
  void SetTable(const MessageTable& table) { table_.store(&table); }
  ProductionPage& Page();
  // Detection found a drive's flash type: the page's list and spin show it, and the view is
  // told so that the page it shows (and stores later) agrees.
  void ShowFlashChoice(int item, int chip_count);
  // The two values a running scan reads live; the station thread writes them.
  const LiveValues& Live() const { return live_; }
  void SetListWhileFormatting(bool on) { live_.ListWhileFormatting = on; }
  // Runs started from now on reset their drive once finished and read it back as a host
  // would before they end.
  void SetVerifyDrives(bool on) { verify_drives_ = on; }
  bool VerifyDrives() const { return verify_drives_.load(); }
  // The options changed: what runs read live follows them.
  void OptionsChanged();
  platform::System& System() { return services_.System; }
  platform::DeviceManager& Devices() { return services_.Devices; }
  platform::UsbService& Usb() { return services_.Usb; }
  platform::VolumeFiles* Files() { return services_.Files; }
  std::chrono::milliseconds VolumeRetryPause() const { return options_.VolumeRetryPause; }
  bool HasSocketMap() const { return !options_.Sockets.empty(); }
  // The slot of a drive on this USB port, where the socket map names the port.
  std::optional<int> SlotOfSocket(const std::string& port) const;
  platform::Desktop* Desktop() { return services_.Desktop; }
  platform::StorageLibrary* Storage() { return services_.Storage; }
  const std::filesystem::path& Folder() const { return folder_; }
  std::filesystem::path SettingsFile() const;
  BadBlockTree& Tree() { return tree_; }
  StationView& View() { return view_; }
  std::string Message(uint32_t number) const;

  // --- A slot's life, as a copy; and whether the station has settled: no slot busy, no
  // drive away and no notification waiting.
  SlotLife Life(int slot) const;
  bool Settled() const { return settled_.load(); }
  // Waits until the condition holds of the slots' lives (checked at each change), or the
  // time-out passes; false then. Not on the station thread.
  bool WaitForLives(const std::function<bool(const std::array<SlotLife, kSlotCount>&)>& condition,
                    std::chrono::milliseconds timeout);
  bool WaitForSettled(std::chrono::milliseconds timeout);
  // Waits until no slot runs (drives away for their reset may still be awaited).
  bool WaitForRunsToEnd(std::chrono::milliseconds timeout);
  // The plan of the slot's current (or last) run.
  std::shared_ptr<const RunPlan> PlanOf(int slot) const;

  // --- A slot's life changes; station thread only. Each publishes the slot's life and
  // renders its button and bar.
  // A drive takes the slot (a drive back from its reset for the copy keeps the identity it
  // had; one back from its loader pass takes back the serial it had before), and its
  // identification, or its copy step, is queued.
  void BindDrive(int slot, char letter, const std::string& path, platform::DriveIdentity drive);
  void BeginIdentification(int slot);
  void BeginLoaderPass(int slot);
  void EndIdentification(int slot, Identification result);
  // The station asks for the drive's reset: it counts as away from now on.
  void DriveAway(int slot, AwayReason why);
  // The drive's volume left, or its device no longer opens: the slot is free (a running
  // slot keeps its drive until the run has ended; a slot waiting for its drive keeps
  // waiting).
  void DriveLeft(int slot);
  // Starts the slot's worker on `plan`: production (a run) or the review. False when the
  // slot is not idle.
  bool StartRun(int slot, std::shared_ptr<const RunPlan> plan, WorkerJob job);
  // The worker's run has ended with its outcome. A run that reset its drive for the copy
  // waits for it; any other ends here, published once.
  void EndRun(int slot, std::shared_ptr<const RunOutcome> outcome);
  void EndReview(int slot);
  // The copy step's result for a drive that came back: its run ends.
  void EndCopy(int slot, Status status, std::string text, TextColour colour);
  // The drive of a run waiting for its check is back: the slot's worker checks it. False
  // when the slot waits for no check.
  bool StartVerify(int slot);
  // The check's result: the run ends, failed when the drive is not what the run wrote.
  void EndVerify(int slot, DriveVerification check);
  // The slot's drive is no longer waited for (a click on the slot, or "全部开始"): a run
  // waiting for its copy ends as not copied; a loader pass's drive is noted as not back.
  void GiveUpWait(int slot);
  // The provisional outcome of a run waiting for its copy or check; none otherwise. Any
  // thread (the check's worker reads the run it checks).
  std::shared_ptr<const RunOutcome> AwaitedRun(int slot) const;
  // An arrival for a slot whose worker has not ended yet, taken once it has.
  void DeferArrival(int slot, char letter);

  // --- What a slot shows
  // A click on the slot could not start it: why, on its bar, over any result it held.
  void ShowRefusedStart(int slot, std::string_view text);
  // The bar's text from the engine. While the slot holds a failed run's result (until its
  // next run starts), identification texts do not cover it.
  void SetBarText(int slot, std::string_view text, TextColour colour);
  // Shows the slot's StatusText on its bar.
  void ShowStatus(int slot, TextColour colour);
  std::string BarText(int slot) const;
  TextColour BarColour(int slot) const;
  void SetBarPosition(int slot, int percent);
  std::string ButtonCaption(int slot) const;
  bool ButtonEnabled(int slot) const;

  // A drive reset by its loader pass comes back presenting the loader's serial; the one it
  // had is kept by its port from the moment of the reset (a drive whose port is unknown
  // keeps nothing). Station thread.
  std::optional<std::string> TakeSerialBeforeReset(const std::string& port);

  // --- Drives refused or lost (posted as DriveNoteUpdate too). A note replaces an older
  // one of the same drive; binding a drive takes its notes back.
  void NoteDrive(DriveNoteUpdate note);
  void ForgetDriveNotes(const platform::DriveIdentity& drive);
  std::vector<DriveNoteUpdate> DriveNotes() const;

  void SetStopAllEnabled(bool enabled);
  bool StopAllEnabled() const { return stop_all_enabled_.load(); }

  // --- Questions. on_answer runs on the thread that answers, at once, so that a stop
  // reaches the slots even while the station thread is busy; it may only do what is safe
  // from any thread (the station's own questions clear RunFlag).
  void Ask(uint32_t text, uint32_t caption, std::function<void(bool ok)> on_answer, int slot = -1);
  void Answer(uint64_t id, bool ok);

  // --- Clock: one tick adds a second to every running slot.
  void Tick();

  // --- The engine
  void SetEngine(EngineSteps& engine) { engine_ = &engine; }
  EngineSteps& Engine() { return *engine_; }

  // Incrementing serials from a store the station shares: `count` counter values from the
  // first returned (at least `floor`), or nothing with the reason. Unset, the settings'
  // own SerialCounter is the only counter. Called on the station thread.
  using SerialCounterSource = std::function<std::optional<int64_t>(
      std::string_view series, int64_t floor, int64_t count, std::string* error)>;
  void SetSerialCounterSource(SerialCounterSource source) { serial_source_ = std::move(source); }
  const SerialCounterSource& SerialCounters() const { return serial_source_; }

  // Device notifications, delivered on the station thread to the arrival handler.
  void SetDeviceEventHandler(std::function<void(const platform::DeviceEvent&)> handler);
  // The handler of arrivals held back for a slot's worker, once it has ended.
  void SetDeferredArrivalHandler(std::function<void(int slot, char letter)> handler);
  // Identification (or the copy step) of a drive just bound, queued by BindDrive.
  void SetIdentificationHandler(std::function<void(int slot)> handler);

 private:
  // What a slot shows, rendered.
  struct Shown {
    std::string Caption;
    bool Enabled = false;
    std::string BarText;
    TextColour Colour = TextColour::Black;
    int Position = 0;
    // A failed run's text stays on the bar until the slot's next run starts.
    bool HoldsResult = false;
  };
  struct Worker {
    std::thread Thread;
    std::atomic<bool> Running{false};
  };

  void Loop();
  void Publish(ViewUpdate update);
  // After a change of the slot's life: renders its button, publishes its life, and wakes
  // whoever waits for the lives. Station thread.
  void Changed(int slot) EXCLUDES(state_mutex_);
  void UpdateSettled();
  void StartWorker(int slot, WorkerJob job);
  SlotLife& LifeOf(int slot) REQUIRES(state_mutex_) {
    return lives_[static_cast<std::size_t>(slot)];
  }
  void ShowText(int slot, std::string_view text, TextColour colour, bool force)
      EXCLUDES(state_mutex_);
  void FinishRun(int slot, std::shared_ptr<const RunOutcome> outcome);
  std::shared_ptr<const RunOutcome> TakeAwaitedRun(int slot) EXCLUDES(state_mutex_);
  // The check's result on a finished run's outcome: its verdict and text.
  void ApplyVerification(RunOutcome& outcome, DriveVerification check) const;

  StationServices services_;
  StationView& view_;
  std::filesystem::path folder_;
  Options options_;
  std::unique_ptr<ProductionSettings> settings_;
  std::array<SlotContext, kSlotCount> slots_;
  std::atomic<const MessageTable*> table_;
  ProductionPage page_;
  LiveValues live_;
  std::unique_ptr<StationView> fanout_;  // the tree's updates, published as the others
  BadBlockTree tree_;
  std::atomic<bool> stop_all_enabled_{false};
  std::atomic<bool> settled_{true};
  std::atomic<bool> verify_drives_{false};

  // Order: state_mutex_ before observers_mutex_.
  mutable Mutex state_mutex_;
  std::condition_variable_any lives_cv_;
  std::array<SlotLife, kSlotCount> lives_ GUARDED_BY(state_mutex_);
  std::array<Shown, kSlotCount> shown_ GUARDED_BY(state_mutex_);
  std::array<std::shared_ptr<const RunPlan>, kSlotCount> plans_ GUARDED_BY(state_mutex_);
  std::vector<DriveNoteUpdate> drive_notes_ GUARDED_BY(state_mutex_);

  // Runs that wait for their drive's return, and the check's worker reads its run here.
  std::array<std::shared_ptr<const RunOutcome>, kSlotCount> awaited_runs_ GUARDED_BY(state_mutex_);

  // The station thread's own.
  std::array<char, kSlotCount> deferred_arrivals_{};
  std::array<bool, kSlotCount> left_while_running_{};
  std::map<std::string, std::string> serial_before_reset_;  // port: serial

  mutable Mutex observers_mutex_;
  std::vector<StationView*> observers_ GUARDED_BY(observers_mutex_);

  std::mutex questions_mutex_;
  std::map<uint64_t, std::function<void(bool)>> questions_;
  uint64_t next_question_ = 1;

  EngineSteps* engine_ = nullptr;
  SerialCounterSource serial_source_;
  std::function<void(int, WorkerJob)> worker_body_;
  std::array<Worker, kSlotCount> workers_;

  std::function<void(const platform::DeviceEvent&)> device_handler_;
  std::function<void(int, char)> deferred_arrival_handler_;
  std::function<void(int)> identification_handler_;

  BackgroundWorker kill_win_thread_;
  BackgroundWorker del_err_dev_thread_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tamblin
