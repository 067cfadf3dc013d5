#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"

// TFAT: the metadata area of one FAT12, FAT16 or FAT32 volume (boot area, both FATs, the root
// directory with the volume label) built as an image file. The data area is not part of the
// image; the zone writer copies the image to the start of the zone, whose first sector is the
// boot sector (no partition table).
namespace tamblin {

// FatType values: the partition-type numbers of the three systems.
inline constexpr uint8_t kFatType12 = 1;
inline constexpr uint8_t kFatType16 = 6;
inline constexpr uint8_t kFatType32 = 11;

// Boot modes: what the BPB's geometry and the FAT32 boot-code sectors are made for.
inline constexpr uint8_t kBootModeZip32 = 0;  // ZIP, 32 sectors per track
inline constexpr uint8_t kBootModeZip63 = 1;  // ZIP, 63 sectors per track
inline constexpr uint8_t kBootModeHdd = 2;    // hard disk
inline constexpr uint8_t kBootModeCd = 3;     // CD boot
inline constexpr uint8_t kBootModeNone = 4;   // not bootable
inline constexpr uint8_t kBootModeCount = 5;

// "FAT12", "FAT16" or "FAT32" for a FatType value, "?" for another.
const char* FatTypeName(uint8_t fat_type);

class TFAT {
 public:
  // size: the volume in 512-byte sectors; volumeLabel: up to 11 bytes (more are cut), nullptr
  // or "" for none; bytesPerSector: 512 (the only size the station uses; any other makes a
  // volume that CreateImage refuses).
  TFAT(uint32_t size, std::filesystem::path file_name, uint8_t boot_mode, const char* volume_label,
       uint16_t bytes_per_sector = 512);
  TFAT(const TFAT&) = delete;
  TFAT& operator=(const TFAT&) = delete;

  // Writes the image file and returns its size in bytes, also kept in SectorsWritten. Returns 0
  // with the reason in Error() when the volume cannot hold a file system (fewer than 4
  // sectors, another sector size) or the file cannot be written. The image goes through
  // platform::AtomicFileWriter with `options`: a failure leaves whatever was at the path as it
  // was, so nobody copies a short image to a drive and nothing but our own file is removed.
  uint32_t CreateImage(const platform::OutputOptions& options = {});
  // Why the last CreateImage returned 0.
  const std::string& Error() const { return error_; }

  // The bytes CreateImage writes; empty when the volume cannot hold a file system.
  std::vector<uint8_t> ImageBytes() const;

  // False for a volume that cannot hold a file system.
  bool Valid() const { return valid_; }

  uint8_t FatType() const { return fat_type_; }
  uint8_t BootMode() const { return boot_mode_; }
  uint32_t TotalSectors() const { return total_sectors_; }
  const std::filesystem::path& FileName() const { return file_name_; }
  uint32_t FatSectors() const { return fat_sectors_; }
  const char* VolumeLabel() const { return volume_label_; }
  // FAT12/16: the first root-directory sector; FAT32: the first sector of the root cluster.
  uint32_t FirstDataSector() const { return first_data_sector_; }
  uint16_t BytesPerSector() const { return bytes_per_sector_; }
  // Sectors written so far; after CreateImage, the image size in bytes.
  uint32_t SectorsWritten() const { return sectors_written_; }

  uint8_t SectorsPerCluster() const { return sectors_per_cluster_; }
  uint16_t ReservedSectors() const { return reserved_sectors_; }
  uint8_t FatCount() const { return fat_count_; }
  uint16_t RootEntries() const { return root_entries_; }
  // Sectors of the root directory in the image: FAT12/16 its fixed area, FAT32 its cluster.
  uint32_t RootDirectorySectors() const { return root_dir_sectors_; }
  // The sector count the boot sector announces (TotalSectors unless capped, see the .cpp).
  uint32_t AnnouncedSectors() const { return announced_sectors_; }
  // Data clusters of the announced volume.
  uint32_t ClusterCount() const { return cluster_count_; }
  // The image's length in sectors, known before it is built.
  uint32_t ImageSectors() const;

 private:
  template <class Sink>
  bool Emit(Sink& sink) const;
  void FillBootSector(uint8_t* sector) const;
  void FillFsInfo(uint8_t* sector) const;
  void FillFirstFatSector(uint8_t* sector) const;
  void FillLabelSector(uint8_t* sector) const;
  bool HasLabel() const;
  void LabelName(uint8_t* name) const;

  uint8_t fat_type_ = kFatType12;
  uint8_t boot_mode_ = kBootModeNone;
  uint32_t total_sectors_ = 0;
  std::filesystem::path file_name_;
  uint32_t fat_sectors_ = 0;
  char volume_label_[12] = {};
  uint32_t first_data_sector_ = 0;
  uint16_t bytes_per_sector_ = 512;
  uint32_t sectors_written_ = 0;

  bool valid_ = false;
  uint8_t sectors_per_cluster_ = 1;
  uint16_t reserved_sectors_ = 1;
  uint8_t fat_count_ = 2;
  uint16_t root_entries_ = 1024;
  uint32_t root_dir_sectors_ = 0;
  uint32_t announced_sectors_ = 0;
  uint32_t cluster_count_ = 0;
  std::string error_;
};

}  // namespace tamblin
