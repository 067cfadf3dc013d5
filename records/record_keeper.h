#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>

#include "records/production_store.h"

namespace tamblin::records {

// Writes a station's records to its store, and keeps them in a local spool file while the
// store cannot be reached, to send them when it is back: a record is never lost, and never
// kept twice (the store ignores a key it has).
class RecordKeeper {
 public:
  RecordKeeper(ProductionStore& store, std::filesystem::path spool);

  // Sends the spool's records first, then this one; a record the store does not take goes
  // to the spool. While the store failed a moment ago, records go to the spool without
  // asking it again (a host that does not answer would hold every record for its time-out).
  // False with the reason only when it could be kept in neither.
  bool Keep(const ProductionRecord& record, std::string* error);

  // Sends the spool's records in one transaction and empties it. True when the spool is
  // empty afterwards; else the store's reason in *error.
  bool Flush(std::string* error);

  // Records in the spool, waiting for the store.
  std::size_t Spooled() const;
  // The store's reason when the last attempt to reach it failed, else empty.
  std::string StoreError() const;

 private:
  bool FlushLocked(std::string* error);

  ProductionStore& store_;
  std::filesystem::path spool_;
  mutable std::mutex mutex_;
  std::string store_error_;
  std::chrono::steady_clock::time_point failed_at_{};
};

}  // namespace tamblin::records
