#pragma once

// The station's production store at work: each drive's record as the store keeps it, the
// run it belongs to, and incrementing serials taken from the store.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/production_report.h"
#include "records/production_store.h"
#include "records/record_keeper.h"
#include "station/station.h"

namespace tamblin {

// The database the station uses: `option` (--database) when given, else the environment's
// TAMBLIN_DATABASE, else the station's own setting (the first line of its database.url
// that is not blank or a # comment), else empty (SQLite in the station folder). Nothing,
// with *error, when the station's file cannot be read or holds a password.
std::optional<std::string> DatabaseUrl(const std::string& option,
                                       const std::filesystem::path& station_folder,
                                       std::string* error);
std::filesystem::path StationDatabaseFile(const std::filesystem::path& station_folder);

// The spool a station keeps its records in while its database is away.
std::filesystem::path SpoolFile(const std::filesystem::path& station_folder);

// A new run's id: its UTC start time and random digits, unique across stations.
std::string NewRunId();

// The station's name in its records: `option` when given, else this host's name and the
// station folder's name ("line3:station-a").
std::string StationName(const std::string& option, const std::filesystem::path& station_folder);

// The record of a slot whose drive ended: its production.jsonl line with the station's
// name and the run id. `number` counts the run's records, so the key is unique.
records::ProductionRecord MakeProductionRecord(const ReportRow& slot, std::string_view time,
                                               const std::string& station_name,
                                               const std::string& run_id, int number);

// The station takes its incrementing serials from `store` from now on; a store that cannot
// be reached leaves the slot unstarted. `store` must outlive the station.
void TakeSerialsFrom(Station& station, records::ProductionStore& store);

}  // namespace tamblin
