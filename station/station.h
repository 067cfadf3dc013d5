#pragma once

#include <array>
#include <atomic>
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
#include "station/slot_context.h"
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
// list's selection and the chip-count spin edit (bounds 1 to 8), whether the engineering
// page shows a tool that keeps a slot's device open, and whether scans list bad blocks.
struct ProductionPage {
  int FlashTypeSelection = -1;
  int FlashCountSpin = 1;
  bool DeviceToolShown = false;
  // The bad-block view's "ListWhileFormating" check box: scans add tree lines while set.
  std::atomic<bool> ListWhileFormatting{false};
};

// How a slot's last production run ended, kept apart from what its bar shows later: a
// drive plugged back after a failed run is identified anew, but the run still failed.
struct RunEnd {
  int32_t Status = 0;
  std::string Text;  // the bar's text, in the message table's bytes
  TextColour Colour = TextColour::Black;
  SlotPhase Phase = SlotPhase::Normal;
  platform::DriveIdentity Drive;
  uint64_t Number = 0;  // the slot's runs ended so far, this one included
};

// Owner of all run-time state: the settings record, the fourteen slot records and what each
// slot shows (button and bar), the active message table, the bad-block tree and the slot
// workers. It runs the station thread, which carries out device notifications, clicks, the
// one-second clock and the operations that workers hand over, one at a time.
//
// Threads: the station thread and the slot workers share the slot records as described in
// SlotContext. What a slot shows lives here behind a small lock, so a worker can set its bar
// while the station thread runs a long step for another slot; every change is posted to
// the view, never waited for.
class Station {
 public:
  struct Options {
    bool RunClock = true;  // a real one-second clock; tests tick by hand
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

  // --- Slot workers: one thread per running slot
  void SetWorkerBody(std::function<void(int slot)> body);
  // Called on the worker's thread after its pass has ended and it can be started again.
  void SetWorkerEnded(std::function<void(int slot)> ended);
  // Starts the slot's worker; does nothing and returns false while it still runs.
  bool StartWorker(int slot);
  bool WorkerRunning(int slot) const;

  // --- The two workers beside the slots: the desktop's pop-ups, run from start-up to the
  // close, and the storage library's cleanup, a pass per start of all slots.
  BackgroundWorker& KillWinThread() { return kill_win_thread_; }
  BackgroundWorker& DelErrDevThread() { return del_err_dev_thread_; }

  // --- State
  SlotContext& Slot(int slot) { return slots_[static_cast<std::size_t>(slot)]; }
  ProductionSettings& Settings() { return *settings_; }
  const MessageTable& Table() const { return *table_.load(); }
  void SetTable(const MessageTable& table) { table_.store(&table); }
  ProductionPage& Page() { return page_; }
  platform::System& System() { return services_.System; }
  platform::DeviceManager& Devices() { return services_.Devices; }
  platform::UsbService& Usb() { return services_.Usb; }
  platform::VolumeFiles* Files() { return services_.Files; }
  platform::Desktop* Desktop() { return services_.Desktop; }
  platform::StorageLibrary* Storage() { return services_.Storage; }
  const std::filesystem::path& Folder() const { return folder_; }
  std::filesystem::path SettingsFile() const;
  BadBlockTree& Tree() { return tree_; }
  StationView& View() { return view_; }
  std::string Message(uint32_t number) const;

  // --- What a slot shows
  void SetBarText(int slot, std::string_view text, TextColour colour);
  // Shows the slot's StatusText on its bar.
  void ShowStatus(int slot, TextColour colour);
  std::string BarText(int slot) const;
  TextColour BarColour(int slot) const;
  void SetBarPosition(int slot, int percent);
  void SetButton(int slot, std::string_view caption, bool enabled);
  std::string ButtonCaption(int slot) const;
  bool ButtonEnabled(int slot) const;
  // Frees a slot's binding: empty caption, disabled button, empty bar, no drive letter.
  void ReleaseBinding(int slot);
  // The identity of the drive bound to a slot (kept after its release, for reports).
  void SetSlotDrive(int slot, platform::DriveIdentity drive);
  platform::DriveIdentity SlotDrive(int slot) const;
  // A run has ended with `status`: keeps it with the bar's text, colour and the slot's
  // phase as they are now (call after the step that ends it).
  void NoteRunEnd(int slot, int32_t status);
  std::optional<RunEnd> LastRunEnd(int slot) const;
  // Where the slot's last run put the drive's blocks (none before a system area was built).
  void NoteBlockLayout(int slot, BlockLayout layout);
  std::optional<BlockLayout> LastBlockLayout(int slot) const;

  // A drive reset by its loader pass comes back presenting the loader's serial; the one it
  // arrived with is kept by its port (a drive whose port is unknown keeps nothing).
  void NoteSerialBeforeReset(const platform::DriveIdentity& drive, int slot);
  std::optional<std::string> TakeSerialBeforeReset(const std::string& port);
  // The drives reset by their loader pass that are not back, with the slot each left.
  std::vector<std::pair<platform::DriveIdentity, int>> DrivesAwayForReset() const;

  // --- Drives refused or lost (posted as DriveNoteUpdate too). A note replaces an older
  // one of the same drive; binding a drive takes its notes back.
  void NoteDrive(DriveNoteUpdate note);
  void ForgetDriveNotes(const platform::DriveIdentity& drive);
  std::vector<DriveNoteUpdate> DriveNotes() const;

  void SetStopAllEnabled(bool enabled);
  bool StopAllEnabled() const { return stop_all_enabled_.load(); }

  // --- An arrival refused because its slot was running (a drive reset at the end of its
  // run can be back before the run has ended); the worker replays it when the run ends.
  void NoteMissedArrival(int slot, char letter);
  char TakeMissedArrival(int slot);  // 0 when none

  // --- Questions. on_answer runs on the thread that answers, at once, so that a stop
  // reaches the slots even while the station thread is busy; it may only do what is safe
  // from any thread (the station's own questions clear RunFlag).
  void Ask(uint32_t text, uint32_t caption, std::function<void(bool ok)> on_answer);
  void Answer(uint64_t id, bool ok);

  // --- Clock: one tick adds a second to every running slot.
  void Tick();

  // --- The engine, and the system area and file-system steps of a slot's run
  void SetEngine(EngineSteps& engine) { engine_ = &engine; }
  EngineSteps& Engine() { return *engine_; }
  // Run on the calling thread, so that the writes and read-backs of different slots overlap;
  // the engine takes what the slots share (the libraries, the live options) on the station
  // thread. -1 when the station has stopped before it could.
  int32_t WriteSysData(int slot);
  int32_t CreateFAT(int slot);

  // Incrementing serials from a store the station shares: `count` counter values from the
  // first returned (at least `floor`), or nothing with the reason. Unset, the settings'
  // own SerialCounter is the only counter. Called on the station thread.
  using SerialCounterSource = std::function<std::optional<int64_t>(
      std::string_view series, int64_t floor, int64_t count, std::string* error)>;
  void SetSerialCounterSource(SerialCounterSource source) { serial_source_ = std::move(source); }
  const SerialCounterSource& SerialCounters() const { return serial_source_; }

  // Device notifications, delivered on the station thread to the arrival handler.
  void SetDeviceEventHandler(std::function<void(const platform::DeviceEvent&)> handler);

 private:
  struct SlotWidgets {
    std::string Caption;
    bool Enabled = false;
    std::string BarText;
    TextColour Colour = TextColour::Black;
    int Position = 0;
    platform::DriveIdentity Drive;
    std::optional<RunEnd> LastRun;
    std::optional<BlockLayout> Layout;
  };
  struct Worker {
    std::thread Thread;
    std::atomic<bool> Running{false};
  };

  void Loop();

  StationServices services_;
  StationView& view_;
  std::filesystem::path folder_;
  Options options_;
  std::unique_ptr<ProductionSettings> settings_;
  std::array<SlotContext, kSlotCount> slots_;
  std::atomic<const MessageTable*> table_;
  ProductionPage page_;
  BadBlockTree tree_;
  std::atomic<bool> stop_all_enabled_{false};

  mutable std::mutex widgets_mutex_;
  std::array<SlotWidgets, kSlotCount> widgets_;
  std::vector<DriveNoteUpdate> drive_notes_;
  std::map<std::string, std::pair<std::string, int>> away_for_reset_;  // port: serial, slot
  std::array<std::atomic<char>, kSlotCount> missed_arrivals_{};

  std::mutex questions_mutex_;
  std::map<uint64_t, std::function<void(bool)>> questions_;
  uint64_t next_question_ = 1;

  EngineSteps* engine_ = nullptr;
  SerialCounterSource serial_source_;
  std::function<void(int)> worker_body_;
  std::function<void(int)> worker_ended_;
  std::array<Worker, kSlotCount> workers_;
  std::mutex workers_mutex_;

  std::function<void(const platform::DeviceEvent&)> device_handler_;

  BackgroundWorker kill_win_thread_;
  BackgroundWorker del_err_dev_thread_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread::id thread_id_;
  std::thread thread_;
};

}  // namespace tamblin
