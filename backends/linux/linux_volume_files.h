#pragma once

#include <cerrno>
#include <functional>
#include <string>

#include "backends/linux/linux_devices.h"
#include "volume/device_volume_files.h"

namespace tamblin::platform {

// File calls on the host's USB drives: the FAT writer over READ(10)/WRITE(10) through SG_IO,
// so copying needs neither a mount nor root. A drive the running system has mounted (or
// holds otherwise) is refused with EBUSY and the reason logged, not unmounted: the station
// did not mount it, unmounting needs rights it should not have, and writing beneath a
// mounted file system would corrupt it.
class LinuxVolumeFiles final : public fat::DeviceVolumeFiles {
 public:
  LinuxVolumeFiles(LinuxDevices& devices, const System* system,
                   std::function<void(const std::string&)> log)
      : DeviceVolumeFiles(
            devices, [&devices](DeviceHandle h) { return devices.UnitOf(h); }, system,
            [&devices, log = std::move(log)](char letter) -> uint32_t {
              std::string why;
              const uint32_t e = devices.CheckNotInUse(letter, &why);
              if (e == ENOENT) return 0;  // the open that follows says so
              if (e && log) log(std::string("no files written to ") + letter + ": it " + why);
              return e;
            }) {}
};

}  // namespace tamblin::platform
