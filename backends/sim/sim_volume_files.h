#pragma once

#include "backends/sim/sim_world.h"
#include "volume/device_volume_files.h"

namespace tamblin::platform {

// The file calls of the simulated world: the FAT file system on a letter's logical unit is
// written through pass-through commands, as the operating system's own driver would.
class SimVolumeFiles final : public fat::DeviceVolumeFiles {
 public:
  // `system` (optional) gives the time stamps of new entries.
  explicit SimVolumeFiles(SimWorld& world, const System* system = nullptr)
      : DeviceVolumeFiles(
            world, [&world](DeviceHandle h) { return world.UnitOf(h); }, system) {}
};

}  // namespace tamblin::platform
