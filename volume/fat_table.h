#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "volume/fat_boot_sector.h"
#include "volume/sector_device.h"

// The file allocation table of a mounted volume, on its device: entries read through a
// cache of FAT sectors and changed there, changes written to every FAT in use when flushed,
// chains followed with a bound, free clusters found from a hint, and the FSInfo counts kept.
namespace tamblin::fat {

// Not thread-safe; it belongs to one writer.
class FatTable {
 public:
  FatTable(SectorDevice& device, const Geometry& geometry, const FsInfo& info);

  // The entry of `cluster`, without the reserved top bits of FAT32.
  uint32_t Get(uint32_t cluster, uint32_t* value);
  // Changes an entry in the cache; nothing reaches the device before Flush().
  uint32_t Set(uint32_t cluster, uint32_t value);
  // Writes the changed sectors to each FAT in use. After a failed write the cache is
  // dropped, as what the device holds is unknown.
  uint32_t Flush();
  // Forgets the changes not flushed yet, and the cache with them.
  void Discard();

  // The clusters of the chain from `first`; EIO for a chain that leaves the volume, meets
  // a free or bad entry, or runs past `limit` clusters (a loop).
  uint32_t Chain(uint32_t first, uint32_t limit, std::vector<uint32_t>* out);
  // `count` free clusters from the next-free hint on, wrapping around; ENOSPC with none
  // taken when there are fewer. They are not marked: the caller links them with Set().
  uint32_t FindFree(uint32_t count, std::vector<uint32_t>* out);
  // The free clusters as the FAT counts them (reads the whole FAT).
  uint32_t CountFree(uint32_t* count);

  // Keeps FSInfo's free count in step with clusters taken into chains or given back.
  void Took(uint32_t clusters);
  void Gave(uint32_t first, uint32_t clusters);
  // Writes FSInfo's counts, when the volume has an FSInfo sector of its own.
  uint32_t WriteFsInfo();
  // The free count FSInfo holds (kept in step with Took and Gave), or kUnknownFreeCount.
  uint32_t FreeCountTold() const { return g_.FsInfoSector ? info_.FreeCount : kUnknownFreeCount; }

 private:
  uint32_t Sector(uint32_t sector, uint8_t** data);
  uint32_t Next(uint32_t cluster, uint32_t* next, bool* end);

  SectorDevice& device_;
  Geometry g_;
  FsInfo info_;
  std::unordered_map<uint32_t, std::vector<uint8_t>> cache_;
  std::map<uint32_t, bool> dirty_;
};

}  // namespace tamblin::fat
