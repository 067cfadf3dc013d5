#include "app/production_recorder.h"

#include <ctime>
#include <utility>

#include "app/production_records.h"

namespace tamblin {
namespace {

std::string Now() {
  std::time_t t = std::time(nullptr);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::localtime(&t));
  return text;
}

uint64_t RunsEnded(const Station& station, int slot) {
  const std::optional<RunEnd> run = station.LastRunEnd(slot);
  return run ? run->Number : 0;
}

}  // namespace

std::unique_ptr<ProductionRecorder> ProductionRecorder::Open(const std::filesystem::path& folder,
                                                             const std::string& database,
                                                             const std::string& station_name,
                                                             std::string* error) {
  const std::optional<std::string> url = DatabaseUrl(database, folder, error);
  if (!url) return nullptr;
  std::unique_ptr<records::ProductionStore> store = records::OpenStore(*url, folder, error);
  if (!store) return nullptr;
  std::unique_ptr<ProductionRecorder> r(new ProductionRecorder());
  r->folder_ = folder;
  r->store_ = std::move(store);
  r->keeper_ = std::make_unique<records::RecordKeeper>(*r->store_, SpoolFile(folder));
  r->station_name_ = StationName(station_name, folder);
  r->run_id_ = NewRunId();
  std::lock_guard lock(r->store_mutex_);
  r->RetrySpoolLocked(true);
  return r;
}

std::string ProductionRecorder::Describe() const {
  return store_->Describe() + " as " + station_name_;
}

void ProductionRecorder::ServeSerials(Station& station) { TakeSerialsFrom(station, *store_); }

StartMark ProductionRecorder::MarkBeforeStart(Station& station) {
  StartMark mark;
  for (int i = 0; i < kSlotCount; ++i) {
    const auto at = static_cast<std::size_t>(i);
    mark.Letters[at] = station.ButtonCaption(i);
    mark.Runs[at] = RunsEnded(station, i);
  }
  return mark;
}

void ProductionRecorder::NoteStarted(Station& station, const StartMark& before) {
  std::lock_guard lock(slots_mutex_);
  for (int i = 0; i < kSlotCount; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (before.Letters[at].empty()) continue;
    // A run may already have ended by now: its end counts too.
    const bool started = station.WorkerRunning(i) || station.Slot(i).RunFlag ||
                         RunsEnded(station, i) > before.Runs[at];
    if (!started) continue;
    letters_[at] = before.Letters[at];
    base_runs_[at] = before.Runs[at];
    recorded_[at] = false;
  }
}

void ProductionRecorder::RecordEnded(Station& station) {
  std::lock_guard store_lock(store_mutex_);
  RetrySpoolLocked(false);
  std::array<bool, kSlotCount> ended{};
  std::array<std::string, kSlotCount> letters;
  std::array<uint64_t, kSlotCount> base_runs{};
  bool any_ended = false;
  {
    std::lock_guard lock(slots_mutex_);
    letters = letters_;
    base_runs = base_runs_;
    for (int i = 0; i < kSlotCount; ++i) {
      const auto at = static_cast<std::size_t>(i);
      if (recorded_[at] || letters_[at].empty()) continue;
      const SlotContext& slot = station.Slot(i);
      const SlotPhase phase = slot.SlotState;
      ended[at] = !station.WorkerRunning(i) && !slot.RunFlag &&
                  RunsEnded(station, i) > base_runs_[at] && phase != SlotPhase::CopyPending &&
                  phase != SlotPhase::LoaderGone;
      any_ended = any_ended || ended[at];
    }
  }
  if (!any_ended) return;
  // Not under the slots' lock: the station thread takes it for its clicks.
  RunOutcome outcome;
  // Only the slots seen ended, and still idle here, where no click can start them: the
  // others' workers may still write their records.
  station.RunSynchronized([&] {
    for (int i = 0; i < kSlotCount; ++i) {
      const auto at = static_cast<std::size_t>(i);
      ended[at] = ended[at] && !station.WorkerRunning(i) && !station.Slot(i).RunFlag;
    }
    outcome = CollectOutcome(station, letters, true, &ended);
  });
  {
    // A slot started again meanwhile is left to its new run.
    std::lock_guard lock(slots_mutex_);
    for (std::size_t at = 0; at < ended.size(); ++at) {
      ended[at] = ended[at] && letters_[at] == letters[at] && base_runs_[at] == base_runs[at];
    }
  }
  // Only the slots seen ended: another may hold the end of its loader pass, not its run.
  std::erase_if(outcome.Slots, [&ended](const SlotOutcome& s) {
    return !ended[static_cast<std::size_t>(s.Slot - 1)];
  });
  std::string error;
  if (!AppendLocked(std::move(outcome), &error)) {
    if (records_ok_) records_error_ = error;
    records_ok_ = false;
  }
}

bool ProductionRecorder::RecordRest(RunOutcome outcome, std::string* error) {
  std::lock_guard store_lock(store_mutex_);
  std::string why;
  const bool ok = AppendLocked(std::move(outcome), &why) && records_ok_;
  if (!ok && error) *error = why.empty() ? records_error_ : why;
  return ok;
}

bool ProductionRecorder::AppendLocked(RunOutcome outcome, std::string* error) {
  {
    std::lock_guard lock(slots_mutex_);
    std::erase_if(outcome.Slots, [this](const SlotOutcome& s) {
      return !s.Recorded || recorded_[static_cast<std::size_t>(s.Slot - 1)];
    });
    for (const SlotOutcome& s : outcome.Slots) {
      recorded_[static_cast<std::size_t>(s.Slot - 1)] = true;
    }
  }
  if (outcome.Slots.empty()) return true;
  const std::string time = Now();
  bool ok = AppendRecords(outcome, folder_ / "production.jsonl", time, error);
  for (const SlotOutcome& s : outcome.Slots) {
    std::string why;
    if (!keeper_->Keep(MakeProductionRecord(s, time, station_name_, run_id_, ++record_count_),
                       &why)) {
      if (ok && error && error->empty()) *error = why;
      ok = false;
    }
  }
  NoteSpoolLocked();
  return ok;
}

void ProductionRecorder::RetrySpool(bool now) {
  std::lock_guard lock(store_mutex_);
  RetrySpoolLocked(now);
}

void ProductionRecorder::RetrySpoolLocked(bool now) {
  const auto at = std::chrono::steady_clock::now();
  if (!now && (!spooling_ || at - last_retry_ < std::chrono::seconds(5))) return;
  last_retry_ = at;
  std::string error;
  keeper_->Flush(&error);
  NoteSpoolLocked();
}

void ProductionRecorder::NoteSpoolLocked() {
  const std::size_t waiting = keeper_->Spooled();
  std::lock_guard lock(notes_mutex_);
  if (waiting > 0 && !spooling_) {
    notes_.push_back({"production database lost (" + keeper_->StoreError() +
                          "): records are kept in " + SpoolFile(folder_).string() +
                          " until it is back",
                      true});
  } else if (waiting == 0 && spooling_) {
    notes_.push_back({"production database back: the kept records are sent", false});
  }
  spooling_ = waiting > 0;
}

std::size_t ProductionRecorder::Spooled() const {
  std::lock_guard lock(store_mutex_);
  return keeper_->Spooled();
}

std::filesystem::path ProductionRecorder::Spool() const { return SpoolFile(folder_); }

std::vector<RecorderNote> ProductionRecorder::TakeNotes() {
  std::lock_guard lock(notes_mutex_);
  return std::exchange(notes_, {});
}

}  // namespace tamblin
