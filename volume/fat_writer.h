#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"
#include "volume/fat_boot_sector.h"
#include "volume/fat_table.h"
#include "volume/sector_device.h"

// A small FAT12/FAT16/FAT32 writer: it mounts a volume that starts at sector 0 of a sector
// device (no partition table, as the station's zones are laid out), and creates directories
// and files on it the way Windows does (long names with their 8.3 aliases, both FATs, the
// FSInfo free count). It knows nothing of the drive behind the device: the simulated
// drives' file calls use it, and so can any backend that reads and writes sectors.
//
// The pieces: the boot sector and FSInfo (fat_boot_sector.h), the name rules
// (fat_names.h), directory entries (fat_directory.h), the FAT itself (fat_table.h).
namespace tamblin::fat {

// Not thread-safe; one writer per volume, and nothing else may write the volume while it is
// mounted. Errors are those of platform::VolumeFiles.
class FatWriter {
 public:
  static uint32_t Mount(SectorDevice& device, std::unique_ptr<FatWriter>* out,
                        std::string* reason = nullptr);
  ~FatWriter();
  FatWriter(const FatWriter&) = delete;
  FatWriter& operator=(const FatWriter&) = delete;

  const Geometry& Layout() const { return g_; }
  // Time stamps of new entries; 1980-01-01 00:00 when not set.
  void SetClock(std::function<platform::System::LocalTime()> clock) { clock_ = std::move(clock); }

  uint32_t CreateDirectory(std::string_view path);
  uint32_t CreateFile(std::string_view path, int* file);
  uint32_t Write(int file, std::span<const uint8_t> bytes);
  uint32_t Close(int file);
  bool HasOpenFiles() const { return !files_.empty(); }

  // The free clusters as counted in the FAT (reads the whole FAT).
  uint32_t CountFreeClusters(uint32_t* count) { return table_.CountFree(count); }

  // The bytes of the file `path`, as a host reads them: ENOENT when there is none, EISDIR
  // for a folder, EIO for a chain that does not hold its size.
  uint32_t ReadFile(std::string_view path, std::vector<uint8_t>* out);

  // What is wrong with the volume as a host would find it: FAT copies that differ, a root
  // directory that cannot be read, an FSInfo free count the FAT does not have. Empty when
  // nothing is; an error when the device cannot be read.
  uint32_t Faults(std::vector<std::string>* faults);

 private:
  struct Dir {
    uint32_t Cluster = 0;  // 0: the fixed root of FAT12/16
  };
  // A directory's entries in memory, with the sectors and clusters they came from.
  struct DirImage {
    std::vector<uint64_t> Sectors;
    std::vector<uint32_t> Clusters;
    std::vector<uint8_t> Bytes;
  };
  struct OpenFile {
    uint64_t EntrySector = 0;
    uint32_t EntryOffset = 0;
    uint32_t FirstCluster = 0;
    uint32_t LastCluster = 0;
    uint32_t Clusters = 0;
    uint32_t Size = 0;
  };

  FatWriter(SectorDevice& device, const Geometry& g, const FsInfo& info);

  platform::System::LocalTime Now() const;
  uint64_t ClusterSector(uint32_t cluster) const;
  uint32_t LoadDir(Dir dir, DirImage* image);
  uint32_t Resolve(std::string_view path, Dir* parent, std::u16string* leaf);
  // Resolve, then the parent folder's entries.
  uint32_t ResolveAndLoad(std::string_view path, Dir* parent, std::u16string* leaf,
                          DirImage* image);
  uint32_t AddEntry(Dir dir, DirImage& image, const std::u16string& name, uint8_t attr,
                    uint32_t cluster, std::size_t* short_index);
  uint32_t WriteDirSectors(const DirImage& image, std::size_t first_byte, std::size_t end_byte);
  uint32_t WriteRun(uint32_t cluster, uint32_t offset, std::span<const uint8_t> bytes);

  SectorDevice& device_;
  Geometry g_;
  uint32_t bytes_per_cluster_ = 0;
  FatTable table_;
  std::map<int, OpenFile> files_;
  int next_file_ = 1;
  std::function<platform::System::LocalTime()> clock_;
};

}  // namespace tamblin::fat
