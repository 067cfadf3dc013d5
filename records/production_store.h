#pragma once

// The production store: every drive a station ends, and the counters incrementing serial
// numbers are taken from. One interface; SQLite in the station folder for a station on its
// own, PostgreSQL for a line of stations that share their records and serials.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamblin::records {

struct ProductionRecord {
  std::string Key;  // unique in the store: the run id and the record's number in it
  std::string RunId;
  std::string Station;  // the station's name
  int Slot = 0;
  std::string Serial;
  std::string Time;         // the station's local time, as production.jsonl holds it
  std::string RecordedUtc;  // "YYYY-MM-DDTHH:MM:SSZ", what --since compares
  bool Finished = false;
  std::string Result;
  std::string Json;  // the whole record, one JSON object
};

struct RecordQuery {
  std::string SinceUtc{};  // empty: any time; else records at or after it ("...Z")
  std::string Serial{};
  std::string Station{};
  std::string RunId{};
};

class ProductionStore {
 public:
  virtual ~ProductionStore() = default;

  // Writes the records in one transaction. A record whose key is in the store already is
  // left as it is, so a record sent twice (a retry after a lost answer) is kept once.
  // False with the reason in *error when nothing was written.
  virtual bool Append(const std::vector<ProductionRecord>& records, std::string* error) = 0;

  // Takes `count` consecutive counter values of the serial series `series`, atomically:
  // the first is the series' next value, or `floor` when that is higher, and the series
  // goes on after the last. A value taken is never handed out again, even when the
  // caller then dies. Nothing with the reason in *error when the store cannot be reached.
  virtual std::optional<int64_t> TakeSerials(std::string_view series, int64_t floor, int64_t count,
                                             std::string* error) = 0;

  // The records the query matches, oldest first.
  virtual bool Find(const RecordQuery& query, std::vector<ProductionRecord>* out,
                    std::string* error) = 0;

  // Where the store is, for the operator, without any password ("sqlite /x/production.db").
  virtual std::string Describe() const = 0;
};

// The store a database URL names: "postgresql://..." (or "postgres://..."), or
// "sqlite:PATH"; empty: "production.db" in `station_folder`. Opens it and creates its
// tables when they are missing. Null with the reason in *error when it cannot be reached.
std::unique_ptr<ProductionStore> OpenStore(const std::string& url,
                                           const std::filesystem::path& station_folder,
                                           std::string* error);

// The URL shown to people: a password in it is replaced by "***".
std::string RedactUrl(const std::string& url);

// Now, as RecordedUtc holds it.
std::string UtcNow();

// A time as an operator types it ("2026-12-13", "2026-12-13T10:05", "...:30", a trailing
// "Z" for UTC, local time otherwise) in the form RecordedUtc holds; nothing when it is
// none of those.
std::optional<std::string> ParseSince(const std::string& text);

// The record from its JSON object and back: what a spool file holds a line of.
std::string RecordToJson(const ProductionRecord& record);
std::optional<ProductionRecord> RecordFromJson(std::string_view line);

}  // namespace tamblin::records
