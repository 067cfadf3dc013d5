#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Where a production run put a drive's blocks: the bad blocks it found, the system blocks
// and the mapping table it assigned, and the zones' sizes. Kept per slot when the system
// area is written, so that a picture of the drive can be drawn after the run has released
// its own tables.
namespace tamblin {

struct BlockLayout {
  uint32_t BlocksPerChip = 0;
  uint32_t TotalBlocks = 0;
  std::vector<uint32_t> BadBlocks;  // global block numbers, ascending
  std::array<uint16_t, 28> SystemBlockTable{};
  std::vector<uint16_t> MappingTable;    // logical block -> global block (0xFFFF: none)
  std::array<uint32_t, 3> ZoneBlocks{};  // zones 1 to 3, from logical block 0 on
  uint32_t PrivateZoneBlocks = 0;        // after them
};

}  // namespace tamblin
