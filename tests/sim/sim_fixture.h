#pragma once

#include <memory>
#include <vector>

#include "sim/virtual_drive.h"
#include "tests/sim/sim_host.h"
#include "tests/sim/system_area.h"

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

inline std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return v;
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
