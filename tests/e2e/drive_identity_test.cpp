// What the station says of a drive (its serial, size and chips) against what the drive
// carries, read from outside: `sim list`, the exported zone under fsck.fat, the records.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace tamblin::testing {
namespace {

class DriveIdentity : public E2eTest {
 protected:
  void SetRow(int row, const Settings& fields) {
    for (const auto& [field, value] : fields) {
      Result r = Run("library flash set " + std::to_string(row) + " " + field + " " + value);
      ASSERT_EQ(r.Status, 0) << field << ": " << r.Err;
    }
  }

  // Runs the station on the bay and gives the slots it ended.
  std::map<int, SlotOutcome> ProduceSlots() {
    Result r = Produce();
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    return Outcomes(r.Out);
  }
};

// In every mode the drives of a run carry serials a host reads whole and tells apart,
// and the records name the serial each drive carries.
TEST_F(DriveIdentity, EachDriveCarriesTheSerialItsRecordNames) {
  struct Case {
    const char* What;
    Settings Options;
    const char* Begins;  // what every serial of the run begins with
  };
  const Case cases[] = {
      {"automatic", {{"SerialMode", "0"}}, ""},
      {"fixed",
       {{"SerialMode", "1"}, {"SerialTextSetting", "0123456789ABCDEF"}},
       "0123456789ABCDE"},
      {"incrementing", {{"SerialMode", "2"}, {"SerialTextSetting", "5E41E501"}}, "5E41E501"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TearDown();
    SetUp();
    MakeStation(c.Options);
    CreateDrives("--drives 3");
    if (HasFatalFailure()) return;
    std::map<int, SlotOutcome> slots = ProduceSlots();
    ASSERT_EQ(slots.size(), 3u);
    std::set<std::string> serials;
    for (const auto& [number, o] : slots) {
      SCOPED_TRACE("slot " + std::to_string(number));
      ExpectAgreement(o);
      const std::string serial = o.Row["serial"].get<std::string>();
      EXPECT_EQ(serial.find('\0'), std::string::npos);
      EXPECT_EQ(serial.rfind(c.Begins, 0), 0u) << serial;
      EXPECT_LE(serial.size(), 16u);
      serials.insert(serial);
      std::optional<DriveState> drive = DriveOfSlot(o);
      ASSERT_TRUE(drive) << "no drive carries " << serial;
      EXPECT_EQ(drive->Mode, "normal");
    }
    EXPECT_EQ(serials.size(), 3u) << "the drives of one run carry the same serial";
  }
}

// An 8 GiB drive (256 KB blocks) is shown, reported and recorded with its whole size.
TEST_F(DriveIdentity, ADriveBeyondFourGigabytesShowsItsWholeSize) {
  MakeStation({{"FormatMode", "0"}});
  SetRow(0, {{"BlocksPerChip", "32768"}, {"PagesPerBlock", "128"}});
  Result made = Run("sim create bay --drives 1 --blocks 32768 --pages 128 --sectors 4");
  ASSERT_EQ(made.Status, 0) << made.Err;
  std::map<int, SlotOutcome> slots = ProduceSlots();
  ASSERT_EQ(slots.size(), 1u);
  const SlotOutcome& o = slots.begin()->second;
  ExpectAgreement(o);
  const int size_mb = o.Row["sizeMB"].get<int>();
  EXPECT_GT(size_mb, 8000);  // 32,768 blocks of 256 KB, less the reserve and the FATs
  EXPECT_LT(size_mb, 8192);
  EXPECT_EQ((*o.Record)["sizeMB"], size_mb);
  EXPECT_NE(o.Printed.find(" Size: " + std::to_string(size_mb) + " MB"), std::string::npos)
      << o.Printed;
}

// A one-chip drive whose ID a double-die row lists first gets the single row, in the
// high-level format too: the host reads its whole zone.
TEST_F(DriveIdentity, ADoubleDieRowIsNotTakenForOneChip) {
  MakeStation({{"FormatMode", "0"}});
  ASSERT_EQ(Run("library flash add").Status, 0);
  SetRow(1, VirtualFlashRow());
  SetRow(0, {{"FlashName", "'Virtual SLC 64MB DD'"}, {"DoubleDie", "1"}});
  CreateDrives("--drives 1");
  if (HasFatalFailure()) return;
  std::map<int, SlotOutcome> slots = ProduceSlots();
  ASSERT_EQ(slots.size(), 1u);
  const SlotOutcome& o = slots.begin()->second;
  ExpectAgreement(o);
  EXPECT_EQ(o.Row["chipCount"], 1);
  EXPECT_EQ(o.Row["totalBlocks"], kBlocks);
  EXPECT_EQ(o.Row["flashType"], "Virtual SLC 32MB");
  std::optional<DriveState> drive = DriveOfSlot(o);
  ASSERT_TRUE(drive);
  std::filesystem::path zone = ExportZone(drive->Name, 1);
  ASSERT_FALSE(zone.empty());
  std::string out;
  EXPECT_EQ(Tool({"fsck.fat", "-n", zone.string()}, &out), 0) << out;
  EXPECT_LE(std::filesystem::file_size(zone), uint64_t{kBlocks} * 64 * 4 * 512);
}

// A library row whose production code is the scan code makes drives that the run calls
// finished and that do not boot as a product: no medium, the ROM's identity. The verify
// step reads each drive back after its reset and fails it, saying what differs; `sim list`
// confirms from outside that the drive is no product.
TEST_F(DriveIdentity, TheVerifyStepFailsADriveThatDoesNotBootAsTheProduct) {
  MakeStation({{"FormatMode", "2"}});
  SetRow(0, {{"CodeTypeIndex", "1"}});
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "--verify" : "without the verify step");
    std::filesystem::remove_all(Bay());
    CreateDrives("--drives 2");
    if (HasFatalFailure()) return;
    Result r = Produce(verify ? "--verify" : "");
    std::map<int, SlotOutcome> slots = Outcomes(r.Out);
    ASSERT_EQ(slots.size(), 2u) << r.Out << r.Err;
    for (const auto& [number, o] : slots) {
      SCOPED_TRACE("slot " + std::to_string(number));
      ExpectAgreement(o);
      if (!verify) {
        // What the station says without the check.
        EXPECT_TRUE(o.Row["finished"].get<bool>()) << o.Row["result"];
        EXPECT_FALSE(o.Row.contains("verify"));
        continue;
      }
      EXPECT_FALSE(o.Row["finished"].get<bool>());
      EXPECT_EQ(o.Row["colour"], "red");
      const nlohmann::json& check = (*o.Record)["verify"];
      EXPECT_EQ(check["result"], "differs");
      const std::vector<std::string> found = check["differences"];
      EXPECT_NE(std::find(found.begin(), found.end(),
                          "unit 0 (zone 1): its capacity cannot be read (No medium found)"),
                found.end())
          << check.dump();
      EXPECT_EQ(o.Row["result"].get<std::string>(), "Verify failed: " + found.front());
    }
    EXPECT_EQ(r.Status, verify ? 1 : 0) << r.Out;
    for (const DriveState& d : ListDrives()) EXPECT_NE(d.Mode, "normal") << d.Name;
  }
}

}  // namespace
}  // namespace tamblin::testing
