/*
 * Turns the raw boot sector of a FAT volume into a checked Geometry, and reads and updates the
 * free-cluster hints of an FSInfo sector. ParseBootSector derives the layout first, then the FAT
 * type, then limits the cluster count. ParseFsInfo needs that finished geometry, since it measures
 * the hints against ClusterCount.
 */
#include "volume/fat_boot_sector.h"

#include <algorithm>
#include <cerrno>

#include "common/byte_order.h"
#include "volume/sector_device.h"

namespace tamblin::fat {

namespace {

constexpr uint32_t kDirEntrySize = 32;

uint32_t Fail(std::string* reason, const char* text) {
  if (reason) *reason = text;
  return EINVAL;
}

}  // namespace

// Fields collect in a local Geometry that is copied to *out only at the end, so a refused sector
// leaves *out unchanged.
uint32_t ParseBootSector(const uint8_t* b, uint64_t device_sectors, Geometry* out,
                         std::string* reason) {
  Geometry g;
  if (LoadLe16(b + 11) != kSectorSize) return Fail(reason, "sector size is not 512 bytes");
  g.SectorsPerCluster = b[13];
  // A power of two shares no bit with the number below it: 8 & 7 is 0 and passes, 6 & 5 is 4 and
  // is refused.
  if (g.SectorsPerCluster == 0 || (g.SectorsPerCluster & (g.SectorsPerCluster - 1)) != 0) {
    return Fail(reason, "sectors per cluster is not a power of two");
  }
  g.ReservedSectors = LoadLe16(b + 14);
  if (g.ReservedSectors == 0) return Fail(reason, "no reserved sectors");
  g.FatCount = b[16];
  if (g.FatCount < 1 || g.FatCount > 2) return Fail(reason, "not one or two FATs");
  g.RootEntries = LoadLe16(b + 17);
  g.TotalSectors = LoadLe16(b + 19) ? LoadLe16(b + 19) : LoadLe32(b + 32);
  if (g.TotalSectors == 0) return Fail(reason, "no sectors");
  if (g.TotalSectors > device_sectors) return Fail(reason, "volume larger than its device");
  // A zero 16-bit FAT size marks the FAT32 layout, whose size field is the 32-bit one at offset
  // 36.
  bool fat32 = LoadLe16(b + 22) == 0;
  g.FatSectors = fat32 ? LoadLe32(b + 36) : LoadLe16(b + 22);
  if (g.FatSectors == 0) return Fail(reason, "no FAT sectors");
  if (fat32 && g.RootEntries != 0) return Fail(reason, "FAT32 layout with a fixed root");
  if (!fat32 && g.RootEntries == 0) return Fail(reason, "no root directory entries");
  uint64_t root_sectors = (uint64_t{g.RootEntries} * kDirEntrySize + kSectorSize - 1) / kSectorSize;
  uint64_t data_start = g.ReservedSectors + uint64_t{g.FatCount} * g.FatSectors + root_sectors;
  // This also guarantees that data_start fits 32 bits and that the subtraction below cannot wrap.
  if (data_start >= g.TotalSectors) return Fail(reason, "no data area");
  g.DataStart = static_cast<uint32_t>(data_start);
  uint64_t clusters = (g.TotalSectors - data_start) / g.SectorsPerCluster;
  if (clusters == 0) return Fail(reason, "no clusters");
  uint64_t fat_bits = 32;
  if (fat32) {
    g.Type = FatType::Fat32;
    if (LoadLe16(b + 42) != 0) return Fail(reason, "unknown FAT32 version");
    uint16_t flags = LoadLe16(b + 40);
    // Bit 7 turns mirroring off and the low four bits then name the FAT in use; otherwise
    // ActiveFat stays -1.
    if (flags & 0x80) {
      g.ActiveFat = flags & 0x0F;
      if (g.ActiveFat >= static_cast<int>(g.FatCount)) return Fail(reason, "no active FAT");
    }
    // The highest cluster number becomes 0x0FFFFFF6, just below the bad-cluster mark 0x0FFFFFF7.
    clusters = std::min<uint64_t>(clusters, 0x0FFFFFF5);
  } else if (clusters < 4085) {
    // The cluster count alone separates the two types: 4084 clusters make FAT12, 4085 make FAT16.
    g.Type = FatType::Fat12;
    fat_bits = 12;
  } else if (clusters < 65525) {
    g.Type = FatType::Fat16;
    fat_bits = 16;
  } else {
    return Fail(reason, "too many clusters for FAT16");
  }
  // Never use a cluster that the FAT has no entry for.
  uint64_t entries = uint64_t{g.FatSectors} * kSectorSize * 8 / fat_bits;
  if (entries < 3) return Fail(reason, "FAT too small");
  // Entries 0 and 1 stand for no cluster. A one-sector FAT12 has 4096 / 12 = 341 entries and so
  // serves 339 clusters at most.
  clusters = std::min(clusters, entries - 2);
  g.ClusterCount = static_cast<uint32_t>(clusters);
  if (fat32) {
    g.RootCluster = LoadLe32(b + 44);
    if (g.RootCluster < 2 || g.RootCluster > g.ClusterCount + 1) {
      return Fail(reason, "root cluster out of range");
    }
    uint32_t info = LoadLe16(b + 48);
    // FSInfo must lie in the reserved area behind the boot sector; any other value counts as none.
    g.FsInfoSector = (info >= 1 && info < g.ReservedSectors) ? info : 0;
  }
  *out = g;
  return 0;
}

bool ParseFsInfo(const uint8_t* sector, const Geometry& g, FsInfo* out) {
  if (LoadLe32(sector) != 0x41615252 || LoadLe32(sector + 484) != 0x61417272 ||
      LoadLe32(sector + 508) != 0xAA550000) {
    return false;
  }
  FsInfo info;
  uint32_t count = LoadLe32(sector + 488);
  uint32_t next = LoadLe32(sector + 492);
  // A rejected count stays kUnknownFreeCount and a rejected hint stays 2, yet the sector is still
  // accepted.
  if (count <= g.ClusterCount) info.FreeCount = count;
  if (next >= 2 && next <= g.ClusterCount + 1) info.NextFree = next;
  *out = info;
  return true;
}

void StoreFsInfo(uint8_t* sector, const FsInfo& info) {
  StoreLe32(sector + 488, info.FreeCount);
  StoreLe32(sector + 492, info.NextFree);
}

}  // namespace tamblin::fat
