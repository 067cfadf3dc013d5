/*
 * Keeps the slots' lives on one station thread: device events, workers' requests and other posted
 * tasks queue up and Loop takes them one by one. A slot usually goes through BindDrive,
 * identification, StartRun, EndRun and FinishRun. A run whose drive was reset for its copy or
 * check is parked in awaited_runs_ until EndCopy, EndVerify or GiveUpWait finishes it. Lives and
 * shown texts are guarded by state_mutex_, and updates are published after it is released. Loop
 * recomputes after each task whether the station has settled.
 */
#include "station/station.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <future>
#include <utility>

#include "settings/settings_file.h"
#include "station/status_text.h"

namespace tamblin {

namespace {

// Zeroing the whole field first leaves the terminator in place: of a path of 250 characters the
// first 199 are kept and the last byte stays 0.
void StorePath(SlotContext& slot, const std::string& path) {
  std::memset(slot.DevicePath, 0, sizeof slot.DevicePath);
  std::memcpy(slot.DevicePath, path.data(),
              std::min(path.size(), SlotContext::kDevicePathSize - 1));
}

// The bad-block tree's lines go wherever the station's other updates go.
class Fanout final : public StationView {
 public:
  explicit Fanout(std::function<void(ViewUpdate)> publish) : publish_(std::move(publish)) {}
  void Post(ViewUpdate update) override { publish_(std::move(update)); }

 private:
  std::function<void(ViewUpdate)> publish_;
};

}  // namespace

const char* StageName(SlotStage stage) {
  switch (stage) {
    case SlotStage::Free:
      return "free";
    case SlotStage::Bound:
      return "bound";
    case SlotStage::Identifying:
      return "identifying";
    case SlotStage::LoaderPass:
      return "loader pass";
    case SlotStage::Identified:
      return "identified";
    case SlotStage::Running:
      return "running";
    case SlotStage::Reviewing:
      return "reviewing";
    case SlotStage::AwayForReset:
      return "away for its reset";
    case SlotStage::Ended:
      return "ended";
  }
  // Reached only by a value outside the enum. With no default label, compilers can warn about a
  // stage added without a name.
  return "?";
}

Station::Station(StationServices services, StationView& view, std::filesystem::path folder,
                 Options options)
    : services_(services),
      view_(view),
      folder_(std::move(folder)),
      options_(options),
      settings_(ProductionSettings::Create()),
      table_(&EnglishTable()),
      fanout_(std::make_unique<Fanout>([this](ViewUpdate u) { Publish(std::move(u)); })),
      tree_(*fanout_) {
  // Started in the body, once the members that Loop uses have been initialised.
  thread_ = std::thread([this] { Loop(); });
}

// The order matters: runs are asked to stop, the station thread ends, its leftover tasks are
// dropped, and only then are the workers joined. Joining a worker earlier could wait forever on
// one that sits in RunSynchronized.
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
    // Destroying a queued task destroys its promise, so RunSynchronized returns false in the
    // worker that waits for it.
    queue_.clear();
  }
  for (Worker& w : workers_) {
    if (w.Thread.joinable()) w.Thread.join();
  }
}

// Tasks run in the order posted. Once stopping_ is set a task is discarded without notice to the
// caller; RunSynchronized is the variant that reports this.
void Station::Post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  queue_cv_.notify_one();
}

// Runs the task on the station thread and returns after it has run; false means the station was
// stopping and the task never ran. Callers must not hold a lock the task needs.
bool Station::RunSynchronized(const std::function<void()>& task) {
  // Queueing here would make the station thread wait for itself.
  if (OnStationThread()) {
    task();
    return true;
  }
  // A dropped task breaks the promise, which releases the waiting worker.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // The task can be captured by reference because this call does not return before the task has
  // run or been dropped.
  Post([done, &task] {
    task();
    done->set_value();
  });
  // Leaves the queued task as the promise's only owner. A reference kept here would hold the
  // promise alive after a drop, and get() would never return.
  done.reset();
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

// Queues an empty task behind those already posted, so they have run when it returns. Tasks posted
// later are not waited for, and on the station thread it returns at once.
void Station::WaitIdle() {
  if (OnStationThread()) return;
  RunSynchronized([] {});
}

bool Station::OnStationThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void Station::AssertStationThread() const { assert(OnStationThread()); }

// The queue mutex is held only while the queue is looked at, and is released around Tick and each
// task so that these can post more work.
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
      // Advancing by one second, not from the present time, keeps the count right after a long
      // task: if the loop returns 2.5 seconds after next_tick was due, three ticks follow back to
      // back.
      next_tick += std::chrono::seconds(1);
      lock.unlock();
      Tick();
      lock.lock();
      continue;
    }
    // The wait can end without a task, through a spurious wake-up or because only the clock was
    // due.
    if (queue_.empty()) continue;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    // Destroys what the task captured before the station's state is judged and while the queue is
    // unlocked.
    task = nullptr;
    UpdateSettled();
    lock.lock();
  }
}

void Station::Subscribe(StationView& observer) {
  MutexLock lock(observers_mutex_);
  observers_.push_back(&observer);
}

// Publish posts under the same mutex, so once this returns no update is still being delivered to
// the observer and it may be destroyed.
void Station::Unsubscribe(StationView& observer) {
  MutexLock lock(observers_mutex_);
  std::erase(observers_, &observer);
}

// Observers receive copies, then the view takes the original. Their Post runs on the publishing
// thread with observers_mutex_ held, so it should not subscribe or unsubscribe from there.
void Station::Publish(ViewUpdate update) {
  MutexLock lock(observers_mutex_);
  for (StationView* observer : observers_) observer->Post(update);
  view_.Post(std::move(update));
}

void Station::SetWorkerBody(std::function<void(int, WorkerJob)> body) {
  worker_body_ = std::move(body);
}

void Station::StartWorker(int slot, WorkerJob job) {
  // The worker thread keeps a reference to this entry, so entries of workers_ must stay where they
  // are while threads run.
  Worker& w = workers_[static_cast<std::size_t>(slot)];
  // A slot is started only once its last run has ended: that worker is at most returning.
  if (w.Thread.joinable()) w.Thread.join();
  // Set before the thread exists, so WorkerRunning is already true when StartWorker returns.
  w.Running = true;
  w.Thread = std::thread([this, slot, job, &w] {
    worker_body_(slot, job);
    w.Running = false;
  });
}

bool Station::WorkerRunning(int slot) const {
  return workers_[static_cast<std::size_t>(slot)].Running.load();
}

ProductionSettings& Station::Settings() {
  AssertStationThread();
  return *settings_;
}

ProductionPage& Station::Page() {
  AssertStationThread();
  return page_;
}

std::optional<int> Station::SlotOfSocket(const std::string& port) const {
  auto it = options_.Sockets.find(port);
  if (port.empty() || it == options_.Sockets.end()) return std::nullopt;
  return it->second;
}

void Station::ShowFlashChoice(int item, int chip_count) {
  AssertStationThread();
  page_.FlashTypeSelection = item;
  page_.FlashCountSpin = chip_count;
  Publish(FlashChoiceUpdate{item, chip_count});
}

// Has to be called after the options change, because live_ holds its own copy of the ECC setting.
void Station::OptionsChanged() {
  AssertStationThread();
  live_.EccOpen = settings_->Options.EccOpen();
}

std::filesystem::path Station::SettingsFile() const { return folder_ / kSettingsFileName; }

std::string Station::Message(uint32_t number) const {
  return MessageText(Table(), number, services_.System);
}

// --- Lives

SlotLife Station::Life(int slot) const {
  MutexLock lock(state_mutex_);
  return lives_[static_cast<std::size_t>(slot)];
}

bool Station::WaitForLives(
    const std::function<bool(const std::array<SlotLife, kSlotCount>&)>& condition,
    std::chrono::milliseconds timeout) NO_THREAD_SAFETY_ANALYSIS {
  // On the station thread this would block the very loop whose tasks change the lives.
  assert(!OnStationThread());
  std::unique_lock lock(state_mutex_);
  // The predicate runs with the lock held.
  return lives_cv_.wait_for(lock, timeout,
                            [&]() NO_THREAD_SAFETY_ANALYSIS { return condition(lives_); });
}

bool Station::WaitForSettled(std::chrono::milliseconds timeout) NO_THREAD_SAFETY_ANALYSIS {
  assert(!OnStationThread());
  // What was posted before the call counts: its own changes are seen first.
  WaitIdle();
  std::unique_lock lock(state_mutex_);
  return lives_cv_.wait_for(lock, timeout, [&] { return settled_.load(); });
}

// Only Running and Reviewing count here. A slot in AwayForReset, whose run still waits for its
// drive, does not hold this back. False means the timeout passed first.
bool Station::WaitForRunsToEnd(std::chrono::milliseconds timeout) {
  const bool ended = WaitForLives(
      [](const std::array<SlotLife, kSlotCount>& lives) {
        return std::none_of(lives.begin(), lives.end(),
                            [](const SlotLife& life) { return life.Working(); });
      },
      timeout);
  // What the runs' ends posted is taken too.
  WaitIdle();
  return ended;
}

std::shared_ptr<const RunPlan> Station::PlanOf(int slot) const {
  MutexLock lock(state_mutex_);
  return plans_[static_cast<std::size_t>(slot)];
}

// To be called after a life was changed and state_mutex_ released. It publishes a copy of the life
// each time, but a button update only when caption or enabled state differs from what was last
// shown, and then wakes the waiters.
void Station::Changed(int slot) {
  SlotLife life;
  std::optional<ButtonUpdate> button;
  {
    MutexLock lock(state_mutex_);
    life = LifeOf(slot);
    Shown& shown = shown_[static_cast<std::size_t>(slot)];
    const std::string caption = life.Letter ? std::string(1, life.Letter) : std::string();
    if (caption != shown.Caption || life.Bound() != shown.Enabled) {
      shown.Caption = caption;
      shown.Enabled = life.Bound();
      button = ButtonUpdate{slot, caption, life.Bound()};
    }
  }
  if (button) Publish(*button);
  Publish(SlotUpdate{slot, std::move(life)});
  lives_cv_.notify_all();
}

// Settled means an empty queue, no busy slot and no arrival put off for later. Loop calls this
// after each task, so an update goes out only when the answer changes.
void Station::UpdateSettled() {
  bool settled = true;
  {
    std::lock_guard lock(queue_mutex_);
    settled = queue_.empty();
  }
  {
    MutexLock lock(state_mutex_);
    for (const SlotLife& life : lives_) settled = settled && !life.Busy();
  }
  for (char letter : deferred_arrivals_) settled = settled && letter == 0;
  {
    // Waiters test the flag under the lock: the change cannot slip between test and wait.
    MutexLock lock(state_mutex_);
    // exchange returns the former value; when it equals the new one there is nothing to announce.
    if (settled_.exchange(settled) == settled) return;
  }
  Publish(SettledUpdate{settled});
  lives_cv_.notify_all();
}

// Ties an arrived volume to slot i and queues its identification. A drive coming back for its copy
// or check keeps its Drive, Away and Identified values, so that the parked run can still be
// matched to it.
void Station::BindDrive(int i, char letter, const std::string& path,
                        platform::DriveIdentity drive) {
  AssertStationThread();
  platform::DriveIdentity bound;
  bool was_free = false;
  {
    MutexLock lock(state_mutex_);
    SlotLife& life = LifeOf(i);
    was_free = life.Stage == SlotStage::Free;
    // Back for its copy or its check, the drive is the run's: it keeps who it was when it
    // arrived.
    if (!AwayForItsRun(life.Away)) {
      // Back from its loader pass, a drive presents the loader's serial: it keeps the one
      // it had, which is the one the operator can find it by.
      if (auto it = serial_before_reset_.find(drive.Port);
          !drive.Port.empty() && it != serial_before_reset_.end()) {
        drive.Serial = it->second;
        serial_before_reset_.erase(it);
      }
      life.Drive = std::move(drive);
      life.Away = AwayReason::None;
      life.Identified = Identification::None;
    }
    life.Letter = letter;
    life.Stage = SlotStage::Bound;
    bound = life.Drive;
  }
  // The record may be written here because no worker owns it while a drive is being bound.
  SlotContext& slot = Slot(i);
  slot.DriveLetter[0] = letter;
  slot.DriveLetter[1] = 0;
  StorePath(slot, path);
  ForgetDriveNotes(bound);
  // A free slot taken anew shows nothing of its last drive, unless that drive's run failed.
  if (was_free) ShowText(i, "", BarColour(i), false);
  Changed(i);
  // Queued, not called, so the task that bound the drive finishes first. The stage stays Bound
  // until the handler acts, which keeps the station from counting as settled.
  Post([this, i] {
    if (identification_handler_) identification_handler_(i);
  });
}

void Station::BeginIdentification(int i) {
  AssertStationThread();
  {
    MutexLock lock(state_mutex_);
    LifeOf(i).Stage = SlotStage::Identifying;
  }
  Changed(i);
}

void Station::BeginLoaderPass(int i) {
  AssertStationThread();
  {
    MutexLock lock(state_mutex_);
    LifeOf(i).Stage = SlotStage::LoaderPass;
  }
  Changed(i);
}

// Records the result only if the slot is still in a stage before or during identification; a late
// result for a slot that has moved on is ignored. Without a bound letter the slot becomes free.
void Station::EndIdentification(int i, Identification result) {
  AssertStationThread();
  {
    MutexLock lock(state_mutex_);
    SlotLife& life = LifeOf(i);
    if (life.Stage != SlotStage::Identifying && life.Stage != SlotStage::LoaderPass &&
        life.Stage != SlotStage::Bound) {
      return;
    }
    life.Stage = life.Bound() ? SlotStage::Identified : SlotStage::Free;
    life.Identified = result;
  }
  Changed(i);
}

// Notes the reason for a reset. For a slot whose worker still runs only Away changes, and EndRun
// reads it later to decide whether the run is over or must wait.
void Station::DriveAway(int i, AwayReason why) {
  AssertStationThread();
  {
    MutexLock lock(state_mutex_);
    SlotLife& life = LifeOf(i);
    life.Away = why;
    // Without a port there is no key by which BindDrive could find the serial again.
    if (why == AwayReason::LoaderPass && !life.Drive.Port.empty()) {
      serial_before_reset_[life.Drive.Port] = life.Drive.Serial;
    }
    // Reset by a worker at the end of its run: away once the worker has ended (EndRun).
    if (!life.Working()) life.Stage = SlotStage::AwayForReset;
  }
  Changed(i);
}

// Handles a volume's departure according to the stage: ignored when free, remembered while a
// worker owns the record, expected during a reset. Otherwise it releases the slot, or returns it
// to waiting if a run still needs the drive.
void Station::DriveLeft(int i) {
  AssertStationThread();
  bool released = false;
  {
    MutexLock lock(state_mutex_);
    SlotLife& life = LifeOf(i);
    switch (life.Stage) {
      case SlotStage::Free:
        return;
      case SlotStage::Running:
      case SlotStage::Reviewing:
        // The record is the worker's until its run ends; the run ends without its drive.
        left_while_running_[static_cast<std::size_t>(i)] = true;
        return;
      case SlotStage::AwayForReset:
        // The stage stays AwayForReset, so the slot remains reserved for the drive's return.
        life.Letter = 0;  // its departure, announced
        break;
      case SlotStage::Bound:
      case SlotStage::Identifying:
      case SlotStage::LoaderPass:
      case SlotStage::Identified:
      case SlotStage::Ended:
        // Back for its copy or check and gone again before it: still awaited.
        life.Stage = AwayForItsRun(life.Away) ? SlotStage::AwayForReset : SlotStage::Free;
        life.Letter = 0;
        released = true;
        break;
    }
  }
  std::memset(Slot(i).DriveLetter, 0, sizeof Slot(i).DriveLetter);
  if (released) ShowText(i, "", BarColour(i), false);
  Changed(i);
}

// Starts a worker for an idle slot and returns false for one that is not. A review counts no run
// and leaves RunFlag and a held result alone.
bool Station::StartRun(int i, std::shared_ptr<const RunPlan> plan, WorkerJob job) {
  AssertStationThread();
  {
    MutexLock lock(state_mutex_);
    SlotLife& life = LifeOf(i);
    if (!life.Idle()) return false;
    plans_[static_cast<std::size_t>(i)] = std::move(plan);
    if (job == WorkerJob::Production) {
      life.Stage = SlotStage::Running;
      ++life.RunsStarted;
      // Lets the new run's progress replace a failure text kept from the last run.
      shown_[static_cast<std::size_t>(i)].HoldsResult = false;
    } else {
      life.Stage = SlotStage::Reviewing;
    }
  }
  // Cleared before the worker starts, so a departure noted for an earlier run cannot free the slot
  // at the end of this one.
  left_while_running_[static_cast<std::size_t>(i)] = false;
  // Running from the click on: no notification takes the slot for idle meanwhile.
  if (job == WorkerJob::Production) Slot(i).RunFlag = 1;
  Changed(i);
  StartWorker(i, job);
  return true;
}

// Ends a production run or parks it. With Away at Copy and the verdict CopyNotRun it waits for the
// drive; with Away at Copy and another verdict it is finished at once.
void Station::EndRun(int i, std::shared_ptr<const RunOutcome> outcome) {
  AssertStationThread();
  bool awaited = false;
  {
    MutexLock lock(state_mutex_);
    SlotLife& life = LifeOf(i);
    if (life.Stage != SlotStage::Running) return;
    if ((life.Away == AwayReason::Copy && outcome->End == Verdict::CopyNotRun) ||
        (life.Away == AwayReason::Verify && outcome->Finished())) {
      // The outcome so far is kept here; LastRun and RunsEnded stay unchanged, so the run still
      // counts as in progress.
      awaited_runs_[static_cast<std::size_t>(i)] = outcome;
      life.Stage = SlotStage::AwayForReset;
      // The reset's departure, announced while the run ended.
      if (std::exchange(left_while_running_[static_cast<std::size_t>(i)], false)) life.Letter = 0;
      awaited = true;
    }
  }
  if (awaited) {
    if (!Life(i).Bound()) std::memset(Slot(i).DriveLetter, 0, sizeof Slot(i).DriveLetter);
    Changed(i);
  } else {
    FinishRun(i, std::move(outcome));
  }
  // An arrival put off while the slot was taken is handed over last, when the slot's life already
  // shows how the run ended. The letter is cleared first, so it is handled once.
  const char letter = std::exchange(deferred_arrivals_[static_cast<std::size_t>(i)], 0);
  if (letter && deferred_arrival_handler_) deferred_arrival_handler_(i, letter);
}

// The common end of production runs, whether they end directly or after a wait. It frees the slot
// if the drive is gone, otherwise leaves it Ended, and publishes the outcome after the life.
void Station::FinishRun(int i, std::shared_ptr<const RunOutcome> outcome) {
  uint64_t number = 0;
  bool freed = false;
  {
    MutexLock lock(state_mutex_);
    SlotLife& life = LifeOf(i);
    life.LastRun = outcome;
    // Closes the run StartRun counted. StartVerify adds none, so a run with a check still counts
    // as one.
    life.RunsEnded = life.RunsStarted;
    life.Away = AwayReason::None;
    if (left_while_running_[static_cast<std::size_t>(i)] || !life.Bound()) {
      life.Letter = 0;
      life.Stage = SlotStage::Free;
      freed = true;
    } else {
      life.Stage = SlotStage::Ended;
    }
    // Set before the bar is cleared below: ShowText then refuses the empty text, and a failure
    // stays readable after its drive has left.
    shown_[static_cast<std::size_t>(i)].HoldsResult =
        !outcome->Finished() && !outcome->Text.empty();
    number = life.RunsEnded;
  }
  left_while_running_[static_cast<std::size_t>(i)] = false;
  if (freed) {
    std::memset(Slot(i).DriveLetter, 0, sizeof Slot(i).DriveLetter);
    ShowText(i, "", BarColour(i), false);
  }
  Changed(i);
  Publish(RunEndedUpdate{i, number, std::move(outcome)});
}

void Station::EndReview(int i) {
  AssertStationThread();
  bool left = false;
  {
    MutexLock lock(state_mutex_);
    SlotLife& life = LifeOf(i);
    if (life.Stage != SlotStage::Reviewing) return;
    // A review sets no outcome, so the slot returns to the idle stage that fits LastRun.
    life.Stage = life.LastRun ? SlotStage::Ended : SlotStage::Identified;
    left = left_while_running_[static_cast<std::size_t>(i)];
  }
  left_while_running_[static_cast<std::size_t>(i)] = false;
  Changed(i);
  // The departure noted during the review is replayed now; the stage is idle again, so DriveLeft
  // releases the slot.
  if (left) DriveLeft(i);
}

// Completes a run parked for its file copy. The parked outcome is const and may be shared, so a
// copy of it receives the copy's result. Without a parked run nothing happens.
void Station::EndCopy(int i, Status status, std::string text, TextColour colour) {
  AssertStationThread();
  std::shared_ptr<const RunOutcome> awaited = TakeAwaitedRun(i);
  if (!awaited) return;
  auto copied = std::make_shared<RunOutcome>(*awaited);
  copied->End = status.Ok() ? Verdict::Finished : Verdict::Failed;
  copied->Why = status;
  copied->Text = std::move(text);
  copied->Colour = colour;
  copied->ElapsedSeconds = Slot(i).ElapsedSeconds;
  bool checked_next = false;
  {
    MutexLock lock(state_mutex_);
    // DriveAway must have recorded the Verify reset before this call. A failed copy is not
    // checked, even if that reset was recorded.
    SlotLife& life = LifeOf(i);
    // Copied, and reset again to be checked: the run ends once the check has.
    checked_next = life.Away == AwayReason::Verify && copied->Finished();
    if (checked_next) {
      awaited_runs_[static_cast<std::size_t>(i)] = copied;
      life.Stage = SlotStage::AwayForReset;
    } else {
      life.Away = AwayReason::None;
    }
  }
  if (checked_next) {
    Changed(i);
    return;
  }
  FinishRun(i, std::move(copied));
}

// Continues a parked run once its drive is bound again. The outcome stays in awaited_runs_ for
// EndVerify, and ElapsedSeconds is not reset, so the clock goes on from its last value.
bool Station::StartVerify(int i) {
  AssertStationThread();
  {
    MutexLock lock(state_mutex_);
    SlotLife& life = LifeOf(i);
    if (life.Away != AwayReason::Verify || life.Stage != SlotStage::Bound ||
        !awaited_runs_[static_cast<std::size_t>(i)]) {
      return false;
    }
    life.Stage = SlotStage::Running;
  }
  left_while_running_[static_cast<std::size_t>(i)] = false;
  Slot(i).RunFlag = 1;
  Changed(i);
  StartWorker(i, WorkerJob::Verify);
  return true;
}

// Merges the check into the parked outcome and finishes the run. The text is shown before
// FinishRun, which may then mark it as held.
void Station::EndVerify(int i, DriveVerification check) {
  AssertStationThread();
  std::shared_ptr<const RunOutcome> awaited = TakeAwaitedRun(i);
  if (!awaited) return;
  auto checked = std::make_shared<RunOutcome>(*awaited);
  ApplyVerification(*checked, std::move(check));
  checked->ElapsedSeconds = Slot(i).ElapsedSeconds;
  {
    MutexLock lock(state_mutex_);
    LifeOf(i).Away = AwayReason::None;
  }
  ShowText(i, checked->Text, checked->Colour, false);
  FinishRun(i, std::move(checked));
}

// Changes the outcome to fit the check. NotAsked leaves the verdict and text, Verified only
// extends the text, and the remaining results replace verdict, reason, text and colour.
void Station::ApplyVerification(RunOutcome& outcome, DriveVerification check) const {
  auto ends = [&](Verdict end, uint32_t number, std::string text, TextColour colour) {
    outcome.End = end;
    outcome.Why = Status::Message(number);
    outcome.Text = std::move(text);
    outcome.Colour = colour;
  };
  switch (check.End) {
    case VerifyEnd::NotAsked:
      break;
    case VerifyEnd::Verified:
      outcome.Text += " " + Message(kMsgVerified);
      break;
    case VerifyEnd::Differs:
      // Only the first difference fits the message; "?" stands in if none was listed. The full
      // list stays in outcome.Verified.
      ends(Verdict::Failed, kMsgVerifyError,
           FormatText(Message(kMsgVerifyError),
                      {check.Differences.empty() ? std::string("?") : check.Differences.front()}),
           TextColour::Red);
      break;
    case VerifyEnd::NotBack:
      ends(Verdict::Failed, kMsgVerifyNotBackError, Message(kMsgVerifyNotBackError),
           TextColour::Red);
      break;
    case VerifyEnd::Stopped:
      ends(Verdict::Stopped, kMsgCancel, Message(kMsgCancel), TextColour::Purple);
      break;
  }
  // Moved last, because the cases above still read check.
  outcome.Verified = std::move(check);
}

// Ends the wait for a drive that did not return. A run that needed it is finished; a drive away
// for its loader pass only frees the slot and leaves a note.
void Station::GiveUpWait(int i) {
  AssertStationThread();
  // A copy taken before the changes below, so Away and Drive can still be read from it afterwards.
  SlotLife life = Life(i);
  if (life.Stage != SlotStage::AwayForReset) return;
  if (AwayForItsRun(life.Away)) {
    std::shared_ptr<const RunOutcome> awaited = TakeAwaitedRun(i);
    {
      MutexLock lock(state_mutex_);
      // With no letter, FinishRun frees the slot instead of leaving it Ended.
      LifeOf(i).Letter = 0;
    }
    if (!awaited) {
      auto none = std::make_shared<RunOutcome>();
      none->End = Verdict::CopyNotRun;
      awaited = std::move(none);
    } else if (life.Away == AwayReason::Verify) {
      auto unchecked = std::make_shared<RunOutcome>(*awaited);
      ApplyVerification(*unchecked, {VerifyEnd::NotBack, {}, 0});
      awaited = std::move(unchecked);
    }
    FinishRun(i, std::move(awaited));
    return;
  }
  {
    MutexLock lock(state_mutex_);
    SlotLife& l = LifeOf(i);
    l.Stage = SlotStage::Free;
    l.Letter = 0;
    l.Away = AwayReason::None;
  }
  std::memset(Slot(i).DriveLetter, 0, sizeof Slot(i).DriveLetter);
  NoteDrive({DriveNoteReason::NotBack, 0, life.Drive, i, {}});
  Changed(i);
}

std::shared_ptr<const RunOutcome> Station::AwaitedRun(int i) const {
  MutexLock lock(state_mutex_);
  return awaited_runs_[static_cast<std::size_t>(i)];
}

// Taking empties the entry, so a parked run is finished once, by whichever of EndCopy, EndVerify
// and GiveUpWait comes first.
std::shared_ptr<const RunOutcome> Station::TakeAwaitedRun(int i) {
  MutexLock lock(state_mutex_);
  return std::exchange(awaited_runs_[static_cast<std::size_t>(i)], nullptr);
}

// One letter per slot is kept, a later one replacing an earlier; 0 means none. UpdateSettled
// counts a kept letter as unfinished work.
void Station::DeferArrival(int i, char letter) {
  AssertStationThread();
  deferred_arrivals_[static_cast<std::size_t>(i)] = letter;
}

// Hands out the stored serial and removes it, so a second call for the port, or a later BindDrive,
// finds nothing.
std::optional<std::string> Station::TakeSerialBeforeReset(const std::string& port) {
  AssertStationThread();
  auto it = serial_before_reset_.find(port);
  if (port.empty() || it == serial_before_reset_.end()) return std::nullopt;
  std::string serial = std::move(it->second);
  serial_before_reset_.erase(it);
  return serial;
}

// --- What a slot shows

void Station::ShowText(int slot, std::string_view text, TextColour colour, bool force) {
  {
    MutexLock lock(state_mutex_);
    Shown& shown = shown_[static_cast<std::size_t>(slot)];
    // A held failure text gives way only to a forced one or after StartRun has lifted the hold.
    if (shown.HoldsResult && !force) return;
    shown.BarText = text;
    shown.Colour = colour;
  }
  Publish(BarTextUpdate{slot, std::string(text), colour});
}

void Station::ShowRefusedStart(int slot, std::string_view text) {
  AssertStationThread();
  {
    MutexLock lock(state_mutex_);
    // Lifts the hold as well, so that the refusal itself can be replaced by ordinary texts later.
    shown_[static_cast<std::size_t>(slot)].HoldsResult = false;
  }
  ShowText(slot, text, TextColour::Red, true);
}

void Station::SetBarText(int slot, std::string_view text, TextColour colour) {
  ShowText(slot, text, colour, false);
}

void Station::ShowStatus(int slot, TextColour colour) {
  const char* text = Slot(slot).StatusText;
  // strnlen stops at the field's 128 bytes, so a text that fills it without a zero is not read
  // past its end.
  SetBarText(slot, std::string_view(text, strnlen(text, SlotContext::kStatusTextSize)), colour);
}

std::string Station::BarText(int slot) const {
  MutexLock lock(state_mutex_);
  return shown_[static_cast<std::size_t>(slot)].BarText;
}

TextColour Station::BarColour(int slot) const {
  MutexLock lock(state_mutex_);
  return shown_[static_cast<std::size_t>(slot)].Colour;
}

void Station::SetBarPosition(int slot, int percent) {
  {
    MutexLock lock(state_mutex_);
    shown_[static_cast<std::size_t>(slot)].Position = percent;
  }
  Publish(BarPositionUpdate{slot, percent});
}

std::string Station::ButtonCaption(int slot) const {
  MutexLock lock(state_mutex_);
  return shown_[static_cast<std::size_t>(slot)].Caption;
}

bool Station::ButtonEnabled(int slot) const {
  MutexLock lock(state_mutex_);
  return shown_[static_cast<std::size_t>(slot)].Enabled;
}

// Keeps one note per drive: a new one replaces the drive's earlier note and goes to the end of the
// list.
void Station::NoteDrive(DriveNoteUpdate note) {
  {
    MutexLock lock(state_mutex_);
    std::erase_if(drive_notes_, [&](const DriveNoteUpdate& n) {
      return platform::SameDrive(n.Drive, note.Drive);
    });
    drive_notes_.push_back(note);
  }
  Publish(std::move(note));
}

void Station::ForgetDriveNotes(const platform::DriveIdentity& drive) {
  MutexLock lock(state_mutex_);
  std::erase_if(drive_notes_,
                [&](const DriveNoteUpdate& n) { return platform::SameDrive(n.Drive, drive); });
}

std::vector<DriveNoteUpdate> Station::DriveNotes() const {
  MutexLock lock(state_mutex_);
  return drive_notes_;
}

void Station::SetStopAllEnabled(bool enabled) {
  stop_all_enabled_ = enabled;
  Publish(StopAllUpdate{enabled});
}

// The answer handler is stored before the question is published, so an observer that answers at
// once already finds it.
void Station::Ask(uint32_t text, uint32_t caption, std::function<void(bool)> on_answer, int slot) {
  uint64_t id;
  {
    std::lock_guard lock(questions_mutex_);
    id = next_question_++;
    questions_[id] = std::move(on_answer);
  }
  Publish(QuestionUpdate{id, text, caption, slot});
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
  // Called without the mutex, so the handler may ask another question. It runs on the thread that
  // answered.
  on_answer(ok);
}

// Counts a second for each slot whose RunFlag is set; the others keep their last value for the
// run's report.
void Station::Tick() {
  for (SlotContext& slot : slots_) {
    if (slot.RunFlag) ++slot.ElapsedSeconds;
  }
}

void Station::SetDeviceEventHandler(std::function<void(const platform::DeviceEvent&)> handler) {
  device_handler_ = std::move(handler);
  Devices().SetListener([this](const platform::DeviceEvent& e) {
    // The listener only queues a copy of the event; the handler runs on the station thread, in
    // order with the other tasks.
    Post([this, e] {
      if (device_handler_) device_handler_(e);
    });
  });
}

void Station::SetDeferredArrivalHandler(std::function<void(int, char)> handler) {
  deferred_arrival_handler_ = std::move(handler);
}

void Station::SetIdentificationHandler(std::function<void(int)> handler) {
  identification_handler_ = std::move(handler);
}

}  // namespace tamblin
