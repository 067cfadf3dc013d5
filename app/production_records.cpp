/*
 * Settles which database, spool file, station name and run id a station works with, and builds the
 * store's version of a record from a report row. The record's JSON starts from the same RecordLine
 * text that goes to production.jsonl, so the two agree on the drive's fields. The serial hook at
 * the end passes the station's requests straight to the store.
 */
#include "app/production_records.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

namespace tamblin {

std::optional<std::string> DatabaseUrl(const std::string& option,
                                       const std::filesystem::path& station_folder,
                                       std::string* error) {
  if (!option.empty()) return option;
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("TAMBLIN_DATABASE"); env && *env) return std::string(env);
  const std::filesystem::path file = StationDatabaseFile(station_folder);
  std::ifstream in(file);
  if (!in) return std::string();  // none: SQLite in the station folder
  std::string line, url;
  while (url.empty() && std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    url = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
  }
  // Reaching the end of the file does not set bad(), so a file of blanks and comments gives an
  // empty URL, not an error.
  if (in.bad()) {
    *error = "cannot read " + file.string();
    return std::nullopt;
  }
  // The file sits in a folder operators share: a password belongs in ~/.pgpass.
  if (records::RedactUrl(url) != url) {
    *error = file.string() +
             " holds a password: give it in ~/.pgpass or PGPASSFILE, and the URL without it";
    return std::nullopt;
  }
  return url;
}

std::filesystem::path StationDatabaseFile(const std::filesystem::path& station_folder) {
  return station_folder / "database.url";
}

std::filesystem::path SpoolFile(const std::filesystem::path& station_folder) {
  return station_folder / "production.spool.jsonl";
}

std::string NewRunId() {
  std::random_device random;
  std::string id = records::UtcNow();
  // Leaves the hyphen added below as the only one, between time and digits.
  std::erase_if(id, [](char c) { return c == '-' || c == ':'; });
  // Two 32-bit numbers of eight hex digits each, and the final zero.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%08x%08x", random(), random());
  return id + "-" + digits;
}

std::string StationName(const std::string& option, const std::filesystem::path& station_folder) {
  if (!option.empty()) return option;
  char host[256] = {};
  // One byte is held back because a truncated host name may come without its final zero.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::filesystem::path folder = std::filesystem::absolute(station_folder).lexically_normal();
  std::string name = folder.filename().string();
  // A path ending in a slash has an empty filename: "/data/line1/" gives "line1" through its
  // parent. "." ends up in this form too once made absolute and normalized.
  if (name.empty()) name = folder.parent_path().filename().string();
  return std::string(host) + ":" + name;
}

records::ProductionRecord MakeProductionRecord(const ReportRow& slot, std::string_view time,
                                               const std::string& station_name,
                                               const std::string& run_id, int number) {
  records::ProductionRecord r;
  r.Key = run_id + "/" + std::to_string(number);
  r.RunId = run_id;
  r.Station = station_name;
  r.Slot = slot.Slot;
  r.Serial = slot.Serial;
  r.Time = std::string(time);
  r.RecordedUtc = records::UtcNow();
  r.Finished = slot.Finished();
  r.Result = slot.Result;
  // Parsing cannot meet invalid UTF-8, as RecordLine has already replaced it.
  nlohmann::json line = nlohmann::json::parse(RecordLine(slot, time));
  line["station"] = station_name;
  line["runId"] = run_id;
  // The station name added above may hold invalid bytes of its own; without replacement dump would
  // throw.
  r.Json = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

void TakeSerialsFrom(Station& station, records::ProductionStore& store) {
  station.SetSerialCounterSource(
      [&store](std::string_view series, int64_t floor, int64_t count, std::string* error) {
        return store.TakeSerials(series, floor, count, error);
      });
}

}  // namespace tamblin
