#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "records/postgres_store.h"
#include "records/production_store.h"
#include "records/record_keeper.h"
#include "tests/support/postgres_server.h"

namespace tamblin::records {
namespace {

namespace fs = std::filesystem;
using testing::PostgresServer;

ProductionRecord Record(const std::string& run, int number, const std::string& station,
                        const std::string& serial, const std::string& utc) {
  ProductionRecord r;
  r.Key = run + "/" + std::to_string(number);
  r.RunId = run;
  r.Station = station;
  r.Slot = number;
  r.Serial = serial;
  r.Time = "2026-12-13T10:00:00";
  r.RecordedUtc = utc;
  r.Finished = number % 2 == 1;
  r.Result = "Finished. Total blocks 1024, \"quoted\"";
  r.Json = R"({"slot":)" + std::to_string(number) + R"(,"serial":")" + serial + R"("})";
  return r;
}

std::vector<std::string> Keys(const std::vector<ProductionRecord>& records) {
  std::vector<std::string> keys;
  for (const ProductionRecord& r : records) keys.push_back(r.Key);
  return keys;
}

// Every test runs on SQLite and on a PostgreSQL server of its own.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tamblin-records-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    if (GetParam() == "postgresql") {
      if (PostgresServer::BinFolder().empty()) {
        GTEST_SKIP() << "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb); "
                        "./run installs the package postgresql";
      }
      ASSERT_TRUE(server_.Start())
          << "the test's PostgreSQL server did not start; see " << server_.Log();
      url_ = server_.Url();
    } else {
      url_ = "sqlite:" + (folder_ / "production.db").string();
    }
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::unique_ptr<ProductionStore> Open() {
    std::string error;
    auto store = OpenStore(url_, folder_, &error);
    EXPECT_TRUE(store) << error;
    return store;
  }

  fs::path folder_;
  std::string url_;
  PostgresServer server_;
};

TEST_P(StoreTest, RecordsAreFoundByTimeSerialStationAndRunAndKeptOnce) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  ASSERT_TRUE(store->Append({Record("runA", 1, "line1:a", "SN1", "2026-12-13T09:00:00Z"),
                             Record("runA", 2, "line1:a", "SN2", "2026-12-13T09:00:05Z")},
                            &error))
      << error;
  ASSERT_TRUE(store->Append({Record("runB", 1, "line1:b", "SN3", "2026-12-13T11:00:00Z")}, &error));
  // The same record sent again (a retry after a lost answer) is kept once, as it was.
  ProductionRecord again = Record("runA", 2, "line1:a", "SN2", "2026-12-13T12:00:00Z");
  ASSERT_TRUE(
      store->Append({again, Record("runB", 2, "line1:b", "SN2", "2026-12-13T11:00:01Z")}, &error));

  struct Case {
    RecordQuery Query;
    std::vector<std::string> Keys;
  } cases[] = {
      {{}, {"runA/1", "runA/2", "runB/1", "runB/2"}},
      {{.SinceUtc = "2026-12-13T09:00:05Z"}, {"runA/2", "runB/1", "runB/2"}},
      {{.Serial = "SN2"}, {"runA/2", "runB/2"}},
      {{.Station = "line1:b"}, {"runB/1", "runB/2"}},
      {{.RunId = "runA"}, {"runA/1", "runA/2"}},
      {{.SinceUtc = "2026-12-13T10:00:00Z", .Serial = "SN2", .Station = "line1:b"}, {"runB/2"}},
      {{.Serial = "none"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<ProductionRecord> found;
    ASSERT_TRUE(store->Find(c.Query, &found, &error)) << error;
    EXPECT_EQ(Keys(found), c.Keys) << c.Query.SinceUtc << " " << c.Query.Serial << " "
                                   << c.Query.Station << " " << c.Query.RunId;
  }
  std::vector<ProductionRecord> one;
  ASSERT_TRUE(store->Find({.RunId = "runA"}, &one, &error));
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[1].RecordedUtc, "2026-12-13T09:00:05Z");  // the first one sent stays
  EXPECT_EQ(one[1].Result, again.Result);
  EXPECT_EQ(one[1].Json, again.Json);
  EXPECT_FALSE(one[1].Finished);
  EXPECT_TRUE(one[0].Finished);
  EXPECT_EQ(one[0].Slot, 1);
  // A second connection (another station) sees them.
  std::vector<ProductionRecord> other;
  ASSERT_TRUE(Open()->Find({}, &other, &error));
  EXPECT_EQ(other.size(), 4u);
}

TEST_P(StoreTest, SerialsFollowOnAndRiseToTheFloor) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  EXPECT_EQ(store->TakeSerials("TAMBLIN0", 100, 1, &error), 100) << error;
  EXPECT_EQ(store->TakeSerials("TAMBLIN0", 100, 14, &error), 101);
  EXPECT_EQ(store->TakeSerials("TAMBLIN0", 50, 1, &error), 115);  // a lower floor never goes back
  EXPECT_EQ(store->TakeSerials("TAMBLIN0", 1000, 1, &error), 1000);  // set higher by hand
  EXPECT_EQ(store->TakeSerials("OTHER", 0, 1, &error), 0);           // series of their own
  // A new connection (a restarted station) goes on where the last one left off.
  store.reset();
  EXPECT_EQ(Open()->TakeSerials("TAMBLIN0", 0, 1, &error), 1001);
}

// Several stations take serials at once, each with its own connection: no serial twice,
// none skipped.
TEST_P(StoreTest, StationsTakingAtOnceNeverShareASerial) {
  constexpr int kStations = 6;
  constexpr int kTakes = 60;
  std::vector<std::unique_ptr<ProductionStore>> stores;
  for (int i = 0; i < kStations; ++i) {
    stores.push_back(Open());
    ASSERT_TRUE(stores.back());
  }
  std::vector<std::vector<int64_t>> taken(kStations);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStations; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kTakes; ++n) {
        std::string error;
        // A run of fourteen slots takes its serials one by one, as the station does.
        auto first = stores[static_cast<std::size_t>(i)]->TakeSerials("LINE", 1, 1, &error);
        if (!first) {
          ++failures;
          ADD_FAILURE() << error;
          return;
        }
        taken[static_cast<std::size_t>(i)].push_back(*first);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(failures, 0);
  std::set<int64_t> all;
  for (const auto& station : taken) all.insert(station.begin(), station.end());
  EXPECT_EQ(all.size(), std::size_t{kStations * kTakes});
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kStations * kTakes);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// A store that goes away and comes back, in front of a real one.
class FlakyStore final : public ProductionStore {
 public:
  explicit FlakyStore(ProductionStore& real) : real_(real) {}
  bool Append(const std::vector<ProductionRecord>& records, std::string* error) override {
    ++Appends;
    if (Down) return Refuse(error);
    return real_.Append(records, error);
  }
  std::optional<int64_t> TakeSerials(std::string_view series, int64_t floor, int64_t count,
                                     std::string* error) override {
    if (Down) return Refuse(error), std::nullopt;
    return real_.TakeSerials(series, floor, count, error);
  }
  bool Find(const RecordQuery& q, std::vector<ProductionRecord>* out, std::string* error) override {
    return real_.Find(q, out, error);
  }
  std::string Describe() const override { return "flaky"; }
  bool Down = false;
  int Appends = 0;

 private:
  static bool Refuse(std::string* error) {
    *error = "flaky: server closed the connection";
    return false;
  }
  ProductionStore& real_;
};

class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tamblin-keeper-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    std::string error;
    real_ = OpenStore("", folder_, &error);
    ASSERT_TRUE(real_) << error;
    flaky_ = std::make_unique<FlakyStore>(*real_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::vector<std::string> Stored() {
    std::vector<ProductionRecord> found;
    std::string error;
    EXPECT_TRUE(real_->Find({}, &found, &error)) << error;
    return Keys(found);
  }

  fs::path folder_;
  std::unique_ptr<ProductionStore> real_;
  std::unique_ptr<FlakyStore> flaky_;
};

TEST_F(KeeperTest, RecordsWaitInTheSpoolWhileTheStoreIsAwayAndAreSentOnce) {
  RecordKeeper keeper(*flaky_, folder_ / "spool.jsonl");
  std::string error;
  ASSERT_TRUE(keeper.Keep(Record("r", 1, "s", "SN1", "2026-12-13T09:00:00Z"), &error));
  flaky_->Down = true;
  ASSERT_TRUE(keeper.Keep(Record("r", 2, "s", "SN2", "2026-12-13T09:00:01Z"), &error));
  ASSERT_TRUE(keeper.Keep(Record("r", 3, "s", "SN3", "2026-12-13T09:00:02Z"), &error));
  EXPECT_EQ(keeper.Spooled(), 2u);
  EXPECT_NE(keeper.StoreError().find("server closed"), std::string::npos);
  EXPECT_FALSE(keeper.Flush(&error));
  EXPECT_EQ(Stored(), (std::vector<std::string>{"r/1"}));

  flaky_->Down = false;
  // A moment after a failure the store is not asked again: the record waits.
  const int asked = flaky_->Appends;
  ASSERT_TRUE(keeper.Keep(Record("r", 4, "s", "SN4", "2026-12-13T09:00:03Z"), &error));
  EXPECT_EQ(flaky_->Appends, asked);
  EXPECT_EQ(keeper.Spooled(), 3u);
  // The retry sends the spool, in order; then records go straight to the store.
  ASSERT_TRUE(keeper.Flush(&error)) << error;
  EXPECT_EQ(keeper.Spooled(), 0u);
  EXPECT_EQ(keeper.StoreError(), "");
  ASSERT_TRUE(keeper.Keep(Record("r", 5, "s", "SN5", "2026-12-13T09:00:04Z"), &error));
  EXPECT_EQ(keeper.Spooled(), 0u);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"r/1", "r/2", "r/3", "r/4", "r/5"}));
}

// A crash after the spool was sent but before it was emptied sends it again at the next
// start: the store keeps each record once. A torn last line (power lost while writing it)
// is no record.
TEST_F(KeeperTest, ASpoolSentTwiceIsKeptOnce) {
  const fs::path spool = folder_ / "spool.jsonl";
  {
    std::ofstream out(spool);
    out << RecordToJson(Record("r", 1, "s", "SN1", "2026-12-13T09:00:00Z")) << "\n"
        << RecordToJson(Record("r", 2, "s", "SN2", "2026-12-13T09:00:01Z")) << "\n";
  }
  std::string error;
  ASSERT_TRUE(real_->Append({Record("r", 1, "s", "SN1", "2026-12-13T09:00:00Z")}, &error));
  std::ofstream(spool, std::ios::app) << R"({"key":"r/3","runId":"r")";
  RecordKeeper keeper(*flaky_, spool);
  ASSERT_TRUE(keeper.Flush(&error)) << error;
  EXPECT_EQ(Stored(), (std::vector<std::string>{"r/1", "r/2"}));
  EXPECT_EQ(keeper.Spooled(), 0u);
  EXPECT_EQ(fs::file_size(spool), 0u);
}

// The real thing: the PostgreSQL server stopped while records are written and started
// again; every record arrives once, and serials go on without a repeat.
TEST(PostgresOutage, RecordsOfAStoppedServerArriveWhenItIsBack) {
  if (PostgresServer::BinFolder().empty()) {
    GTEST_SKIP() << "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb); "
                    "./run installs the package postgresql";
  }
  PostgresServer server;
  ASSERT_TRUE(server.Start()) << "see " << server.Log();
  char tmpl[] = "/tmp/tamblin-keeper-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path folder = tmpl;
  std::string error;
  auto store = OpenStore(server.Url(), folder, &error);
  ASSERT_TRUE(store) << error;
  RecordKeeper keeper(*store, folder / "spool.jsonl");
  ASSERT_TRUE(keeper.Keep(Record("r", 1, "s", "SN1", "2026-12-13T09:00:00Z"), &error));
  EXPECT_EQ(store->TakeSerials("PG", 10, 1, &error), 10);

  ASSERT_TRUE(server.Stop());
  ASSERT_TRUE(keeper.Keep(Record("r", 2, "s", "SN2", "2026-12-13T09:00:01Z"), &error)) << error;
  ASSERT_TRUE(keeper.Keep(Record("r", 3, "s", "SN3", "2026-12-13T09:00:02Z"), &error)) << error;
  EXPECT_EQ(keeper.Spooled(), 2u);
  EXPECT_FALSE(keeper.StoreError().empty());
  EXPECT_FALSE(store->TakeSerials("PG", 10, 1, &error));  // no serial without the store
  // A station that starts now is refused.
  EXPECT_FALSE(OpenStore(server.Url(), folder, &error));
  EXPECT_NE(error.find("postgresql"), std::string::npos) << error;

  ASSERT_TRUE(server.Resume()) << "see " << server.Log();
  // The store tries to connect again a few seconds after its last attempt.
  bool sent = false;
  for (int tries = 0; tries < 100 && !sent; ++tries) {
    sent = keeper.Flush(&error);
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(sent) << error;
  EXPECT_EQ(keeper.Spooled(), 0u);
  EXPECT_EQ(store->TakeSerials("PG", 10, 1, &error), 11) << error;
  std::vector<ProductionRecord> found;
  ASSERT_TRUE(store->Find({}, &found, &error)) << error;
  EXPECT_EQ(Keys(found), (std::vector<std::string>{"r/1", "r/2", "r/3"}));
  fs::remove_all(folder);
}

TEST(RecordTimes, SinceTakesDatesAndTimesLocalOrUtc) {
  ASSERT_EQ(::setenv("TZ", "Asia/Shanghai", 1), 0);
  ::tzset();
  EXPECT_EQ(ParseSince("2026-12-13"), "2026-12-12T16:00:00Z");
  EXPECT_EQ(ParseSince("2026-12-13T10:05"), "2026-12-13T02:05:00Z");
  EXPECT_EQ(ParseSince("2026-12-13 10:05:30"), "2026-12-13T02:05:30Z");
  EXPECT_EQ(ParseSince("2026-12-13T10:05:30Z"), "2026-12-13T10:05:30Z");
  for (const char* bad : {"", "yesterday", "2026-13-01", "2026-12-13T25:00", "2026-12-13T10"}) {
    EXPECT_EQ(ParseSince(bad), std::nullopt) << bad;
  }
}

TEST(RecordUrls, PasswordsAreNeverShown) {
  EXPECT_EQ(RedactUrl("postgresql://line:s3cret@db.local/prod"),
            "postgresql://line:***@db.local/prod");
  EXPECT_EQ(RedactUrl("postgresql://db.local/prod?user=a&password=s3cret&sslmode=require"),
            "postgresql://db.local/prod?user=a&password=***&sslmode=require");
  EXPECT_EQ(RedactUrl("postgresql://line@db.local/prod"), "postgresql://line@db.local/prod");
  std::string error;
  EXPECT_FALSE(OpenStore("mysql://root:pw@x/y", "/tmp", &error));
  EXPECT_EQ(error.find("pw"), std::string::npos) << error;
}

// libpq is loaded when a PostgreSQL URL is opened; a station without it (or with a library
// of that name that is not libpq) gets a reason, never a crash, and no password.
TEST(PostgresLibrary, AClientLibraryThatCannotBeUsedIsNamedInTheError) {
  struct Case {
    const char* Library;
    const char* Reason;  // from the dynamic loader, or the call it lacks
  };
  for (const Case& c : {Case{"libtamblin-no-such-pq.so.5", "cannot open shared object file"},
                        Case{"libc.so.6", "has no PQconnectdbParams"}}) {
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failure is not kept as a success
      std::string error;
      EXPECT_EQ(OpenPostgresStore("postgresql://line:s3cret@127.0.0.1:1/prod", &error, c.Library),
                nullptr);
      EXPECT_NE(error.find(c.Library), std::string::npos) << error;
      EXPECT_NE(error.find(c.Reason), std::string::npos) << error;
      EXPECT_EQ(error.find("postgresql postgresql://line:***@127.0.0.1:1/prod: "), 0u) << error;
    }
  }
}

}  // namespace
}  // namespace tamblin::records
