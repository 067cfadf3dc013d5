#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/slot_control.h"
#include "backends/linux/linux_system.h"
#include "backends/sim/sim_system.h"
#include "backends/sim/sim_world.h"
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

// Engine steps that tests script; by default they behave like a well-behaved engine:
// identification shows a "FlashID" result, production runs until stopped or until its
// drive stops answering, one command per engine test.
class ScriptedEngine : public EngineSteps {
 public:
  std::function<int32_t(Station&, int)> OnIdentify = [](Station& s, int slot) {
    std::snprintf(s.Slot(slot).StatusText, SlotContext::kStatusTextSize, "FlashID: 98DA8015");
    s.ShowStatus(slot, TextColour::Blue);
    return 0;
  };
  std::function<int32_t(Station&, int)> OnProduction = [](Station& s, int slot) {
    return RunUntilStopped(s, slot);
  };
  std::function<int32_t(Station&, int)> OnReview = [](Station&, int) { return 0; };
  std::function<int32_t(Station&, int)> OnCopy = [](Station& s, int slot) {
    s.Slot(slot).SlotState = SlotPhase::Normal;
    s.SetBarText(slot, "copied", TextColour::Blue);
    return 0;
  };
  std::function<int32_t(Station&, int)> OnWriteSystemData = [](Station&, int) { return 0; };
  std::function<int32_t(Station&, int)> OnWriteFileSystems = [](Station&, int) { return 0; };

  // Sends a command per test of RunFlag until a stop or a command failure.
  static int32_t RunUntilStopped(Station& s, int slot) {
    SlotContext& ctx = s.Slot(slot);
    const uint8_t tur[6] = {};
    for (;;) {
      if (!ctx.RunFlag) {
        s.SetBarText(slot, s.Message(kMsgCancel), TextColour::Purple);
        return kMsgCancel;
      }
      platform::ScsiRequest r;
      r.Cdb = tur;
      platform::ScsiResult result = s.Devices().Execute(ctx.DeviceHandle, r);
      if (result.OsError) {
        s.SetBarText(slot, "gone", TextColour::Red);
        return static_cast<int32_t>(result.OsError);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  int32_t Identify(Station& s, int slot) override {
    IdentifyOnStationThread = s.OnStationThread();
    ++Identifies;
    return OnIdentify(s, slot);
  }
  int32_t ProductionSequence(Station& s, int slot) override {
    ProductionSawRunFlag = s.Slot(slot).RunFlag == 1;
    ProductionSawOpenDevice = platform::IsOpen(s.Slot(slot).DeviceHandle);
    ++Productions;
    return OnProduction(s, slot);
  }
  int32_t ReviewRun(Station& s, int slot) override {
    ++Reviews;
    return OnReview(s, slot);
  }
  int32_t CopyContent(Station& s, int slot) override {
    ++Copies;
    return OnCopy(s, slot);
  }
  int32_t WriteSystemData(Station& s, int slot) override { return OnWriteSystemData(s, slot); }
  int32_t WriteFileSystems(Station& s, int slot) override { return OnWriteFileSystems(s, slot); }

  std::atomic<int> Identifies{0}, Productions{0}, Reviews{0}, Copies{0};
  std::atomic<bool> IdentifyOnStationThread{false};
  std::atomic<bool> ProductionSawRunFlag{false};
  std::atomic<bool> ProductionSawOpenDevice{false};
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

  Station& StartStation() {
    station_ = std::make_unique<Station>(StationServices{system_, world_, world_}, view_, folder_,
                                         Station::Options{false});
    tamblin::StartStation(*station_, engine_);
    return *station_;
  }

  std::shared_ptr<FakeDrive> NewDrive(const std::string& serial, const std::string& rev = "1.0A") {
    return std::make_shared<FakeDrive>(serial, rev);
  }

  // Lets the station thread and every worker settle.
  void Settle() {
    Station& s = *station_;
    for (int round = 0; round < 3; ++round) {
      s.WaitIdle();
      ASSERT_TRUE(Eventually([&] {
        for (int i = 0; i < kSlotCount; ++i) {
          if (s.WorkerRunning(i)) return false;
        }
        return true;
      }));
    }
  }

  int SlotOfLetter(char letter) {
    for (int i = 0; i < kSlotCount; ++i) {
      if (station_->ButtonCaption(i) == std::string(1, letter)) return i;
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
  ScriptedEngine engine_;
  std::unique_ptr<Station> station_;
};

}  // namespace tamblin::testing
