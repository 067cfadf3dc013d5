/*
 * Lets controller tests run without hardware by turning each command into a list entry. A test
 * sets Result and Reply before a call and reads Calls afterwards; both settings stay in force for
 * later calls until they are changed.
 */
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include "platform/scsi.h"

namespace tamblin::testing {

// Keeps every request it is given and answers with a scripted result (and data).
class RecordingPassThrough : public platform::ScsiPassThrough {
 public:
  struct Call {
    platform::DeviceHandle Device;
    std::vector<uint8_t> Cdb;
    platform::DataDirection Direction;
    // Only the address is kept, so the data can be read through it only while the caller's buffer
    // lives.
    const uint8_t* Buffer;
    uint32_t ByteCount;
    uint8_t Lun;
    uint32_t Timeout;
  };

  platform::ScsiResult Execute(platform::DeviceHandle device,
                               const platform::ScsiRequest& r) override {
    Calls.push_back({device,
                     {r.Cdb.begin(), r.Cdb.end()},
                     r.Direction,
                     r.Buffer,
                     r.ByteCount,
                     r.Lun,
                     r.TimeoutSeconds});
    // Copies no more than the request asked for, so a long Reply cannot overrun a short buffer.
    // The direction is not looked at: a Reply left set would overwrite the data of an outgoing
    // request.
    if (!Reply.empty() && r.Buffer) {
      std::memcpy(r.Buffer, Reply.data(), std::min<std::size_t>(Reply.size(), r.ByteCount));
    }
    return Result;
  }

  std::vector<Call> Calls;
  platform::ScsiResult Result;
  std::vector<uint8_t> Reply;
};

}  // namespace tamblin::testing
