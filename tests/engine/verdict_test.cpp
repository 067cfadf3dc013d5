// How a run ends, told by its outcome and never by its texts: finished, failed at each
// step, stopped, not back, its copy not run, its copy failed. Each run's end is published
// once, and the report counts it from there.
#include <gtest/gtest.h>

#include "app/production_report.h"
#include "controller/flash_commands.h"
#include "tests/engine/engine_fixture.h"

namespace tamblin {
namespace {

using testing::EngineTest;

// A step that fails shows its red text, as the engine's steps do, and returns its status.
Status Failing(RunContext& run, Status status) {
  run.SetText("failed here", TextColour::Red);
  return status;
}

// The builder of a run whose files are copied after the drive's reset. The drive is told
// by the configuration sector on its flash when it comes back: the slot keeps the one there.
Status ResetForCopy(RunContext& run) {
  if (int32_t status = ReadFlashPages(run.Devices(), run.Device(), 0, 0, 512, 512,
                                      run.Slot().ConfigSector, 0, 10, kEccOn)) {
    return Status::Of(status);
  }
  run.SetText(" Copying secure files...... ", TextColour::Blue);
  run.ResetDrive(AwayReason::Copy);
  return Status();
}

class VerdictTest : public EngineTest {
 protected:
  void SetUp() override {
    steps_ = SequenceSteps{};  // each case scripts its own
    EngineTest::SetUp();
    settings_->Options.SetKeepOldBadBlocks(1);
    settings_->Options.SetFormatMode(2);  // the old bad blocks, then the fast format
    steps_.ScanAndFormat = [](RunContext&, std::vector<uint32_t>&) { return Status(); };
  }

  // The slot's only run end, and the report's row of it.
  void ExpectOneEnd(Verdict verdict, Status why, DriveEnd counted) {
    const std::vector<RunEndedUpdate> ended = events_->RunsEnded(0);
    ASSERT_EQ(ended.size(), 1u) << "one end per run";
    const RunOutcome& run = *ended[0].Outcome;
    EXPECT_EQ(run.End, verdict);
    EXPECT_EQ(run.Why, why);
    RunReport report;
    station_->RunSynchronized([&] { report = CollectReport(*station_); });
    ASSERT_EQ(report.Slots.size(), 1u);
    EXPECT_EQ(report.Slots[0].End, counted);
    EXPECT_EQ(report.AllFinished(), verdict == Verdict::Finished);
  }
};

TEST_F(VerdictTest, EachStepsFailureIsTheRunsVerdict) {
  struct Case {
    const char* What;
    std::function<void(SequenceSteps&)> Script;
    Verdict End;
    Status Why;
    DriveEnd Counted;
  };
  const Status sense = Status::Of(0x031100);  // medium error, unrecovered read error
  const Case cases[] = {
      {"finished", [](SequenceSteps&) {}, Verdict::Finished, Status(), DriveEnd::Finished},
      {"the old bad blocks",
       [sense](SequenceSteps& s) {
         s.RecoverOldBadBlocks = [sense](RunContext& run, auto&) { return Failing(run, sense); };
       },
       Verdict::Failed, sense, DriveEnd::Failed},
      {"the scan",
       [](SequenceSteps& s) {
         s.ScanAndFormat = [](RunContext& run, auto&) { return Failing(run, Status::System(EIO)); };
       },
       Verdict::Failed, Status::System(EIO), DriveEnd::Failed},
      {"a stop during the scan",
       [](SequenceSteps& s) {
         s.ScanAndFormat = [](RunContext& run, auto&) {
           run.SetText("Cancel", TextColour::Purple);
           return Status::Message(kMsgCancel);
         };
       },
       Verdict::Stopped, Status::Message(kMsgCancel), DriveEnd::Stopped},
      {"the system area",
       [](SequenceSteps& s) {
         s.BuildSystemArea = [](RunContext& run, auto&) {
           return Failing(run, Status::Message(kMsgSysInfoVerifyError));
         };
       },
       Verdict::Failed, Status::Message(kMsgSysInfoVerifyError), DriveEnd::Failed},
      {"the file systems",
       [](SequenceSteps& s) {
         s.WriteFileSystems = [](RunContext& run) {
           return Failing(run, Status::Message(kMsgFilesVerifyError));
         };
         s.BuildSystemArea = [](RunContext& run, auto&) {
           return run.Steps().WriteFileSystems(run);
         };
       },
       Verdict::Failed, Status::Message(kMsgFilesVerifyError), DriveEnd::Failed},
      {"finished after its copy",
       [](SequenceSteps& s) {
         s.BuildSystemArea = [](RunContext& run, auto&) { return ResetForCopy(run); };
         s.CopyContent = [](RunContext& run) {
           run.SetText("Finished. copied", TextColour::Blue);
           return Status();
         };
       },
       Verdict::Finished, Status(), DriveEnd::Finished},
      {"its copy",
       [](SequenceSteps& s) {
         s.BuildSystemArea = [](RunContext& run, auto&) { return ResetForCopy(run); };
         s.CopyContent = [](RunContext& run) {
           return Failing(run, Status::Message(kMsgCopyFileError));
         };
       },
       Verdict::Failed, Status::Message(kMsgCopyFileError), DriveEnd::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    c.Script(steps_);
    Start();
    const int id = Plug(MakeDrive({}));
    Settle();
    Produce();
    ExpectOneEnd(c.End, c.Why, c.Counted);
    world_.Unplug(id);
    TearDown();
    SetUp();
  }
}

// Reset for its copy, the drive is not back when the run is given up (a signal, a
// time-out, a click): the run ends once, not copied, and counts as not back.
TEST_F(VerdictTest, ADriveNotBackForItsCopy) {
  steps_.BuildSystemArea = [](RunContext& run, auto&) { return ResetForCopy(run); };
  Station& s = Start();
  Plug(MakeDrive({}));
  Settle();
  world_.HoldReturns(true);
  s.RunSynchronized([&] { StartAllClick(s); });
  RunsEnded();
  EXPECT_TRUE(events_->RunsEnded(0).empty()) << "no end while the drive is awaited";
  s.RunSynchronized([&] { s.GiveUpWait(0); });
  ExpectOneEnd(Verdict::CopyNotRun, Status(), DriveEnd::NotBack);
}

// Gone between its identification and its start, unheard of: its worker finds no device.
TEST_F(VerdictTest, ADriveGoneBeforeItsRun) {
  Station& s = Start();
  const int id = Plug(MakeDrive({}));
  Settle();
  world_.SetListener(nullptr);  // the station does not hear of the removal
  world_.Unplug(id);
  s.RunSynchronized([&] { StartAllClick(s); });
  Settle();
  ExpectOneEnd(Verdict::NotBack, Status(), DriveEnd::NotBack);
  EXPECT_EQ(s.Life(0).Stage, SlotStage::Free);
}

}  // namespace
}  // namespace tamblin
