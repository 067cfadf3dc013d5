#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/scsi.h"

// What the kernel's SCSI generic driver hands back for one SG_IO request, and how it maps
// onto the station's result categories. Pure: no device, no system call.
namespace tamblin::platform {

// Host status codes of the Linux SCSI midlayer (scsi_host_byte); not exported to user space.
inline constexpr uint16_t kDidOk = 0x00;
inline constexpr uint16_t kDidNoConnect = 0x01;
inline constexpr uint16_t kDidBusBusy = 0x02;
inline constexpr uint16_t kDidTimeOut = 0x03;
inline constexpr uint16_t kDidBadTarget = 0x04;
inline constexpr uint16_t kDidAbort = 0x05;
inline constexpr uint16_t kDidError = 0x07;
inline constexpr uint16_t kDidReset = 0x08;
// Driver status: sense was written (only a flag), and a time-out of older kernels.
inline constexpr uint16_t kDriverSense = 0x08;
inline constexpr uint16_t kDriverTimeout = 0x06;

// The sense key, additional sense code and qualifier of sense data.
struct SenseCode {
  uint8_t Key = 0;
  uint8_t Asc = 0;
  uint8_t Ascq = 0;
};

// Decodes fixed (0x70, 0x71 deferred) and descriptor (0x72, 0x73) format sense data of
// `sense.size()` valid bytes. nullopt when the bytes say nothing: none, an unknown
// response code, too short for the sense key, or all of key, ASC and ASCQ zero. A code the
// bytes stop before reads as 0.
std::optional<SenseCode> DecodeSense(std::span<const uint8_t> sense);

// The output of one SG_IO ioctl.
struct SgOutcome {
  int IoctlResult = 0;  // -1: the ioctl failed with Errno, the header says nothing
  int Errno = 0;
  uint8_t Status = 0;  // the SCSI status byte
  uint16_t HostStatus = 0;
  uint16_t DriverStatus = 0;
  int32_t Resid = 0;
  std::span<const uint8_t> Sense;  // the sb_len_wr bytes the driver wrote
};

// Maps an SG_IO outcome for a request of `byte_count` data bytes, in this order:
// the ioctl's errno (Os); the host adapter's status (a time-out and a device gone are Os
// ETIMEDOUT and ENODEV, any other host failure Transport with status GOOD); a driver
// time-out (Os ETIMEDOUT); CHECK CONDITION with usable sense (CheckCondition, always in
// fixed format: descriptor sense is converted); CHECK CONDITION without usable sense
// (Transport with that status: it must never read as success); any other status but GOOD
// (Transport); else Good. Transferred is byte_count less the residual, within 0..byte_count.
ScsiResult MapSgOutcome(const SgOutcome& outcome, uint32_t byte_count);

// The CDB lengths SG_IO carries for a USB drive: 6 to 16 bytes (the kernel refuses fewer
// than 6, usb-storage more than 16).
inline bool CdbLengthSupported(std::size_t length) { return length >= 6 && length <= 16; }

}  // namespace tamblin::platform
