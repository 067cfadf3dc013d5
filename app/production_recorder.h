#pragma once

// Keeps the production record of every drive a station runs, for the window and the CLI
// alike: it follows the station's events, and each run's record goes to production.jsonl
// and to the production store once, as soon as the run has ended; the store hands out the
// incrementing serials.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/production_report.h"
#include "records/production_store.h"
#include "records/record_keeper.h"
#include "station/station.h"

namespace tamblin {

// Something the operator is told about the records: the store lost or back.
struct RecorderNote {
  std::string Text;
  bool Red = false;
};

class ProductionRecorder {
 public:
  // Opens the store (`database`: --database, else TAMBLIN_DATABASE, else SQLite in
  // `folder`) and sends what an earlier run left in the spool. Null with *error when the
  // store cannot be reached: production must not start then.
  static std::unique_ptr<ProductionRecorder> Open(const std::filesystem::path& folder,
                                                  const std::string& database,
                                                  const std::string& station_name,
                                                  std::string* error);
  // Writes what is queued, then stops.
  ~ProductionRecorder();
  ProductionRecorder(const ProductionRecorder&) = delete;
  ProductionRecorder& operator=(const ProductionRecorder&) = delete;

  // "<store> as <station name>"
  std::string Describe() const;

  // The station takes its incrementing serials from the store; it must not outlive this.
  void ServeSerials(Station& station);

  // Follows the station: each run that ends is recorded once, on the recorder's own thread,
  // so that a store that waits never holds the station up. Call before the station runs
  // its drives; Unfollow before either goes.
  void Follow(Station& station);
  void Unfollow();

  // Records each drive lost before its run that the notes hold (once per drive). The end
  // of a session calls it with the station's notes as they stand.
  void RecordLostDrives(const std::vector<DriveNoteUpdate>& notes);

  // Waits until every record queued so far is written (or kept in the spool for an absent
  // store, which counts as written). False with *error when a record could not be written,
  // now or earlier.
  bool Flush(std::string* error);

  // Sends the spool while the store is away (now and then, or at once when `now`).
  void RetrySpool(bool now);
  std::size_t Spooled() const;
  std::filesystem::path Spool() const;

  std::vector<RecorderNote> TakeNotes();

 private:
  class Follower;
  ProductionRecorder() = default;
  void WriterLoop();
  // These hold the store's lock.
  bool AppendLocked(std::vector<ReportRow> rows, std::string* error);
  void RetrySpoolLocked(bool now);
  void NoteSpoolLocked();
  void Queue(std::vector<ReportRow> rows);

  // The store's work (which may wait for a database) runs on the writer thread. Order:
  // store, then queue or notes.
  mutable std::mutex store_mutex_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::mutex notes_mutex_;
  std::filesystem::path folder_;
  std::unique_ptr<records::ProductionStore> store_;
  std::unique_ptr<records::RecordKeeper> keeper_;
  std::string station_name_;
  std::string run_id_;
  int record_count_ = 0;  // records of this run, numbering their keys
  bool records_ok_ = true;
  std::string records_error_;
  bool spooling_ = false;
  std::chrono::steady_clock::time_point last_retry_;
  std::vector<RecorderNote> notes_;

  // The writer: rows queued and not written yet, how many were queued and written.
  std::deque<std::vector<ReportRow>> queue_;
  uint64_t queued_ = 0;
  uint64_t written_ = 0;
  bool stopping_ = false;
  std::set<std::pair<std::string, std::string>> lost_recorded_;  // port, serial
  std::unique_ptr<Follower> follower_;
  Station* station_ = nullptr;
  std::thread writer_;
};

}  // namespace tamblin
