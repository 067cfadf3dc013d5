#pragma once

#include <memory>
#include <vector>

#include "sim/virtual_drive.h"
#include "tests/sim/sim_host.h"
#include "tests/sim/system_area.h"
#include "tests/support/bytes.h"

namespace tamblin::sim::testing {

// A small drive: one chip of 256 blocks, 16 pages of 2 KB (64 sectors per block).
inline DriveDescription SmallDrive() {
  DriveDescription d;
  d.ChipIds = {{0xEC, 0x75, 0xA5, 0xBD, 0x11, 0x22, 0x33, 0x44}};
  d.BlocksPerChip = 256;
  d.PagesPerBlock = 16;
  d.SectorsPerPage = 4;
  return d;
}

// The small drive with a second area of 8 blocks, 8 pages of 1 KB (16 sectors per block).
inline DriveDescription SmallDriveWithSecondArea() {
  DriveDescription d = SmallDrive();
  d.Area2Blocks = 8;
  d.Area2PagesPerBlock = 8;
  d.Area2SectorsPerPage = 2;
  return d;
}

inline std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  return ::tamblin::testing::Pattern(n, seed);
}

inline bool AllEqual(const std::vector<uint8_t>& v, uint8_t value) {
  for (uint8_t b : v) {
    if (b != value) return false;
  }
  return true;
}

// Puts the drive into loader mode as a loader pass does: scan code in block 0, reset.
inline void EnterLoader(VirtualDrive& drive) {
  Host host(drive);
  SystemAreaSpec spec;
  spec.Loader = true;
  spec.Code = BuildFirmwareImage(FirmwareKind::Scan, 8);
  WriteSystemArea(host, drive.Geometry(), drive.BadBlocks(), spec);
  drive.Reset();
}

}  // namespace tamblin::sim::testing
