#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/scsi.h"
#include "platform/sim/sim_world.h"
#include "platform/volume_files.h"
#include "volume/fat_writer.h"

namespace tamblin::platform {

// The 512-byte sectors of one logical unit, through READ CAPACITY(10), READ(10) and
// WRITE(10) on an open device handle, at most 128 sectors per command. Sense data becomes an
// errno value: not ready without medium ENOMEDIUM, otherwise not ready EBUSY, data protect
// EROFS, anything else EIO; an OS error of the pass-through is passed on as it is.
class LunSectorDevice final : public fat::SectorDevice {
 public:
  LunSectorDevice(ScsiPassThrough& pass_through, DeviceHandle handle, uint8_t lun)
      : pt_(pass_through), handle_(handle), lun_(lun) {}
  uint32_t SectorCount(uint64_t* count) override;
  uint32_t Read(uint64_t sector, uint32_t count, uint8_t* out) override;
  uint32_t Write(uint64_t sector, uint32_t count, const uint8_t* data) override;

 private:
  uint32_t Transfer(bool write, uint64_t sector, uint32_t count, uint8_t* data);
  ScsiPassThrough& pt_;
  DeviceHandle handle_;
  uint8_t lun_;
};

// The file calls of the simulated world: each letter's volume is opened like any volume of
// the world, and the FAT file system on its logical unit is written through pass-through
// commands, as the operating system's own driver would. A volume is mounted afresh for a call
// when none of its files is open, so what the station wrote to the drive in between is seen.
class SimVolumeFiles final : public VolumeFiles {
 public:
  // `system` (optional) gives the time stamps of new entries.
  explicit SimVolumeFiles(SimWorld& world, const System* system = nullptr);
  ~SimVolumeFiles() override;
  SimVolumeFiles(const SimVolumeFiles&) = delete;
  SimVolumeFiles& operator=(const SimVolumeFiles&) = delete;

  uint32_t CreateDirectory(char letter, const std::string& path) override;
  uint32_t CreateFile(char letter, const std::string& path, VolumeFileHandle* file) override;
  uint32_t Write(VolumeFileHandle file, std::span<const uint8_t> bytes) override;
  uint32_t Close(VolumeFileHandle file) override;

 private:
  struct Volume {
    DeviceHandle Handle = -1;
    std::unique_ptr<LunSectorDevice> Device;
    std::unique_ptr<fat::FatWriter> Fat;
  };
  struct File {
    char Letter = 0;
    int FatFile = -1;
  };

  // The mounted volume of a letter, mounting it when none of its files is open.
  uint32_t MountLocked(char letter, Volume** volume);
  void ReleaseIdleLocked(char letter);

  SimWorld& world_;
  const System* system_;
  std::mutex mutex_;
  std::map<char, Volume> volumes_;
  std::map<VolumeFileHandle, File> files_;
  VolumeFileHandle next_file_ = 1;
};

}  // namespace tamblin::platform
