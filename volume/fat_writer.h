#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/system.h"

// A small FAT12/FAT16/FAT32 writer: it mounts a volume that starts at sector 0 of a sector
// device (no partition table, as the station's zones are laid out), and creates directories
// and files on it the way Windows does (long names with their 8.3 aliases, both FATs, the
// FSInfo free count). The simulated drives use it for the file calls on their volumes.
namespace tamblin::platform::fat {

inline constexpr uint32_t kSectorSize = 512;

// Whole 512-byte sectors of a device. Every call returns 0 or an errno value.
class SectorDevice {
 public:
  virtual ~SectorDevice() = default;
  virtual uint32_t SectorCount(uint64_t* count) = 0;
  virtual uint32_t Read(uint64_t sector, uint32_t count, uint8_t* out) = 0;
  virtual uint32_t Write(uint64_t sector, uint32_t count, const uint8_t* data) = 0;
};

enum class FatType : uint8_t { Fat12, Fat16, Fat32 };

// The geometry of a boot sector, checked against the device's size. EINVAL (with a reason)
// for anything that is not a FAT volume this writer can handle.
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
uint32_t ParseBootSector(const uint8_t* sector, uint64_t deviceSectors, Geometry* out,
                         std::string* reason);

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
  void SetClock(std::function<System::LocalTime()> clock) { clock_ = std::move(clock); }

  uint32_t CreateDirectory(std::string_view path);
  uint32_t CreateFile(std::string_view path, int* file);
  uint32_t Write(int file, std::span<const uint8_t> bytes);
  uint32_t Close(int file);
  bool HasOpenFiles() const { return !files_.empty(); }

  // The free clusters as counted in the FAT (reads the whole FAT).
  uint32_t CountFreeClusters(uint32_t* count);

 private:
  struct Dir {
    uint32_t Cluster = 0;  // 0: the fixed root of FAT12/16
  };
  struct DirImage {
    std::vector<uint64_t> Sectors;
    std::vector<uint32_t> Clusters;
    std::vector<uint8_t> Bytes;
  };
  struct Found {
    std::size_t Index = 0;  // entry index of the short entry
    uint8_t Attr = 0;
    uint32_t Cluster = 0;
    uint32_t Size = 0;
  };
  struct OpenFile {
    uint64_t EntrySector = 0;
    uint32_t EntryOffset = 0;
    uint32_t FirstCluster = 0;
    uint32_t LastCluster = 0;
    uint32_t Clusters = 0;
    uint32_t Size = 0;
  };

  FatWriter(SectorDevice& device, const Geometry& g);

  uint32_t FatSector(uint32_t sector, uint8_t** data);
  uint32_t GetEntry(uint32_t cluster, uint32_t* value);
  uint32_t SetEntry(uint32_t cluster, uint32_t value);
  uint32_t FlushFat();
  uint32_t Next(uint32_t cluster, uint32_t* next, bool* end);
  uint32_t FindFree(uint32_t count, std::vector<uint32_t>* out);
  uint32_t ChainOf(uint32_t first, uint32_t limit, std::vector<uint32_t>* out);
  uint32_t UpdateFsInfo();

  uint64_t ClusterSector(uint32_t cluster) const;
  uint32_t LoadDir(Dir dir, DirImage* image);
  bool Lookup(const DirImage& image, const std::u16string& name, Found* found) const;
  uint32_t Resolve(std::string_view path, Dir* parent, std::u16string* leaf);
  uint32_t AddEntry(Dir dir, DirImage& image, const std::u16string& name, uint8_t attr,
                    uint32_t cluster, std::size_t* sfnIndex);
  uint32_t WriteDirSectors(const DirImage& image, std::size_t firstByte, std::size_t endByte);
  uint32_t WriteRun(uint32_t cluster, uint32_t offset, std::span<const uint8_t> bytes);
  void Stamp(uint8_t* entry, bool creation) const;

  SectorDevice& dev_;
  Geometry g_;
  uint32_t bytesPerCluster_ = 0;
  std::unordered_map<uint32_t, std::vector<uint8_t>> fatCache_;
  std::map<uint32_t, bool> fatDirty_;
  uint32_t freeCount_ = 0xFFFFFFFF;  // from FSInfo; unknown when 0xFFFFFFFF
  uint32_t nextFree_ = 2;
  std::map<int, OpenFile> files_;
  int nextFile_ = 1;
  std::function<System::LocalTime()> clock_;
};

}  // namespace tamblin::platform::fat
