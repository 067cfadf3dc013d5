// What a run reports for drives that did something other than run to their end: a failed
// run whose drive came back, a drive pulled before its run.
#include "app/production_report.h"

#include <gtest/gtest.h>

#include "tests/support/station_fixture.h"

namespace tamblin {
namespace {

using testing::Eventually;
using testing::StationTest;

class RunReportTest : public StationTest {
 protected:
  void StartAll() {
    station_->RunSynchronized([&] { StartAllClick(*station_); });
  }
  RunReport Report() {
    RunReport out;
    station_->RunSynchronized([&] { out = CollectReport(*station_); });
    return out;
  }
  const ReportRow* OfPort(const RunReport& out, const std::string& port) {
    for (const ReportRow& s : out.Slots) {
      if (s.Drive.Port == port) return &s;
    }
    return nullptr;
  }
};

TEST_F(RunReportTest, AFailedRunStaysFailedWhenItsDriveIsPluggedBackAndIdentified) {
  Station& s = StartStation();
  int id = world_.Plug(NewDrive("A"), "port1");
  Settle();
  StartAll();
  ASSERT_TRUE(Eventually([&] { return engine_.Productions == 1; }));  // its run is under way
  world_.Unplug(id);  // mid-run: the run fails, its text red (the removal may free the slot)
  std::shared_ptr<const RunOutcome> run = events_.WaitForRunEnd(0);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->Why, Status::System(ENODEV));
  world_.Replug(id);
  Settle();
  ASSERT_EQ(s.Life(0).Identified, Identification::Found) << "identified anew";

  RunReport out = Report();
  ASSERT_EQ(out.Slots.size(), 1u);
  const ReportRow& row = out.Slots[0];
  EXPECT_EQ(row.Result, "gone");
  EXPECT_EQ(row.Colour, TextColour::Red);
  EXPECT_EQ(row.Status, ENODEV);
  EXPECT_FALSE(row.Finished());
  EXPECT_EQ(row.End, DriveEnd::Failed);
  EXPECT_EQ(row.Drive.Port, "port1");
  EXPECT_EQ(row.Drive.Serial, "A");
  const std::string record = RecordLine(row, "t");
  EXPECT_NE(record.find(R"("result":"gone")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("colour":"red")"), std::string::npos) << record;
  EXPECT_EQ(out.CountsLine(), "0 finished, 1 failed, 0 stopped, 0 refused, 0 did not come back");
}

TEST_F(RunReportTest, ADrivePulledAfterItsIdentificationIsReportedAsNotFinished) {
  engine_.OnProduction = [](RunContext& run) {
    run.SetText("Finished. 1", TextColour::Blue);
    return Status();
  };
  Station& s = StartStation();
  int a = world_.Plug(std::make_shared<testing::LoaderDrive>("A"), "port1");
  world_.Plug(std::make_shared<testing::LoaderDrive>("B"), "port2");
  Settle();
  world_.Unplug(a);
  Settle();
  StartAll();
  Settle();

  RunReport out = Report();
  EXPECT_FALSE(out.AllFinished());
  ASSERT_EQ(out.Slots.size(), 2u);
  const ReportRow* left = OfPort(out, "port1");
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->Slot, 1);
  EXPECT_EQ(left->Letter, "D");
  EXPECT_EQ(left->Result, kLeftUnrunText);
  EXPECT_FALSE(left->Finished());
  EXPECT_TRUE(left->Recorded) << "its record line is written";
  const ReportRow* other = OfPort(out, "port2");
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->Finished());
  EXPECT_EQ(out.CountsLine(), "1 finished, 0 failed, 0 stopped, 0 refused, 1 did not come back");

  // Back before its run, the drive is bound and identified again: nothing is missing.
  s.Slot(1).RunFlag = 0;
  world_.Replug(a);
  Settle();
  EXPECT_TRUE(s.DriveNotes().empty());
}

// A loader pass resets its drive, which comes back with the loader's serial; a drive that
// is not back when all are started is reported as such.
TEST_F(RunReportTest, ALoaderPassDriveKeepsItsSerialOrIsReportedNotBack) {
  engine_.OnIdentify = [](Station& st, int slot) {
    if (st.Slot(slot).FlashTypeSearchStart == 1) {
      st.SetBarText(slot, "FlashID: 98DA8015", TextColour::Blue);  // back: identified
      return IdentifyEnd::Found;
    }
    st.Slot(slot).FlashTypeSearchStart = 1;
    return testing::ScriptedEngine::LoaderPass(st, slot);
  };
  engine_.OnProduction = [](RunContext&) { return Status(); };
  Station& s = StartStation();
  world_.HoldReturns(true);
  int a = world_.Plug(std::make_shared<testing::LoaderDrive>("A"), "port1");
  world_.Plug(std::make_shared<testing::LoaderDrive>("B"), "port2");
  ASSERT_TRUE(Eventually([&] { return world_.HeldReturns().size() == 2; }));
  world_.ReleaseReturn(a);  // port1 comes back, port2 does not
  ASSERT_TRUE(s.WaitForLives(
      [](const std::array<SlotLife, kSlotCount>& lives) {
        return lives[0].Stage == SlotStage::Identified;
      },
      std::chrono::seconds(10)));
  StartAll();
  Settle();
  std::vector<DriveNoteUpdate> notes = s.DriveNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Reason, DriveNoteReason::NotBack);
  EXPECT_EQ(notes[0].Drive.Port, "port2");
  EXPECT_EQ(notes[0].Drive.Serial, "B");
  int back = SlotOfLetter('D');
  ASSERT_GE(back, 0);
  EXPECT_EQ(s.Life(back).Drive.Port, "port1");
  EXPECT_EQ(s.Life(back).Drive.Serial, "A");
}

// A run that ends while a drive is away for its file copy (a signal ends it without
// waiting) does not leave the copy's blue progress text as the drive's result.
TEST_F(RunReportTest, ADriveNotBackForItsCopyIsReportedInRed) {
  engine_.OnProduction = [](RunContext& run) {
    run.SetText(" Copying bootable files...... ", TextColour::Blue);
    run.ResetDrive(AwayReason::Copy);
    return Status();
  };
  Station& s = StartStation();
  world_.Plug(NewDrive("A"), "port1");
  Settle();
  world_.HoldReturns(true);
  StartAll();
  RunsEnded();
  ASSERT_EQ(s.Life(0).Stage, SlotStage::AwayForReset);
  // The run ends without waiting for the drive any longer (as a signal ends it).
  s.RunSynchronized([&] { s.GiveUpWait(0); });

  RunReport out = Report();
  ASSERT_EQ(out.Slots.size(), 1u);
  const ReportRow& row = out.Slots[0];
  EXPECT_EQ(row.Result, kCopyNotRunText);
  EXPECT_EQ(row.Colour, TextColour::Red);
  EXPECT_FALSE(row.Finished());
  EXPECT_EQ(row.End, DriveEnd::NotBack);
  EXPECT_NE(RecordLine(row, "t").find(R"("colour":"red")"), std::string::npos);
  EXPECT_EQ(out.CountsLine(), "0 finished, 0 failed, 0 stopped, 0 refused, 1 did not come back");
}

TEST_F(RunReportTest, RefusedDrivesAreListedButDoNotFailTheRun) {
  engine_.OnProduction = [](RunContext& run) {
    run.SetText("Finished. 1", TextColour::Blue);
    return Status();
  };
  StartStation();
  world_.Plug(NewDrive("A"), "port1");
  world_.Plug(NewDrive("B", "1.2A"), "port2");
  Settle();
  StartAll();
  Settle();
  RunReport out = Report();
  EXPECT_TRUE(out.AllFinished());
  ASSERT_EQ(out.Refused.size(), 1u);
  EXPECT_EQ(out.Refused[0].Letter, "E");
  EXPECT_EQ(DriveText(out.Refused[0].Drive), "port2 B");
  // A serial with the NULs an older station wrote shows them, as sim list does.
  EXPECT_EQ(DriveText({.Serial = std::string("2dd\0\0"
                                             "0",
                                             6),
                       .Port = "1-2"}),
            "1-2 2dd\\x00\\x000");
  EXPECT_NE(out.Refused[0].Reason.find("\"1.2A\""), std::string::npos);
  EXPECT_NE(ReportJson(out).find("\"refused\": ["), std::string::npos);
  EXPECT_EQ(out.CountsLine(), "1 finished, 0 failed, 0 stopped, 1 refused, 0 did not come back");
}

}  // namespace
}  // namespace tamblin
