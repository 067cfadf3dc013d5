#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>

#include "app/slot_control.h"
#include "backends/linux/linux_system.h"
#include "backends/sim/sim_system.h"
#include "backends/sim/sim_volume_files.h"
#include "backends/sim/virtual_drive_adapter.h"
#include "engine/production_engine.h"
#include "settings/settings_file.h"
#include "tests/sim/sim_fixture.h"
#include "tests/support/station_fixture.h"

namespace tamblin {

// Statuses and verdicts as a failed expectation prints them.
inline void PrintTo(Status status, std::ostream* os) {
  *os << KindName(status.Kind()) << " 0x" << std::hex << status.Number() << std::dec;
}
inline void PrintTo(Verdict verdict, std::ostream* os) { *os << VerdictName(verdict); }
inline void PrintTo(SlotStage stage, std::ostream* os) { *os << StageName(stage); }
inline void PrintTo(AwayReason why, std::ostream* os) {
  *os << (why == AwayReason::None ? "none" : why == AwayReason::Copy ? "copy" : "loader pass");
}

}  // namespace tamblin

namespace tamblin::testing {

// A view that lets a test act at the moment a worker posts (from the worker's thread).
class HookedView : public QueuedStationView {
 public:
  void Post(ViewUpdate update) override {
    {
      std::lock_guard lock(hook_mutex_);
      if (hook_) hook_(update);
    }
    QueuedStationView::Post(std::move(update));
  }
  void SetHook(std::function<void(const ViewUpdate&)> hook) {
    std::lock_guard lock(hook_mutex_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex hook_mutex_;
  std::function<void(const ViewUpdate&)> hook_;
};

// The station with the real engine on virtual drives. The system area builder is a
// stand-in that keeps what the sequence hands it, so tests see the bitmap of the run.
class EngineTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSmallId = 0xEC75A5BD;  // the small test drive's chip
  // Virtual volumes are back within the world's reset delay.
  static constexpr std::chrono::milliseconds kVolumeRetryPause{20};

  void SetUp() override {
    char tmpl[] = "/tmp/tamblin-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    world_.SetResetDelay(std::chrono::milliseconds(5));
    settings_ = ProductionSettings::Create();
    settings_->ApplyNewStationDefaults();
    FlashTypeEntry& row = settings_->FlashTypes[0];
    row.SetFlashName("Small SLC");
    row.SetMainFlashId(kSmallId);
    row.SetBlocksPerChip(256);
    row.SetPagesPerBlock(16);
    row.SetSectorsPerPage(4);
    row.SetBlocksPerScanStep(1);
    settings_->Options.SetFlashTypeIndex(0);
    steps_.BuildSystemArea = [this](RunContext& run, std::vector<uint32_t>& bitmap) {
      std::lock_guard lock(mutex_);
      ++builds_;
      built_bitmap_ = bitmap;
      built_bad_count_ = run.Slot().BadBlockCount;
      run.Slot().DiskSizeBytes = uint64_t(run.Slot().UsableBlocks) * 32768u;
      return build_result_;
    };
  }
  void TearDown() override {
    station_.reset();
    std::filesystem::remove_all(folder_);
  }

  // A small drive (one chip, 256 blocks of 32 KB) with factory bad blocks, in loader mode
  // unless told otherwise.
  std::shared_ptr<sim::VirtualDrive> MakeDrive(std::vector<uint32_t> bad, bool loader = true) {
    sim::DriveDescription d = sim::testing::SmallDrive();
    d.FactoryBadBlocks = std::move(bad);
    auto drive = std::make_shared<sim::VirtualDrive>(d);
    if (loader) sim::testing::EnterLoader(*drive);
    return drive;
  }

  int Plug(std::shared_ptr<sim::VirtualDrive> drive) {
    return world_.Plug(std::make_shared<platform::VirtualDriveAdapter>(std::move(drive)));
  }

  Station& Start() { return StartWith(std::make_unique<ProductionEngine>(steps_), &files_); }

  // A station of its own for `engine`, with a fresh event log: a test that starts a station
  // per case waits for the run ends of that station only.
  Station& StartWith(std::unique_ptr<ProductionEngine> engine, platform::VolumeFiles* files) {
    EXPECT_TRUE(SaveSettings(*settings_, folder_ / kSettingsFileName));
    station_.reset();
    engine_ = std::move(engine);
    events_.emplace();
    station_ = std::make_unique<Station>(
        StationServices{system_, world_, world_, files}, view_, folder_,
        Station::Options{.RunClock = false, .VolumeRetryPause = kVolumeRetryPause});
    station_->Subscribe(*events_);
    StartStation(*station_, *engine_);
    return *station_;
  }

  // Waits until the station has settled: no slot busy or away, nothing queued.
  void Settle() { ASSERT_TRUE(station_->WaitForSettled(std::chrono::seconds(10))); }

  // Waits until no slot runs (a drive away for its reset may still be awaited).
  void RunsEnded() { ASSERT_TRUE(station_->WaitForRunsToEnd(std::chrono::seconds(10))); }

  // The outcome of the slot's last run; fails the test when it has none.
  RunOutcome LastRun(int slot) {
    std::shared_ptr<const RunOutcome> run = station_->Life(slot).LastRun;
    EXPECT_TRUE(run) << "slot " << slot << " has ended no run";
    return run ? *run : RunOutcome{};
  }

  // Starts every bound slot and waits until the station has settled: the runs have ended,
  // a drive reset for its copy is back and has it.
  void Produce() {
    station_->RunSynchronized([&] { StartAllClick(*station_); });
    Settle();
  }

  std::vector<uint32_t> BuiltBadBlocks() {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> out;
    for (uint32_t b = 0; b < built_bitmap_.size() * 32; ++b) {
      if (built_bitmap_[b / 32] >> (b % 32) & 1) out.push_back(b);
    }
    return out;
  }

  std::vector<std::string> TreeLines() {
    std::vector<std::string> out;
    for (const auto& node : station_->Tree().Nodes()) {
      if (node.Parent != 0) out.push_back(node.Text);
    }
    return out;
  }

  std::filesystem::path folder_;
  platform::LinuxSystem host_;
  platform::SimSystem system_{host_};
  platform::SimWorld world_;
  platform::SimVolumeFiles files_{world_, &system_};
  HookedView view_;
  std::unique_ptr<ProductionSettings> settings_;
  SequenceSteps steps_;
  std::unique_ptr<ProductionEngine> engine_;
  // The current station's updates; made anew with each station, and outlives it.
  std::optional<EventLog> events_;
  std::unique_ptr<Station> station_;

  std::mutex mutex_;
  int builds_ = 0;
  std::vector<uint32_t> built_bitmap_;
  uint32_t built_bad_count_ = 0;
  Status build_result_;
};

}  // namespace tamblin::testing
