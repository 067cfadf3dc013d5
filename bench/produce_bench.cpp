// Fourteen 4 GiB drives produced at once through the whole station, with the timing model on.
//
// Each drive is in loader mode already, so "start all" runs the whole production: the fast
// format (erase and read back every block), the system area, the system data and one FAT
// zone (FAT32 at 4 GiB) with a serial number. Prints, for fourteen drives on their own host
// controllers and then on one shared bus, the wall time from "start all" until every slot ended
// against the least time the timing model allows for the same work (the busiest drive's or the
// bus's modelled busy time, scaled); and the process's peak memory against what the virtual drives
// hold by their own accounting. Exits non-zero when a drive did not finish.
//
// usage: produce_bench [--scale S] [--bus-scale S] [--blocks N] [--drives N] [--kept 1]
//                      [--one-at-a-time 1]
//   (or PRODUCE_BENCH_SCALE / _BUS_SCALE / _BLOCKS / _DRIVES / _KEPT / _ONE_AT_A_TIME in the
//   environment; the arguments win). With --kept 1 the drives are kept in folders, as a bay
//   keeps them. With --one-at-a-time 1 the slots take turns for the system data and zones:
//   the baseline the slots writing side by side are measured against.
//   PRODUCE_BENCH_DEBUG=1 also prints each slot's end, slot 1's phases and each drive's busy time.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/slot_control.h"
#include "backends/linux/linux_system.h"
#include "backends/sim/sim_system.h"
#include "backends/sim/sim_volume_files.h"
#include "backends/sim/virtual_drive_adapter.h"
#include "bench/loader_drive.h"
#include "engine/production_engine.h"
#include "settings/settings_file.h"
#include "sim/bay.h"
#include "sim/firmware_image.h"
#include "sim/virtual_drive.h"
#include "tests/support/code_types.h"

namespace tamblin {
namespace {

constexpr double kMiB = 1024.0 * 1024;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS"), 0 when missing.
uint64_t StatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0)
      return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024;
  }
  return 0;
}

uint64_t PeakRss() {
  uint64_t hwm = StatusBytes("VmHWM");
  if (hwm != 0) return hwm;
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_maxrss) * 1024;
}

// Starts the peak anew at the current resident size (Linux 4.0 and later); false when the
// kernel does not allow it, and the peak then covers the whole process.
bool ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Fast format, one removable zone over the whole drive (FAT32 at this size), a serial
// number counted up from the first.
void WriteSettings(const std::filesystem::path& folder, uint32_t blocks) {
  auto settings = ProductionSettings::Create();
  settings->ApplyNewStationDefaults();
  testing::SetSampleCode(*settings, 0, sim::FirmwareKind::Production, 8);
  testing::SetSampleCode(*settings, 1, sim::FirmwareKind::Scan, 8);
  FlashTypeEntry& row = settings->FlashTypes[0];
  row.SetFlashName("bench 4G");
  row.SetMainFlashId(bench::kBenchChipId);
  row.SetBlocksPerChip(static_cast<int32_t>(blocks));
  row.SetPagesPerBlock(64);
  row.SetSectorsPerPage(4);
  row.SetBlocksPerScanStep(1);
  row.SetCodeTypeIndex(0);
  row.SetScanCodeIndex(1);
  row.SetReservedBlocks(4);
  ProductionOptions& o = settings->Options;
  o.SetFlashTypeIndex(0);
  o.SetFormatMode(2);
  o.SetOnlyScan(0);
  o.SetVendorIdText("0x0951");
  o.SetProductIdText("1603");
  o.SetVendorText("ACME");
  o.SetProductText("Flash Disk");
  o.SetZoneCount(1);
  o.SetZone1Percent(100);
  o.SetZone1Type(128);
  o.SetSerialMode(1);
  o.SetSerialTextSetting("PB00000000000001");
  SaveSettings(*settings, folder / kSettingsFileName);
}

// The engine as the station runs it, keeping what the system data and file-system steps
// took: their wall time and the modelled busy time of their drives. With `one_at_a_time`
// those steps take turns, as they did when the station thread ran them: the baseline.
class RecordingEngine : public ProductionEngine {
 public:
  explicit RecordingEngine(bool one_at_a_time) : one_at_a_time_(one_at_a_time) {}

  Status WriteSystemData(RunContext& run) override {
    return Timed(run, true, [&] { return ProductionEngine::WriteSystemData(run); });
  }
  Status WriteFileSystems(RunContext& run) override {
    return Timed(run, false, [&] { return ProductionEngine::WriteFileSystems(run); });
  }

  // The drive behind each letter, and each drive's busy time at "start all".
  void SetDrives(std::map<char, sim::VirtualDrive*> drives, std::map<char, uint64_t> busy0) {
    std::lock_guard lock(mutex_);
    drives_ = std::move(drives);
    busy0_ = std::move(busy0);
  }
  double SerialWall() {
    std::lock_guard lock(mutex_);
    return serial_wall_;
  }
  uint64_t SerialBusy() {
    std::lock_guard lock(mutex_);
    return serial_busy_;
  }
  // The least busy time a drive had before its first one-at-a-time step: none of those
  // steps can start earlier.
  uint64_t FirstSerialStart() {
    std::lock_guard lock(mutex_);
    uint64_t least = UINT64_MAX;
    for (const auto& [letter, busy] : before_serial_) least = std::min(least, busy);
    return least == UINT64_MAX ? 0 : least;
  }

 private:
  template <typename Step>
  Status Timed(RunContext& run, bool first, Step step) {
    std::unique_lock turn(turn_, std::defer_lock);
    if (one_at_a_time_ && !run.OnStationThread()) turn.lock();
    const char letter = run.Letter();
    sim::VirtualDrive* drive = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto it = drives_.find(letter);
      if (it != drives_.end()) drive = it->second;
    }
    const uint64_t busy = drive ? drive->BusyNanoseconds() : 0;
    const double t0 = Now();
    const Status status = step();
    const double wall = Now() - t0;
    std::lock_guard lock(mutex_);
    serial_wall_ += wall;
    if (drive) {
      serial_busy_ += drive->BusyNanoseconds() - busy;
      if (first) before_serial_[letter] = busy - busy0_[letter];
    }
    return status;
  }

  const bool one_at_a_time_;
  std::mutex turn_;
  std::mutex mutex_;
  std::map<char, sim::VirtualDrive*> drives_;
  std::map<char, uint64_t> busy0_, before_serial_;
  double serial_wall_ = 0;
  uint64_t serial_busy_ = 0;
};

struct RunResult {
  double Wall = 0;
  double Scale = 0;
  double LongestDrive = 0;  // modelled busy time of the busiest drive, s (unscaled)
  double Bus = 0;           // modelled busy time of the shared bus, s (unscaled; 0: none)
  // The system data and file-system steps: their modelled busy time in all (unscaled), the
  // least modelled busy time of a drive before them (unscaled), and their wall time in all.
  bool OneAtATime = false;
  double SerialBusy = 0, FirstSerialStart = 0, SerialWall = 0;
  int Bound = 0;                      // slots with a drive
  int Finished = 0;                   // slots that ended with status 0 and the finished text
  int Verified = 0;                   // drives that boot from what the run wrote
  std::set<std::string> FileSystems;  // on their zones
  uint64_t PeakRss = 0;
  uint64_t RssBeforeStation = 0;  // with the drives made, before the station starts
  uint64_t PeakDrivesStored = 0;  // the drives' own accounting, at its highest
  std::vector<std::string> Failures;
};

bool AllEnded(Station& station) {
  station.WaitIdle();
  return station.Settled();
}

// "FAT12", "FAT16" or "FAT32" as the boot sector names it; empty for none.
std::string FatType(const std::vector<uint8_t>& boot) {
  if (std::memcmp(&boot[82], "FAT32", 5) == 0) return "FAT32";
  if (std::memcmp(&boot[54], "FAT1", 4) == 0) return std::string(&boot[54], &boot[59]);
  return {};
}

RunResult RunStation(int count, uint32_t blocks, double scale, bool shared_bus, bool kept,
                     bool one_at_a_time) {
  const double gib = blocks * 131072.0 / (1024.0 * 1024 * 1024);
  char tmpl[] = "/tmp/tamblin-produce-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  const std::filesystem::path folder = tmpl;
  std::filesystem::create_directories(folder / "temp");
  WriteSettings(folder, blocks);

  sim::TimingModel timing = sim::TimingModel::Slc();
  timing.TimeScale = scale;
  auto bus = shared_bus ? std::make_shared<sim::HostBus>("shared") : nullptr;
  std::vector<std::shared_ptr<sim::VirtualDrive>> drives;
  for (int i = 0; i < count; ++i) {
    drives.push_back(bench::LoaderDrive(
        blocks, "PBENCH" + std::to_string(1000 + i),
        kept ? folder / "bay" / sim::Bay::DriveName(i + 1) : std::filesystem::path()));
    drives.back()->SetTiming(timing, bus);
  }

  RunResult r;
  r.Scale = scale;
  r.OneAtATime = one_at_a_time;
  r.RssBeforeStation = StatusBytes("VmRSS");
  ResetPeakRss();
  {
    platform::LinuxSystem host;
    platform::SimSystem system(host);
    system.SetTempFolder(folder / "temp");
    platform::SimWorld world;
    platform::SimVolumeFiles files(world, &system);
    QueuedStationView view;
    RecordingEngine engine(one_at_a_time);
    Station station(StationServices{system, world, world, &files}, view, folder,
                    Station::Options{false});
    StartStation(station, engine);
    std::vector<int> plugged;
    for (const auto& d : drives) {
      plugged.push_back(world.Plug(std::make_shared<platform::VirtualDriveAdapter>(d)));
    }
    // Every drive identified and bound to its slot (or, after a while, as many as were).
    const double give_up = Now() + 30;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!AllEnded(station)) continue;
      r.Bound = 0;
      for (int i = 0; i < kSlotCount; ++i) r.Bound += station.Life(i).Bound() ? 1 : 0;
      if (r.Bound == count || Now() > give_up) break;
    }
    view.Drain();

    std::vector<uint64_t> busy0;
    for (const auto& d : drives) busy0.push_back(d->BusyNanoseconds());
    const uint64_t bus0 = bus ? bus->BusyNanoseconds() : 0;
    std::map<char, sim::VirtualDrive*> by_letter;
    std::map<char, uint64_t> busy_by_letter;
    for (size_t k = 0; k < drives.size(); ++k) {
      for (char letter : world.LettersOf(plugged[k])) {
        by_letter[letter] = drives[k].get();
        busy_by_letter[letter] = busy0[k];
      }
    }
    engine.SetDrives(by_letter, busy_by_letter);

    const double wall0 = Now();
    station.RunSynchronized([&] { StartAllClick(station); });
    // The drives' accounting is sampled while the slots work; the view is drained as a
    // window would, so that its queue of updates does not count as the station's.
    const bool debug = std::getenv("PRODUCE_BENCH_DEBUG") != nullptr;
    std::vector<double> ended(kSlotCount, 0);
    // Slot 1's texts as they first appear (numbers left out), to time its phases.
    std::vector<std::pair<double, std::string>> phases;
    auto drain = [&] {
      for (ViewUpdate& u : view.Drain()) {
        auto* bar = std::get_if<BarTextUpdate>(&u);
        if (!debug || bar == nullptr || bar->Slot != 0) continue;
        std::string kind;
        for (char c : bar->Text) {
          if (c < '0' || c > '9') kind += c;
        }
        if (phases.empty() || phases.back().second != kind)
          phases.emplace_back(Now() - wall0, kind);
      }
    };
    auto sample_stored = [&] {
      uint64_t stored = 0;
      for (const auto& d : drives) stored += d->StoredBytes();
      r.PeakDrivesStored = std::max(r.PeakDrivesStored, stored);
    };
    for (int tick = 0;; ++tick) {
      if (AllEnded(station)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      drain();
      for (int i = 0; i < kSlotCount; ++i) {
        if (ended[static_cast<size_t>(i)] == 0 && station.Life(i).Stage != SlotStage::Running)
          ended[static_cast<size_t>(i)] = Now() - wall0;
      }
      if (tick % 10 == 0) sample_stored();
    }
    r.Wall = Now() - wall0;
    for (double& at : ended) at = at == 0 ? r.Wall : at;
    r.PeakRss = PeakRss();
    sample_stored();

    for (size_t k = 0; k < drives.size(); ++k) {
      uint64_t busy = drives[k]->BusyNanoseconds() - busy0[k];
      r.LongestDrive = std::max(r.LongestDrive, static_cast<double>(busy) / 1e9);
    }
    if (bus) r.Bus = static_cast<double>(bus->BusyNanoseconds() - bus0) / 1e9;
    r.SerialBusy = static_cast<double>(engine.SerialBusy()) / 1e9;
    r.FirstSerialStart = static_cast<double>(engine.FirstSerialStart()) / 1e9;
    r.SerialWall = engine.SerialWall();

    // Finished as `tamblin produce` judges it: by the run's outcome.
    for (int i = 0; i < kSlotCount; ++i) {
      const SlotLife life = station.Life(i);
      if (!life.LastRun && !life.Bound()) continue;
      if (life.LastRun && life.LastRun->Finished()) {
        ++r.Finished;
      } else {
        r.Failures.push_back("slot " + std::to_string(i + 1) + " " +
                             (life.LastRun ? VerdictName(life.LastRun->End) : "not run") + ": " +
                             station.BarText(i));
      }
    }
    if (debug) {
      for (int i = 0; i < kSlotCount; ++i) {
        std::printf("slot %2d [%s] ended %.2f s: %s\n", i + 1, station.ButtonCaption(i).c_str(),
                    ended[static_cast<size_t>(i)], station.BarText(i).c_str());
      }
      for (const auto& [at, text] : phases)
        std::printf("  slot 1 at %7.2f s: %s\n", at, text.c_str());
      for (size_t k = 0; k < drives.size(); ++k) {
        std::printf("  drive %zu busy %.2f s scaled\n", k + 1,
                    static_cast<double>(drives[k]->BusyNanoseconds() - busy0[k]) * scale / 1e9);
      }
    }
    view.Drain();
  }
  // A finished drive boots from what the run wrote: one zone with a FAT file system (FAT32
  // from 1 GiB on), and a serial number of its own.
  std::set<std::string> serials;
  for (size_t k = 0; k < drives.size(); ++k) {
    sim::VirtualDrive& d = *drives[k];
    d.DisableTiming();
    d.Reset();
    std::vector<uint8_t> boot(512);
    sim::testing::Host host(d);
    std::string why;
    if (d.Mode() != sim::BootMode::Normal) {
      why = "does not boot: " + d.BootMessage();
    } else if (d.LunCount() != 1) {
      why = std::to_string(d.LunCount()) + " zones";
    } else if (host.Read10(0, 0, boot) != 0) {
      why = "zone 1 cannot be read";
    } else if (boot[510] != 0x55 || boot[511] != 0xAA) {
      why = "zone 1 holds no file system";
    } else if (std::string type = FatType(boot); type.empty() || (gib >= 1 && type != "FAT32")) {
      why = "zone 1 holds " + (type.empty() ? std::string("no FAT") : type);
    } else if (!serials.insert(d.Identity().Serial).second) {
      why = "serial number " + d.Identity().Serial + " given twice";
    }
    if (why.empty()) {
      ++r.Verified;
      r.FileSystems.insert(FatType(boot));
    } else {
      r.Failures.push_back("drive " + std::to_string(k + 1) + " " + why);
    }
  }
  if (std::getenv("PRODUCE_BENCH_DEBUG") && !serials.empty()) {
    std::printf("  serial numbers %s ... %s\n", serials.begin()->c_str(),
                serials.rbegin()->c_str());
  }
  drives.clear();  // kept drives save to their folders first
  std::filesystem::remove_all(folder);
  return r;
}

double Setting(int argc, char** argv, const char* flag, const char* env, double fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return std::atof(argv[i + 1]);
  }
  if (const char* v = std::getenv(env)) return std::atof(v);
  return fallback;
}

void Report(const char* title, const RunResult& r, int count, uint64_t rss_before) {
  const double bound = std::max(r.LongestDrive, r.Bus) * r.Scale;
  std::printf("%s\n", title);
  std::string types;
  for (const std::string& t : r.FileSystems) types += (types.empty() ? "" : "/") + t;
  std::printf(
      "  drives finished:        %d of %d (%d bound to slots; %d boot with one %s zone and a "
      "serial of their own)\n",
      r.Finished, count, r.Bound, r.Verified, types.empty() ? "FAT" : types.c_str());
  for (const std::string& f : r.Failures) std::printf("  FAILED %s\n", f.c_str());
  std::printf("  wall, start all to end: %8.2f s\n", r.Wall);
  std::printf("  longest drive busy:     %8.2f s scaled (%.1f s modelled)\n",
              r.LongestDrive * r.Scale, r.LongestDrive);
  if (r.Bus > 0) {
    std::printf("  shared bus busy:        %8.2f s scaled (%.1f s modelled)\n", r.Bus * r.Scale,
                r.Bus);
  }
  std::printf("  bound (the longer one): %8.2f s\n", bound);
  std::printf("  wall / bound:           %8.3fx (target <= %.2fx)\n", r.Wall / bound,
              r.Bus > 0 ? 1.03 : 1.05);
  std::printf(
      "  system data and zones:  %8.2f s scaled (%.1f s modelled) for all drives, "
      "%.2f s wall in all\n",
      r.SerialBusy * r.Scale, r.SerialBusy, r.SerialWall);
  if (r.OneAtATime) {
    // Taking turns, no run ends before the first of those steps could start and all of
    // them are done.
    const double serial_bound = std::max(bound, (r.FirstSerialStart + r.SerialBusy) * r.Scale);
    std::printf("  bound with turns:       %8.2f s (first such step's start + all of them)\n",
                serial_bound);
    std::printf("  wall / that bound:      %8.3fx\n", r.Wall / serial_bound);
  }
  std::printf(
      "  peak RSS:               %8.1f MiB (%.1f MiB at the start, %.1f MiB with the drives "
      "made, before the station)\n",
      static_cast<double>(r.PeakRss) / kMiB, static_cast<double>(rss_before) / kMiB,
      static_cast<double>(r.RssBeforeStation) / kMiB);
  std::printf("  drives' own accounting: %8.1f MiB at its highest\n",
              static_cast<double>(r.PeakDrivesStored) / kMiB);
  const double share = (static_cast<double>(r.PeakRss) - static_cast<double>(rss_before) -
                        static_cast<double>(r.PeakDrivesStored)) /
                       kMiB;
  std::printf(
      "  station's share:        %8.1f MiB (peak RSS growth less the drives; target < 200 MB)\n",
      share);
}

}  // namespace
}  // namespace tamblin

int main(int argc, char** argv) {
  using namespace tamblin;
  const auto blocks = static_cast<uint32_t>(
      Setting(argc, argv, "--blocks", "PRODUCE_BENCH_BLOCKS", 32768));  // 4 GiB
  const int drives = static_cast<int>(Setting(argc, argv, "--drives", "PRODUCE_BENCH_DRIVES", 14));
  const double scale = Setting(argc, argv, "--scale", "PRODUCE_BENCH_SCALE", 0.1);
  const double bus_scale = Setting(argc, argv, "--bus-scale", "PRODUCE_BENCH_BUS_SCALE", 0.02);
  const bool kept = Setting(argc, argv, "--kept", "PRODUCE_BENCH_KEPT", 0) != 0;
  // The baseline: system data and zones written one slot at a time.
  const bool turns = Setting(argc, argv, "--one-at-a-time", "PRODUCE_BENCH_ONE_AT_A_TIME", 0) != 0;
  const double gib = blocks * 131072.0 / (1024.0 * 1024 * 1024);
  if (drives < 1 || drives > kSlotCount || blocks < 128 || blocks > 65536 || scale <= 0 ||
      bus_scale <= 0) {
    std::fprintf(stderr,
                 "produce_bench: --drives 1 to %d, --blocks 128 to 65536, time scales above 0\n",
                 kSlotCount);
    return 2;
  }

  const uint64_t rss_before = PeakRss();
  std::printf(
      "produce: %d drives of %u blocks x 64 pages x 4 sectors (%.2f GiB), fast format,\n"
      "one FAT zone, serial numbers, SLC timing model%s%s\n\n",
      drives, blocks, gib, kept ? ", drives kept in folders" : "",
      turns ? ",\nsystem data and zones written one slot at a time" : "");

  char title[128];
  std::snprintf(title, sizeof title, "own host controllers, time scale %g", scale);
  const RunResult own = RunStation(drives, blocks, scale, false, kept, turns);
  Report(title, own, drives, rss_before);

  std::snprintf(title, sizeof title, "\none shared bus, time scale %g", bus_scale);
  const RunResult shared = RunStation(drives, blocks, bus_scale, true, kept, turns);
  Report(title, shared, drives, rss_before);

  const bool ok = own.Finished == drives && own.Verified == drives && shared.Finished == drives &&
                  shared.Verified == drives;
  if (!ok) std::printf("\nnot every drive finished: the figures above are not valid\n");
  return ok ? 0 : 1;
}
