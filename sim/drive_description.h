#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tamblin::sim {

inline constexpr int kChipPositions = 8;
using ChipId = std::array<uint8_t, 8>;  // d0..d7 as the chip sends them

// Where each block and sector of a drive's flash lies. Blocks are numbered globally: the
// chips of the first area one after another, then the blocks of the second area (when
// there is one). Sector addresses (512 bytes) follow the same order, each block taking its
// own area's sectors per block.
struct FlashGeometry {
  uint32_t ChipCount = 1;
  uint32_t BlocksPerChip = 0;
  uint32_t PagesPerBlock = 0;
  uint32_t SectorsPerPage = 0;
  uint32_t Area2Blocks = 0;  // 0: no second area
  uint32_t Area2PagesPerBlock = 0;
  uint32_t Area2SectorsPerPage = 0;

  uint32_t Area1Blocks() const { return ChipCount * BlocksPerChip; }
  uint32_t TotalBlocks() const { return Area1Blocks() + Area2Blocks; }
  uint32_t Area1SectorsPerBlock() const { return PagesPerBlock * SectorsPerPage; }
  uint32_t Area2SectorsPerBlock() const { return Area2PagesPerBlock * Area2SectorsPerPage; }
  uint32_t SectorsPerBlock(uint32_t block) const {
    return block < Area1Blocks() ? Area1SectorsPerBlock() : Area2SectorsPerBlock();
  }
  uint32_t SectorsPerPageOf(uint32_t block) const {
    return block < Area1Blocks() ? SectorsPerPage : Area2SectorsPerPage;
  }
  uint64_t Area1Sectors() const { return uint64_t{Area1Blocks()} * Area1SectorsPerBlock(); }
  uint64_t TotalSectors() const {
    return Area1Sectors() + uint64_t{Area2Blocks} * Area2SectorsPerBlock();
  }
  uint64_t FirstSector(uint32_t block) const;
  // The block that holds `sector` and the sector's place in it; false beyond the flash.
  bool Locate(uint64_t sector, uint32_t* block, uint32_t* sector_in_block) const;
};

// What a virtual drive is made of: its chips, their geometry, the blocks that left the
// factory bad, and the identity its ROM presents before any firmware has been written.
struct DriveDescription {
  // ID bytes per chip position; positions not listed answer AbsentIdByte eight times.
  std::vector<ChipId> ChipIds{{0xEC, 0xDA, 0x10, 0x95, 0x44, 0x00, 0x00, 0x00}};
  uint8_t AbsentIdByte = 0x00;
  uint32_t BlocksPerChip = 2048;
  uint32_t PagesPerBlock = 64;
  uint32_t SectorsPerPage = 4;
  uint32_t Area2Blocks = 0;
  uint32_t Area2PagesPerBlock = 0;
  uint32_t Area2SectorsPerPage = 0;
  std::vector<uint32_t> FactoryBadBlocks;  // global block numbers
  std::string CellType = "SLC";            // "SLC" or "MLC": default timings

  // The ROM's identity.
  uint16_t VendorId = 0x1E3D;
  uint16_t ProductId = 0x0001;
  std::string Manufacturer = "Tamblin";
  std::string Product = "Virtual Flash";
  std::string Serial = "0000000000000001";
  std::string InquiryVendor = "Tamblin";
  std::string InquiryProduct = "Virtual ROM";
  std::string RomRevision = "1.0A";  // "1.0A" or "1.1A"

  ChipId IdAt(int position) const;
  static bool ChipAnswers(const ChipId& id);
  // Chips present: the positions whose ID answers. Their flash is numbered in position
  // order without gaps (a double-die part answering at positions 0 and 2 gives chips 0 and
  // 1); a drive where no position answers has no flash at all.
  uint32_t ChipCount() const;
  FlashGeometry Geometry() const;
  // Empty when the description can make a drive, else what is wrong with it.
  std::string Validate() const;
};

nlohmann::json DescriptionToJson(const DriveDescription& d);
// False with *error set when the JSON is not a valid description.
bool DescriptionFromJson(const nlohmann::json& j, DriveDescription* d, std::string* error);

inline constexpr const char* kDescriptionFileName = "drive.json";
bool LoadDescription(const std::filesystem::path& file, DriveDescription* d, std::string* error);
bool SaveDescription(const std::filesystem::path& file, const DriveDescription& d,
                     std::string* error);

// "EC DA 10 95 44" (spaces optional, up to 8 bytes, missing bytes 0) as chip ID bytes.
bool ParseChipId(const std::string& text, ChipId* id);
std::string ChipIdText(const ChipId& id);

}  // namespace tamblin::sim
