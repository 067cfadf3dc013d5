#include "app/backend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include "backends/linux/linux_devices.h"
#include "backends/linux/linux_storage_library.h"
#include "backends/linux/linux_system.h"
#include "backends/linux/linux_volume_files.h"
#include "backends/linux/x11_desktop.h"
#include "backends/sim/bay_world.h"
#include "backends/sim/sim_desktop.h"
#include "backends/sim/sim_storage_library.h"
#include "backends/sim/sim_volume_files.h"
#include "backends/sim/sim_world.h"
#include "sim/timing.h"

namespace tamblin {

namespace {

// The shortest time a virtual drive is away for its reset, with the timing model off too.
constexpr std::chrono::milliseconds kShortestReset{300};

// A bay of virtual drives in the simulated world, on the host's own system services.
class SimBackend final : public Backend {
 public:
  SimBackend(const BackendOptions& options)
      : options_(options), files_(world_, &system_), bay_(world_, options.Bay) {
    // A reset takes as long as the timing model says a drive takes to re-enumerate, and
    // never less than a real drive is away: the station sees a drive's removal by finding
    // its path gone, so a drive back before the station looked would never be seen leaving.
    const double ms = sim::TimingModel::Slc().ReenumerateMs * std::max(options.TimeScale, 0.0);
    world_.SetResetDelay(std::max(kShortestReset, std::chrono::milliseconds(std::llround(ms))));
    desktop_.Watch(world_);
  }

  StationServices Services() override {
    return {system_, world_, world_, &files_, &desktop_, &storage_};
  }

  bool Attach(std::string* error) override {
    if (!bay_.Attach(error)) return false;
    if (options_.TimeScale > 0) {
      // Each drive with the figures of its own cell type.
      for (const std::string& name : bay_.Drives()) {
        std::shared_ptr<sim::VirtualDrive> drive = bay_.Drive(name);
        sim::TimingModel model = sim::TimingModel::ForCell(drive->Description().CellType);
        model.TimeScale = options_.TimeScale;
        drive->SetTiming(model);
      }
    }
    return true;
  }
  void Poll() override { bay_.Poll(); }
  int ResetsPending() const override { return world_.ResetsPending(); }
  std::optional<std::vector<uint32_t>> FactoryBadBlocks(
      const platform::DriveIdentity& drive) const override {
    // A bay's drives are plugged in with their names as ports.
    std::shared_ptr<sim::VirtualDrive> d = drive.Port.empty() ? nullptr : bay_.Drive(drive.Port);
    if (!d) return std::nullopt;
    return d->FactoryBadBlocks();
  }
  std::string Describe() const override {
    return "bay " + options_.Bay.string() + ", " + std::to_string(bay_.Drives().size()) + " drives";
  }

 private:
  BackendOptions options_;
  platform::LinuxSystem system_;
  platform::SimWorld world_;
  platform::SimVolumeFiles files_;
  platform::SimDesktop desktop_;  // after the world: it stops watching before the world ends
  platform::SimStorageLibrary storage_;
  platform::BayWorld bay_;  // last: its drives leave the world before the world ends
};

// The host's USB drives: udev finds them, SG_IO carries the commands, libusb resets them,
// and their files are written through the FAT writer.
class LinuxBackend final : public Backend {
 public:
  LinuxBackend()
      : devices_(Options(notes_)),
        files_(devices_, &system_, [this](const std::string& line) { notes_.Add(line); }),
        desktop_([this](const std::string& line) { notes_.Add(line); }) {}

  StationServices Services() override {
    return {system_, devices_, devices_, &files_, &desktop_, &storage_};
  }
  bool Attach(std::string* error) override { return devices_.Attach(error); }
  int ResetsPending() const override { return devices_.ResetsPending(); }
  std::vector<std::string> TakeNotes() override { return notes_.Take(); }
  std::string Describe() const override { return "the host's USB drives"; }

 private:
  // Lines for the operator, kept until taken (the oldest dropped past a bound).
  class Notes {
   public:
    void Add(std::string line) {
      std::lock_guard lock(mutex_);
      if (lines_.size() >= kMaxLines) lines_.erase(lines_.begin());
      lines_.push_back(std::move(line));
    }
    std::vector<std::string> Take() {
      std::lock_guard lock(mutex_);
      return std::exchange(lines_, {});
    }

   private:
    static constexpr std::size_t kMaxLines = 1000;
    std::mutex mutex_;
    std::vector<std::string> lines_;
  };

  static platform::LinuxDevicesOptions Options(Notes& notes) {
    platform::LinuxDevicesOptions o;
    o.Log = [&notes](const std::string& line) { notes.Add(line); };
    return o;
  }

  Notes notes_;  // first: the devices log into it from their start to their end
  platform::LinuxSystem system_;
  platform::LinuxDevices devices_;
  platform::LinuxVolumeFiles files_;
  platform::X11Desktop desktop_;
  platform::LinuxStorageLibrary storage_;
};

}  // namespace

std::unique_ptr<Backend> MakeBackend(const BackendOptions& options, std::string* error) {
  if (options.Kind == "sim") {
    std::error_code ec;
    if (options.Bay.empty() || !std::filesystem::is_directory(options.Bay, ec)) {
      *error = options.Bay.empty() ? "the sim backend needs a bay (--bay)"
                                   : "no bay " + options.Bay.string();
      return nullptr;
    }
    return std::make_unique<SimBackend>(options);
  }
  if (options.Kind == "linux") return std::make_unique<LinuxBackend>();
  *error = "unknown backend " + options.Kind + " (sim or linux)";
  return nullptr;
}

}  // namespace tamblin
