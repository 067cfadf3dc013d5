// Stations of a line sharing their production database: each drive's record and serial in
// the database, found again with `tamblin records`, and the database lost and back.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/postgres_server.h"

namespace tamblin::testing {
namespace {

namespace fs = std::filesystem;

class ProduceRecords : public E2eTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (GetParam() == "postgresql") {
      if (PostgresServer::BinFolder().empty()) {
        GTEST_SKIP() << "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb); "
                        "./run installs the package postgresql";
      }
      ASSERT_TRUE(server_.Start()) << "see " << server_.Log();
      url_ = server_.Url();
    } else {
      url_ = "sqlite:" + (dir_ / "line.db").string();
    }
    MakeStation({{"FormatMode", "2"}, {"SerialCounter", "500"}});
  }

  // Produce on station `folder` (its settings a copy of the first station's) and `bay`.
  pid_t Start(const std::string& folder, const std::string& bay, const std::string& name,
              const std::vector<std::string>& extra = {}) {
    if (folder != ".") {
      fs::create_directory(dir_ / folder);
      fs::copy_file(dir_ / "settings.dll", dir_ / folder / "settings.dll",
                    fs::copy_options::overwrite_existing);
    }
    std::vector<std::string> argv = {TAMBLIN_CLI_PATH, "produce",
                                     "--station",      (dir_ / folder).string(),
                                     "--bay",          (dir_ / bay).string(),
                                     "--timeout",      "60",
                                     "--database",     url_,
                                     "--station-name", name};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> envp = Environment(&env_, {"LC_", "LANG=", "TAMBLIN_"});
    return Spawn(argv, dir_ / (name + ".log"), envp.data());
  }

  nlohmann::json Records(const std::string& filters = "") {
    Result r = Run("records list --format json --database '" + url_ + "' " + filters);
    EXPECT_EQ(r.Status, 0) << r.Err;
    nlohmann::json all = nlohmann::json::parse(r.Out, nullptr, false);
    EXPECT_TRUE(all.is_array()) << r.Out;
    return all.is_array() ? all : nlohmann::json::array();
  }

  PostgresServer server_;
  std::string url_;
};

// Two stations set up alike, producing at once: every drive has one record and its own
// serial, and the records are found by station and by serial.
TEST_P(ProduceRecords, StationsProducingAtOnceNeverShareASerial) {
  CreateDrives("--drives 3");
  ASSERT_EQ(Run("sim create bay2 --drives 3 --blocks " + std::to_string(kBlocks)).Status, 0);
  pid_t a = Start(".", "bay", "A");
  pid_t b = Start("b", "bay2", "B");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(WaitExit(a, 120), 0) << ReadText(dir_ / "A.log");
  EXPECT_EQ(WaitExit(b, 120), 0) << ReadText(dir_ / "B.log");

  nlohmann::json all = Records();
  ASSERT_EQ(all.size(), 6u) << all.dump(1);
  std::set<std::string> serials;
  std::map<std::string, int> per_station;
  for (const auto& r : all) {
    serials.insert(r["serial"].get<std::string>());
    ++per_station[r["station"].get<std::string>()];
    EXPECT_TRUE(r["finished"].get<bool>()) << r;
    EXPECT_EQ(r["serial"].get<std::string>().substr(0, 8), "1E3D0000") << r;
  }
  EXPECT_EQ(serials.size(), 6u) << all.dump(1);
  EXPECT_EQ(per_station, (std::map<std::string, int>{{"A", 3}, {"B", 3}}));
  // The station's own production.jsonl holds the same drives.
  std::string jsonl = Slurp(dir_ / "production.jsonl");
  EXPECT_EQ(std::count(jsonl.begin(), jsonl.end(), '\n'), 3) << jsonl;

  const std::string serial = all[0]["serial"];
  Result show = Run("records show " + serial + " --database '" + url_ + "'");
  ASSERT_EQ(show.Status, 0) << show.Err;
  nlohmann::json shown = nlohmann::json::parse(show.Out);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["key"], all[0]["key"]);
  EXPECT_EQ(Run("records show NOSUCHSERIAL --database '" + url_ + "'").Status, 1);

  EXPECT_EQ(Records("--station B").size(), 3u);
  EXPECT_EQ(Records("--since 2999-01-01").size(), 0u);
  EXPECT_EQ(Records("--since 2000-01-01 --station A").size(), 3u);
  Result csv = Run("records export --format csv --station A -o a.csv --database '" + url_ + "'");
  ASSERT_EQ(csv.Status, 0) << csv.Err;
  std::string text = Slurp(dir_ / "a.csv");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  EXPECT_EQ(text.rfind("recordedUtc,time,station,runId,slot,serial,finished,", 0), 0u) << text;
  EXPECT_EQ(Run("records list --since yesterday --database '" + url_ + "'").Status, 2);
}

INSTANTIATE_TEST_SUITE_P(Databases, ProduceRecords, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

class ProduceRecordsOutage : public ProduceRecords {};

// The database stopped while the drives run and started again: each record waits in the
// spool and arrives once, in this run when the database answers before it ends, else at
// the next start.
TEST_P(ProduceRecordsOutage, RecordsOfALostDatabaseArriveWhenItIsBack) {
  CreateDrives("--drives 3");
  pid_t pid = Start(".", "bay", "A", {"--time-scale", "4"});
  ASSERT_GT(pid, 0);
  const fs::path log = dir_ / "A.log";
  ASSERT_TRUE(
      WaitForLines(log, "全部开始", std::regex(R"(^slot (\d+) \[\w*\] .*Progress: )"), 3, 30))
      << ReadText(log);
  ASSERT_TRUE(server_.Stop());
  ASSERT_TRUE(WaitForLine(log, "全部开始", std::regex("production database lost"), 60))
      << ReadText(log);
  ASSERT_TRUE(server_.Resume()) << "see " << server_.Log();
  const int status = WaitExit(pid, 120);
  std::string printed = ReadText(log);
  EXPECT_EQ(status, 0) << printed;
  if (printed.find("production database back") == std::string::npos) {
    // The run ended before the database answered: the summary says the records wait, and
    // the next start (here on a bay without drives) sends them.
    EXPECT_NE(printed.find("3 records wait in"), std::string::npos) << printed;
    fs::create_directory(dir_ / "empty");
    const pid_t next = Start(".", "empty", "B");
    ASSERT_GT(next, 0);
    EXPECT_NE(WaitExit(next, 60), -1) << ReadText(dir_ / "B.log");
    EXPECT_EQ(ReadText(dir_ / "B.log").find("records wait in"), std::string::npos)
        << ReadText(dir_ / "B.log");
  }
  nlohmann::json all = Records();
  std::set<std::string> keys;
  for (const auto& r : all) keys.insert(r["key"].get<std::string>());
  EXPECT_EQ(all.size(), 3u) << all.dump(1);
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_FALSE(fs::exists(dir_ / "production.spool.jsonl") &&
               fs::file_size(dir_ / "production.spool.jsonl") > 0);
}

INSTANTIATE_TEST_SUITE_P(Databases, ProduceRecordsOutage, ::testing::Values("postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// A database that cannot be reached keeps production from starting: no drive is touched.
TEST_F(E2eTest, AnUnreachableDatabaseRefusesProduction) {
  MakeStation({});
  CreateDrives("--drives 1");
  Result r = Produce("--database 'postgresql:///postgres?host=" + (dir_ / "nothing").string() +
                     "&connect_timeout=2'");
  EXPECT_EQ(r.Status, 1) << r.Out;
  EXPECT_NE(r.Err.find("the production database cannot be reached, production is not started"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(r.Out.find("全部开始"), std::string::npos) << r.Out;
  EXPECT_FALSE(fs::exists(dir_ / "production.jsonl"));
  Result sqlite = Produce("--database sqlite:" + (dir_ / "no" / "such" / "folder.db").string());
  EXPECT_EQ(sqlite.Status, 1);
  EXPECT_NE(sqlite.Err.find("cannot be reached"), std::string::npos) << sqlite.Err;
}

}  // namespace
}  // namespace tamblin::testing
