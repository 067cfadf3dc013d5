#include "controller/transport.h"

#include <algorithm>
#include <cerrno>

namespace tamblin {

namespace {

int32_t Send(platform::ScsiPassThrough& io, platform::DeviceHandle device, const uint8_t* cdb,
             uint8_t* buffer, uint32_t byte_count, uint8_t cdb_length, uint8_t lun,
             uint32_t timeout, platform::DataDirection direction) {
  // The request carries a 16-byte CDB field: bytes past the caller's length stay zero.
  uint8_t block[16] = {};
  std::size_t n = std::min<std::size_t>(cdb_length, sizeof block);
  std::copy_n(cdb, n, block);
  platform::ScsiRequest request;
  request.Cdb = std::span<const uint8_t>(block, n);
  request.Direction = direction;
  request.Buffer = buffer;
  request.ByteCount = byte_count;
  request.Lun = lun;
  request.TimeoutSeconds = timeout;
  return CommandStatus(io.Execute(device, request));
}

}  // namespace

int32_t SenseStatus(const uint8_t* sense) {
  const uint32_t key = sense[2] & 0x0FU;
  const uint32_t code = (key << 16) | (uint32_t{sense[12]} << 8) | sense[13];
  // Without a sense key the code would read as an OS error (0x0013 as errno 19), or as
  // success: mark it.
  return static_cast<int32_t>(key == 0 ? code | kSenseWithoutKey : code);
}

int32_t CommandStatus(const platform::ScsiResult& result) {
  switch (result.Category) {
    case platform::ScsiCategory::Good:
      return 0;
    case platform::ScsiCategory::CheckCondition:
      return SenseStatus(result.Sense);
    case platform::ScsiCategory::Transport:
      return static_cast<int32_t>(kScsiStatusFailure | result.Status);
    case platform::ScsiCategory::Os:
      // An OS error of 0 would read as success.
      return result.OsError ? static_cast<int32_t>(result.OsError) : EIO;
  }
  return EIO;
}

int32_t SendCommandIn(platform::ScsiPassThrough& io, platform::DeviceHandle device,
                      const uint8_t* cdb, void* buffer, uint32_t byte_count, uint8_t cdb_length,
                      uint8_t lun, uint32_t timeout) {
  return Send(io, device, cdb, static_cast<uint8_t*>(buffer), byte_count, cdb_length, lun, timeout,
              platform::DataDirection::In);
}

int32_t SendCommandOut(platform::ScsiPassThrough& io, platform::DeviceHandle device,
                       const uint8_t* cdb, const void* buffer, uint32_t byte_count,
                       uint8_t cdb_length, uint8_t lun, uint32_t timeout) {
  // The pass-through only reads an outgoing buffer.
  return Send(io, device, cdb, static_cast<uint8_t*>(const_cast<void*>(buffer)), byte_count,
              cdb_length, lun, timeout, platform::DataDirection::Out);
}

}  // namespace tamblin
