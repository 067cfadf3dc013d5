#pragma once

#include <cstdint>
#include <string>

// The boot sector of a FAT volume that starts at sector 0, read into the layout the writer
// works with, and the FSInfo sector of FAT32. Pure parsing: bytes in, values out, no device.
namespace tamblin::fat {

enum class FatType : uint8_t { Fat12, Fat16, Fat32 };

struct Geometry {
  FatType Type = FatType::Fat12;
  uint32_t SectorsPerCluster = 0;
  uint32_t ReservedSectors = 0;
  uint32_t FatCount = 0;
  uint32_t FatSectors = 0;
  uint32_t RootEntries = 0;   // FAT12/16
  uint32_t RootCluster = 0;   // FAT32
  uint32_t FsInfoSector = 0;  // FAT32; 0: none
  uint32_t TotalSectors = 0;
  uint32_t DataStart = 0;
  uint32_t ClusterCount = 0;  // clusters 2 .. ClusterCount + 1
  int ActiveFat = -1;         // FAT32 without mirroring: the only FAT in use
};

// The geometry of the 512-byte boot sector `sector`, checked against the device's size in
// sectors. EINVAL (with a reason) for anything that is not a FAT volume the writer can
// handle. The cluster count never exceeds what the FAT has entries for.
uint32_t ParseBootSector(const uint8_t* sector, uint64_t device_sectors, Geometry* out,
                         std::string* reason);

inline constexpr uint32_t kUnknownFreeCount = 0xFFFFFFFF;

// What FSInfo tells of the free clusters. A count or hint outside the volume is not taken.
struct FsInfo {
  uint32_t FreeCount = kUnknownFreeCount;
  uint32_t NextFree = 2;
};

// The FSInfo sector of a volume of geometry `g`; false when its three signatures are not
// all there (then it is not ours to update).
bool ParseFsInfo(const uint8_t* sector, const Geometry& g, FsInfo* out);

// Stores the counts into an FSInfo sector, leaving the rest of it as it is.
void StoreFsInfo(uint8_t* sector, const FsInfo& info);

}  // namespace tamblin::fat
