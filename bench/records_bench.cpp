// The production store under a line of stations: each station runs fourteen slots at a
// time, taking a serial for each slot as it starts and writing each drive's record as it
// ends, one transaction each, on its own connection. Prints serials and records per second
// for SQLite (one file shared by the stations) and PostgreSQL (a server of its own, syncing
// its commits as a real one does).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "records/production_store.h"
#include "tests/support/postgres_server.h"

namespace {

using tamblin::records::OpenStore;
using tamblin::records::ProductionRecord;
using tamblin::records::ProductionStore;
using Clock = std::chrono::steady_clock;

// Sizes the serials array and the inner loops. With kRuns it gives 14 * 10 = 140 serials and 140
// records per station, the count the rates are worked out from.
constexpr int kSlots = 14;
constexpr int kRuns = 10;  // runs of fourteen slots per station

struct Figures {
  double SerialsPerSecond = 0;
  double RecordsPerSecond = 0;
  bool Ok = true;
};

// The key joins run id and slot, so it is unique only as long as the caller never uses a run id
// twice.
ProductionRecord Record(const std::string& run, int slot, const std::string& station,
                        int64_t serial) {
  ProductionRecord r;
  r.Key = run + "/" + std::to_string(slot);
  r.RunId = run;
  r.Station = station;
  r.Slot = slot;
  r.Serial = "TAMBLIN0" + std::to_string(serial);
  r.Time = "2026-12-13T10:00:00";
  r.RecordedUtc = tamblin::records::UtcNow();
  r.Finished = true;
  r.Result = "Finished. Total blocks 1024  Bad blocks 3  Size: 480 MB";
  // The serial goes into the JSON unescaped, which holds because it is a fixed prefix followed by
  // a number.
  r.Json = R"({"slot":)" + std::to_string(slot) + R"(,"serial":")" + r.Serial +
           R"(","result":"Finished. Total blocks 1024  Bad blocks 3  Size: 480 MB"})";
  return r;
}

// Opens every store before the first thread starts, so a failed open can return at once with
// nothing to join.
Figures Measure(const std::string& url, const std::filesystem::path& folder, int stations) {
  std::vector<std::unique_ptr<ProductionStore>> stores;
  for (int i = 0; i < stations; ++i) {
    std::string error;
    stores.push_back(OpenStore(url, folder, &error));
    if (!stores.back()) {
      std::fprintf(stderr, "records_bench: %s\n", error.c_str());
      return {0, 0, false};
    }
  }
  // One element per station, sized up front: each thread writes only its own index, so no lock is
  // needed.
  std::vector<double> serial_seconds(static_cast<std::size_t>(stations));
  std::vector<double> record_seconds(static_cast<std::size_t>(stations));
  std::vector<int> failures(static_cast<std::size_t>(stations));
  // Report calls this several times on one database, so the counter keeps run ids apart within the
  // process and the pid between processes. In process 4242, the second call's station 0, run 3,
  // slot 5 gets the key "4242-2-station0-3/5".
  static int bench_run = 0;
  const std::string prefix = std::to_string(::getpid()) + "-" + std::to_string(++bench_run);
  std::vector<std::thread> threads;
  for (int s = 0; s < stations; ++s) {
    // The station number is captured by value because the loop goes on changing it; the rest is by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, s] {
      const auto at = static_cast<std::size_t>(s);
      ProductionStore& store = *stores[at];
      const std::string station = "station" + std::to_string(s);
      for (int run = 0; run < kRuns; ++run) {
        const std::string run_id = prefix + "-" + station + "-" + std::to_string(run);
        std::string error;
        int64_t serials[kSlots];
        auto t0 = Clock::now();
        for (int slot = 0; slot < kSlots; ++slot) {
          auto taken = store.TakeSerials("TAMBLIN0", 0, 1, &error);
          if (!taken) ++failures[at];
          // A failed take leaves -1 and the run goes on, so the record is still appended; the
          // failure count marks the figures instead.
          serials[slot] = taken.value_or(-1);
        }
        auto t1 = Clock::now();
        for (int slot = 0; slot < kSlots; ++slot) {
          if (!store.Append({Record(run_id, slot + 1, station, serials[slot])}, &error)) {
            ++failures[at];
          }
        }
        auto t2 = Clock::now();
        // The two phases are timed apart, and the second also includes building each record.
        serial_seconds[at] += std::chrono::duration<double>(t1 - t0).count();
        record_seconds[at] += std::chrono::duration<double>(t2 - t1).count();
      }
    });
  }
  // The totals may be read only after every thread has ended.
  for (std::thread& t : threads) t.join();
  // The stations work at once: the line's rate is the sum of theirs.
  Figures f;
  for (int s = 0; s < stations; ++s) {
    const auto at = static_cast<std::size_t>(s);
    // Two stations that each spent 0.5 s taking their 140 serials give 280 + 280 = 560 per second.
    f.SerialsPerSecond += kSlots * kRuns / serial_seconds[at];
    f.RecordsPerSecond += kSlots * kRuns / record_seconds[at];
    f.Ok = f.Ok && failures[at] == 0;
  }
  return f;
}

void Report(const char* backend, const std::string& url, const std::filesystem::path& folder) {
  // The counts run in turn against the same url, so eight stations start after the 140 + 560
  // appends of the earlier rows.
  for (int stations : {1, 4, 8}) {
    Figures f = Measure(url, folder, stations);
    std::printf("%-10s %8d %14.0f %14.0f%s\n", backend, stations, f.SerialsPerSecond,
                f.RecordsPerSecond, f.Ok ? "" : "  (failures)");
  }
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tamblin-records-bench-XXXXXX";
  // mkdtemp writes the folder's name over the X's, hence the writable array.
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path folder = tmpl;
  std::printf("%d slots a run, %d runs per station, one transaction per serial and record\n",
              kSlots, kRuns);
  std::printf("%-10s %8s %14s %14s\n", "database", "stations", "serials/s", "records/s");
  Report("sqlite", "sqlite:" + (folder / "line.db").string(), folder);
  tamblin::testing::PostgresServer server(true);
  // A missing or unstartable server only skips these rows; the exit status stays 0.
  if (tamblin::testing::PostgresServer::BinFolder().empty()) {
    std::printf("postgresql: not installed, not measured\n");
  } else if (!server.Start()) {
    std::printf("postgresql: the server did not start (%s)\n", server.Log().c_str());
  } else {
    Report("postgresql", server.Url(), folder);
  }
  // The stores were closed when each Measure returned, so none still has the database file open
  // here.
  std::filesystem::remove_all(folder);
  return 0;
}
