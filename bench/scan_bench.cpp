// Scans on fourteen virtual drives through the whole station, and what they cost.
//
// Prints, for each scan variant with the timing model off and the station on the host's own
// services (its priority hints too), the CPU the process spent per
// GiB scanned, the share of it that the virtual drives' own work takes, and a plain memcmp
// of the same bytes; then, with the timing model on, the wall time of fourteen drives on
// their own host controllers against one drive alone, and of fourteen on one shared bus
// against that bus's modelled busy time.
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "app/slot_control.h"
#include "backends/linux/linux_system.h"
#include "backends/sim/virtual_drive_adapter.h"
#include "bench/loader_drive.h"
#include "engine/production_engine.h"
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

// The drives' share of the CPU is sampled, not clocked per command (a clock read per
// command would cost about what a small command does): a profiling timer interrupts
// whichever thread burns CPU, and each sample counts as in a drive or not.
thread_local volatile sig_atomic_t g_in_drive = 0;
std::atomic<uint64_t> g_samples{0}, g_drive_samples{0};

extern "C" void OnProfilingSample(int) {
  g_samples.fetch_add(1, std::memory_order_relaxed);
  if (g_in_drive) g_drive_samples.fetch_add(1, std::memory_order_relaxed);
}

void StartSampling() {
  struct sigaction action {};
  action.sa_handler = OnProfilingSample;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPROF, &action, nullptr);
  itimerval every{{0, 1000}, {0, 1000}};  // a sample per millisecond of CPU
  setitimer(ITIMER_PROF, &every, nullptr);
}

// Marks the commands' time on the calling thread as the drives' own.
class MeasuredDrive final : public platform::SimDrive {
 public:
  explicit MeasuredDrive(std::shared_ptr<sim::VirtualDrive> drive) : inner_(std::move(drive)) {}
  Identity CurrentIdentity() override { return inner_.CurrentIdentity(); }
  std::vector<bool> Units() override { return inner_.Units(); }
  platform::ScsiResult Execute(const platform::ScsiRequest& request) override {
    g_in_drive = 1;
    platform::ScsiResult r = inner_.Execute(request);
    g_in_drive = 0;
    return r;
  }
  void PowerCycle() override { inner_.PowerCycle(); }

 private:
  platform::VirtualDriveAdapter inner_;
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

  // The host's own services, priority hints included, as a real run has them.
  platform::LinuxSystem host;
  platform::SimWorld world;
  QueuedStationView view;
  SequenceSteps steps;
  std::atomic<uint32_t> bad{0};
  steps.BuildSystemArea = [&bad](RunContext& run, std::vector<uint32_t>&) {
    bad += run.Slot().BadBlockCount;
    return Status();
  };
  ProductionEngine engine(steps);
  Result r;
  {
    Station station(StationServices{host, world, world}, view, folder, Station::Options{false});
    StartStation(station, engine);
    for (const auto& d : drives) world.Plug(std::make_shared<MeasuredDrive>(d));
    auto settle = [&] { station.WaitForSettled(std::chrono::hours(1)); };
    settle();
    if (std::getenv("SCAN_BENCH_DEBUG")) {
      for (int i = 0; i < kSlotCount; ++i) {
        std::printf("slot %d [%s] %s\n", i, station.ButtonCaption(i).c_str(),
                    station.BarText(i).c_str());
      }
    }
    double cpu0 = CpuSeconds(), wall0 = Now();
    const uint64_t samples0 = g_samples.load(), drive_samples0 = g_drive_samples.load();
    station.RunSynchronized([&] { StartAllClick(station); });
    settle();
    r.Wall = Now() - wall0;
    r.Cpu = CpuSeconds() - cpu0;
    const auto samples = static_cast<double>(g_samples.load() - samples0);
    const auto drive_samples = static_cast<double>(g_drive_samples.load() - drive_samples0);
    r.DriveCpu = samples > 0 ? r.Cpu * drive_samples / samples : 0;
    view.Drain();
  }
  r.BadFound = bad;
  std::filesystem::remove_all(folder);
  return r;
}

double MemcmpCpuPerGiB() {
  std::vector<uint8_t> a(65536, 0x5A), b(65536, 0x5A);
  constexpr int kGiBCompared = 16;  // long enough for a CPU clock that ticks in milliseconds
  const uint64_t rounds = static_cast<uint64_t>(kGiBCompared * kGiB / 65536);
  double cpu0 = CpuSeconds();
  volatile int sink = 0;
  for (uint64_t i = 0; i < rounds; ++i) {
    // Equal buffers, so every byte is compared; the barrier keeps each call.
    asm volatile("" : : "r"(a.data()), "r"(b.data()) : "memory");
    sink = sink + std::memcmp(a.data(), b.data(), a.size());
  }
  return (CpuSeconds() - cpu0) / kGiBCompared;
}

}  // namespace
}  // namespace tamblin

int main() {
  using namespace tamblin;
  // 512 MiB per drive: a run's fixed costs (station start, settings load, threads) stay
  // small beside its per-GiB work, as on real drives of several GiB.
  constexpr uint32_t kBlocks = 4096;
  constexpr int kDrives = 14;
  const double scanned_gib = kDrives * kBlocks * 131072.0 / kGiB;

  const double memcmp_cpu = MemcmpCpuPerGiB();
  StartSampling();
  std::printf("memcmp: %.3f CPU s/GiB; priority hints %s\n\n", memcmp_cpu,
              platform::LinuxSystem().PriorityHintsApplied() ? "applied (nice values)"
                                                             : "dropped (no CAP_SYS_NICE)");
  struct Variant {
    const char* Name;
    uint8_t Mode, Level;
  };
  const Variant variants[] = {{"fast", 2, 0},   {"MODE_1", 1, 0}, {"MODE_2", 1, 1},
                              {"MODE_3", 1, 2}, {"MODE_4", 1, 3}, {"MODE_5", 1, 4}};
  std::printf("%-7s %9s %12s %14s %14s %9s %6s\n", "variant", "wall s", "CPU s/GiB", "drives s/GiB",
              "station s/GiB", "x memcmp", "bad");
  // Each variant many times over: a run takes some two hundred samples, and the station's share is
  // what is left beside the drives' sampled share, so its error is the samples'.
  constexpr int kRounds = 8;
  for (const Variant& v : variants) {
    Result r;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::shared_ptr<sim::VirtualDrive>> drives;
      for (int i = 0; i < kDrives; ++i)
        drives.push_back(bench::LoaderDrive(kBlocks, "BENCH" + std::to_string(1000 + i)));
      Result one = RunStation(drives, v.Mode, v.Level, kBlocks);
      r.Wall += one.Wall / kRounds;
      r.Cpu += one.Cpu / kRounds;
      r.DriveCpu += one.DriveCpu / kRounds;
      r.BadFound = one.BadFound;
    }
    double total = r.Cpu / scanned_gib;
    double drives_share = r.DriveCpu / scanned_gib;
    std::printf("%-7s %9.2f %12.3f %14.3f %14.3f %9.2f %6u\n", v.Name, r.Wall, total, drives_share,
                total - drives_share, (total - drives_share) / memcmp_cpu, r.BadFound);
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
