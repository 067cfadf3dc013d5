#pragma once

#include <cstdint>

#include "platform/scsi.h"

// The vendor command transport: one CDB with its data phase, sent synchronously on a
// drive's open handle and folded into one status number.
//
// Status: 0 when the command completed without sense data; the sense code
// (key & 0x0F) << 16 | ASC << 8 | ASCQ when it ended with check condition; the operating
// system's error code (errno) when the request could not be carried out at all. The
// residual (fewer bytes moved than asked) is not examined. The transport neither opens nor
// closes handles, shows nothing and retries nothing.
namespace tamblin {

int32_t SendCommandIn(platform::ScsiPassThrough& io, platform::DeviceHandle device,
                      const uint8_t* cdb, void* buffer, uint32_t byteCount, uint8_t cdbLength,
                      uint8_t lun, uint32_t timeout);

int32_t SendCommandOut(platform::ScsiPassThrough& io, platform::DeviceHandle device,
                       const uint8_t* cdb, const void* buffer, uint32_t byteCount,
                       uint8_t cdbLength, uint8_t lun, uint32_t timeout);

// The status of a fixed-format sense area (at least 14 bytes).
int32_t SenseStatus(const uint8_t* sense);

}  // namespace tamblin
