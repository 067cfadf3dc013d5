#pragma once

#include <cstdint>

#include "platform/scsi.h"

// The vendor command transport: one CDB with its data phase, sent synchronously on a
// drive's open handle and folded into one status number.
//
// Status: 0 when the command completed (status GOOD); the sense code
// (key & 0x0F) << 16 | ASC << 8 | ASCQ when it ended with CHECK CONDITION (with
// kSenseWithoutKey added when the sense key is 0); kScsiStatusFailure | the status byte
// when the device answered with another status (BUSY, RESERVATION CONFLICT) or the host
// adapter failed the command; the operating system's error code (errno) when the request
// could not be carried out at all. No two of these ranges overlap, nor do they meet the
// message numbers (0x8000 to 0xFFFF). The residual (fewer bytes moved than asked) is not
// examined. The transport neither opens nor closes handles, shows nothing and retries
// nothing.
namespace tamblin {

int32_t SendCommandIn(platform::ScsiPassThrough& io, platform::DeviceHandle device,
                      const uint8_t* cdb, void* buffer, uint32_t byte_count, uint8_t cdb_length,
                      uint8_t lun, uint32_t timeout);

int32_t SendCommandOut(platform::ScsiPassThrough& io, platform::DeviceHandle device,
                       const uint8_t* cdb, const void* buffer, uint32_t byte_count,
                       uint8_t cdb_length, uint8_t lun, uint32_t timeout);

using platform::kScsiStatusFailure;
using platform::kSenseWithoutKey;

// The status of a fixed-format sense area (at least 14 bytes).
int32_t SenseStatus(const uint8_t* sense);

// The status of a pass-through result, as above.
int32_t CommandStatus(const platform::ScsiResult& result);

}  // namespace tamblin
