#pragma once

#include <cstdint>
#include <string_view>

#include "platform/scsi.h"

// A step's result with its kind kept apart: the answer of a command (its sense code or its
// SCSI status), an error of the operating system, or one of the station's own message
// numbers. The transport and the engine's inner steps still hand over one signed number,
// whose ranges never overlap (see controller/transport.h); Of() sorts it once, at the edge
// of a step, so that nothing downstream mistakes an errno for a message or a sentinel.
namespace tamblin {

enum class StatusKind : uint8_t {
  Ok,
  NoDevice,    // no open device handle, or no buffer for the command
  System,      // the operating system's error code (errno)
  Sense,       // CHECK CONDITION: (sense key << 16) | (ASC << 8) | ASCQ
  ScsiStatus,  // another SCSI status byte, or the host adapter failed the command
  Message,     // a message number from 0x8000: a step's own failure, worded on the bar
};

class Status {
 public:
  constexpr Status() = default;

  // Sorts a status number as the transport and the steps give it.
  static constexpr Status Of(int32_t number) {
    const auto code = static_cast<uint32_t>(number);
    if (number == 0) return {};
    if (number < 0) return {StatusKind::NoDevice, number};
    if (code >= platform::kScsiStatusFailure) return {StatusKind::ScsiStatus, number};
    if (code >= 0x10000) return {StatusKind::Sense, number};
    if (code >= 0x8000) return {StatusKind::Message, number};
    return {StatusKind::System, number};
  }
  static constexpr Status Message(uint32_t number) {
    return {StatusKind::Message, static_cast<int32_t>(number)};
  }
  static constexpr Status System(int error) { return {StatusKind::System, error}; }

  constexpr StatusKind Kind() const { return kind_; }
  constexpr int32_t Code() const { return code_; }
  constexpr bool Ok() const { return kind_ == StatusKind::Ok; }
  // The single number again, for texts and stored records.
  constexpr int32_t Number() const { return code_; }
  constexpr bool Is(uint32_t message) const {
    return kind_ == StatusKind::Message && static_cast<uint32_t>(code_) == message;
  }

  friend constexpr bool operator==(Status, Status) = default;

 private:
  constexpr Status(StatusKind kind, int32_t code) : kind_(kind), code_(code) {}

  StatusKind kind_ = StatusKind::Ok;
  int32_t code_ = 0;
};

std::string_view KindName(StatusKind kind);

}  // namespace tamblin
