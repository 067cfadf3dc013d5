#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/devices.h"

namespace tamblin::platform {

// What the simulated world needs of a drive plugged into it. Implemented by the virtual
// drives of sim/ and by test doubles.
class SimDrive {
 public:
  virtual ~SimDrive() = default;

  struct Identity {
    std::string Vendor;    // INQUIRY vendor, as presented now
    std::string Product;   // INQUIRY product
    std::string Revision;  // INQUIRY product revision ("1.0A")
    std::string Serial;    // USB serial number
  };
  virtual Identity CurrentIdentity() = 0;
  // The logical units presented now, in LUN order: true for a CD-ROM unit. A drive
  // without medium still presents its one removable unit.
  virtual std::vector<bool> Units() = 0;
  virtual ScsiResult Execute(const ScsiRequest& request) = 0;
  // Power lost and restored: the controller boots again from its flash.
  virtual void PowerCycle() = 0;
};

// A Windows-like world of simulated drives behind the platform's device interfaces.
//
// Each plugged drive's units get device numbers, interface paths of the usual form
// (\\?\usbstor#disk&ven_V&prod_P&rev_R#SERIAL&LUN#{class guid}; a serial that another
// present drive already has is replaced by a port-based instance, as Windows does) and
// volumes with letters from D:, announced as single-letter arrival notifications;
// unplugging announces the removals. A volume gets back the letter it had last (kept per
// drive and LUN, across resets and re-plugging) while that letter is free, else the lowest
// free letter. C: is the system disk: present, a non-USB disk, never a drive of
// the world. A handle stays bound to the plug it was opened on: once its drive has gone it
// fails with ENODEV, also after the drive has come back.
//
// The USB reset makes a drive leave, and after the reset delay boot again from its flash
// and arrive again, as a real drive re-enumerates.
//
// Thread-safe. Commands on different handles run in parallel; notifications reach the
// listener one at a time, in order, from the thread that caused them or from the world's
// reset thread.
class SimWorld final : public DeviceManager, public UsbService {
 public:
  SimWorld();
  ~SimWorld() override;
  SimWorld(const SimWorld&) = delete;
  SimWorld& operator=(const SimWorld&) = delete;

  // Plugs a drive in and returns its id (stable across unplugging and re-plugging).
  // `port` names the socket it sits in, as the operator finds it (empty: unknown).
  int Plug(std::shared_ptr<SimDrive> drive, std::string port = {});
  // Plugs several drives in at once, in order, as drives already in their sockets when the
  // machine starts: every one has its letter before the first arrival is announced, so the
  // letters do not depend on how fast the listener takes up the first. Returns their ids.
  struct DriveInSocket {
    std::shared_ptr<SimDrive> Drive;
    std::string Port;
  };
  std::vector<int> PlugAll(std::vector<DriveInSocket> drives);
  // Plugs a drive back in that was unplugged.
  void Replug(int id);
  void Unplug(int id);
  // The letters of a plugged drive's volumes in LUN order; empty when unplugged.
  std::vector<char> LettersOf(int id) const;
  std::shared_ptr<SimDrive> Drive(int id) const;
  void SetResetDelay(std::chrono::milliseconds delay);
  // The most data one command may carry, as a host's queue allows it: usb-storage's 120 KiB
  // of a high-speed drive unless set; 0 is a host that does not tell (and sets no limit).
  static constexpr uint32_t kDefaultMaxTransferBytes = 120 * 1024;
  void SetMaxTransferBytes(uint32_t bytes) { max_transfer_bytes_.store(bytes); }
  // Drives that were reset and have not come back yet.
  int ResetsPending() const;
  // Number of USB starts seen (the station starts the library once).
  int UsbStarts() const;

  // Hooks for tests that need the returns from resets in an order of their choosing.
  // While held, a drive whose reset delay has passed waits (it counts as pending) until
  // ReleaseReturn boots and re-plugs it on the caller's thread.
  void HoldReturns(bool hold);
  // Drives waiting to be released, in the order they became due.
  std::vector<int> HeldReturns() const;
  void ReleaseReturn(int id);
  // Without letter memory every volume takes the lowest free letter, so a drive back from
  // its reset can take the letter another drive had; on by default.
  void SetLetterMemory(bool remember);

  // What the world's own desktop sees happen to drives, so that it can open the windows a
  // desktop opens by itself: volumes that arrived (a plug or a return), a drive pulled out
  // (not one leaving for its reset), a drive back from its reset. Called after the
  // station's notifications of the same change, one at a time and in order; the observer
  // must not call back into the world.
  enum class ShellEventKind : uint8_t { VolumesArrived, Pulled, BackFromReset };
  struct ShellEvent {
    ShellEventKind Kind;
    int Drive;
    std::vector<char> Letters;  // the drive's volumes concerned
  };
  using ShellObserver = std::function<void(const ShellEvent&)>;
  void SetShellObserver(ShellObserver observer);

  // DeviceManager
  uint32_t GetLogicalDrives() override;
  DeviceHandle OpenVolume(char letter, uint32_t* error) override;
  DeviceHandle OpenPath(const std::string& path, uint32_t* error) override;
  void Close(DeviceHandle handle) override;
  std::optional<std::string> QueryProductRevision(DeviceHandle handle) override;
  std::optional<StorageDeviceNumber> QueryDeviceNumber(DeviceHandle handle) override;
  std::optional<DriveIdentity> QueryDriveIdentity(DeviceHandle handle) override;
  std::vector<std::string> EnumerateInterfaces(InterfaceClass cls) override;
  void SetListener(Listener listener) override;
  ScsiResult Execute(DeviceHandle device, const ScsiRequest& request) override;
  uint32_t MaxTransferBytes(DeviceHandle /*device*/, uint8_t /*lun*/) override {
    return max_transfer_bytes_.load();
  }

  // The logical unit a handle was opened on (the LUN its commands address), also after its
  // drive has gone; nullopt for the system disk and for handles that are not open.
  std::optional<uint8_t> UnitOf(DeviceHandle handle) const;

  // UsbService
  void Start() override;
  bool ResetDrive(char letter) override;

  static constexpr const char* kDiskClassGuid = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  static constexpr const char* kCdRomClassGuid = "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
  static constexpr const char* kSystemDiskPath =
      "\\\\?\\ide#diskvirtual_system_disk___________1.0_____#5&1f2e3d4c&0&0.0.0#"
      "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

 private:
  struct Unit {
    char Letter = 0;
    bool CdRom = false;
    uint32_t Number = 0;  // storage device number
    std::string Path;
  };
  struct Plugged {
    std::shared_ptr<SimDrive> Drive;
    bool Present = false;
    uint64_t Generation = 0;      // bumped at every plug
    SimDrive::Identity Identity;  // as presented at the last plug
    std::string Port;
    std::vector<Unit> Units;
  };
  struct Handle {
    int DriveId = -1;  // -1: the system disk
    uint64_t Generation = 0;
    int Unit = 0;
    bool Volume = false;
  };

  // Attaches the drive's units under the lock; returns the notifications to send.
  std::vector<DeviceEvent> AttachLocked(int id);
  std::vector<DeviceEvent> DetachLocked(int id);
  uint32_t GetLogicalDrivesLocked() const;
  void Notify(const std::vector<DeviceEvent>& events);
  // With listener_mutex_ held; `letters` from the events when none are given.
  void NotifyShell(ShellEventKind kind, int id, const std::vector<DeviceEvent>& events);
  void Detach(int id, bool pulled);
  void BackFromReset(int id);
  // The drive and unit of a handle whose drive is still the plug it was opened on.
  const Unit* LiveUnitLocked(DeviceHandle h, std::shared_ptr<SimDrive>* drive) const;
  void ResetLoop();

  // Tells worlds apart in the command threads' caches (an address may be reused).
  const uint64_t instance_;
  // On a cache line of its own, away from the vtable pointers and the mutex that other
  // threads write: commands read it, and it moves only when a handle closes or a drive
  // leaves or arrives. A thread keeps the drive of the handle it used last while it stays.
  alignas(64) std::atomic<uint64_t> epoch_{0};

  alignas(64) mutable std::mutex mutex_;
  std::map<int, Plugged> drives_;
  std::map<DeviceHandle, Handle> handles_;
  std::map<std::pair<int, std::size_t>, char> last_letters_;  // (drive id, LUN) -> letter
  bool letter_memory_ = true;
  int next_drive_id_ = 1;
  DeviceHandle next_handle_ = 100;
  uint32_t next_disk_number_ = 1;  // 0 is the system disk
  uint32_t next_cdrom_number_ = 0;
  uint64_t next_generation_ = 1;
  int usb_starts_ = 0;
  std::chrono::milliseconds reset_delay_{50};
  std::atomic<uint32_t> max_transfer_bytes_{kDefaultMaxTransferBytes};

  std::mutex listener_mutex_;  // one notification at a time, in order
  Listener listener_;
  ShellObserver shell_;

  // Drives that were reset and come back when their time is due.
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> returning_;
  int returning_now_ = 0;
  bool hold_returns_ = false;
  std::vector<int> held_;
  std::condition_variable reset_cv_;
  bool stopping_ = false;
  std::thread reset_thread_;
};

}  // namespace tamblin::platform
