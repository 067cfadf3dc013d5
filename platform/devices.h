#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/scsi.h"

// Storage devices as the station sees them: volumes with drive letters that come and go,
// device interface paths of the disk and CD-ROM classes, handles, two storage queries and
// SCSI pass-through on the handles. Every backend gives drives letters from D: upward, so
// the station is the same on every system, by one rule: a volume gets back the letter it
// had last (the same drive and LUN, also after a USB reset or re-plugging) while that
// letter is free, else the lowest free letter. The station still never trusts a letter
// alone to tell which drive came back.
namespace tamblin::platform {

enum class DeviceEventKind : uint8_t { Arrival, Removal };

// A volume notification: the letters concerned as a unit mask (bit 0 = A:, bit 3 = D:).
struct DeviceEvent {
  DeviceEventKind Kind;
  uint32_t UnitMask;
};

enum class InterfaceClass : uint8_t { Disk, CdRom };

// Device types of the storage device number.
inline constexpr uint32_t kDeviceTypeCdRom = 0x02;
inline constexpr uint32_t kDeviceTypeDisk = 0x07;

// Who a drive is, so that an operator can find it on the bench: its USB serial number and,
// where the backend knows it, the port (socket) it is plugged into.
struct DriveIdentity {
  std::string Serial;
  std::string Port;  // empty when the backend cannot tell
};

// The same drive, as far as can be told: by port where one is known, else by serial.
inline bool SameDrive(const DriveIdentity& a, const DriveIdentity& b) {
  if (!a.Port.empty() || !b.Port.empty()) return a.Port == b.Port;
  return !a.Serial.empty() && a.Serial == b.Serial;
}

struct StorageDeviceNumber {
  uint32_t DeviceType = 0;
  uint32_t DeviceNumber = 0;
  uint32_t PartitionNumber = 0;
};

// Contract for every backend:
// - Thread-safe: the station thread and the slot workers call it at the same time (workers
//   open their paths and send commands in parallel). Execute follows ScsiPassThrough.
// - Handles are tokens the backend hands out (never -1 or 0, whatever the system's own
//   descriptors are); a handle stays bound to the plug of the device it was opened on: once
//   that device has gone, calls on it fail, also after the device has come back.
// - `error` may be null wherever a call takes one.
// - Nothing blocks on a device except Execute and the two queries, which send at most one
//   command each and wait at most a few seconds for it.
class DeviceManager : public ScsiPassThrough {
 public:
  using Listener = std::function<void(const DeviceEvent&)>;

  // Letters in use, as a mask (bit 2 is the system disk C:). Never blocks.
  virtual uint32_t GetLogicalDrives() = 0;

  // Opens the volume of a letter ('D'...'Z') or a device interface path for reading and
  // writing, without waiting for the device. Returns an open handle, or -1 with the
  // system's error code in *error (ENOENT for a letter or path that names nothing now).
  virtual DeviceHandle OpenVolume(char letter, uint32_t* error) = 0;
  virtual DeviceHandle OpenPath(const std::string& path, uint32_t* error) = 0;
  // Closes a handle; closing -1, 0 or an unknown handle does nothing. Never blocks.
  virtual void Close(DeviceHandle handle) = 0;

  // The product revision text the storage device reports (its INQUIRY revision), or nullopt
  // when the handle cannot be queried.
  virtual std::optional<std::string> QueryProductRevision(DeviceHandle handle) = 0;
  // Device type and number of the disk behind a volume or device path handle; nullopt when
  // the handle cannot be queried.
  virtual std::optional<StorageDeviceNumber> QueryDeviceNumber(DeviceHandle handle) = 0;

  // The identity of the drive behind a volume or device path handle; nullopt when the
  // handle cannot be queried or the backend does not know. Never blocks on a device.
  virtual std::optional<DriveIdentity> QueryDriveIdentity(DeviceHandle /*handle*/) {
    return std::nullopt;
  }

  // Paths of the present, active device interfaces of a class, in the system's order.
  // Never blocks on a device.
  virtual std::vector<std::string> EnumerateInterfaces(InterfaceClass cls) = 0;

  // Volume notifications go to the listener, on a thread of the backend, one at a time and
  // in the order the volumes came and went. The listener must not block; the station
  // queues them. Pass nullptr to stop them: no call of the old listener starts after
  // SetListener returns.
  virtual void SetListener(Listener listener) = 0;
};

// The USB library: started once, and able to reset the USB device behind a drive letter,
// which makes the drive leave and, after re-enumeration, arrive again. Thread-safe.
class UsbService {
 public:
  virtual ~UsbService() = default;
  // Debug level, initialisation and a first bus scan; failures are not reported.
  virtual void Start() = 0;
  // Best effort: false when no USB device was found for the letter. Returns once the reset
  // is under way; the drive's removal and its return come as notifications.
  virtual bool ResetDrive(char letter) = 0;
};

}  // namespace tamblin::platform
