#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "app/production_records.h"
#include "devices/device_arrival.h"
#include "settings/settings_file.h"
#include "station/serial_number.h"
#include "tests/support/station_fixture.h"

namespace tamblin {
namespace {

using testing::Eventually;
using testing::StationTest;

TEST(SerialNumber, Modes) {
  ProductionOptions o{};
  platform::System::LocalTime t{2026, 12, 12, 22, 30, 15, 7};
  // 12*2678400 + 12*86400 + 22*3600 + 30*60 + 15 = 33,259,815 = 2dbe610 in base 15.
  o.SetSerialMode(kSerialAuto);
  EXPECT_EQ(MakeSerialText(o, t),
            "2dbe610"
            "007"
            "0");
  EXPECT_EQ(DriveSerial(*MakeSerialText(o, t), 3), "2dbe61000703");
  platform::System::LocalTime early{2026, 1, 1, 0, 0, 0, 123};  // 2,764,800 < 10,000,000
  EXPECT_EQ(MakeSerialText(o, early),
            "0"
            "399300"
            "123"
            "0");

  o.SetSerialTextSetting("0123456789ABCDEFXYZ");
  o.SetSerialMode(kSerialFixed);
  EXPECT_EQ(MakeSerialText(o, t), "0123456789ABCDEFXYZ");
  // The drives of a fixed serial differ in the slot's digit, the 16th character.
  EXPECT_EQ(DriveSerial(*MakeSerialText(o, t), 0), "0123456789ABCDE0");
  EXPECT_EQ(DriveSerial(*MakeSerialText(o, t), 13), "0123456789ABCDED");

  o.SetSerialMode(kSerialIncrementing);
  o.SetSerialCounter(42);
  EXPECT_EQ(MakeSerialText(o, t), "0123456742");
  o.SetSerialCounter(-7);
  EXPECT_EQ(MakeSerialText(o, t), "01234567-7");
  // A serial whose last digit the slot's would replace is none: counters 10,000,000 and
  // 10,000,003 would both give 0123456710000000.
  o.SetSerialCounter(10'000'000);
  EXPECT_EQ(MakeSerialText(o, t), std::nullopt);
  EXPECT_EQ(IncrementingSerial(o, 9'999'999), "012345679999999");
  EXPECT_EQ(IncrementingSerial(o, 10'000'003), std::nullopt);
  // Different counters never give the same drive serial, as '0' padding would (102, 1020).
  EXPECT_NE(DriveSerial(*IncrementingSerial(o, 102), 0),
            DriveSerial(*IncrementingSerial(o, 1020), 0));

  o.SetSerialMode(9);
  EXPECT_EQ(MakeSerialText(o, t), "");
}

TEST_F(StationTest, StartAllWithNoDriveClearsTheTreeAndEnablesStopAll) {
  Station& s = StartStation();
  s.RunSynchronized([&] { s.Tree().AddRoot("old"); });
  s.RunSynchronized([&] { StartAllClick(s); });
  Settle();
  EXPECT_TRUE(s.Tree().Nodes().empty());
  EXPECT_TRUE(s.StopAllEnabled());
  EXPECT_EQ(engine_.Productions, 0);
}

TEST_F(StationTest, StartAllRunsEachBoundSlotOnItsWorker) {
  engine_.OnProduction = [](RunContext& run) {
    run.SetText("done", TextColour::Blue);
    return Status();
  };
  Station& s = StartStation();
  world_.Plug(NewDrive("S1"));
  world_.Plug(NewDrive("S2"));
  Settle();
  s.RunSynchronized([&] { StartAllClick(s); });
  Settle();
  EXPECT_EQ(engine_.Productions, 2);
  EXPECT_TRUE(engine_.ProductionSawRunFlag);
  EXPECT_TRUE(engine_.ProductionSawOpenDevice);
  for (int i : {0, 1}) {
    EXPECT_EQ(s.BarText(i), "done");
    EXPECT_EQ(s.Slot(i).RunFlag, 0);
    EXPECT_EQ(s.Slot(i).DeviceHandle, -1);  // closed after the run
    EXPECT_EQ(s.Life(i).Stage, SlotStage::Ended);
    ASSERT_TRUE(s.Life(i).LastRun);
    EXPECT_EQ(s.Life(i).LastRun->End, Verdict::Finished);
  }
  // Each slot got a tree node named after its letter.
  auto nodes = s.Tree().Nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Text, "D");
  EXPECT_EQ(s.Slot(1).TreeNode, nodes[1].Id);
}

TEST_F(StationTest, SlotButtonAsksBeforeStoppingARun) {
  Station& s = StartStation();
  world_.Plug(NewDrive("S1"));
  Settle();
  s.RunSynchronized([&] { DiskClick(s, 0); });
  ASSERT_TRUE(Eventually([&] { return engine_.Productions == 1; }));  // its run is under way
  view_.Drain();

  s.RunSynchronized([&] { DiskClick(s, 0); });
  EXPECT_EQ(AnswerQuestions(false), 1);
  EXPECT_EQ(s.Slot(0).RunFlag, 1);
  EXPECT_EQ(engine_.Productions, 1) << "a running slot is not started again";

  s.RunSynchronized([&] { DiskClick(s, 0); });
  EXPECT_EQ(AnswerQuestions(true), 1);
  Settle();
  EXPECT_EQ(s.Slot(0).RunFlag, 0);
  EXPECT_EQ(s.BarText(0), s.Message(kMsgCancel));
  EXPECT_EQ(s.BarColour(0), TextColour::Purple);
}

TEST_F(StationTest, StopAllAsksAndIsDisabledWhateverTheAnswer) {
  Station& s = StartStation();
  world_.Plug(NewDrive("S1"));
  world_.Plug(NewDrive("S2"));
  Settle();
  s.RunSynchronized([&] { StartAllClick(s); });
  ASSERT_TRUE(Eventually([&] { return engine_.Productions == 2; }));  // both runs are under way
  view_.Drain();

  StopAllClick(s);
  EXPECT_FALSE(s.StopAllEnabled());
  EXPECT_EQ(AnswerQuestions(false), 1);
  EXPECT_EQ(s.Slot(0).RunFlag, 1);

  // Pressing start again while running restarts nothing.
  s.RunSynchronized([&] { StartAllClick(s); });
  EXPECT_EQ(engine_.Productions, 2);

  StopAllClick(s);
  EXPECT_EQ(AnswerQuestions(true), 1);
  Settle();
  EXPECT_EQ(s.Slot(0).RunFlag, 0);
  EXPECT_EQ(s.Slot(1).RunFlag, 0);
  EXPECT_EQ(s.BarText(1), s.Message(kMsgCancel));
}

TEST_F(StationTest, ClockCountsOnlyRunningSlots) {
  Station& s = StartStation();
  s.RunSynchronized([&] {
    s.Slot(2).RunFlag = 1;
    s.Slot(2).ElapsedSeconds = 5;
    s.Slot(3).ElapsedSeconds = 5;
  });
  for (int i = 0; i < 3; ++i) s.Post([&] { s.Tick(); });
  s.WaitIdle();
  EXPECT_EQ(s.Slot(2).ElapsedSeconds, 8);
  EXPECT_EQ(s.Slot(3).ElapsedSeconds, 5);
  s.Slot(2).RunFlag = 0;
}

TEST_F(StationTest, ReviewRequestRunsTheReviewInsteadOfProduction) {
  Station& s = StartStation();
  world_.Plug(NewDrive("S1"));
  Settle();
  s.RunSynchronized([&] { ReviewBadBlkClick(s); });
  Settle();
  EXPECT_EQ(engine_.Reviews, 1);
  EXPECT_EQ(engine_.Productions, 0);
  EXPECT_EQ(s.Life(0).Stage, SlotStage::Identified) << "a review is no run";
  EXPECT_TRUE(events_.RunsEnded(0).empty());
}

TEST_F(StationTest, DisabledAutoSelectTakesTheChosenTypeAndShowsReady) {
  auto record = ProductionSettings::Create();
  record->Options.SetDisableAutoSelect(1);
  record->Options.SetFlashTypeIndex(1);
  record->Options.SetFlashCount(12);  // the spin edit clamps to 8
  record->FlashTypes[0].SetFlashName("A");
  record->FlashTypes[1].SetFlashName("B");
  record->FlashTypes[1].SetBlocksPerChip(4096);
  ASSERT_TRUE(SaveSettings(*record, folder_ / kSettingsFileName));

  Station& s = StartStation();
  world_.Plug(NewDrive("S1"));
  Settle();
  EXPECT_EQ(engine_.Identifies, 0);
  EXPECT_EQ(s.BarText(0), s.Message(kMsgReady));
  EXPECT_EQ(s.BarColour(0), TextColour::Blue);
  EXPECT_EQ(s.Slot(0).ChipCount, 8);
  EXPECT_EQ(s.Slot(0).FlashTypeIndex, 1);
  EXPECT_EQ(s.Slot(0).FlashTypeCopy.BlocksPerChip(), 4096);
  s.RunSynchronized([&] { EXPECT_EQ(s.Settings().Options.FlashCount(), 8); });
  EXPECT_EQ(s.Life(0).Identified, Identification::Chosen);
}

TEST_F(StationTest, IncrementingSerialsNeverRepeatAcrossRestarts) {
  auto record = ProductionSettings::Create();
  record->Options.SetSerialMode(kSerialIncrementing);
  record->Options.SetSerialTextSetting("TAMBLIN0");
  record->Options.SetSerialCounter(100);
  ASSERT_TRUE(SaveSettings(*record, folder_ / kSettingsFileName));
  engine_.OnProduction = [](RunContext&) { return Status(); };

  std::vector<std::string> serials;
  for (int run = 0; run < 2; ++run) {
    Station& s = StartStation();
    int a = world_.Plug(NewDrive("A"));
    int b = world_.Plug(NewDrive("B"));
    Settle();
    s.RunSynchronized([&] { StartAllClick(s); });
    Settle();
    s.RunSynchronized([&] { DiskClick(s, 0); });
    Settle();
    serials.push_back(s.Slot(0).SerialText);
    serials.push_back(s.Slot(1).SerialText);
    world_.Unplug(a);
    world_.Unplug(b);
    station_.reset();
  }
  // Slot 0's serial of the first start was replaced by its second start.
  EXPECT_EQ(serials, (std::vector<std::string>{"TAMBLIN01020", "TAMBLIN01011", "TAMBLIN01050",
                                               "TAMBLIN01041"}));
  auto saved = ProductionSettings::Create();
  LoadSettings(*saved, folder_ / kSettingsFileName);
  EXPECT_EQ(saved->Options.SerialCounter(), 106);
}

// A counter too long for the slot's digit refuses the start, in red, and hands out nothing.
TEST_F(StationTest, AnIncrementingSerialThatWouldBeCutIsNotStarted) {
  auto record = ProductionSettings::Create();
  record->Options.SetSerialMode(kSerialIncrementing);
  record->Options.SetSerialTextSetting("TAMBLIN0");
  record->Options.SetSerialCounter(10'000'000);
  ASSERT_TRUE(SaveSettings(*record, folder_ / kSettingsFileName));
  std::atomic<int> runs{0};
  engine_.OnProduction = [&](RunContext&) {
    ++runs;
    return Status();
  };
  Station& s = StartStation();
  world_.Plug(NewDrive("A"));
  Settle();
  s.RunSynchronized([&] { StartAllClick(s); });
  Settle();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(s.BarText(0), s.Message(kMsgSerialTooLongError));
  EXPECT_EQ(s.BarColour(0), TextColour::Red);
  s.RunSynchronized([&] { EXPECT_EQ(s.Settings().Options.SerialCounter(), 10'000'000); });
}

// Stations sharing a store: the serials come from the store's counter, and the settings'
// counter follows it. A store that gives no serial leaves the slot unstarted, in red.
TEST_F(StationTest, IncrementingSerialsComeFromTheSharedStore) {
  auto record = ProductionSettings::Create();
  record->Options.SetSerialMode(kSerialIncrementing);
  record->Options.SetSerialTextSetting("TAMBLIN0");
  record->Options.SetSerialCounter(100);
  ASSERT_TRUE(SaveSettings(*record, folder_ / kSettingsFileName));
  std::string error;
  auto store = records::OpenStore("", folder_, &error);
  ASSERT_TRUE(store) << error;
  auto other = records::OpenStore("", folder_, &error);  // another station on the same file
  ASSERT_TRUE(other->TakeSerials("TAMBLIN0", 100, 5, &error));
  std::atomic<int> runs{0};
  engine_.OnProduction = [&](RunContext&) {
    ++runs;
    return Status();
  };

  Station& s = StartStation();
  TakeSerialsFrom(s, *store);
  world_.Plug(NewDrive("A"));
  world_.Plug(NewDrive("B"));
  Settle();
  s.RunSynchronized([&] { StartAllClick(s); });
  Settle();
  const std::string serials[] = {s.Slot(0).SerialText, s.Slot(1).SerialText};
  EXPECT_EQ(serials[0].back(), '0');
  EXPECT_EQ(serials[1].back(), '1');
  EXPECT_EQ(std::set<std::string>({serials[0].substr(0, 11), serials[1].substr(0, 11)}),
            (std::set<std::string>{"TAMBLIN0105", "TAMBLIN0106"}));
  EXPECT_EQ(runs, 2);
  auto saved = ProductionSettings::Create();
  LoadSettings(*saved, folder_ / kSettingsFileName);
  EXPECT_EQ(saved->Options.SerialCounter(), 107);
  EXPECT_EQ(other->TakeSerials("TAMBLIN0", 0, 1, &error), 107);

  s.SetSerialCounterSource([](std::string_view, int64_t, int64_t, std::string* why) {
    *why = "database gone";
    return std::optional<int64_t>();
  });
  s.RunSynchronized([&] { DiskClick(s, 0); });
  Settle();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(s.BarText(0), s.Message(kMsgNoSerialFromStoreError));
  EXPECT_EQ(s.BarColour(0), TextColour::Red);
}

// The builder leaves the slot in CopyPending and resets the drive, as production does. The
// drive comes back after the run has ended, or already while the slot still runs (its
// arrival is then refused and taken when the run ends).
TEST_F(StationTest, CopyPendingDriveIsFinishedWhenItComesBack) {
  for (bool back_before_run_ends : {false, true}) {
    SCOPED_TRACE(back_before_run_ends);
    engine_.Copies = 0;
    engine_.Identifies = 0;
    engine_.OnProduction = [&](RunContext& run) {
      run.SetText("files written", TextColour::Blue);
      run.ResetDrive(AwayReason::Copy);
      if (back_before_run_ends) {
        EXPECT_TRUE(Eventually([&] { return world_.GetLogicalDrives() & (1u << 3); }));
        station_->WaitIdle();  // its arrival has been handled (and held back)
      }
      return Status();
    };
    Station& s = StartStation();
    int id = world_.Plug(NewDrive("S1"));
    Settle();
    s.RunSynchronized([&] { StartAllClick(s); });
    std::shared_ptr<const RunOutcome> run = events_.WaitForRunEnd(0);
    ASSERT_TRUE(run) << "slot 0: " << StageName(s.Life(0).Stage) << " bar=" << s.BarText(0);
    EXPECT_EQ(run->End, Verdict::Finished);
    EXPECT_EQ(events_.RunsEnded(0).size(), 1u) << "one end for the run, after its copy";
    Settle();
    EXPECT_EQ(engine_.Copies, 1);
    EXPECT_EQ(SlotOfLetter('D'), 0);
    EXPECT_EQ(engine_.Identifies, 1) << "a returning drive is not identified again";
    EXPECT_EQ(s.Life(0).Stage, SlotStage::Ended);
    EXPECT_EQ(s.BarText(0), "copied");
    world_.Unplug(id);
    station_.reset();
  }
}

TEST_F(StationTest, DriveUnpluggedBeforeStartIsReleasedByItsWorker) {
  Station& s = StartStation();
  world_.SetListener(nullptr);  // the station does not hear of the removal
  int id = world_.Plug(NewDrive("S1"));
  s.Post([&] { HandleDeviceChange(s, {platform::DeviceEventKind::Arrival, 1u << 3}); });
  Settle();
  ASSERT_EQ(SlotOfLetter('D'), 0);
  world_.Unplug(id);
  s.RunSynchronized([&] { StartAllClick(s); });
  Settle();
  EXPECT_EQ(SlotOfLetter('D'), -1);
  EXPECT_EQ(engine_.Productions, 0);
  EXPECT_EQ(std::string(s.Slot(0).DriveLetter), "");
}

TEST_F(StationTest, DriveUnpluggedMidRunEndsOnlyItsSlot) {
  std::atomic<int32_t> status0{0};
  engine_.OnProduction = [&](RunContext& run) {
    Status status = testing::ScriptedEngine::RunUntilStopped(run);
    if (run.SlotIndex() == 0) status0 = status.Code();
    return status;
  };
  Station& s = StartStation();
  int a = world_.Plug(NewDrive("A"));
  world_.Plug(NewDrive("B"));
  Settle();
  s.RunSynchronized([&] { StartAllClick(s); });
  ASSERT_TRUE(Eventually([&] { return engine_.Productions == 2; }));  // both runs are under way
  world_.Unplug(a);
  std::shared_ptr<const RunOutcome> run = events_.WaitForRunEnd(0);
  ASSERT_TRUE(run);
  EXPECT_EQ(status0, ENODEV) << "its commands fail with the system's error";
  EXPECT_EQ(run->End, Verdict::Failed);
  EXPECT_EQ(run->Why, Status::System(ENODEV));
  EXPECT_EQ(s.Slot(1).RunFlag, 1) << "the other slot goes on";
  // Whether the removal came while the slot ran (and was ignored) or after, the slot is
  // free for the next drive.
  s.Slot(1).RunFlag = 0;
  Settle();
  world_.Plug(NewDrive("C"));
  Settle();
  EXPECT_EQ(SlotOfLetter('D'), 0);
  EXPECT_NE(std::string(s.Slot(0).DevicePath).find("C&0"), std::string::npos);
}

TEST_F(StationTest, DriveThatNeverReturnsFromItsResetLeavesTheSlotWaiting) {
  engine_.OnProduction = [](RunContext& run) {
    run.SetText(" Copying bootable files...... ", TextColour::Blue);
    run.ResetDrive(AwayReason::Copy);
    return Status();
  };
  Station& s = StartStation();
  world_.Plug(NewDrive("S1"));
  Settle();
  world_.HoldReturns(true);  // it stays away
  s.RunSynchronized([&] { StartAllClick(s); });
  RunsEnded();
  // The removal frees the binding; the slot waits for the drive's return, and no run end is
  // told while it does.
  EXPECT_EQ(SlotOfLetter('D'), -1);
  EXPECT_EQ(s.Life(0).Stage, SlotStage::AwayForReset);
  EXPECT_FALSE(s.Settled());
  EXPECT_TRUE(events_.RunsEnded(0).empty());
  // A click on the slot gives up the wait: the run ends, not copied.
  s.RunSynchronized([&] { DiskClick(s, 0); });
  Settle();
  EXPECT_EQ(s.Life(0).Stage, SlotStage::Free);
  std::vector<RunEndedUpdate> ended = events_.RunsEnded(0);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Outcome->End, Verdict::CopyNotRun);
  EXPECT_EQ(engine_.Productions, 1);
}

// While the station thread runs a long step for one slot (a loader pass, a file copy), a stop
// still reaches the thirteen others at their next engine test, and posting to a display that
// is slow to take updates never holds a worker up.
TEST_F(StationTest, StopReachesSlotsWhileTheStationThreadIsBusy) {
  std::atomic<bool> release_long_step{false};
  std::atomic<bool> in_long_step{false};
  engine_.OnProduction = [&](RunContext& run) {
    if (run.SlotIndex() != 0) return testing::ScriptedEngine::RunUntilStopped(run);
    station_->RunSynchronized([&] {
      in_long_step = true;
      while (!release_long_step) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    return Status();
  };
  Station& s = StartStation();
  for (int i = 0; i < kSlotCount; ++i) world_.Plug(NewDrive("S" + std::to_string(i)));
  Settle();
  s.RunSynchronized([&] { StartAllClick(s); });
  ASSERT_TRUE(Eventually([&] { return engine_.Productions == kSlotCount && in_long_step; }));

  StopAllClick(s);
  AnswerQuestions(true);
  ASSERT_TRUE(Eventually([&] {
    for (int i = 1; i < kSlotCount; ++i) {
      if (s.WorkerRunning(i)) return false;
    }
    return true;
  }));
  EXPECT_FALSE(release_long_step) << "the station thread is still in the long step";
  for (int i = 1; i < kSlotCount; ++i) EXPECT_EQ(s.BarText(i), s.Message(kMsgCancel)) << i;
  release_long_step = true;
  Settle();
}

}  // namespace
}  // namespace tamblin
