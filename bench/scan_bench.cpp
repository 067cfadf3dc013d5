// Scans on fourteen virtual drives through the whole station, and what they cost.
//
// Prints, for each scan variant with the timing model off, the CPU the process spent per
// GiB scanned, the share of it that the virtual drives' own work takes, and a plain memcmp
// of the same bytes; then, with the timing model on, the wall time of fourteen drives on
// their own host controllers against one drive alone, and of fourteen on one shared bus
// against that bus's modelled busy time.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "app/slot_control.h"
#include "bench/loader_drive.h"
#include "engine/production_engine.h"
#include "platform/linux/linux_system.h"
#include "platform/sim/sim_system.h"
#include "platform/sim/virtual_drive_adapter.h"
#include "settings/settings_file.h"
#include "sim/virtual_drive.h"

namespace tamblin {
namespace {

constexpr double kGiB = 1024.0 * 1024 * 1024;

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Plugs a drive in and adds up the CPU its commands take on the callers' threads: what
// the virtual drives cost, as against what the station costs.
class MeasuredDrive final : public platform::SimDrive {
 public:
  MeasuredDrive(std::shared_ptr<sim::VirtualDrive> drive, std::atomic<double>* cpu)
      : inner_(std::move(drive)), cpu_(cpu) {}
  Identity CurrentIdentity() override { return inner_.CurrentIdentity(); }
  std::vector<bool> Units() override { return inner_.Units(); }
  platform::ScsiResult Execute(const platform::ScsiRequest& request) override {
    double start = ThreadCpuSeconds();
    platform::ScsiResult r = inner_.Execute(request);
    double spent = ThreadCpuSeconds() - start;
    double seen = cpu_->load();
    while (!cpu_->compare_exchange_weak(seen, seen + spent)) {
    }
    return r;
  }
  void PowerCycle() override { inner_.PowerCycle(); }

 private:
  platform::VirtualDriveAdapter inner_;
  std::atomic<double>* cpu_;
};

struct Result {
  double Wall = 0;
  double Cpu = 0;
  double DriveCpu = 0;
  uint32_t BadFound = 0;
};

// Fourteen (or `count`) drives produced at once; the builder is left out: only the scan
// is measured.
Result RunStation(const std::vector<std::shared_ptr<sim::VirtualDrive>>& drives,
                  uint8_t format_mode, uint8_t scan_level, uint32_t blocks) {
  char tmpl[] = "/tmp/tamblin-bench-XXXXXX";
  std::filesystem::path folder = ::mkdtemp(tmpl);
  auto settings = ProductionSettings::Create();
  settings->ApplyNewStationDefaults();
  FlashTypeEntry& row = settings->FlashTypes[0];
  row.SetFlashName("bench");
  row.SetMainFlashId(bench::kBenchChipId);
  row.SetBlocksPerChip(static_cast<int32_t>(blocks));
  row.SetPagesPerBlock(64);
  row.SetSectorsPerPage(4);
  row.SetBlocksPerScanStep(scan_level == 3 ? 4 : 1);
  settings->Options.SetFlashTypeIndex(0);
  settings->Options.SetFormatMode(format_mode);
  settings->Options.SetScanLevel(scan_level);
  SaveSettings(*settings, folder / kSettingsFileName);

  platform::LinuxSystem host;
  platform::SimSystem system(host);
  platform::SimWorld world;
  QueuedStationView view;
  SequenceSteps steps;
  std::atomic<uint32_t> bad{0};
  steps.BuildSystemArea = [&bad](Station& s, int slot, std::vector<uint32_t>&) {
    bad += s.Slot(slot).BadBlockCount;
    return 0;
  };
  ProductionEngine engine(steps);
  Result r;
  std::atomic<double> drive_cpu{0};
  {
    Station station(StationServices{system, world, world}, view, folder, Station::Options{false});
    StartStation(station, engine);
    for (const auto& d : drives) world.Plug(std::make_shared<MeasuredDrive>(d, &drive_cpu));
    auto settle = [&] {
      for (int round = 0; round < 3; ++round) {
        station.WaitIdle();
        for (int i = 0; i < kSlotCount; ++i) {
          while (station.WorkerRunning(i))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    };
    settle();
    if (std::getenv("SCAN_BENCH_DEBUG")) {
      for (int i = 0; i < kSlotCount; ++i) {
        std::printf("slot %d [%s] %s\n", i, station.ButtonCaption(i).c_str(),
                    station.BarText(i).c_str());
      }
    }
    double cpu0 = CpuSeconds(), wall0 = Now();
    drive_cpu = 0;
    station.RunSynchronized([&] { StartAllClick(station); });
    settle();
    r.Wall = Now() - wall0;
    r.Cpu = CpuSeconds() - cpu0;
    r.DriveCpu = drive_cpu;
    view.Drain();
  }
  r.BadFound = bad;
  std::filesystem::remove_all(folder);
  return r;
}

double MemcmpCpuPerGiB() {
  std::vector<uint8_t> a(65536, 0x5A), b(65536, 0x5A);
  const uint64_t rounds = static_cast<uint64_t>(4 * kGiB / 65536);
  double cpu0 = CpuSeconds();
  volatile int sink = 0;
  for (uint64_t i = 0; i < rounds; ++i) {
    // Equal buffers, so every byte is compared; the barrier keeps each call.
    asm volatile("" : : "r"(a.data()), "r"(b.data()) : "memory");
    sink = sink + std::memcmp(a.data(), b.data(), a.size());
  }
  return (CpuSeconds() - cpu0) / 4;
}

}  // namespace
}  // namespace tamblin

int main() {
  using namespace tamblin;
  constexpr uint32_t kBlocks = 1024;  // 128 MiB per drive
  constexpr int kDrives = 14;
  const double scanned_gib = kDrives * kBlocks * 131072.0 / kGiB;

  std::printf("memcmp: %.3f CPU s/GiB\n\n", MemcmpCpuPerGiB());
  struct Variant {
    const char* Name;
    uint8_t Mode, Level;
  };
  const Variant variants[] = {{"fast", 2, 0},   {"MODE_1", 1, 0}, {"MODE_2", 1, 1},
                              {"MODE_3", 1, 2}, {"MODE_4", 1, 3}, {"MODE_5", 1, 4}};
  std::printf("%-7s %9s %12s %14s %14s %6s\n", "variant", "wall s", "CPU s/GiB", "drives s/GiB",
              "station s/GiB", "bad");
  for (const Variant& v : variants) {
    std::vector<std::shared_ptr<sim::VirtualDrive>> drives;
    for (int i = 0; i < kDrives; ++i)
      drives.push_back(bench::LoaderDrive(kBlocks, "BENCH" + std::to_string(1000 + i)));
    Result r = RunStation(drives, v.Mode, v.Level, kBlocks);
    double total = r.Cpu / scanned_gib;
    double drives_share = r.DriveCpu / scanned_gib;
    std::printf("%-7s %9.2f %12.3f %14.3f %14.3f %6u\n", v.Name, r.Wall, total, drives_share,
                total - drives_share, r.BadFound);
  }

  // Timing model on: a fast format of 256 blocks per drive at a fifth of real time.
  constexpr uint32_t kTimedBlocks = 256;
  sim::TimingModel timing = sim::TimingModel::Slc();
  timing.TimeScale = 0.2;
  // Wall time, and the modelled busy time (scaled) of the busiest drive and of the bus.
  struct Timed {
    double Wall, Drive, Bus;
  };
  auto timed = [&](int count, bool shared) {
    std::vector<std::shared_ptr<sim::VirtualDrive>> drives;
    auto bus = std::make_shared<sim::HostBus>("shared");
    for (int i = 0; i < count; ++i) {
      auto d = bench::LoaderDrive(kTimedBlocks, "BENCH" + std::to_string(1000 + i));
      d->SetTiming(timing, shared ? bus : nullptr);
      drives.push_back(d);
    }
    Result r = RunStation(drives, 2, 0, kTimedBlocks);
    uint64_t longest = 0;
    for (auto& d : drives) longest = std::max(longest, d->BusyNanoseconds());
    return Timed{r.Wall, static_cast<double>(longest) * timing.TimeScale / 1e9,
                 static_cast<double>(bus->BusyNanoseconds()) * timing.TimeScale / 1e9};
  };
  const Timed one = timed(1, false);
  const Timed own = timed(kDrives, false);
  const Timed shared = timed(kDrives, true);
  std::printf("\ntiming model (fast format, %u blocks per drive, time scale %.2f)\n", kTimedBlocks,
              timing.TimeScale);
  std::printf("one drive:                 %6.2f s  (its modelled busy time %.2f s)\n", one.Wall,
              one.Drive);
  std::printf("14 drives, own buses:      %6.2f s  = %.2fx one drive (target <= 1.1x)\n", own.Wall,
              own.Wall / one.Wall);
  std::printf(
      "14 drives, one shared bus: %6.2f s  = %.2fx the bus's busy time %.2f s "
      "(target <= 1.1x)\n",
      shared.Wall, shared.Wall / shared.Bus, shared.Bus);
  return 0;
}
