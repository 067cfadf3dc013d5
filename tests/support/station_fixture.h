#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "app/slot_control.h"
#include "backends/linux/linux_system.h"
#include "backends/sim/sim_system.h"
#include "backends/sim/sim_world.h"
#include "engine/production_sequence.h"
#include "station/station.h"

namespace tamblin::testing {

// A drive that answers TEST UNIT READY and INQUIRY; enough for binding and dispatch.
class FakeDrive : public platform::SimDrive {
 public:
  FakeDrive(std::string serial, std::string revision = "1.0A")
      : serial_(std::move(serial)), revision_(std::move(revision)) {}

  Identity CurrentIdentity() override { return {"Tamblin", "Flash Disk", revision_, serial_}; }
  std::vector<bool> Units() override {
    return std::vector<bool>(static_cast<std::size_t>(units_), false);
  }
  platform::ScsiResult Execute(const platform::ScsiRequest&) override {
    ++Commands;
    return {};
  }
  void PowerCycle() override { ++PowerCycles; }

  void SetUnits(int n) { units_ = n; }

  std::atomic<int> Commands{0};
  std::atomic<int> PowerCycles{0};

 private:
  std::string serial_;
  std::string revision_;
  int units_ = 1;
};

// A drive that presents the loader's serial once a reset has put it in its loader.
class LoaderDrive : public FakeDrive {
 public:
  using FakeDrive::FakeDrive;
  Identity CurrentIdentity() override {
    Identity id = FakeDrive::CurrentIdentity();
    if (PowerCycles > 0) id.Serial = "2008010100000001";
    return id;
  }
};

// Engine steps that tests script; by default they behave like a well-behaved engine:
// identification shows a "FlashID" result, production runs until stopped or until its
// drive stops answering, one command per engine test.
class ScriptedEngine : public EngineSteps {
 public:
  std::function<IdentifyEnd(Station&, int)> OnIdentify = [](Station& s, int slot) {
    std::snprintf(s.Slot(slot).StatusText, SlotContext::kStatusTextSize, "FlashID: 98DA8015");
    s.ShowStatus(slot, TextColour::Blue);
    return IdentifyEnd::Found;
  };
  std::function<Status(RunContext&)> OnProduction = [](RunContext& run) {
    return RunUntilStopped(run);
  };
  std::function<Status(RunContext&)> OnReview = [](RunContext&) { return Status(); };
  std::function<Status(RunContext&)> OnCopy = [](RunContext& run) {
    run.SetText("copied", TextColour::Blue);
    return Status();
  };
  std::function<DriveVerification(RunContext&, const RunOutcome&)> OnVerify =
      [](RunContext&, const RunOutcome&) {
        return DriveVerification{VerifyEnd::Verified, {}, 0};
      };
  std::function<Status(RunContext&)> OnWriteSystemData = [](RunContext&) { return Status(); };
  std::function<Status(RunContext&)> OnWriteFileSystems = [](RunContext&) { return Status(); };

  // Sends a command per test of RunFlag until a stop or a command failure.
  static Status RunUntilStopped(RunContext& run) {
    const uint8_t tur[6] = {};
    for (;;) {
      if (run.StopAsked()) {
        run.SetText(run.Message(kMsgCancel), TextColour::Purple);
        return Status::Message(kMsgCancel);
      }
      platform::ScsiRequest r;
      r.Cdb = tur;
      platform::ScsiResult result = run.Devices().Execute(run.Device(), r);
      if (result.OsError) {
        run.SetText("gone", TextColour::Red);
        return Status::System(static_cast<int>(result.OsError));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // What identification does for a drive without a loader: its loader pass resets it.
  static IdentifyEnd LoaderPass(Station& s, int slot) {
    s.BeginLoaderPass(slot);
    auto plan = std::make_shared<RunPlan>();
    plan->Purpose = RunPurpose::LoaderPass;
    RunContext run(s, slot, plan);
    run.SetText("Detecting", TextColour::Blue);
    run.ResetDrive(AwayReason::LoaderPass);
    return IdentifyEnd::LoaderPass;
  }

  IdentifyEnd Identify(Station& s, int slot) override {
    IdentifyOnStationThread = s.OnStationThread();
    ++Identifies;
    return OnIdentify(s, slot);
  }
  RunOutcome ProductionSequence(RunContext& run) override {
    ProductionSawRunFlag = run.Slot().RunFlag == 1;
    ProductionSawOpenDevice = platform::IsOpen(run.Device());
    ++Productions;
    return MakeRunOutcome(run, OnProduction(run));
  }
  Status ReviewRun(RunContext& run) override {
    ++Reviews;
    return OnReview(run);
  }
  Status CopyContent(RunContext& run) override {
    ++Copies;
    return OnCopy(run);
  }
  DriveVerification VerifyProduct(RunContext& run, const RunOutcome& produced) override {
    ++Verifies;
    return OnVerify(run, produced);
  }
  Status WriteSystemData(RunContext& run) override { return OnWriteSystemData(run); }
  Status WriteFileSystems(RunContext& run) override { return OnWriteFileSystems(run); }

  std::atomic<int> Identifies{0}, Productions{0}, Reviews{0}, Copies{0}, Verifies{0};
  std::atomic<bool> IdentifyOnStationThread{false};
  std::atomic<bool> ProductionSawRunFlag{false};
  std::atomic<bool> ProductionSawOpenDevice{false};
};

// Every update the station posts, kept for a test that waits for one: the station's own
// events, not a text read back.
class EventLog final : public StationView {
 public:
  void Post(ViewUpdate update) override {
    {
      std::lock_guard lock(mutex_);
      updates_.push_back(std::move(update));
    }
    posted_.notify_all();
  }
  // Waits (up to ten seconds) until an update posted so far satisfies `match`.
  template <class T>
  std::optional<T> WaitFor(const std::function<bool(const T&)>& match) {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
    posted_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const ViewUpdate& u : updates_) {
        if (const T* t = std::get_if<T>(&u); t && match(*t)) {
          found = *t;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The run ends of a slot posted so far, in order.
  std::vector<RunEndedUpdate> RunsEnded(int slot) {
    std::lock_guard lock(mutex_);
    std::vector<RunEndedUpdate> out;
    for (const ViewUpdate& u : updates_) {
      if (const auto* e = std::get_if<RunEndedUpdate>(&u); e && e->Slot == slot) out.push_back(*e);
    }
    return out;
  }
  // Waits for the `n`th run end of a slot (counted from 1).
  std::shared_ptr<const RunOutcome> WaitForRunEnd(int slot, uint64_t n = 1) {
    auto ended = WaitFor<RunEndedUpdate>(
        [&](const RunEndedUpdate& e) { return e.Slot == slot && e.Run == n; });
    return ended ? ended->Outcome : nullptr;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<ViewUpdate> updates_;
};

// Polls until the condition holds or ten seconds pass; for waiting on threads, never for
// measuring them.
inline bool Eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tamblin-station-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    world_.SetResetDelay(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    station_.reset();
    std::filesystem::remove_all(folder_);
  }

  Station& StartStation(std::map<std::string, int> sockets = {}) {
    station_ = std::make_unique<Station>(
        StationServices{system_, world_, world_}, view_, folder_,
        Station::Options{.RunClock = false, .Sockets = std::move(sockets)});
    station_->Subscribe(events_);
    tamblin::StartStation(*station_, engine_);
    return *station_;
  }

  std::shared_ptr<FakeDrive> NewDrive(const std::string& serial, const std::string& rev = "1.0A") {
    return std::make_shared<FakeDrive>(serial, rev);
  }

  // Waits until the station has settled: no slot busy or away, nothing queued.
  void Settle() { ASSERT_TRUE(station_->WaitForSettled(std::chrono::seconds(10))); }

  // Waits until no slot runs (a drive away for its reset may still be awaited).
  void RunsEnded() { ASSERT_TRUE(station_->WaitForRunsToEnd(std::chrono::seconds(10))); }

  int SlotOfLetter(char letter) {
    for (int i = 0; i < kSlotCount; ++i) {
      if (station_->Life(i).Letter == letter) return i;
    }
    return -1;
  }

  // Answers every question posted so far with `ok`; returns how many there were.
  int AnswerQuestions(bool ok) {
    int n = 0;
    for (ViewUpdate& u : view_.Drain()) {
      if (auto* q = std::get_if<QuestionUpdate>(&u)) {
        station_->Answer(q->Id, ok);
        ++n;
      }
    }
    return n;
  }

  std::filesystem::path folder_;
  platform::LinuxSystem host_;
  platform::SimSystem system_{host_};
  platform::SimWorld world_;
  QueuedStationView view_;
  EventLog events_;
  ScriptedEngine engine_;
  std::unique_ptr<Station> station_;
};

}  // namespace tamblin::testing
