#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tamblin::sim {

// Firmware images of the virtual controller. An image is a whole number of KB:
//
//   0   4  magic "TBVF"
//   4   1  format version (1)
//   5   1  kind: 1 production code, 2 scan code
//   6   1  size in KB (1 to 24)
//   7   1  0
//   8   4  offset of the speed marker, little-endian
//   12  4  CRC-32 of the whole image, taken with bytes 12-15 and the speed byte as 0
//   16  16 name, zero-padded
//   then code bytes; the marker 0x90 0xEE 0xB5 0x74 and, right after it, the speed byte
//   that the production station patches (0x11 for scan code, the flash speed otherwise).
//
// The controller accepts an image only when all of this holds and the marker's first
// occurrence is the one the header names.
enum class FirmwareKind : uint8_t { Production = 1, Scan = 2 };

inline constexpr uint8_t kSpeedMarker[4] = {0x90, 0xEE, 0xB5, 0x74};
inline constexpr uint32_t kMaxFirmwareKb = 24;

struct FirmwareInfo {
  FirmwareKind Kind = FirmwareKind::Production;
  uint32_t SizeKb = 0;
  uint32_t MarkerOffset = 0;
  uint8_t Speed = 0;
  std::string Name;
};

std::vector<uint8_t> BuildFirmwareImage(FirmwareKind kind, uint32_t size_kb, uint8_t speed = 0);

// Checks `bytes` (the image and anything after it) as the controller does at boot.
std::optional<FirmwareInfo> ParseFirmwareImage(std::span<const uint8_t> bytes, std::string* why);

}  // namespace tamblin::sim
