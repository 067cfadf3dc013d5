#pragma once

#include <cstdint>
#include <span>

namespace tamblin::platform {

// An open device as the operating system hands it out; -1 and 0 mean "not open".
using DeviceHandle = int32_t;

inline bool IsOpen(DeviceHandle h) { return h != -1 && h != 0; }

enum class DataDirection : uint8_t {
  Out = 0,  // data to the device (and commands without data, when ByteCount is 0)
  In = 1,   // data from the device
};

// One SCSI command with its data phase.
struct ScsiRequest {
  std::span<const uint8_t> Cdb;  // 6 to 16 bytes
  DataDirection Direction = DataDirection::In;
  uint8_t* Buffer = nullptr;  // ByteCount bytes to send or room to receive; may be null when 0
  uint32_t ByteCount = 0;
  uint8_t Lun = 0;
  uint32_t TimeoutSeconds = 0;
};

// What came back. When the request could not be carried out at all (the handle is not open
// or not a device, the device has gone, the time-out expired) OsError is the system's error
// code (an errno value on Linux and on the sim) and nothing else counts. Otherwise OsError
// is 0 and Sense holds fixed-format sense data, all zero when the command ended without
// check condition. Transferred is the bytes actually moved (a residual is not an error).
struct ScsiResult {
  uint32_t OsError = 0;
  uint8_t Sense[32] = {};
  uint32_t Transferred = 0;
};

// SCSI pass-through on open device handles. Execute blocks until the device answers or the
// time-out expires; calls on different handles may run in parallel from different threads.
// The implementation keeps no state between calls beyond its handles.
class ScsiPassThrough {
 public:
  virtual ~ScsiPassThrough() = default;
  virtual ScsiResult Execute(DeviceHandle device, const ScsiRequest& request) = 0;
};

}  // namespace tamblin::platform
