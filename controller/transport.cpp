#include "controller/transport.h"

#include <algorithm>

namespace tamblin {

namespace {

int32_t Send(platform::ScsiPassThrough& io, platform::DeviceHandle device, const uint8_t* cdb,
             uint8_t* buffer, uint32_t byteCount, uint8_t cdbLength, uint8_t lun, uint32_t timeout,
             platform::DataDirection direction) {
  // The request carries a 16-byte CDB field: bytes past the caller's length stay zero.
  uint8_t block[16] = {};
  std::size_t n = std::min<std::size_t>(cdbLength, sizeof block);
  std::copy_n(cdb, n, block);
  platform::ScsiRequest request;
  request.Cdb = std::span<const uint8_t>(block, n);
  request.Direction = direction;
  request.Buffer = buffer;
  request.ByteCount = byteCount;
  request.Lun = lun;
  request.TimeoutSeconds = timeout;
  platform::ScsiResult result = io.Execute(device, request);
  if (result.OsError != 0) return static_cast<int32_t>(result.OsError);
  return SenseStatus(result.Sense);
}

}  // namespace

int32_t SenseStatus(const uint8_t* sense) {
  return static_cast<int32_t>((static_cast<uint32_t>(sense[2] & 0x0F) << 16) |
                              (static_cast<uint32_t>(sense[12]) << 8) | sense[13]);
}

int32_t SendCommandIn(platform::ScsiPassThrough& io, platform::DeviceHandle device,
                      const uint8_t* cdb, void* buffer, uint32_t byteCount, uint8_t cdbLength,
                      uint8_t lun, uint32_t timeout) {
  return Send(io, device, cdb, static_cast<uint8_t*>(buffer), byteCount, cdbLength, lun, timeout,
              platform::DataDirection::In);
}

int32_t SendCommandOut(platform::ScsiPassThrough& io, platform::DeviceHandle device,
                       const uint8_t* cdb, const void* buffer, uint32_t byteCount,
                       uint8_t cdbLength, uint8_t lun, uint32_t timeout) {
  // The pass-through only reads an outgoing buffer.
  return Send(io, device, cdb, static_cast<uint8_t*>(const_cast<void*>(buffer)), byteCount,
              cdbLength, lun, timeout, platform::DataDirection::Out);
}

}  // namespace tamblin
