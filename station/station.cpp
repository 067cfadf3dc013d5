#include "station/station.h"

#include <chrono>
#include <cstring>
#include <future>

#include "settings/settings_file.h"

namespace tamblin {

Station::Station(StationServices services, StationView& view, std::filesystem::path folder,
                 Options options)
    : services_(services),
      view_(view),
      folder_(std::move(folder)),
      options_(options),
      settings_(ProductionSettings::Create()),
      table_(&EnglishTable()),
      tree_(view) {
  thread_ = std::thread([this] { Loop(); });
}

Station::~Station() {
  kill_win_thread_.Join();
  del_err_dev_thread_.Join();
  Devices().SetListener(nullptr);
  for (SlotContext& slot : slots_) slot.RunFlag = 0;
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  thread_.join();
  {
    // Tasks left in the queue are dropped: workers waiting for one are released.
    std::lock_guard lock(queue_mutex_);
    queue_.clear();
  }
  for (Worker& w : workers_) {
    if (w.Thread.joinable()) w.Thread.join();
  }
}

void Station::Post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  queue_cv_.notify_one();
}

bool Station::RunSynchronized(const std::function<void()>& task) {
  if (OnStationThread()) {
    task();
    return true;
  }
  // A dropped task breaks the promise, which releases the waiting worker.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  Post([done, &task] {
    task();
    done->set_value();
  });
  done.reset();
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

void Station::WaitIdle() {
  if (OnStationThread()) return;
  RunSynchronized([] {});
}

bool Station::OnStationThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void Station::Loop() {
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now() + std::chrono::seconds(1);
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    if (stopping_) return;
    if (queue_.empty()) {
      if (options_.RunClock) {
        queue_cv_.wait_until(lock, next_tick);
      } else {
        queue_cv_.wait(lock);
      }
    }
    if (stopping_) return;
    if (options_.RunClock && Clock::now() >= next_tick) {
      next_tick += std::chrono::seconds(1);
      lock.unlock();
      Tick();
      lock.lock();
      continue;
    }
    if (queue_.empty()) continue;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

void Station::SetWorkerBody(std::function<void(int)> body) { worker_body_ = std::move(body); }

void Station::SetWorkerEnded(std::function<void(int)> ended) { worker_ended_ = std::move(ended); }

bool Station::StartWorker(int slot) {
  std::lock_guard lock(workers_mutex_);
  Worker& w = workers_[static_cast<std::size_t>(slot)];
  if (w.Running.load()) return false;
  if (w.Thread.joinable()) w.Thread.join();  // the last pass has ended
  w.Running = true;
  w.Thread = std::thread([this, slot, &w] {
    worker_body_(slot);
    w.Running = false;
    if (worker_ended_) worker_ended_(slot);
  });
  return true;
}

bool Station::WorkerRunning(int slot) const {
  return workers_[static_cast<std::size_t>(slot)].Running.load();
}

std::filesystem::path Station::SettingsFile() const { return folder_ / kSettingsFileName; }

std::string Station::Message(uint32_t number) const {
  return MessageText(Table(), number, services_.System);
}

void Station::SetBarText(int slot, std::string_view text, TextColour colour) {
  {
    std::lock_guard lock(widgets_mutex_);
    SlotWidgets& w = widgets_[static_cast<std::size_t>(slot)];
    w.BarText = text;
    w.Colour = colour;
  }
  view_.Post(BarTextUpdate{slot, std::string(text), colour});
}

void Station::ShowStatus(int slot, TextColour colour) {
  const char* text = Slot(slot).StatusText;
  SetBarText(slot, std::string_view(text, strnlen(text, SlotContext::kStatusTextSize)), colour);
}

std::string Station::BarText(int slot) const {
  std::lock_guard lock(widgets_mutex_);
  return widgets_[static_cast<std::size_t>(slot)].BarText;
}

TextColour Station::BarColour(int slot) const {
  std::lock_guard lock(widgets_mutex_);
  return widgets_[static_cast<std::size_t>(slot)].Colour;
}

void Station::SetBarPosition(int slot, int percent) {
  {
    std::lock_guard lock(widgets_mutex_);
    widgets_[static_cast<std::size_t>(slot)].Position = percent;
  }
  view_.Post(BarPositionUpdate{slot, percent});
}

void Station::SetButton(int slot, std::string_view caption, bool enabled) {
  {
    std::lock_guard lock(widgets_mutex_);
    SlotWidgets& w = widgets_[static_cast<std::size_t>(slot)];
    w.Caption = caption;
    w.Enabled = enabled;
  }
  view_.Post(ButtonUpdate{slot, std::string(caption), enabled});
}

std::string Station::ButtonCaption(int slot) const {
  std::lock_guard lock(widgets_mutex_);
  return widgets_[static_cast<std::size_t>(slot)].Caption;
}

bool Station::ButtonEnabled(int slot) const {
  std::lock_guard lock(widgets_mutex_);
  return widgets_[static_cast<std::size_t>(slot)].Enabled;
}

void Station::ReleaseBinding(int slot) {
  SetButton(slot, "", false);
  SetBarText(slot, "", BarColour(slot));
  std::memset(Slot(slot).DriveLetter, 0, sizeof Slot(slot).DriveLetter);
}

void Station::SetSlotDrive(int slot, platform::DriveIdentity drive) {
  std::lock_guard lock(widgets_mutex_);
  widgets_[static_cast<std::size_t>(slot)].Drive = std::move(drive);
}

platform::DriveIdentity Station::SlotDrive(int slot) const {
  std::lock_guard lock(widgets_mutex_);
  return widgets_[static_cast<std::size_t>(slot)].Drive;
}

void Station::NoteRunEnd(int slot, int32_t status) {
  Slot(slot).SetLastRunStatus(status);
  const SlotPhase phase = Slot(slot).SlotState;
  std::lock_guard lock(widgets_mutex_);
  SlotWidgets& w = widgets_[static_cast<std::size_t>(slot)];
  const uint64_t number = w.LastRun ? w.LastRun->Number + 1 : 1;
  w.LastRun = RunEnd{status, w.BarText, w.Colour, phase, w.Drive, number};
}

std::optional<RunEnd> Station::LastRunEnd(int slot) const {
  std::lock_guard lock(widgets_mutex_);
  return widgets_[static_cast<std::size_t>(slot)].LastRun;
}

void Station::NoteBlockLayout(int slot, BlockLayout layout) {
  std::lock_guard lock(widgets_mutex_);
  widgets_[static_cast<std::size_t>(slot)].Layout = std::move(layout);
}

std::optional<BlockLayout> Station::LastBlockLayout(int slot) const {
  std::lock_guard lock(widgets_mutex_);
  return widgets_[static_cast<std::size_t>(slot)].Layout;
}

void Station::NoteSerialBeforeReset(const platform::DriveIdentity& drive, int slot) {
  if (drive.Port.empty()) return;
  std::lock_guard lock(widgets_mutex_);
  away_for_reset_[drive.Port] = {drive.Serial, slot};
}

std::optional<std::string> Station::TakeSerialBeforeReset(const std::string& port) {
  std::lock_guard lock(widgets_mutex_);
  auto it = away_for_reset_.find(port);
  if (port.empty() || it == away_for_reset_.end()) return std::nullopt;
  std::string serial = std::move(it->second.first);
  away_for_reset_.erase(it);
  return serial;
}

std::vector<std::pair<platform::DriveIdentity, int>> Station::DrivesAwayForReset() const {
  std::lock_guard lock(widgets_mutex_);
  std::vector<std::pair<platform::DriveIdentity, int>> away;
  for (const auto& [port, entry] : away_for_reset_) {
    away.push_back({platform::DriveIdentity{entry.first, port}, entry.second});
  }
  return away;
}

void Station::NoteDrive(DriveNoteUpdate note) {
  {
    std::lock_guard lock(widgets_mutex_);
    std::erase_if(drive_notes_, [&](const DriveNoteUpdate& n) {
      return platform::SameDrive(n.Drive, note.Drive);
    });
    drive_notes_.push_back(note);
  }
  view_.Post(std::move(note));
}

void Station::ForgetDriveNotes(const platform::DriveIdentity& drive) {
  std::lock_guard lock(widgets_mutex_);
  std::erase_if(drive_notes_,
                [&](const DriveNoteUpdate& n) { return platform::SameDrive(n.Drive, drive); });
}

std::vector<DriveNoteUpdate> Station::DriveNotes() const {
  std::lock_guard lock(widgets_mutex_);
  return drive_notes_;
}

void Station::SetStopAllEnabled(bool enabled) {
  stop_all_enabled_ = enabled;
  view_.Post(StopAllUpdate{enabled});
}

void Station::NoteMissedArrival(int slot, char letter) {
  missed_arrivals_[static_cast<std::size_t>(slot)] = letter;
}

char Station::TakeMissedArrival(int slot) {
  return missed_arrivals_[static_cast<std::size_t>(slot)].exchange(0);
}

void Station::Ask(uint32_t text, uint32_t caption, std::function<void(bool)> on_answer) {
  uint64_t id;
  {
    std::lock_guard lock(questions_mutex_);
    id = next_question_++;
    questions_[id] = std::move(on_answer);
  }
  view_.Post(QuestionUpdate{id, text, caption});
}

void Station::Answer(uint64_t id, bool ok) {
  std::function<void(bool)> on_answer;
  {
    std::lock_guard lock(questions_mutex_);
    auto it = questions_.find(id);
    if (it == questions_.end()) return;  // answered already
    on_answer = std::move(it->second);
    questions_.erase(it);
  }
  on_answer(ok);
}

void Station::Tick() {
  for (SlotContext& slot : slots_) {
    if (slot.RunFlag) ++slot.ElapsedSeconds;
  }
}

int32_t Station::WriteSysData(int slot) { return Engine().WriteSystemData(*this, slot); }

int32_t Station::CreateFAT(int slot) {
  System().SetCurrentThreadPriority(platform::ThreadPriority::Higher);
  const int32_t status = Engine().WriteFileSystems(*this, slot);
  System().SetCurrentThreadPriority(platform::ThreadPriority::Lowest);
  return status;
}

void Station::SetDeviceEventHandler(std::function<void(const platform::DeviceEvent&)> handler) {
  device_handler_ = std::move(handler);
  Devices().SetListener([this](const platform::DeviceEvent& e) {
    Post([this, e] {
      if (device_handler_) device_handler_(e);
    });
  });
}

}  // namespace tamblin
