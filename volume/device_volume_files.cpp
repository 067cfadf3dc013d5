/*
 * Creates directories and files on a device's FAT volume by sending SCSI commands straight to its
 * logical unit. Each directory or file creation mounts the volume if needed, FatWriter turns the
 * work into sector reads and writes, and LunSectorDevice turns those into commands. A volume stays
 * mounted only while it has open files, so a handle from CreateFile must go to Close before the
 * volume is released. One mutex guards the volume and file maps, and results are errno values with
 * 0 for success.
 */
#include "volume/device_volume_files.h"

#include <algorithm>
#include <cerrno>

#include "common/byte_order.h"

namespace tamblin::fat {

using platform::DataDirection;
using platform::DeviceHandle;
using platform::ScsiCategory;
using platform::ScsiRequest;
using platform::ScsiResult;
using platform::VolumeFileHandle;

namespace {

constexpr uint32_t kTimeoutSeconds = 30;

// Reduces a SCSI result to an errno value. The sense key is the low half of byte 2 and the
// additional code is byte 12, as in fixed-format sense data.
uint32_t ErrorOf(const ScsiResult& r) {
  switch (r.Category) {
    case ScsiCategory::Good:
      return 0;
    case ScsiCategory::Os:
      // An operating system failure that carries no code must not come out as 0, which callers
      // read as success.
      return r.OsError ? r.OsError : EIO;
    case ScsiCategory::Transport:
      return r.Status == platform::kScsiBusy ? EBUSY : EIO;
    case ScsiCategory::CheckCondition:
      break;
  }
  uint8_t key = r.Sense[2] & 0x0F;
  uint8_t asc = r.Sense[12];
  switch (key) {
    case 0:
    case 1:  // recovered
      return 0;
    case 2:
      return asc == 0x3A ? ENOMEDIUM : EBUSY;
    case 7:
      return EROFS;
    default:
      return EIO;
  }
}

}  // namespace

LunSectorDevice::LunSectorDevice(platform::ScsiPassThrough& pass_through,
                                 platform::DeviceHandle handle, uint8_t lun)
    : pt_(pass_through), handle_(handle), lun_(lun) {
  // A reported limit of 0 means it is unknown. The lower clamp matters for a limit smaller than
  // one sector: with 0 sectors per command, Transfer would loop forever.
  const uint32_t bytes = pt_.MaxTransferBytes(handle, lun);
  sectors_per_command_ = bytes == 0 ? kUnknownLimitSectors
                                    : std::clamp(bytes / kSectorSize, 1u, kMostSectorsPerCommand);
}

uint32_t LunSectorDevice::SectorCount(uint64_t* count) {
  uint8_t cdb[10] = {0x25};
  uint8_t data[8] = {};
  ScsiRequest r;
  r.Cdb = cdb;
  r.Direction = DataDirection::In;
  r.Buffer = data;
  r.ByteCount = sizeof data;
  r.Lun = lun_;
  r.TimeoutSeconds = kTimeoutSeconds;
  ScsiResult result = pt_.Execute(handle_, r);
  if (uint32_t e = ErrorOf(result)) return e;
  if (result.Transferred < sizeof data) return EIO;
  // The reply holds the last sector's address and then the sector size, both big-endian. The count
  // is therefore the address plus one, widened to 64 bits first so that 0xFFFFFFFF does not wrap
  // to 0.
  if (LoadBe32(data + 4) != kSectorSize) return EINVAL;
  *count = uint64_t{LoadBe32(data)} + 1;
  return 0;
}

// Splits the run into commands of at most sectors_per_command_: 300 sectors at 128 each go as 128,
// 128 and 44. After an error, the earlier commands have already taken effect.
uint32_t LunSectorDevice::Transfer(bool write, uint64_t sector, uint32_t count, uint8_t* data) {
  while (count > 0) {
    // The command has a 32-bit address field; the cast below would turn a larger sector into a low
    // one.
    if (sector > 0xFFFFFFFFu) return EIO;
    uint32_t n = std::min(count, sectors_per_command_);
    uint8_t cdb[10] = {static_cast<uint8_t>(write ? 0x2A : 0x28)};
    StoreBe32(cdb + 2, static_cast<uint32_t>(sector));
    StoreBe16(cdb + 7, static_cast<uint16_t>(n));
    ScsiRequest r;
    r.Cdb = cdb;
    r.Direction = write ? DataDirection::Out : DataDirection::In;
    r.Buffer = data;
    r.ByteCount = n * kSectorSize;
    r.Lun = lun_;
    r.TimeoutSeconds = kTimeoutSeconds;
    ScsiResult result = pt_.Execute(handle_, r);
    if (uint32_t e = ErrorOf(result)) return e;
    if (result.Transferred < r.ByteCount) return EIO;  // a short transfer is not the data
    sector += n;
    count -= n;
    data += std::size_t{n} * kSectorSize;
  }
  return 0;
}

uint32_t LunSectorDevice::Read(uint64_t sector, uint32_t count, uint8_t* out) {
  return Transfer(false, sector, count, out);
}

uint32_t LunSectorDevice::Write(uint64_t sector, uint32_t count, const uint8_t* data) {
  // The request's buffer is not written to for a data-out command.
  return Transfer(true, sector, count, const_cast<uint8_t*>(data));
}

DeviceVolumeFiles::DeviceVolumeFiles(platform::DeviceManager& devices, UnitOf unit_of,
                                     const platform::System* system, MayWrite may_write)
    : devices_(devices),
      unit_of_(std::move(unit_of)),
      system_(system),
      may_write_(std::move(may_write)) {}

DeviceVolumeFiles::~DeviceVolumeFiles() {
  std::lock_guard lock(mutex_);
  for (auto& [letter, v] : volumes_) {
    // The writer was mounted over the device that sends through this handle, so it is destroyed
    // while the handle is still open.
    v.Fat.reset();
    devices_.Close(v.Handle);
  }
}

uint32_t DeviceVolumeFiles::ClearFileSystem(char letter) {
  std::lock_guard lock(mutex_);
  Volume* v = nullptr;
  if (uint32_t e = MountLocked(letter, &v)) return e;
  // MountLocked also succeeds for a volume in use, so open files have to be ruled out before
  // sector 0 is overwritten.
  if (v->Fat->HasOpenFiles()) return EBUSY;
  const std::vector<uint8_t> zero(kSectorSize, 0);
  uint32_t e = v->Device->Write(0, 1, zero.data());
  // The mount holds the boot sector as it was: gone with the release.
  ReleaseIdleLocked(letter);
  return e;
}

// The caller holds mutex_. A mount with open files is reused; an idle one is dropped and read
// afresh. The pointer handed back is good until ReleaseIdleLocked erases the entry, and on failure
// no entry is left.
uint32_t DeviceVolumeFiles::MountLocked(char letter, Volume** volume) {
  auto it = volumes_.find(letter);
  if (it != volumes_.end() && it->second.Fat && it->second.Fat->HasOpenFiles()) {
    *volume = &it->second;
    return 0;
  }
  ReleaseIdleLocked(letter);
  // Asked only when mounting, so further files on a volume already in use do not ask again.
  if (may_write_) {
    if (uint32_t e = may_write_(letter)) return e;
  }
  uint32_t error = 0;
  DeviceHandle h = devices_.OpenVolume(letter, &error);
  if (!platform::IsOpen(h)) return error ? error : ENOENT;
  std::optional<uint8_t> lun = unit_of_(h);
  if (!lun) {
    devices_.Close(h);
    return EACCES;  // a volume that is no drive's (the system disk)
  }
  Volume v;
  v.Handle = h;
  // Held by pointer so that the device keeps its address when v moves into the map; the FAT writer
  // was mounted on that object.
  v.Device = std::make_unique<LunSectorDevice>(devices_, h, *lun);
  if (uint32_t e = FatWriter::Mount(*v.Device, &v.Fat)) {
    // v is not in the map yet, so neither the destructor nor a release would close this handle.
    devices_.Close(h);
    return e;
  }
  if (system_) {
    const platform::System* system = system_;
    v.Fat->SetClock([system] { return system->Now(); });
  }
  *volume = &(volumes_[letter] = std::move(v));
  return 0;
}

// Does nothing if the volume is absent or has open files, so callers can run it after an operation
// without checking.
void DeviceVolumeFiles::ReleaseIdleLocked(char letter) {
  auto it = volumes_.find(letter);
  if (it == volumes_.end() || (it->second.Fat && it->second.Fat->HasOpenFiles())) return;
  it->second.Fat.reset();
  devices_.Close(it->second.Handle);
  volumes_.erase(it);
}

uint32_t DeviceVolumeFiles::CreateDirectory(char letter, const std::string& path) {
  std::lock_guard lock(mutex_);
  Volume* v = nullptr;
  if (uint32_t e = MountLocked(letter, &v)) return e;
  uint32_t e = v->Fat->CreateDirectory(path);
  ReleaseIdleLocked(letter);
  return e;
}

uint32_t DeviceVolumeFiles::CreateFile(char letter, const std::string& path,
                                       VolumeFileHandle* file) {
  *file = -1;
  std::lock_guard lock(mutex_);
  Volume* v = nullptr;
  if (uint32_t e = MountLocked(letter, &v)) return e;
  int fat_file = -1;
  uint32_t e = v->Fat->CreateFile(path, &fat_file);
  // Other files may be open on the same volume, in which case the release leaves it mounted.
  if (e) {
    ReleaseIdleLocked(letter);
    return e;
  }
  *file = next_file_++;
  // The handle is unique across volumes, while fat_file has meaning only within its own, so the
  // letter is stored with it.
  files_[*file] = File{letter, fat_file};
  return 0;
}

uint32_t DeviceVolumeFiles::Write(VolumeFileHandle file, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(file);
  if (it == files_.end()) return EBADF;
  // A file listed here is open on its volume, which keeps that volume from being released, so at()
  // finds it.
  return volumes_.at(it->second.Letter).Fat->Write(it->second.FatFile, bytes);
}

uint32_t DeviceVolumeFiles::Close(VolumeFileHandle file) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(file);
  if (it == files_.end()) return EBADF;
  // Copied because erasing invalidates the iterator. The handle is gone even if the FAT close
  // fails, so a second Close gives EBADF.
  File f = it->second;
  files_.erase(it);
  uint32_t e = volumes_.at(f.Letter).Fat->Close(f.FatFile);
  ReleaseIdleLocked(f.Letter);
  return e;
}

}  // namespace tamblin::fat
