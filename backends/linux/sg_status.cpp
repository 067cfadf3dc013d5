/*
 * Sorts the outcome of one SG_IO request into a result category and decodes the sense data that
 * goes with it. The checks run from the outside in, from ioctl to host, driver and SCSI status,
 * because an inner layer's fields mean little once an outer one has failed.
 */
#include "backends/linux/sg_status.h"

#include <algorithm>
#include <cerrno>

namespace tamblin::platform {

std::optional<SenseCode> DecodeSense(std::span<const uint8_t> sense) {
  if (sense.empty()) return std::nullopt;
  auto at = [&](std::size_t i) -> uint8_t { return i < sense.size() ? sense[i] : 0; };
  SenseCode code;
  // The top bit of the first byte is a validity flag in fixed format, so 0xF0 is read as 0x70.
  switch (sense[0] & 0x7F) {
    case 0x70:
    case 0x71:
      if (sense.size() < 3) return std::nullopt;
      // The upper bits of byte 2 are flags, not part of the key. Sense that ends before byte 12 or
      // 13 gives 0 for that code.
      code = {static_cast<uint8_t>(at(2) & 0x0F), at(12), at(13)};
      break;
    case 0x72:
    case 0x73:
      if (sense.size() < 2) return std::nullopt;
      code = {static_cast<uint8_t>(at(1) & 0x0F), at(2), at(3)};
      break;
    default:
      return std::nullopt;
  }
  if (code.Key == 0 && code.Asc == 0 && code.Ascq == 0) return std::nullopt;
  return code;
}

ScsiResult MapSgOutcome(const SgOutcome& outcome, uint32_t byte_count) {
  if (outcome.IoctlResult < 0) {
    // A failed ioctl without a usable errno is reported as EIO, so the failure never carries code
    // 0.
    return ScsiResult::OsFailure(outcome.Errno > 0 ? static_cast<uint32_t>(outcome.Errno) : EIO);
  }
  switch (outcome.HostStatus) {
    case kDidOk:
      break;
    case kDidTimeOut:
      return ScsiResult::OsFailure(ETIMEDOUT);
    case kDidNoConnect:
    case kDidBadTarget:
      return ScsiResult::OsFailure(ENODEV);
    default:
      return ScsiResult::TransportFailure(kScsiGood);
  }
  if ((outcome.DriverStatus & 0x0F) == kDriverTimeout) return ScsiResult::OsFailure(ETIMEDOUT);

  ScsiResult result;
  if (outcome.Status == kScsiCheckCondition) {
    std::optional<SenseCode> code = DecodeSense(outcome.Sense);
    if (!code) return ScsiResult::TransportFailure(kScsiCheckCondition);
    result = ScsiResult::CheckCondition(code->Key, code->Asc, code->Ascq);
    // Fixed-format sense is kept whole (information, sense-key specific bytes).
    const uint8_t format = outcome.Sense[0] & 0x7F;
    if (format == 0x70 || format == 0x71) {
      std::copy_n(outcome.Sense.begin(), std::min(outcome.Sense.size(), sizeof result.Sense),
                  result.Sense);
      // Only the low four bits are replaced, which keeps the flags copied with the byte.
      result.Sense[2] = static_cast<uint8_t>((result.Sense[2] & 0xF0) | code->Key);
      result.Sense[12] = code->Asc;
      result.Sense[13] = code->Ascq;
    } else if (format == 0x73) {
      // Keeps the mark that the error belongs to an earlier command, which the conversion from
      // descriptor format would otherwise lose.
      result.Sense[0] = 0x71;  // deferred, fixed format
    }
  } else if (outcome.Status != kScsiGood) {
    return ScsiResult::TransportFailure(outcome.Status);
  } else if ((outcome.DriverStatus & 0x0F) != 0 && (outcome.DriverStatus & 0x0F) != kDriverSense) {
    return ScsiResult::TransportFailure(kScsiGood);
  }
  // Also reached after CHECK CONDITION, so a partly done transfer keeps its count: 512 bytes with
  // a residual of 128 give 384. A negative residual counts as 0, and one larger than the request
  // gives 0 rather than wrapping around.
  const int64_t moved = int64_t{byte_count} - std::max<int32_t>(outcome.Resid, 0);
  result.Transferred = static_cast<uint32_t>(std::clamp<int64_t>(moved, 0, byte_count));
  return result;
}

}  // namespace tamblin::platform
