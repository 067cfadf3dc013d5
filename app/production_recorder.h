#pragma once

// Keeps the production record of every drive a station runs, for the window and the CLI
// alike: each drive's record goes to production.jsonl and to the production store as soon as
// its slot has ended, and the store hands out the incrementing serials.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/production_report.h"
#include "records/production_store.h"
#include "records/record_keeper.h"
#include "station/station.h"

namespace tamblin {

// The slots as a click that may start them finds them: letters and runs ended so far.
struct StartMark {
  std::array<std::string, kSlotCount> Letters;
  std::array<uint64_t, kSlotCount> Runs{};
};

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

  // "<store> as <station name>"
  std::string Describe() const;

  // The station takes its incrementing serials from the store; it must not outlive this.
  void ServeSerials(Station& station);

  // On the station thread, just before and just after a click that may start slots: the
  // slots that started are followed until their runs end.
  static StartMark MarkBeforeStart(Station& station);
  void NoteStarted(Station& station, const StartMark& before);

  // Writes the record of each followed slot whose run has ended (its drive not away for its
  // loader pass or copy). Any thread but the station's.
  void RecordEnded(Station& station);

  // Writes the records in `outcome` that are not written yet (the end of a run). False with *error
  // when a record could not be written, now or earlier; records kept in the spool for an absent
  // store count as written.
  bool RecordRest(RunOutcome outcome, std::string* error);

  // Sends the spool while the store is away (now and then, or at once when `now`).
  void RetrySpool(bool now);
  std::size_t Spooled() const;
  std::filesystem::path Spool() const;

  std::vector<RecorderNote> TakeNotes();

 private:
  ProductionRecorder() = default;
  // These hold the store's lock.
  bool AppendLocked(RunOutcome outcome, std::string* error);
  void RetrySpoolLocked(bool now);
  void NoteSpoolLocked();

  // The store's work (which may wait for a database) never holds up the station thread's
  // clicks: the slots' state has a lock of its own. Order: store, then slots or notes.
  mutable std::mutex store_mutex_;
  mutable std::mutex slots_mutex_;
  std::mutex notes_mutex_;
  std::filesystem::path folder_;
  std::unique_ptr<records::ProductionStore> store_;
  std::unique_ptr<records::RecordKeeper> keeper_;
  std::string station_name_;
  std::string run_id_;
  int record_count_ = 0;  // records of this run, numbering their keys
  // Per slot: the letter of its followed run (empty: none), the runs ended before it, and
  // whether its record is written.
  std::array<std::string, kSlotCount> letters_;
  std::array<uint64_t, kSlotCount> base_runs_{};
  std::array<bool, kSlotCount> recorded_{};
  bool records_ok_ = true;
  std::string records_error_;
  bool spooling_ = false;
  std::chrono::steady_clock::time_point last_retry_;
  std::vector<RecorderNote> notes_;
};

}  // namespace tamblin
