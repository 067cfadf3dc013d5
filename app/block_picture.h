#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/block_layout.h"

// A picture of a drive's blocks: what each block of each chip became in a production run.
namespace tamblin {

enum class BlockClass : uint8_t {
  Unused,        // good, given no role (beyond the mapping table)
  Bad,           // bad, of unknown origin
  FactoryBad,    // bad when the drive left the factory
  GrownBad,      // gone bad since
  Block0,        // configuration sector and firmware image
  System,        // the system blocks (SYSINFO, empty-block table, ...)
  MappingTable,  // the mapping table's two copies
  Zone1,
  Zone2,
  Zone3,
  PrivateZone,
  Spare,  // mapped, beyond the zones: the reserved blocks
  Count,
};

const char* BlockClassName(BlockClass c);
const char* BlockClassColour(BlockClass c);  // "#rrggbb"

struct BlockPicture {
  uint32_t BlocksPerChip = 0;
  uint32_t Chips = 0;
  std::vector<BlockClass> Blocks;  // by global block
  std::array<uint32_t, static_cast<std::size_t>(BlockClass::Count)> Counts{};
};

// Classifies every block of the layout. With the drive's own factory bad-block list, the
// bad blocks the run found are told apart as factory or grown bad.
BlockPicture ClassifyBlocks(const BlockLayout& layout,
                            const std::optional<std::vector<uint32_t>>& factory_bad = {});

// The picture as an SVG document: one grid per chip, a cell per block, a legend with the
// counts, and `title` above.
std::string BlockPictureSvg(const BlockPicture& picture, const std::string& title);

}  // namespace tamblin
