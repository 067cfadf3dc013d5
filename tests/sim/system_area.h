#pragma once

// Writes a drive's system area with raw flash commands, laid out as a production run
// leaves it (configuration sector, code image, block list, SYSINFO, two mapping table
// copies, empty-block table), so that tests can boot the virtual drive from it.
#include <cstdint>
#include <string>
#include <vector>

#include "sim/drive_description.h"
#include "tests/sim/sim_host.h"

namespace tamblin::sim::testing {

struct SystemAreaSpec {
  bool Loader = false;        // configuration byte 30: 0x88 loader, else 0x11
  std::vector<uint8_t> Code;  // the firmware image
  uint32_t CodeLengthKb = 0;  // the library row's length; 0: the image's size
  uint8_t Speed = 0x03;       // patched after the marker (0x11 in a loader pass)
  int ZoneCount = 1;
  uint16_t ZoneBlocks[3] = {0, 0, 0};  // 0 in zone 1: all logical blocks
  uint8_t ZoneTypes[3] = {128, 128, 128};
  bool Zone2Hidden = false;
  bool Zone1WriteProtect = false;
  uint16_t ReservedBlocks = 4;
  bool Flash2 = false;  // bytes 6-11 carry the areas' sizes
  uint16_t VendorId = 0x0951, ProductId = 0x1603;
  std::string VendorText = "ACME    ";
  std::string ProductText = "Flash Disk      ";
  std::string SerialText = "2026121200000003";
};

struct SystemArea {
  uint32_t Status = 0;            // of the first failed command
  std::vector<uint16_t> Mapping;  // logical block -> physical block
  uint16_t Words[27] = {};
  uint16_t LogicalBlocks = 0;
};

// Block 0 as a production run writes it: the configuration sector (zone 1 of
// `logical_blocks` unless the spec sizes it), the code from the second page, the end-of-code
// marker and the block list of `list_words`, the first of them the SYSINFO block.
std::vector<uint8_t> BlockZeroBytes(const FlashGeometry& g, const SystemAreaSpec& spec,
                                    uint16_t logical_blocks, const uint16_t list_words[3]);

// Writes the first area's system area of `g`, skipping the blocks in `bad`.
SystemArea WriteSystemArea(Host& host, const FlashGeometry& g, const std::vector<uint32_t>& bad,
                           const SystemAreaSpec& spec);

// Writes `data` (whole sectors) at logical sector `lba` through the mapping table with raw
// commands, as the zone writer does: erase the block, then program it.
uint32_t WriteLogical(Host& host, const FlashGeometry& g, const std::vector<uint16_t>& mapping,
                      uint32_t lba, const std::vector<uint8_t>& data);

// Writes the tables of a second area of `blocks` blocks that starts at raw sector
// `base_sector`, as an earlier run left them with its blocks 7 and 40 bad: roles in blocks
// 1 to 6 (SYSINFO in 2, the mapping table in 4), empty blocks 6 and 8 to 22, mapping 23 on
// without 40. Returns the first failed write's status, or 0.
uint32_t WriteSecondAreaTables(Host& host, uint32_t base_sector, uint32_t sectors_per_block,
                               uint16_t blocks);

}  // namespace tamblin::sim::testing
