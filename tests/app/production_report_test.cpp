// What a run reports for drives that did something other than run to their end: a failed
// run whose drive came back, a drive pulled before its run.
#include "app/production_report.h"

#include <gtest/gtest.h>

#include "tests/support/station_fixture.h"

namespace tamblin {
namespace {

using testing::Eventually;
using testing::StationTest;

// A drive that presents the loader's serial once its loader pass has reset it.
class LoaderDrive : public testing::FakeDrive {
 public:
  using FakeDrive::FakeDrive;
  Identity CurrentIdentity() override {
    Identity id = FakeDrive::CurrentIdentity();
    if (PowerCycles > 0) id.Serial = "2008010100000001";
    return id;
  }
};

class RunReportTest : public StationTest {
 protected:
  // Presses start all, noting each slot's letter as the headless station does.
  void StartAll() {
    station_->RunSynchronized([&] {
      for (int i = 0; i < kSlotCount; ++i) {
        started_[static_cast<std::size_t>(i)] = station_->ButtonCaption(i);
      }
      StartAllClick(*station_);
    });
  }
  const SlotOutcome* OfPort(const RunOutcome& out, const std::string& port) {
    for (const SlotOutcome& s : out.Slots) {
      if (s.Drive.Port == port) return &s;
    }
    return nullptr;
  }

  std::array<std::string, kSlotCount> started_;
};

TEST_F(RunReportTest, AFailedRunStaysFailedWhenItsDriveIsPluggedBackAndIdentified) {
  Station& s = StartStation();
  int id = world_.Plug(NewDrive("A"), "port1");
  Settle();
  StartAll();
  ASSERT_TRUE(Eventually([&] { return s.Slot(0).RunFlag == 1; }));
  world_.Unplug(id);  // mid-run: the run fails, its text red (the removal may free the slot)
  Settle();
  ASSERT_EQ(s.Slot(0).LastRunStatus(), ENODEV);
  world_.Replug(id);
  Settle();
  ASSERT_NE(s.BarText(0).find("FlashID"), std::string::npos) << "identified anew";
  ASSERT_EQ(s.BarColour(0), TextColour::Blue);

  RunOutcome out = CollectOutcome(s, started_, true);
  ASSERT_EQ(out.Slots.size(), 1u);
  const SlotOutcome& row = out.Slots[0];
  EXPECT_EQ(row.Result, "gone");
  EXPECT_EQ(row.Facts.Colour, TextColour::Red);
  EXPECT_EQ(row.Facts.LastStatus, ENODEV);
  EXPECT_FALSE(row.Verdict.Finished);
  EXPECT_EQ(row.End, DriveEnd::Failed);
  EXPECT_EQ(row.Drive.Port, "port1");
  EXPECT_EQ(row.Drive.Serial, "A");
  const std::string record = RecordLine(row, "t");
  EXPECT_NE(record.find(R"("result":"gone")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("colour":"red")"), std::string::npos) << record;
  EXPECT_EQ(out.CountsLine(), "0 finished, 1 failed, 0 stopped, 0 refused, 0 did not come back");
}

TEST_F(RunReportTest, ADrivePulledAfterItsIdentificationIsReportedAsNotFinished) {
  engine_.OnProduction = [](Station& st, int slot) {
    st.SetBarText(slot, FinishedTextPrefix(st) + "1", TextColour::Blue);
    return 0;
  };
  Station& s = StartStation();
  int a = world_.Plug(std::make_shared<LoaderDrive>("A"), "port1");
  world_.Plug(std::make_shared<LoaderDrive>("B"), "port2");
  Settle();
  world_.Unplug(a);
  Settle();
  StartAll();
  Settle();

  RunOutcome out = CollectOutcome(s, started_, true);
  EXPECT_FALSE(out.AllFinished());
  ASSERT_EQ(out.Slots.size(), 2u);
  const SlotOutcome* left = OfPort(out, "port1");
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->Slot, 1);
  EXPECT_EQ(left->Verdict.Letter, "D");
  EXPECT_EQ(left->Result, kLeftUnrunText);
  EXPECT_FALSE(left->Verdict.Finished);
  EXPECT_TRUE(left->Recorded) << "its record line is written";
  const SlotOutcome* other = OfPort(out, "port2");
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->Verdict.Finished);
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
    if (st.Slot(slot).SlotState == SlotPhase::LoaderGone) {  // back: identified
      st.SetBarText(slot, "FlashID: 98DA8015", TextColour::Blue);
      return 0;
    }
    st.Slot(slot).SlotState = SlotPhase::LoaderPass;
    st.Usb().ResetDrive(st.Slot(slot).DriveLetter[0]);
    return 0;
  };
  engine_.OnProduction = [](Station&, int) { return 0; };
  Station& s = StartStation();
  world_.HoldReturns(true);
  int a = world_.Plug(std::make_shared<LoaderDrive>("A"), "port1");
  world_.Plug(std::make_shared<LoaderDrive>("B"), "port2");
  ASSERT_TRUE(Eventually([&] { return world_.HeldReturns().size() == 2; }));
  Settle();
  world_.ReleaseReturn(a);  // port1 comes back, port2 does not
  Settle();
  StartAll();
  Settle();
  std::vector<DriveNoteUpdate> notes = s.DriveNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Reason, DriveNoteReason::NotBack);
  EXPECT_EQ(notes[0].Drive.Port, "port2");
  EXPECT_EQ(notes[0].Drive.Serial, "B");
  int back = SlotOfLetter('D');
  ASSERT_GE(back, 0);
  EXPECT_EQ(s.SlotDrive(back).Port, "port1");
  EXPECT_EQ(s.SlotDrive(back).Serial, "A");
}

// A run that ends while a drive is away for its file copy (a signal ends it without
// waiting) does not leave the copy's blue progress text as the drive's result.
TEST_F(RunReportTest, ADriveNotBackForItsCopyIsReportedInRed) {
  engine_.OnProduction = [](Station& st, int slot) {
    st.Slot(slot).SlotState = SlotPhase::CopyPending;
    st.SetBarText(slot, " Copying bootable files...... ", TextColour::Blue);
    return 0;
  };
  Station& s = StartStation();
  world_.Plug(NewDrive("A"), "port1");
  Settle();
  world_.HoldReturns(true);
  StartAll();
  Settle();
  world_.ResetDrive('D');  // the engine's reset for the copy, its removal seen after the run
  ASSERT_TRUE(Eventually([&] {
    return world_.HeldReturns().size() == 1 && s.ButtonCaption(0).empty() && !s.WorkerRunning(0);
  })) << "["
      << s.ButtonCaption(0) << "] " << s.BarText(0);
  Settle();

  RunOutcome out = CollectOutcome(s, started_, true);
  ASSERT_EQ(out.Slots.size(), 1u);
  const SlotOutcome& row = out.Slots[0];
  EXPECT_EQ(row.Result, kCopyNotRunText);
  EXPECT_EQ(row.Facts.Colour, TextColour::Red);
  EXPECT_FALSE(row.Verdict.Finished);
  EXPECT_EQ(row.End, DriveEnd::NotBack);
  EXPECT_NE(RecordLine(row, "t").find(R"("colour":"red")"), std::string::npos);
  EXPECT_EQ(out.CountsLine(), "0 finished, 0 failed, 0 stopped, 0 refused, 1 did not come back");
}

TEST_F(RunReportTest, RefusedDrivesAreListedButDoNotFailTheRun) {
  engine_.OnProduction = [](Station& st, int slot) {
    st.SetBarText(slot, FinishedTextPrefix(st) + "1", TextColour::Blue);
    return 0;
  };
  Station& s = StartStation();
  world_.Plug(NewDrive("A"), "port1");
  world_.Plug(NewDrive("B", "1.2A"), "port2");
  Settle();
  StartAll();
  Settle();
  RunOutcome out = CollectOutcome(s, started_, true);
  EXPECT_TRUE(out.AllFinished());
  ASSERT_EQ(out.Refused.size(), 1u);
  EXPECT_EQ(out.Refused[0].Letter, "E");
  EXPECT_EQ(DriveText(out.Refused[0].Drive), "port2 B");
  EXPECT_NE(out.Refused[0].Reason.find("\"1.2A\""), std::string::npos);
  EXPECT_NE(ReportJson(out).find("\"refused\": ["), std::string::npos);
  EXPECT_EQ(out.CountsLine(), "1 finished, 0 failed, 0 stopped, 1 refused, 0 did not come back");
}

}  // namespace
}  // namespace tamblin
