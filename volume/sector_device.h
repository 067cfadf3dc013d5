#pragma once

#include <cstdint>

// The one thing the FAT code asks of a drive: whole 512-byte sectors. A virtual drive's
// logical unit, an image file and a real drive read through READ(10)/WRITE(10) all serve it.
namespace tamblin::fat {

inline constexpr uint32_t kSectorSize = 512;

// Every call returns 0 or an errno value.
class SectorDevice {
 public:
  virtual ~SectorDevice() = default;
  virtual uint32_t SectorCount(uint64_t* count) = 0;
  virtual uint32_t Read(uint64_t sector, uint32_t count, uint8_t* out) = 0;
  virtual uint32_t Write(uint64_t sector, uint32_t count, const uint8_t* data) = 0;
};

}  // namespace tamblin::fat
