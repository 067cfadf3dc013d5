#include "records/production_store.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>

#include "records/postgres_store.h"
#include "records/sqlite_store.h"

namespace tamblin::records {

std::unique_ptr<ProductionStore> OpenStore(const std::string& url,
                                           const std::filesystem::path& station_folder,
                                           std::string* error) {
  if (url.empty()) return OpenSqliteStore(station_folder / "production.db", error);
  if (url.starts_with("sqlite:")) {
    std::string path = url.substr(7);
    if (path.empty()) {
      if (error) *error = "the database URL sqlite: names no file";
      return nullptr;
    }
    return OpenSqliteStore(path, error);
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return OpenPostgresStore(url, error);
  }
  if (error) {
    *error = "unknown database " + RedactUrl(url) + " (expected postgresql://... or sqlite:FILE)";
  }
  return nullptr;
}

std::string RedactUrl(const std::string& url) {
  // scheme://user:password@host...
  static const std::regex kPassword(R"(^([a-z]+://[^/:@]*:)[^/@]*@)");
  std::string shown = std::regex_replace(url, kPassword, "$1***@");
  static const std::regex kParameter(R"(([?&]password=)[^&]*)");
  return std::regex_replace(shown, kParameter, "$1***");
}

std::string UtcNow() {
  std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::optional<std::string> ParseSince(const std::string& text) {
  static const std::regex kTime(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2}))?)?(Z?)$)");
  std::smatch m;
  if (!std::regex_match(text, m, kTime)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = m[4].matched ? std::stoi(m[4]) : 0;
  tm.tm_min = m[5].matched ? std::stoi(m[5]) : 0;
  tm.tm_sec = m[6].matched ? std::stoi(m[6]) : 0;
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  tm.tm_isdst = -1;
  std::time_t t = m[7].length() > 0 ? timegm(&tm) : std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return out;
}

std::string RecordToJson(const ProductionRecord& r) {
  nlohmann::json j;
  j["key"] = r.Key;
  j["runId"] = r.RunId;
  j["station"] = r.Station;
  j["slot"] = r.Slot;
  j["serial"] = r.Serial;
  j["time"] = r.Time;
  j["recordedUtc"] = r.RecordedUtc;
  j["finished"] = r.Finished;
  j["result"] = r.Result;
  j["record"] = r.Json;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ProductionRecord> RecordFromJson(std::string_view line) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    ProductionRecord r;
    r.Key = j.at("key").get<std::string>();
    r.RunId = j.at("runId").get<std::string>();
    r.Station = j.at("station").get<std::string>();
    r.Slot = j.at("slot").get<int>();
    r.Serial = j.at("serial").get<std::string>();
    r.Time = j.at("time").get<std::string>();
    r.RecordedUtc = j.at("recordedUtc").get<std::string>();
    r.Finished = j.at("finished").get<bool>();
    r.Result = j.at("result").get<std::string>();
    r.Json = j.at("record").get<std::string>();
    if (r.Key.empty()) return std::nullopt;
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace tamblin::records
