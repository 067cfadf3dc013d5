#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backends/linux/drive_naming.h"
#include "backends/linux/sg_transport.h"
#include "backends/linux/usb_reset.h"
#include "platform/devices.h"

struct udev;
struct udev_device;
struct udev_monitor;

namespace tamblin::platform {

// Why the system holds the disk of `block_syspath` (a /sys/.../block/sdX folder) or one of
// its partitions: a mounted file system (by device number in `mountinfo`), an active swap
// area (by device node in `swaps`), a holder stacked on it (device mapper, RAID). Empty when
// nothing does. Reads sysfs.
std::string DiskInUse(const std::string& block_syspath, const std::string& mountinfo,
                      const std::string& swaps);

// The storage device number of a dev_t as the kernel's 32-bit encoding gives it.
uint32_t EncodeDeviceNumber(uint32_t major, uint32_t minor);

struct LinuxDevicesOptions {
  std::string MountInfoPath = "/proc/self/mountinfo";
  std::string SwapsPath = "/proc/swaps";
  // Opens an sg node for SG_IO: a descriptor, or -1 with the errno value in *error.
  std::function<int(const std::string& node, int* error)> OpenNode;
  std::function<void(int fd)> CloseNode;
  SgIoctl Ioctl;
  std::unique_ptr<LibusbCalls> Usb;
  // Refusals and trouble with udev, one line each.
  std::function<void(const std::string& line)> Log;
};

// The host's USB drives behind the device interfaces: SCSI disks and CD-ROM units on USB
// found through udev (enumerated at Attach, then followed by a udev monitor), each unit with
// a device interface path and a drive letter from D:, commands through SG_IO on its sg node,
// and the USB reset through libusb.
//
// A unit is bound only when it is on USB and the running system does not use it (no mounted
// file system, no swap, nothing stacked on it); each refusal is logged with its reason once.
// A unit appears when both its disk (or CD-ROM) node and its sg node are there and leaves
// when either goes; a unit that comes back gets a new plug, so older handles fail.
//
// A reset that leaves the device as it was gives no udev events (the kernel's driver carries
// its disk over the reset); the drive is then announced as gone and back, as a re-enumerated
// drive is, after a TEST UNIT READY has taken the unit attention the reset left.
//
// libudev is used on the backend's own thread only; notifications come from that thread.
class LinuxDevices final : public DeviceManager, public UsbService {
 public:
  explicit LinuxDevices(LinuxDevicesOptions options = {});
  ~LinuxDevices() override;
  LinuxDevices(const LinuxDevices&) = delete;
  LinuxDevices& operator=(const LinuxDevices&) = delete;

  // Starts the udev monitor, then announces the drives that are there already. False with
  // *error when udev cannot be reached.
  bool Attach(std::string* error);
  // Resets under way whose drive has not come back yet.
  int ResetsPending() const;
  // The logical unit a handle was opened on, while its plug is there.
  std::optional<uint8_t> UnitOf(DeviceHandle handle) const;
  // 0 when the system has not mounted (nor otherwise holds) the disk of the letter's drive,
  // EBUSY when it has, ENOENT when no drive has the letter. Reads the mount table now.
  uint32_t CheckNotInUse(char letter, std::string* why) const;
  // Waits until the backend's thread has handled what udev had sent before this call.
  void Settle();

  // DeviceManager
  uint32_t GetLogicalDrives() override;
  DeviceHandle OpenVolume(char letter, uint32_t* error) override;
  DeviceHandle OpenPath(const std::string& path, uint32_t* error) override;
  void Close(DeviceHandle handle) override;
  std::optional<std::string> QueryProductRevision(DeviceHandle handle) override;
  std::optional<DriveIdentity> QueryDriveIdentity(DeviceHandle handle) override;
  std::optional<StorageDeviceNumber> QueryDeviceNumber(DeviceHandle handle) override;
  std::vector<std::string> EnumerateInterfaces(InterfaceClass cls) override;
  void SetListener(Listener listener) override;
  ScsiResult Execute(DeviceHandle device, const ScsiRequest& request) override;
  // The unit's queue/max_sectors_kb (which the kernel keeps within max_hw_sectors_kb).
  uint32_t MaxTransferBytes(DeviceHandle device, uint8_t lun) override;

  // UsbService
  void Start() override;
  bool ResetDrive(char letter) override;

 private:
  struct Unit {
    std::string ScsiSyspath;   // the scsi_device
    std::string Target;        // its "host:channel:target", shared by the LUNs of a drive
    std::string BlockSyspath;  // the disk or CD-ROM
    std::string SgNode;        // /dev/sgN
    std::string UsbSyspath;    // the usb_device
    UsbPlug Plug;
    uint8_t Lun = 0;
    bool CdRom = false;
    uint32_t MaxSectorsKb = 0;  // its queue's limit for one command; 0 when unread
    uint32_t Number = 0;        // storage device number
    std::string Vendor, Product, Revision, Serial;
    std::string Path;
    char Letter = 0;
    uint64_t Plugged = 0;  // the plug: new at every arrival
  };
  struct HandleState {
    std::string ScsiSyspath;
    uint64_t Plugged = 0;
    bool Volume = false;
    std::mutex Mutex;            // guards Fds
    std::map<uint8_t, int> Fds;  // by LUN: the unit's own and its siblings'
    std::function<void(int)> Closer;
    ~HandleState();
  };
  void Run();
  void DrainMonitor();
  void Consider(udev_device* device);
  void Removed(udev_device* device);
  bool ProbeUnit(udev_device* scsi, Unit* unit);
  void AttachUnit(Unit unit);
  void DetachUnit(const std::string& scsi_syspath);
  void Cycle(const std::string& usb_syspath);
  void Refuse(const std::string& syspath, const std::string& name, const std::string& reason);
  void Notify(const DeviceEvent& event);
  void Post(std::function<void()> task);
  std::string ReadFile(const std::string& path) const;
  const Unit* LiveUnitLocked(const HandleState& h) const;
  // The unit of `lun` on the drive of a handle's unit; null when either has gone.
  const Unit* UnitOfLunLocked(const HandleState& h, uint8_t lun) const;
  DeviceHandle OpenUnitLocked(const Unit& unit, bool volume, uint32_t* error);
  int FdFor(const std::shared_ptr<HandleState>& h, const Unit& unit, uint8_t lun, uint32_t* error);
  void LogLine(const std::string& line) const;

  LinuxDevicesOptions options_;
  UsbResetter resetter_;

  mutable std::mutex mutex_;
  std::map<std::string, Unit> units_;  // by scsi_device syspath
  std::map<DeviceHandle, std::shared_ptr<HandleState>> handles_;
  LetterBook letters_;
  std::map<std::string, std::string> refused_;  // syspath -> reason logged
  std::set<std::string> pending_resets_;        // ports
  std::set<std::string> denied_;                // sg nodes we may not open, said once
  DeviceHandle next_handle_ = 100;
  uint64_t next_plug_ = 1;

  std::mutex listener_mutex_;
  Listener listener_;

  // The backend's thread and its work.
  std::thread thread_;
  int wake_fd_ = -1;
  std::mutex tasks_mutex_;
  std::condition_variable tasks_cv_;
  std::deque<std::function<void()>> tasks_;
  uint64_t tasks_done_ = 0;
  uint64_t tasks_posted_ = 0;
  bool stopping_ = false;
  bool ready_ = false;
  std::string start_error_;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

}  // namespace tamblin::platform
