// tamblin produce on a small bay: the whole station, headless, as an operator runs it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/cli_fixture.h"

namespace tamblin {
namespace {

using ProduceTest = testing::CliFixture;

// Builds a station with one CLI run per setup step, all working in the fixture's folder, then
// produces a bay of three drives in which one carries a flash id the library does not list. The
// checks then follow the results outward: exit status, report, production record and the exported
// zone.
TEST_F(ProduceTest, ProducesTheBayAndReportsEverySlot) {
  const std::string firmware = TAMBLIN_SIM_FIRMWARE;
  // Order matters: the first code entry added is index 0 and the second index 1, and the flash
  // entry names them by those numbers in CodeTypeIndex and ScanCodeIndex. The second "sim create"
  // adds its drive to the same bay, giving 2 + 1 = 3 slots.
  for (const std::string& args :
       {std::string("settings init"),
        std::string("library code add"),
        std::string("library code length 0 16"),
        "library code load 0 " + firmware + "/vc_production.img",
        std::string("library code add"),
        std::string("library code length 1 8"),
        "library code load 1 " + firmware + "/vc_scan.img",
        std::string("library flash add"),
        std::string("library flash set 0 MainFlashId ECDA1095"),
        std::string("library flash set 0 BlocksPerChip 256"),
        std::string("library flash set 0 PagesPerBlock 64"),
        std::string("library flash set 0 SectorsPerPage 4"),
        std::string("library flash set 0 BlocksPerScanStep 1"),
        std::string("library flash set 0 CodeTypeIndex 0"),
        std::string("library flash set 0 ScanCodeIndex 1"),
        std::string("library flash set 0 ReservedBlocks 4"),
        std::string("settings set FlashTypeIndex 0"),
        std::string("settings set FormatMode 2"),
        std::string("settings set ZoneCount 1"),
        std::string("settings set Zone1Percent 100"),
        std::string("sim create bay --drives 2 --blocks 256 --bad-blocks 9,77"),
        std::string("sim create bay --drives 1 --blocks 256 --id 'AD 76 00 00'")}) {
    Result r = Run(args);
    ASSERT_EQ(r.Status, 0) << args << ": " << r.Err;
  }
  Result r = Run("produce --bay bay --report report.json --timeout 60");
  EXPECT_EQ(r.Status, 1) << "the unknown drive did not finish\n" << r.Out << r.Err;
  auto report = nlohmann::json::parse(Slurp(dir_ / "report.json"));
  ASSERT_EQ(report["slots"].size(), 3u) << r.Out;
  int finished = 0;
  for (const auto& slot : report["slots"]) {
    if (slot["finished"]) {
      ++finished;
      // The two blocks given to --bad-blocks, 9 and 77.
      EXPECT_EQ(slot["badBlocks"], 2);
      EXPECT_EQ(slot["status"], 0);
      EXPECT_EQ(slot["colour"], "blue");
    } else {
      EXPECT_EQ(slot["colour"], "red");
    }
  }
  // Without this count the loop would also pass if no drive had finished.
  EXPECT_EQ(finished, 2);
  // Every drive that ran left one whole line in the production record.
  std::string record = Slurp(dir_ / "production.jsonl");
  // Three lines for two finished drives: the one that failed is recorded too.
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 3);
  // The produced drives' zones are file systems.
  ASSERT_EQ(Run("sim export bay drive01 --zone 1 -o zone.img").Status, 0);
  // With -n, fsck.fat only checks and changes nothing; a missing fsck.fat also gives a nonzero
  // status and fails the test.
  EXPECT_EQ(std::system(("fsck.fat -n '" + (dir_ / "zone.img").string() + "' >/dev/null").c_str()),
            0);
}

}  // namespace
}  // namespace tamblin
