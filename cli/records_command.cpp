// tamblin records: the production store read back, to find a drive by its serial or a
// run by its station and time.
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/production_records.h"
#include "cli/commands.h"
#include "platform/file.h"
#include "records/production_store.h"

namespace tamblin::cli {

namespace {

namespace fs = std::filesystem;

struct RecordsArgs {
  std::string Database;
  std::string Folder = ".";
  std::string Since;
  std::string Serial;
  std::string Station;
  std::string Run;
  std::string Format;
  std::string Output;
};

// The columns of CSV, the record's own fields after the store's.
constexpr const char* kRecordColumns[] = {"letter",  "result",         "status",      "flashType",
                                          "flashId", "chipCount",      "totalBlocks", "badBlocks",
                                          "sizeMB",  "elapsedSeconds", "formatMode",  "devicePath"};

// Starts from the JSON kept with the record and lays the store's fields over it, so the store wins
// where both have a key. Text that doesn't parse to an object counts as an empty one: the parse is
// told not to throw, and the row still shows what the store knows.
nlohmann::json RecordObject(const records::ProductionRecord& r) {
  nlohmann::json j = nlohmann::json::parse(r.Json, nullptr, false);
  if (!j.is_object()) j = nlohmann::json::object();
  // The store's own fields over the drive's record, as the store writes them.
  nlohmann::json fields = nlohmann::json::parse(records::RecordToJson(r));
  // These two keys are dropped before the merge, so a "result" inside the drive's own record
  // survives and no "record" from the store is added.
  fields.erase("record");
  fields.erase("result");
  j.update(fields);
  return j;
}

// The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw, and
// one bad byte in a record would end the whole listing. An indent of -1 gives a single line, which
// the jsonl output and nested CSV values rely on.
std::string Dump(const nlohmann::json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Strings go out without JSON quotes, null becomes an empty field, and other values become compact
// JSON, so 3 stays 3 and a nested object is written as its JSON text.
std::string CsvField(const nlohmann::json& value) {
  std::string text = value.is_string() ? value.get<std::string>()
                     : value.is_null() ? std::string()
                                       : Dump(value, -1);
  // Only a comma, quote, CR or LF forces quoting. Inner quotes are doubled: a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// Builds a header row and one CRLF-ended row per record, each with 19 fields: seven from the
// store, then the twelve of kRecordColumns. With no records only the header comes out.
std::string Csv(const std::vector<records::ProductionRecord>& found) {
  const std::vector<std::string> head = {"recordedUtc", "time",   "station", "runId",
                                         "slot",        "serial", "finished"};
  std::string out;
  for (const std::string& h : head) out += h + ",";
  // The comparison is of pointers, not text: c is copied from the array, so it equals element 11
  // just for the last column, which gets no comma. Adding or removing a column means changing the
  // index here and in the row loop below.
  for (const char* c : kRecordColumns) out += std::string(c) + (c == kRecordColumns[11] ? "" : ",");
  out += "\r\n";
  for (const records::ProductionRecord& r : found) {
    nlohmann::json j = RecordObject(r);
    // Indexing a key that is absent inserts a null, which CsvField turns into an empty field, so
    // the columns stay aligned. It alters just this local object.
    for (const std::string& h : head) out += CsvField(j[h]) + ",";
    for (const char* c : kRecordColumns) {
      out +=
          CsvField(j.contains(c) ? j[c] : nlohmann::json()) + (c == kRecordColumns[11] ? "" : ",");
    }
    out += "\r\n";
  }
  return out;
}

// With lines set, each record is one line of its own and no records give an empty string.
// Otherwise the records form one indented array, and no records give [].
std::string Json(const std::vector<records::ProductionRecord>& found, bool lines) {
  std::string out;
  nlohmann::json all = nlohmann::json::array();
  for (const records::ProductionRecord& r : found) {
    if (lines) {
      out += Dump(RecordObject(r), -1) + "\n";
    } else {
      all.push_back(RecordObject(r));
    }
  }
  return lines ? out : Dump(all, 2) + "\n";
}

std::string Table(const std::vector<records::ProductionRecord>& found) {
  std::ostringstream out;
  out << "time                station              slot serial            result\n";
  for (const records::ProductionRecord& r : found) {
    std::string station = r.Station;
    // Padding counts bytes and never cuts: a station name over 20 bytes is printed whole and
    // pushes the rest of its row to the right.
    if (station.size() < 20) station.resize(20, ' ');
    std::string serial = r.Serial.empty() ? "-" : r.Serial;
    if (serial.size() < 17) serial.resize(17, ' ');
    // The slot is aligned by hand to two digits after a space: 7 prints as two spaces and 7, 12 as
    // one space and 12.
    out << r.Time << " " << station << " " << (r.Slot < 10 ? "  " : " ") << r.Slot << " " << serial
        << " " << (r.Finished ? "" : "FAILED ") << r.Result << "\n";
  }
  out << found.size() << (found.size() == 1 ? " record\n" : " records\n");
  return out.str();
}

// The store the options name. A SQLite file that is not there is an error here: reading
// records never makes an empty database.
std::unique_ptr<records::ProductionStore> OpenForReading(const RecordsArgs& args,
                                                         std::string* error) {
  // No value means the options could not be resolved, and the error text is left to DatabaseUrl.
  // An empty URL is a valid answer and stands for production.db in the station folder.
  const std::optional<std::string> found = DatabaseUrl(args.Database, args.Folder, error);
  if (!found) return nullptr;
  const std::string& url = *found;
  fs::path file;
  if (url.empty()) file = fs::path(args.Folder) / "production.db";
  // The prefix is seven characters long, so sqlite:/data/p.db is checked as /data/p.db. A
  // postgresql URL leaves the path empty and skips the existence check.
  if (url.starts_with("sqlite:")) file = url.substr(7);
  if (!file.empty() && !fs::exists(file)) {
    *error = "no production database " + file.string();
    return nullptr;
  }
  return records::OpenStore(url, args.Folder, error);
}

// Shared by the three subcommands. The whole text is built before any output is opened, so a bad
// time, a missing store or a failed search leaves an existing output file alone. Only "show" is
// told apart by name; "list" and "export" differ just in their options and default format.
int Query(const RecordsArgs& args, const std::string& command) {
  records::RecordQuery query;
  if (!args.Since.empty()) {
    std::optional<std::string> since = records::ParseSince(args.Since);
    if (!since) {
      std::cerr << "tamblin records: --since " << args.Since
                << " is no time (YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS], a Z for UTC)\n";
      return kExitUsage;
    }
    query.SinceUtc = *since;
  }
  query.Serial = args.Serial;
  query.Station = args.Station;
  query.RunId = args.Run;
  std::string error;
  std::unique_ptr<records::ProductionStore> store = OpenForReading(args, &error);
  std::vector<records::ProductionRecord> found;
  // The store is tested first, so Find never runs on a null pointer, and the one error string
  // holds the message of whichever step failed.
  if (!store || !store->Find(query, &found, &error)) {
    std::cerr << "tamblin records: " << error << "\n";
    return kExitFailure;
  }
  std::string text;
  if (command == "show") {
    // Finding nothing is a failure for "show", which asks about one particular drive. The other
    // commands print an empty result and succeed.
    if (found.empty()) {
      std::cerr << "tamblin records: no record of serial " << args.Serial << "\n";
      return kExitFailure;
    }
    text = args.Format == "csv" ? Csv(found) : Json(found, false);
  } else if (args.Format == "csv") {
    text = Csv(found);
  } else if (args.Format == "json") {
    text = Json(found, false);
  } else if (args.Format == "jsonl") {
    text = Json(found, true);
  } else {
    // Reached with "text" and also with an empty format, which is what "list" has when --format is
    // not given.
    text = Table(found);
  }
  if (args.Output.empty()) {
    std::cout << text;
    // The flush brings out write errors still hidden by buffering, so output that could not be
    // written gives a failing exit code.
    return std::cout.flush() ? kExitOk : kExitFailure;
  }
  platform::AtomicFileWriter out(args.Output, {.StreamsInPlace = true});
  out.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (!out.Commit()) {
    std::cerr << "tamblin records: " << out.Error() << "\n";
    return kExitFailure;
  }
  // The count goes to standard error, apart from the records, and is left out when the output path
  // names standard output.
  if (!platform::IsStandardOutput(args.Output)) {
    std::cerr << found.size() << " records written to " << args.Output << "\n";
  }
  return kExitOk;
}

// The options are bound to args by reference and filled in during parsing, so args must outlive
// the parse, not just this call.
void AddStoreOptions(CLI::App* cmd, RecordsArgs& args) {
  cmd->add_option("--database", args.Database,
                  "postgresql://... or sqlite:FILE (default: TAMBLIN_DATABASE, else "
                  "production.db in the station folder)");
  cmd->add_option("--folder", args.Folder, "station folder (default: the current folder)");
}

void AddFilters(CLI::App* cmd, RecordsArgs& args) {
  cmd->add_option("--since", args.Since,
                  "records from this time on: YYYY-MM-DD[THH:MM[:SS]], local time, or UTC with Z");
  cmd->add_option("--serial", args.Serial, "the drive with this serial number");
  cmd->add_option("--station", args.Station, "records of the station of this name");
  cmd->add_option("--run", args.Run, "records of the run with this id");
}

}  // namespace

void AddRecordsCommands(CLI::App& app, int* status) {
  CLI::App* records =
      app.add_subcommand("records", "Production records: find a drive by serial, a run by station");
  records->require_subcommand(1);

  // Parsing happens after this function has returned. The callback's copy of the shared pointer
  // keeps the bound fields alive until then; status is a plain pointer that the caller must keep
  // valid.
  auto list_args = std::make_shared<RecordsArgs>();
  CLI::App* list = records->add_subcommand("list", "List the records the filters match");
  AddStoreOptions(list, *list_args);
  AddFilters(list, *list_args);
  list->add_option("--format", list_args->Format, "text (default), json, jsonl or csv")
      ->check(CLI::IsMember({"text", "json", "jsonl", "csv"}));
  list->callback([list_args, status] { *status = Query(*list_args, "list"); });

  auto show_args = std::make_shared<RecordsArgs>();
  // No filters are added here, so the serial is the one search field a user can set, and it is
  // required.
  CLI::App* show = records->add_subcommand("show", "Every record of a serial number, in full");
  show->add_option("SERIAL", show_args->Serial, "the drive's serial number")->required();
  AddStoreOptions(show, *show_args);
  show->add_option("--format", show_args->Format, "json (default) or csv")
      ->check(CLI::IsMember({"json", "csv"}));
  show->callback([show_args, status] { *status = Query(*show_args, "show"); });

  auto export_args = std::make_shared<RecordsArgs>();
  // Set before parsing, so it holds unless --format replaces it; left empty, the format would fall
  // through to the text table.
  export_args->Format = "json";
  CLI::App* exp = records->add_subcommand("export", "Write the records the filters match");
  AddStoreOptions(exp, *export_args);
  AddFilters(exp, *export_args);
  exp->add_option("--format", export_args->Format, "json (default), jsonl or csv")
      ->check(CLI::IsMember({"json", "jsonl", "csv"}));
  exp->add_option("-o,--output", export_args->Output, "write to FILE (default: standard output)");
  exp->callback([export_args, status] { *status = Query(*export_args, "export"); });
}

}  // namespace tamblin::cli
