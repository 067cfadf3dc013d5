// The socket map learnt as an operator learns it, one drive per socket, and a production run
// that binds each drive to its socket's slot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/cli_fixture.h"
#include "tests/support/ready_station.h"

namespace tamblin {
namespace {

namespace fs = std::filesystem;

class SocketsTest : public testing::CliFixture {
 protected:
  // Waits until the learning's output says `text`.
  bool Says(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Slurp(dir_ / "learn.txt").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no \"" << text << "\" in:\n" << Slurp(dir_ / "learn.txt");
    return false;
  }
};

TEST_F(SocketsTest, LearntSocketsBindEveryRunsDrives) {
  ASSERT_TRUE(testing::WriteReadyStation(dir_));
  ASSERT_EQ(Run("sim create bay --drives 3 --blocks 256 --pages 64 --sectors 4").Status, 0);
  ASSERT_EQ(Run("sim unplug bay 1").Status, 0);
  ASSERT_EQ(Run("sim unplug bay 2").Status, 0);
  EXPECT_NE(Run("sockets show").Out.find("no socket map"), std::string::npos);

  // The operator's answers come through a pipe, one line at a time.
  ASSERT_EQ(::mkfifo((dir_ / "answers").c_str(), 0600), 0);
  ASSERT_EQ(std::system(
                (Command("sockets learn --bay bay --sockets 3", "") + " <answers >learn.txt 2>&1 &")
                    .c_str()),
            0);
  const int answers = ::open((dir_ / "answers").c_str(), O_WRONLY);
  ASSERT_GE(answers, 0);
  ASSERT_TRUE(Says("1 drive(s) plugged in already are left out"));
  ASSERT_TRUE(Says("socket 1: plug a drive in"));
  ASSERT_EQ(Run("sim plug bay 2").Status, 0);
  ASSERT_TRUE(Says("socket 1 = port drive02"));
  ASSERT_TRUE(Says("socket 2: plug a drive in"));
  ASSERT_EQ(::write(answers, "\n", 1), 1);  // no drive for socket 2
  ASSERT_TRUE(Says("socket 2 skipped"));
  ASSERT_EQ(Run("sim plug bay 1").Status, 0);
  ASSERT_TRUE(Says("socket 3 = port drive01"));
  ASSERT_TRUE(Says("2 socket(s) written to"));
  ::close(answers);
  EXPECT_EQ(Run("sockets show").Out, Slurp(dir_ / "sockets.txt"));
  EXPECT_NE(Slurp(dir_ / "sockets.txt").find("1 drive02\n3 drive01\n"), std::string::npos);

  // drive03, on no socket of the map, is refused (which does not fail the run); the others
  // take their sockets' slots.
  Result r = Run("produce --bay bay --report report.json");
  EXPECT_EQ(r.Status, 0) << r.Err;
  const auto report = nlohmann::json::parse(Slurp(dir_ / "report.json"));
  std::map<std::string, int> slot_of;
  for (const auto& row : report["slots"]) {
    slot_of[row["port"].get<std::string>()] = row["slot"].get<int>();
    EXPECT_EQ(row["result"].get<std::string>().rfind("Finished", 0), 0u) << row.dump();
  }
  EXPECT_EQ(slot_of, (std::map<std::string, int>{{"drive02", 1}, {"drive01", 3}}));
  ASSERT_EQ(report["refused"].size(), 1u);
  EXPECT_EQ(report["refused"][0]["port"], "drive03");
  EXPECT_NE(report["refused"][0]["reason"].get<std::string>().find("socket map"),
            std::string::npos);

  // A broken map stops production before any drive is touched.
  std::ofstream(dir_ / "sockets.txt") << "1 drive01\n1 drive02\n";
  r = Run("produce --bay bay");
  EXPECT_EQ(r.Status, 2);
  EXPECT_NE(r.Err.find("sockets.txt line 2: slot 1 twice"), std::string::npos) << r.Err;
}

}  // namespace
}  // namespace tamblin
