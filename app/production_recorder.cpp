/*
 * Turns run ends and lost drives into rows, queues them in batches, and lets one writer thread
 * append each batch to production.jsonl and pass it to the keeper in front of the store. Open
 * builds everything and starts the writer; Follow then feeds Queue, WriterLoop drains it, and
 * Flush waits for it to catch up. Separate mutexes guard the store with its spool state, the queue
 * with its counters, and the notes. The writer drops the queue's lock before it takes the store's,
 * so a slow database does not block those who queue rows.
 */
#include "app/production_recorder.h"

#include <ctime>
#include <utility>

#include "app/production_records.h"

namespace tamblin {
namespace {

// Local time without an offset; its 19 characters and the final zero fit the buffer.
std::string Now() {
  std::time_t t = std::time(nullptr);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::localtime(&t));
  return text;
}

// How often the writer looks at a spool while the store is away.
constexpr auto kRetryPeriod = std::chrono::seconds(5);

}  // namespace

// The station's side: a run's end becomes its row here, on the thread that published it,
// and waits in the queue for the writer.
class ProductionRecorder::Follower final : public StationView {
 public:
  Follower(ProductionRecorder& recorder, Station& station)
      : recorder_(recorder), station_(station) {}
  void Post(ViewUpdate update) override {
    const auto* ended = std::get_if<RunEndedUpdate>(&update);
    // Other updates, and a run end without an outcome, leave no row.
    if (!ended || !ended->Outcome) return;
    recorder_.Queue({RowOf(station_.Table(), ended->Slot, *ended->Outcome)});
  }

 private:
  ProductionRecorder& recorder_;
  Station& station_;
};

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
  {
    std::lock_guard lock(r->store_mutex_);
    // Forced, because spooling_ is still false here and an unforced retry would return without
    // looking at the spool an earlier run left.
    r->RetrySpoolLocked(true);
  }
  // Started last: the loop uses the store, keeper and names set above.
  r->writer_ = std::thread([recorder = r.get()] { recorder->WriterLoop(); });
  return r;
}

ProductionRecorder::~ProductionRecorder() {
  // First, so that no new rows arrive; the writer then leaves its loop only once the queue is
  // empty, and the join lets it finish before the members go.
  Unfollow();
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

std::string ProductionRecorder::Describe() const {
  return store_->Describe() + " as " + station_name_;
}

void ProductionRecorder::ServeSerials(Station& station) { TakeSerialsFrom(station, *store_); }

void ProductionRecorder::Follow(Station& station) {
  Unfollow();
  follower_ = std::make_unique<Follower>(*this, station);
  station_ = &station;
  station.Subscribe(*follower_);
}

void ProductionRecorder::Unfollow() {
  if (!follower_) return;
  // The station must let go of the follower before it is destroyed, or it would post to a dead
  // object.
  station_->Unsubscribe(*follower_);
  follower_.reset();
  station_ = nullptr;
}

void ProductionRecorder::Queue(std::vector<ReportRow> rows) {
  if (rows.empty()) return;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(rows));
    // Counts batches, not rows: three rows queued together add one here and one to written_.
    ++queued_;
  }
  queue_cv_.notify_all();
}

void ProductionRecorder::RecordLostDrives(const std::vector<DriveNoteUpdate>& notes) {
  std::vector<ReportRow> rows;
  {
    std::lock_guard lock(queue_mutex_);
    for (const DriveNoteUpdate& note : notes) {
      const bool lost =
          note.Reason == DriveNoteReason::LeftBeforeRun || note.Reason == DriveNoteReason::NotBack;
      if (!lost || note.Slot < 0) continue;
      // The set outlives the call, so the same notes passed again yield no rows, and Queue ignores
      // an empty batch.
      if (!lost_recorded_.insert({note.Drive.Port, note.Drive.Serial}).second) continue;
      rows.push_back(RowOf(note));
    }
  }
  // Outside the block above, since Queue locks the same mutex, which is not recursive.
  Queue(std::move(rows));
}

void ProductionRecorder::WriterLoop() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    // Wakes for rows or for stopping; a timeout with an empty queue is the moment to retry the
    // spool.
    queue_cv_.wait_for(lock, kRetryPeriod, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      if (stopping_) return;
      lock.unlock();
      RetrySpool(false);
      lock.lock();
      continue;
    }
    std::vector<ReportRow> rows = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    {
      std::lock_guard store_lock(store_mutex_);
      // An older backlog gets its chance before the new batch, if the retry period has passed.
      RetrySpoolLocked(false);
      std::string error;
      if (!AppendLocked(std::move(rows), &error)) {
        // The first failure's text is kept, and records_ok_ is not set back, so every later Flush
        // reports it.
        if (records_ok_) records_error_ = error;
        records_ok_ = false;
        // Said at once: the slots' texts say "Finished" whatever became of their records.
        std::lock_guard notes_lock(notes_mutex_);
        notes_.push_back({"production record not written: " + error, true});
      }
    }
    lock.lock();
    // Counted after a failure too; otherwise Flush would wait for this batch forever.
    ++written_;
    queue_cv_.notify_all();
  }
}

bool ProductionRecorder::Flush(std::string* error) {
  {
    std::unique_lock lock(queue_mutex_);
    // A snapshot: batches queued while this waits do not prolong it.
    const uint64_t target = queued_;
    queue_cv_.wait(lock, [&] { return written_ >= target || stopping_; });
  }
  std::lock_guard store_lock(store_mutex_);
  if (!records_ok_ && error) *error = records_error_;
  return records_ok_;
}

bool ProductionRecorder::AppendLocked(std::vector<ReportRow> rows, std::string* error) {
  std::erase_if(rows, [](const ReportRow& s) { return !s.Recorded; });
  if (rows.empty()) return true;
  const std::string time = Now();
  // The file gets the rows before the keeper does, and a failure in one does not keep them from
  // the other. The first reason found is the one returned.
  bool ok = AppendRecords(rows, folder_ / "production.jsonl", time, error);
  for (const ReportRow& s : rows) {
    std::string why;
    // The number advances even when Keep fails, so a key is not used twice within a run.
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
  if (!now && (!spooling_ || at - last_retry_ < kRetryPeriod)) return;
  // Set before the attempt, so a failed one also waits: after a try at 10 s, a call at 13 s
  // returns and one at 15 s tries again.
  last_retry_ = at;
  std::string error;
  keeper_->Flush(&error);
  NoteSpoolLocked();
}

void ProductionRecorder::NoteSpoolLocked() {
  const std::size_t waiting = keeper_->Spooled();
  std::lock_guard lock(notes_mutex_);
  // Notes are made on a change of state alone: spool counts of 0, 1, 4, 0 give one "lost" and one
  // "back".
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
  // Leaves the list empty, so each note is handed out once.
  return std::exchange(notes_, {});
}

}  // namespace tamblin
