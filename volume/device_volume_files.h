#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/devices.h"
#include "platform/scsi.h"
#include "platform/system.h"
#include "platform/volume_files.h"
#include "volume/fat_writer.h"

namespace tamblin::fat {

// The 512-byte sectors of one logical unit, through READ CAPACITY(10), READ(10) and
// WRITE(10) on an open device handle, each command as long as the host's queue allows (up
// to 1 MiB; 64 KiB where the backend cannot tell). Sense data becomes an errno value: not
// ready without medium ENOMEDIUM, otherwise not ready EBUSY, data protect EROFS, anything
// else EIO; an OS error of the pass-through is passed on as it is.
class LunSectorDevice final : public SectorDevice {
 public:
  static constexpr uint32_t kMostSectorsPerCommand = 2048;
  static constexpr uint32_t kUnknownLimitSectors = 128;

  LunSectorDevice(platform::ScsiPassThrough& pass_through, platform::DeviceHandle handle,
                  uint8_t lun);
  // The sectors one command carries at most.
  uint32_t SectorsPerCommand() const { return sectors_per_command_; }
  uint32_t SectorCount(uint64_t* count) override;
  uint32_t Read(uint64_t sector, uint32_t count, uint8_t* out) override;
  uint32_t Write(uint64_t sector, uint32_t count, const uint8_t* data) override;

 private:
  uint32_t Transfer(bool write, uint64_t sector, uint32_t count, uint8_t* data);
  platform::ScsiPassThrough& pt_;
  platform::DeviceHandle handle_;
  uint8_t lun_;
  uint32_t sectors_per_command_;
};

// File calls on the volumes of a device manager's letters without the system's file system
// driver: each letter's volume is opened like any volume, and the FAT file system on its
// logical unit is written through pass-through commands. A volume is mounted afresh for a
// call when none of its files is open, so what the station wrote to the drive in between is
// seen.
class DeviceVolumeFiles : public platform::VolumeFiles {
 public:
  // The logical unit a volume handle addresses; nullopt for a volume that is no drive's.
  using UnitOf = std::function<std::optional<uint8_t>(platform::DeviceHandle)>;
  // 0 when the letter's volume may be written now, else the errno value to refuse with.
  using MayWrite = std::function<uint32_t(char letter)>;

  // `system` (optional) gives the time stamps of new entries.
  DeviceVolumeFiles(platform::DeviceManager& devices, UnitOf unit_of,
                    const platform::System* system = nullptr, MayWrite may_write = nullptr);
  ~DeviceVolumeFiles() override;
  DeviceVolumeFiles(const DeviceVolumeFiles&) = delete;
  DeviceVolumeFiles& operator=(const DeviceVolumeFiles&) = delete;

  uint32_t CreateDirectory(char letter, const std::string& path) override;
  uint32_t CreateFile(char letter, const std::string& path,
                      platform::VolumeFileHandle* file) override;
  uint32_t Write(platform::VolumeFileHandle file, std::span<const uint8_t> bytes) override;
  uint32_t Close(platform::VolumeFileHandle file) override;
  uint32_t ClearFileSystem(char letter) override;

 private:
  struct Volume {
    platform::DeviceHandle Handle = -1;
    std::unique_ptr<LunSectorDevice> Device;
    std::unique_ptr<FatWriter> Fat;
  };
  struct File {
    char Letter = 0;
    int FatFile = -1;
  };

  // The mounted volume of a letter, mounting it when none of its files is open.
  uint32_t MountLocked(char letter, Volume** volume);
  void ReleaseIdleLocked(char letter);

  platform::DeviceManager& devices_;
  UnitOf unit_of_;
  const platform::System* system_;
  MayWrite may_write_;
  std::mutex mutex_;
  std::map<char, Volume> volumes_;
  std::map<platform::VolumeFileHandle, File> files_;
  platform::VolumeFileHandle next_file_ = 1;
};

}  // namespace tamblin::fat
