#include "app/backend.h"

#include <chrono>

#include "platform/linux/linux_system.h"
#include "platform/sim/bay_world.h"
#include "platform/sim/sim_volume_files.h"
#include "platform/sim/sim_world.h"
#include "sim/timing.h"

namespace tamblin {

namespace {

// A bay of virtual drives in the simulated world, on the host's own system services.
class SimBackend final : public Backend {
 public:
  SimBackend(const BackendOptions& options)
      : options_(options), files_(world_, &system_), bay_(world_, options.Bay) {
    // About as long as a real drive takes to re-enumerate after its reset.
    world_.SetResetDelay(std::chrono::milliseconds(300));
  }

  StationServices Services() override { return {system_, world_, world_, &files_}; }

  bool Attach(std::string* error) override {
    if (!bay_.Attach(error)) return false;
    if (options_.TimeScale > 0) {
      sim::TimingModel model = sim::TimingModel::Slc();
      model.TimeScale = options_.TimeScale;
      for (const std::string& name : bay_.Drives()) bay_.Drive(name)->SetTiming(model);
    }
    return true;
  }
  void Poll() override { bay_.Poll(); }
  int ResetsPending() const override { return world_.ResetsPending(); }
  std::string Describe() const override {
    return "bay " + options_.Bay.string() + ", " + std::to_string(bay_.Drives().size()) + " drives";
  }

 private:
  BackendOptions options_;
  platform::LinuxSystem system_;
  platform::SimWorld world_;
  platform::SimVolumeFiles files_;
  platform::BayWorld bay_;  // last: its drives leave the world before the world ends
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
  if (options.Kind == "linux") {
    *error =
        "real drives are not supported by this build yet: the Linux device backend is "
        "still to come; use a bay of virtual drives (--bay)";
    return nullptr;
  }
  *error = "unknown backend " + options.Kind + " (sim or linux)";
  return nullptr;
}

}  // namespace tamblin
