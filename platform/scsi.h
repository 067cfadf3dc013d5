#pragma once

#include <cstdint>
#include <span>

namespace tamblin::platform {

// An open device: a token the backend hands out (not necessarily the system's descriptor);
// -1 and 0 mean "not open" and are never handed out.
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

// SCSI status bytes a device answers with.
inline constexpr uint8_t kScsiGood = 0x00;
inline constexpr uint8_t kScsiCheckCondition = 0x02;
inline constexpr uint8_t kScsiBusy = 0x08;
inline constexpr uint8_t kScsiReservationConflict = 0x18;
inline constexpr uint8_t kScsiTaskSetFull = 0x28;

// Sense keys: the low nibble of byte 2 of fixed-format sense data.
inline constexpr uint8_t kSenseKeyNotReady = 0x02;
inline constexpr uint8_t kSenseKeyMediumError = 0x03;
inline constexpr uint8_t kSenseKeyIllegalRequest = 0x05;
inline constexpr uint8_t kSenseKeyDataProtect = 0x07;
inline constexpr uint8_t kSenseKeyAbortedCommand = 0x0B;

// A command's status folded into one number (see controller/transport.h): these mark a
// sense code whose key is 0 and a SCSI status other than GOOD or CHECK CONDITION.
inline constexpr uint32_t kSenseWithoutKey = 0x100000;
inline constexpr uint32_t kScsiStatusFailure = 0x200000;

// How a request ended.
enum class ScsiCategory : uint8_t {
  Good,            // status GOOD: the command completed
  CheckCondition,  // status CHECK CONDITION: Sense says why
  // It reached the transport, but did not complete: another status came back (BUSY,
  // RESERVATION CONFLICT, ...; Status holds it), or the host adapter or its driver failed
  // it (Status stays GOOD then).
  Transport,
  Os,  // it could not be carried out at all (a handle not open, the device gone, a time-out)
};

// What came back. Only the fields of the category count: OsError for Os (the system's
// error code: an errno value on Linux and on the sim), Status for Transport, fixed-format
// Sense for CheckCondition. Transferred is the bytes actually moved (a residual is not an
// error).
struct ScsiResult {
  ScsiCategory Category = ScsiCategory::Good;
  uint8_t Status = kScsiGood;
  uint32_t OsError = 0;
  uint8_t Sense[32] = {};
  uint32_t Transferred = 0;

  static ScsiResult OsFailure(uint32_t error) {
    ScsiResult r;
    r.Category = ScsiCategory::Os;
    r.OsError = error;
    return r;
  }
  static ScsiResult CheckCondition(uint8_t key, uint8_t asc, uint8_t ascq) {
    ScsiResult r;
    r.Category = ScsiCategory::CheckCondition;
    r.Status = kScsiCheckCondition;
    r.Sense[0] = 0x70;  // current error, fixed format
    r.Sense[2] = key & 0x0F;
    r.Sense[7] = 10;  // additional length
    r.Sense[12] = asc;
    r.Sense[13] = ascq;
    return r;
  }
  static ScsiResult TransportFailure(uint8_t status) {
    ScsiResult r;
    r.Category = ScsiCategory::Transport;
    r.Status = status;
    return r;
  }
};

// SCSI pass-through on open device handles.
//
// Contract of Execute, for every backend:
// - Thread-safe: calls on different handles run in parallel from different threads (each
//   slot's worker has its own); calls on one handle are made by one thread at a time.
// - Blocks until the device answers or the request's time-out expires (then Os with a
//   time-out error); a device that leaves mid-command ends it with Os at once.
// - A handle is a token the backend handed out; -1 and 0 are never handed out. A handle
//   that is not open, or whose device has gone (also when the device has come back since),
//   gives Os and sends nothing.
// - Keeps no state between calls beyond its handles; never retries.
// - A request whose data is longer than MaxTransferBytes allows for its unit fails with Os
//   (EINVAL) and sends nothing, as the host's queue refuses it.
class ScsiPassThrough {
 public:
  virtual ~ScsiPassThrough() = default;
  virtual ScsiResult Execute(DeviceHandle device, const ScsiRequest& request) = 0;
  // The most data one command may carry to or from the logical unit `lun` of the device, in
  // bytes, as the host's queue allows it now; 0 when the backend cannot tell.
  virtual uint32_t MaxTransferBytes(DeviceHandle /*device*/, uint8_t /*lun*/) { return 0; }
};

}  // namespace tamblin::platform
