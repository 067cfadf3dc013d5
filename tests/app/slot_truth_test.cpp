// A slot's truth against what happens around it: another drive's arrival while a slot
// starts, a drive pulled and plugged back after its run failed, a copy step that fails, a
// loader pass whose drive is announced gone late.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "app/production_report.h"
#include "tests/support/station_fixture.h"

namespace tamblin {
namespace {

using testing::Eventually;
using testing::StationTest;

// The simulated world as the station sees it, with two holds a test can set: opens of one
// path wait until the test lets them go (a worker's, and the station thread's from its
// `station_from`th on, apart), and removals are announced only when the test lets them go.
class HeldDevices final : public platform::DeviceManager {
 public:
  explicit HeldDevices(platform::SimWorld& world) : world_(world) {}

  void HoldOpens(std::string path, Station* station, int station_from) {
    std::lock_guard lock(mutex_);
    held_path_ = std::move(path);
    station_ = station;
    station_from_ = station_from;
  }
  // Waits until an open of the held path waits on the station thread (or on a worker).
  bool OpenWaiting(bool on_station_thread) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return (on_station_thread ? station_waiting_ : worker_waiting_) > 0;
    });
  }
  // Opens of the held path begun so far (held or let go).
  int OpensBegun(bool on_station_thread) {
    std::lock_guard lock(mutex_);
    return on_station_thread ? station_waiting_ : worker_waiting_;
  }
  void ReleaseOpens(bool on_station_thread) {
    std::lock_guard lock(mutex_);
    (on_station_thread ? station_released_ : worker_released_) = true;
    cv_.notify_all();
  }
  // Handles of the held path opened and not closed.
  int OpenHandles() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(open_.size());
  }

  void HoldRemovals(bool hold) {
    std::vector<platform::DeviceEvent> held;
    Listener listener;
    {
      std::lock_guard lock(mutex_);
      hold_removals_ = hold;
      if (!hold) held.swap(held_removals_);
      listener = listener_;
    }
    for (const auto& e : held) {
      if (listener) listener(e);
    }
  }
  int HeldRemovals() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(held_removals_.size());
  }

  uint32_t GetLogicalDrives() override { return world_.GetLogicalDrives(); }
  platform::DeviceHandle OpenVolume(char letter, uint32_t* error) override {
    return world_.OpenVolume(letter, error);
  }
  platform::DeviceHandle OpenPath(const std::string& path, uint32_t* error) override {
    bool held = false;
    bool on_station = false;
    {
      std::unique_lock lock(mutex_);
      held = !held_path_.empty() && path == held_path_;
      if (held) {
        on_station = station_ && station_->OnStationThread();
        int& begun = on_station ? station_waiting_ : worker_waiting_;
        bool& released = on_station ? station_released_ : worker_released_;
        ++begun;
        cv_.notify_all();
        if (!on_station || begun >= station_from_) cv_.wait(lock, [&] { return released; });
      }
    }
    platform::DeviceHandle h = world_.OpenPath(path, error);
    if (held && platform::IsOpen(h)) {
      std::lock_guard lock(mutex_);
      open_.insert(h);
    }
    return h;
  }
  void Close(platform::DeviceHandle handle) override {
    {
      std::lock_guard lock(mutex_);
      open_.erase(handle);
    }
    world_.Close(handle);
  }
  std::optional<std::string> QueryProductRevision(platform::DeviceHandle h) override {
    return world_.QueryProductRevision(h);
  }
  std::optional<platform::StorageDeviceNumber> QueryDeviceNumber(
      platform::DeviceHandle h) override {
    return world_.QueryDeviceNumber(h);
  }
  std::optional<platform::DriveIdentity> QueryDriveIdentity(platform::DeviceHandle h) override {
    return world_.QueryDriveIdentity(h);
  }
  std::vector<std::string> EnumerateInterfaces(platform::InterfaceClass cls) override {
    return world_.EnumerateInterfaces(cls);
  }
  void SetListener(Listener listener) override {
    {
      std::lock_guard lock(mutex_);
      listener_ = listener;
    }
    if (!listener) {
      world_.SetListener(nullptr);
      return;
    }
    world_.SetListener([this](const platform::DeviceEvent& e) {
      Listener to;
      {
        std::lock_guard lock(mutex_);
        if (hold_removals_ && e.Kind == platform::DeviceEventKind::Removal) {
          held_removals_.push_back(e);
          return;
        }
        to = listener_;
      }
      if (to) to(e);
    });
  }
  platform::ScsiResult Execute(platform::DeviceHandle device,
                               const platform::ScsiRequest& request) override {
    return world_.Execute(device, request);
  }

 private:
  platform::SimWorld& world_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string held_path_;
  Station* station_ = nullptr;
  int station_from_ = 1;
  int station_waiting_ = 0, worker_waiting_ = 0;
  bool station_released_ = false, worker_released_ = false;
  std::set<platform::DeviceHandle> open_;
  bool hold_removals_ = false;
  std::vector<platform::DeviceEvent> held_removals_;
  Listener listener_;
};

class SlotTruthTest : public StationTest {
 protected:
  Station& StartHeld() {
    station_ = std::make_unique<Station>(StationServices{system_, held_, world_}, view_, folder_,
                                         Station::Options{false});
    station_->Subscribe(events_);
    tamblin::StartStation(*station_, engine_);
    return *station_;
  }
  void StartAll() {
    station_->RunSynchronized([&] { StartAllClick(*station_); });
  }
  RunReport Report() {
    RunReport out;
    station_->RunSynchronized([&] { out = CollectReport(*station_); });
    return out;
  }

  HeldDevices held_{world_};
};

// A second drive arrives while slot 0's worker is still opening its device: the arrival
// must leave the starting slot alone (no probe of its path, no handle of its taken away).
// The arrival opens slot 0's path once to tell the two drives apart; a second open would
// be a probe, and it is held until the worker has its handle.
TEST_F(SlotTruthTest, AnArrivalElsewhereLeavesAStartingSlotAlone) {
  Station& s = StartHeld();
  world_.Plug(NewDrive("A"), "port1");
  Settle();
  held_.HoldOpens(s.Slot(0).DevicePath, &s, 2);
  StartAll();
  ASSERT_TRUE(held_.OpenWaiting(false)) << "the worker opens its device";
  world_.Plug(NewDrive("B"), "port2");
  // The arrival is handled, or it waits in an open of slot 0's path.
  ASSERT_TRUE(Eventually([&] { return held_.OpensBegun(true) > 1 || SlotOfLetter('E') >= 0; }));
  held_.ReleaseOpens(false);
  ASSERT_TRUE(Eventually([&] { return engine_.Productions == 1; }));
  held_.ReleaseOpens(true);
  s.WaitIdle();
  EXPECT_EQ(held_.OpensBegun(true), 1) << "the starting slot's path was probed";
  // Running, its drive answering: the slot is not "gone".
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(s.WorkerRunning(0));
  EXPECT_NE(s.BarText(0), "gone");
  s.Slot(0).RunFlag = 0;
  Settle();
  EXPECT_EQ(held_.OpenHandles(), 0) << "a handle of the slot's path was never closed";
}

// A drive pulled mid-run and plugged back keeps its failure on show until its slot's next
// run starts, though it is identified anew.
TEST_F(SlotTruthTest, AFailureStaysShownWhenItsDriveIsPluggedBack) {
  Station& s = StartStation();
  int id = world_.Plug(NewDrive("A"), "port1");
  Settle();
  StartAll();
  ASSERT_TRUE(Eventually([&] { return engine_.Productions == 1; }));  // its run is under way
  world_.Unplug(id);
  Settle();
  world_.Replug(id);
  Settle();
  EXPECT_EQ(engine_.Identifies, 2) << "identified anew";
  EXPECT_EQ(s.BarText(0), "gone");
  EXPECT_EQ(s.BarColour(0), TextColour::Red);
}

// A copy step that ran and failed is the run's failure, with the copy's own text, told
// once.
TEST_F(SlotTruthTest, AFailedCopyIsTheRunsFailure) {
  engine_.OnProduction = [](RunContext& run) {
    run.SetText(" Copying secure files...... ", TextColour::Blue);
    run.ResetDrive(AwayReason::Copy);
    return Status();
  };
  engine_.OnCopy = [](RunContext& run) {
    run.SetText(" Error while copying file to flash", TextColour::Red);
    return Status::Message(kMsgCopyFileError);
  };
  StartStation();
  world_.Plug(NewDrive("A"), "port1");
  Settle();
  StartAll();
  Settle();
  EXPECT_EQ(engine_.Copies, 1);
  RunReport out = Report();
  ASSERT_EQ(out.Slots.size(), 1u);
  EXPECT_EQ(out.Slots[0].Result, " Error while copying file to flash");
  EXPECT_EQ(out.Slots[0].End, DriveEnd::Failed);
  EXPECT_EQ(out.Slots[0].Status, kMsgCopyFileError);
  const std::vector<RunEndedUpdate> ended = events_.RunsEnded(0);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Outcome->End, Verdict::Failed);
  EXPECT_EQ(ended[0].Outcome->Why, Status::Message(kMsgCopyFileError));
}

// The departure of a drive reset by its loader pass is announced late: the drive counts as
// away from its reset on, and whatever the station says of it carries the drive's own
// serial, not the loader's.
TEST_F(SlotTruthTest, ALoaderPassDriveAnnouncedGoneLateKeepsItsSerial) {
  engine_.OnIdentify = [](Station& st, int slot) {
    if (st.Slot(slot).FlashTypeSearchStart == 0) {
      st.Slot(slot).FlashTypeSearchStart = 1;  // this drive has had its loader pass
      return testing::ScriptedEngine::LoaderPass(st, slot);
    }
    std::snprintf(st.Slot(slot).StatusText, SlotContext::kStatusTextSize, "FlashID: 98DA8015");
    st.ShowStatus(slot, TextColour::Blue);
    return IdentifyEnd::Found;
  };
  engine_.OnProduction = [](RunContext&) { return Status(); };
  Station& s = StartHeld();
  held_.HoldRemovals(true);
  world_.HoldReturns(true);
  world_.Plug(std::make_shared<testing::LoaderDrive>("A"), "port1");
  ASSERT_TRUE(Eventually([&] { return world_.HeldReturns().size() == 1; }));
  s.WaitIdle();
  EXPECT_EQ(s.Life(0).Stage, SlotStage::AwayForReset) << "away from the reset on";
  EXPECT_FALSE(s.Settled());
  StartAll();  // the reset was asked for; the drive's departure is not announced yet
  s.WaitIdle();
  world_.ReleaseReturn(world_.HeldReturns()[0]);
  held_.HoldRemovals(false);
  Settle();
  RunReport out = Report();
  for (const ReportRow& row : out.Slots) {
    EXPECT_EQ(row.Drive.Serial, "A") << "slot " << row.Slot << ": " << row.Result;
  }
  for (int i = 0; i < kSlotCount; ++i) {
    const SlotLife life = s.Life(i);
    if (life.Bound()) {
      EXPECT_EQ(life.Drive.Serial, "A") << i;
    }
  }
}

// With the verify step on, a finished run resets its drive (after its copy, where it has
// one) and ends once the check of the drive, back as the product, has said how it is: told
// once, failed when the drive differs. Without it, nothing is reset or checked.
TEST_F(SlotTruthTest, TheVerifyStepEndsTheRunWithTheDrivesCheck) {
  struct Case {
    const char* What;
    bool Verify;
    bool Copy;
    VerifyEnd Check;
    Verdict End;
  };
  const Case cases[] = {
      {"off", false, false, VerifyEnd::NotAsked, Verdict::Finished},
      {"verified", true, false, VerifyEnd::Verified, Verdict::Finished},
      {"differs", true, false, VerifyEnd::Differs, Verdict::Failed},
      {"copied, verified", true, true, VerifyEnd::Verified, Verdict::Finished},
      {"copied, differs", true, true, VerifyEnd::Differs, Verdict::Failed},
  };
  Station& s = StartStation();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    engine_.Copies = 0;
    engine_.Verifies = 0;
    const std::size_t ended_before = events_.RunsEnded(0).size();
    engine_.OnProduction = [copy = c.Copy](RunContext& run) {
      run.SetText("Finished.", TextColour::Blue);
      if (copy) run.ResetDrive(AwayReason::Copy);
      return Status();
    };
    std::atomic<bool> checked_as_due{false};
    engine_.OnVerify = [&, c](RunContext& run, const RunOutcome& produced) {
      // Back, open, its run not ended, and copied first where it had a copy.
      const SlotLife life = station_->Life(run.SlotIndex());
      checked_as_due = life.Away == AwayReason::Verify && life.Stage == SlotStage::Running &&
                       life.RunsEnded < life.RunsStarted && produced.Finished() &&
                       engine_.Copies == (c.Copy ? 1 : 0);
      return DriveVerification{c.Check,
                               c.Check == VerifyEnd::Differs
                                   ? std::vector<std::string>{"unit 0: first", "second"}
                                   : std::vector<std::string>{},
                               7};
    };
    s.SetVerifyDrives(c.Verify);
    const int id = world_.Plug(NewDrive("A"), "port1");
    Settle();
    StartAll();
    Settle();
    EXPECT_EQ(engine_.Verifies, c.Verify ? 1 : 0);
    if (c.Verify) {
      EXPECT_TRUE(checked_as_due);
    }
    const std::vector<RunEndedUpdate> ended = events_.RunsEnded(0);
    ASSERT_EQ(ended.size(), ended_before + 1);
    const RunOutcome& run = *ended.back().Outcome;
    EXPECT_EQ(run.End, c.End);
    EXPECT_EQ(run.Verified.End, c.Check);
    EXPECT_EQ(s.Life(0).Stage, SlotStage::Ended);
    EXPECT_EQ(s.Life(0).Away, AwayReason::None);
    if (c.Check == VerifyEnd::Differs) {
      EXPECT_EQ(run.Why, Status::Message(kMsgVerifyError));
      EXPECT_EQ(run.Text, "Verify failed: unit 0: first");
      EXPECT_EQ(s.BarText(0), run.Text);
      EXPECT_EQ(s.BarColour(0), TextColour::Red);
      EXPECT_EQ(run.Verified.Differences.size(), 2u);
    } else if (c.Check == VerifyEnd::Verified) {
      EXPECT_EQ(run.Text.substr(run.Text.size() - 9), " Verified") << run.Text;
    }
    world_.Unplug(id);
    Settle();
  }
}

// A drive reset for its check that does not come back is no product: once the station
// stops waiting for it, its run ends failed, and says why.
TEST_F(SlotTruthTest, ADriveNotBackForItsCheckFailsItsRun) {
  engine_.OnProduction = [](RunContext& run) {
    run.SetText("Finished.", TextColour::Blue);
    return Status();
  };
  Station& s = StartStation();
  s.SetVerifyDrives(true);
  world_.Plug(NewDrive("A"), "port1");
  Settle();
  world_.HoldReturns(true);
  StartAll();
  ASSERT_TRUE(Eventually([&] { return world_.HeldReturns().size() == 1; }));
  RunsEnded();
  s.WaitIdle();
  EXPECT_EQ(s.Life(0).Stage, SlotStage::AwayForReset);
  EXPECT_EQ(s.Life(0).Away, AwayReason::Verify);
  EXPECT_TRUE(events_.RunsEnded(0).empty()) << "ended before its check";
  StartAll();  // gives up the wait
  s.WaitIdle();
  EXPECT_EQ(engine_.Verifies, 0);
  const std::vector<RunEndedUpdate> ended = events_.RunsEnded(0);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Outcome->End, Verdict::Failed);
  EXPECT_EQ(ended[0].Outcome->Why, Status::Message(kMsgVerifyNotBackError));
  EXPECT_EQ(ended[0].Outcome->Verified.End, VerifyEnd::NotBack);
  RunReport out = Report();
  ASSERT_EQ(out.Slots.size(), 1u);
  EXPECT_EQ(out.Slots[0].End, DriveEnd::Failed);
  EXPECT_EQ(out.Slots[0].Result, "Verify failed: the drive did not come back after its reset");
}

}  // namespace
}  // namespace tamblin
