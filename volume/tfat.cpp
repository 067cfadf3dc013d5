#include "volume/tfat.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "common/byte_order.h"
#include "volume/dos/dos_files.h"

namespace tamblin {

namespace {

constexpr uint32_t kSectorSize = 512;

// Size limits of the type choice, in sectors.
constexpr uint32_t kFat16FromSectors = 8400;
constexpr uint32_t kFat32FromSectors = 4194304;

// Volumes up to this size get one FAT.
constexpr uint32_t kOneFatUpTo = 64;

// A boot sector, a FAT and a one-sector root directory, and one data cluster.
constexpr uint32_t kMinSectors = 4;

constexpr uint16_t kRootEntries = 1024;
// The root directory of a volume too small for 1024 entries: one sector.
constexpr uint16_t kSmallRootEntries = kSectorSize / 32;

constexpr uint16_t kFat32ReservedSectors = 32;
constexpr uint32_t kRootCluster = 2;

// The cluster counts that decide the type for every system that reads the volume.
constexpr uint32_t kMaxFat12Clusters = 4084;
constexpr uint32_t kMaxFat16Clusters = 65524;
constexpr uint32_t kMaxFat32Clusters = 0x0FFFFFF4;

constexpr const char* kLabelForbidden = "\"*+,./:;<=>?[\\]|";

struct ClusterRow {
  uint32_t Limit;
  uint8_t SectorsPerCluster;
};

// The first row whose limit is at least the volume's size gives its cluster size.
constexpr std::array<ClusterRow, 7> kFat16Clusters = {
    {{8400, 0}, {32680, 2}, {262144, 4}, {524288, 8}, {1048576, 16}, {2097152, 32}, {4194304, 64}}};
constexpr std::array<ClusterRow, 7> kFat32Clusters = {{{66600, 0},
                                                       {262144, 2},
                                                       {524288, 4},
                                                       {16777216, 8},
                                                       {33554432, 16},
                                                       {67108864, 32},
                                                       {4294967295u, 64}}};

// A row of 0 sectors per cluster (the FAT16 row of exactly 8,400 sectors; the FAT32 one is
// below the FAT32 sizes) would make clusters of nothing and a division by zero in the heads
// field: such a volume takes the next row, as a volume one sector larger does.
uint8_t SectorsPerClusterFor(const std::array<ClusterRow, 7>& table, uint32_t sectors) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].Limit < sectors) continue;
    for (std::size_t j = i; j < table.size(); ++j) {
      if (table[j].SectorsPerCluster != 0) return table[j].SectorsPerCluster;
    }
  }
  return table.back().SectorsPerCluster;
}

std::span<const uint8_t, kSectorSize> Template(BootSectorKind kind) {
  return BootSectorTemplate(kind);
}

// Writes the image to a file: sectors as they come, zero runs from one shared zero block.
class FileSink {
 public:
  explicit FileSink(platform::AtomicFileWriter* writer) : writer_(writer) {}
  bool Sector(const uint8_t* bytes) { return writer_->Write({bytes, kSectorSize}); }
  // Mostly-empty FATs: a file gets holes, so only the few written sectors reach the disk.
  bool Zeros(uint64_t sectors) { return writer_->WriteZeros(sectors * kSectorSize); }

 private:
  platform::AtomicFileWriter* writer_;
};

class MemorySink {
 public:
  explicit MemorySink(std::vector<uint8_t>* out) : out_(out) {}
  bool Sector(const uint8_t* bytes) {
    out_->insert(out_->end(), bytes, bytes + kSectorSize);
    return true;
  }
  bool Zeros(uint64_t sectors) {
    out_->resize(out_->size() + static_cast<std::size_t>(sectors * kSectorSize), 0);
    return true;
  }

 private:
  std::vector<uint8_t>* out_;
};

}  // namespace

const char* FatTypeName(uint8_t fat_type) {
  switch (fat_type) {
    case kFatType12:
      return "FAT12";
    case kFatType16:
      return "FAT16";
    case kFatType32:
      return "FAT32";
    default:
      return "?";
  }
}

TFAT::TFAT(uint32_t size, std::filesystem::path file_name, uint8_t boot_mode,
           const char* volume_label, uint16_t bytes_per_sector)
    : boot_mode_(boot_mode), file_name_(std::move(file_name)), bytes_per_sector_(bytes_per_sector) {
  if (volume_label != nullptr) {
    // Leading blanks and the characters no label may hold would make a volume that checkers
    // repair by removing the label: the blanks are dropped, the characters become '_'. Bytes
    // from 0x80 are the code page's characters and stay.
    while (*volume_label == ' ') ++volume_label;
    for (std::size_t i = 0; i < 11 && volume_label[i] != '\0'; ++i) {
      char c = volume_label[i];
      bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
      volume_label_[i] = control || std::strchr(kLabelForbidden, c) != nullptr ? '_' : c;
    }
  }
  if (bytes_per_sector == 0) return;
  uint64_t total = uint64_t{size} * kSectorSize / bytes_per_sector;
  total_sectors_ = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
  // The layout below counts 16 directory entries and 256 FAT16 entries to a sector.
  if (bytes_per_sector != kSectorSize || total_sectors_ < kMinSectors) return;
  valid_ = true;

  fat_type_ = total_sectors_ < kFat16FromSectors   ? kFatType12
              : total_sectors_ < kFat32FromSectors ? kFatType16
                                                   : kFatType32;
  bool fat32 = fat_type_ == kFatType32;
  sectors_per_cluster_ = fat_type_ == kFatType12 ? 1
                         : fat32 ? SectorsPerClusterFor(kFat32Clusters, total_sectors_)
                                 : SectorsPerClusterFor(kFat16Clusters, total_sectors_);
  reserved_sectors_ = fat32 ? kFat32ReservedSectors : 1;
  fat_count_ = total_sectors_ <= kOneFatUpTo ? 1 : 2;

  // FAT size by the published computation. A FAT12/16 volume whose 1024-entry root directory
  // would leave no data cluster (every volume of 64 sectors or fewer, and 65 to 67) gets a
  // one-sector root directory, and its boot sector says so (16 entries): announcing 1024
  // entries there would put the directory past the volume's end.
  auto layout = [&](uint16_t root_entries) {
    root_entries_ = root_entries;
    uint64_t root_dir_sectors =
        (uint64_t{root_entries} * 32 + bytes_per_sector_ - 1) / bytes_per_sector_;
    uint64_t a = total_sectors_ - reserved_sectors_ - root_dir_sectors;
    uint64_t b = 256u * sectors_per_cluster_ + fat_count_;
    if (fat32) b /= 2;
    uint64_t fat = (a + b - 1) / b;
    uint64_t per_unit = bytes_per_sector_ / kSectorSize;
    fat = (fat + per_unit - 1) / per_unit;
    if (!fat32 && fat == 0) fat = 1;
    fat_sectors_ = static_cast<uint32_t>(fat);
    if (fat32) {
      first_data_sector_ = fat_count_ * fat_sectors_ + kFat32ReservedSectors +
                           (kRootCluster - 2) * sectors_per_cluster_;
      root_dir_sectors_ = sectors_per_cluster_;
      return uint64_t{fat_count_} * fat_sectors_ + kFat32ReservedSectors;
    }
    first_data_sector_ = fat_count_ * fat_sectors_ + 1;
    root_dir_sectors_ = static_cast<uint32_t>(root_dir_sectors);
    return uint64_t{first_data_sector_} + root_dir_sectors;
  };
  uint64_t data_start = fat32 ? layout(0) : layout(kRootEntries);
  if (!fat32 && data_start + sectors_per_cluster_ > total_sectors_) {
    data_start = layout(kSmallRootEntries);
  }

  // Every system takes the FAT type from the cluster count, not from the label or the size.
  // Below 4,085 clusters the volume is FAT12 (with FAT12's reserved entries), from there
  // FAT16, whatever the size rule said; so the reserved entries always read as a clean volume.
  cluster_count_ = static_cast<uint32_t>((total_sectors_ - data_start) / sectors_per_cluster_);
  if (!fat32) fat_type_ = cluster_count_ <= kMaxFat12Clusters ? kFatType12 : kFatType16;
  // A volume may hold more clusters than its type or its FAT allows: beyond 65,524 clusters a
  // FAT16 volume is FAT32 to some systems and refused by others, and the computation above
  // leaves one or two clusters without a FAT entry on FAT16 volumes of one sector per cluster.
  // Such a volume announces only the sectors of the clusters it can hold; the few sectors left
  // at its end are unused. The layout stays as computed.
  uint32_t entry_bits = fat_type_ == kFatType12 ? 12 : fat_type_ == kFatType16 ? 16 : 32;
  uint64_t max_clusters = uint64_t{fat_sectors_} * bytes_per_sector_ * 8 / entry_bits - 2;
  max_clusters = std::min<uint64_t>(max_clusters, fat_type_ == kFatType12   ? kMaxFat12Clusters
                                                  : fat_type_ == kFatType16 ? kMaxFat16Clusters
                                                                            : kMaxFat32Clusters);
  announced_sectors_ = total_sectors_;
  if (cluster_count_ > max_clusters) {
    cluster_count_ = static_cast<uint32_t>(max_clusters);
    announced_sectors_ = static_cast<uint32_t>(data_start + max_clusters * sectors_per_cluster_);
  }
}

uint32_t TFAT::ImageSectors() const {
  if (!valid_) return 0;
  return reserved_sectors_ + uint32_t{fat_count_} * fat_sectors_ + root_dir_sectors_;
}

void TFAT::FillBootSector(uint8_t* s) const {
  bool fat32 = fat_type_ == kFatType32;
  auto tmpl = Template(fat32 ? BootSectorKind::Fat32 : BootSectorKind::Fat12And16);
  std::memcpy(s, tmpl.data(), kSectorSize);
  const uint8_t jump[3] = {0xEB, static_cast<uint8_t>(fat32 ? 0x58 : 0x3C), 0x90};
  std::memcpy(s, jump, 3);
  std::memcpy(s + 3, "MSWIN4.1", 8);
  StoreLe16(s + 11, bytes_per_sector_);
  s[13] = sectors_per_cluster_;
  StoreLe16(s + 14, reserved_sectors_);
  s[16] = fat_count_;
  StoreLe16(s + 17, root_entries_);
  StoreLe16(s + 19, static_cast<uint16_t>(announced_sectors_ <= 0xFFFF ? announced_sectors_ : 0));
  s[21] = 0xF8;
  StoreLe16(s + 22, static_cast<uint16_t>(fat32 ? 0 : fat_sectors_));
  bool track63 = fat32 || boot_mode_ == kBootModeZip63 || boot_mode_ == kBootModeHdd;
  StoreLe16(s + 24, track63 ? 63 : 32);
  // Heads of 0 (volumes under 1023 clusters, or a count that truncates to 0) make CHS
  // arithmetic divide by zero, and tools refuse such a volume: 1 head at least.
  uint16_t heads = static_cast<uint16_t>(total_sectors_ / (sectors_per_cluster_ * 1023u));
  StoreLe16(s + 26, heads == 0 ? 1 : heads);
  // 63 hidden sectors for FAT32 in every boot mode; 32 only for FAT12/16 outside HDD mode.
  StoreLe32(s + 28, fat32 || boot_mode_ == kBootModeHdd ? 63 : 32);
  StoreLe32(s + 32, announced_sectors_ > 0xFFFF ? announced_sectors_ : 0);
  uint8_t* ext = s + 36;
  if (fat32) {
    StoreLe32(s + 36, fat_sectors_);
    StoreLe16(s + 40, 0);
    StoreLe16(s + 42, 0);
    StoreLe32(s + 44, kRootCluster);
    StoreLe16(s + 48, 1);
    StoreLe16(s + 50, 6);
    std::memset(s + 52, 0, 12);
    ext = s + 64;
  }
  ext[0] = 0x80;
  ext[1] = 0;
  ext[2] = 0x29;
  // ext[3..6]: the template's volume id. The label goes here as well as into the root
  // directory: checkers and some systems take a boot sector that still says "NO NAME" beside a
  // labelled root directory for a damaged volume.
  uint8_t label[11];
  LabelName(label);
  std::memcpy(ext + 7, label, 11);
  std::memcpy(ext + 18, fat32 ? "FAT32   " : fat_type_ == kFatType12 ? "FAT12   " : "FAT16   ", 8);
  s[510] = 0x55;
  s[511] = 0xAA;
}

void TFAT::FillFsInfo(uint8_t* s) const {
  std::memset(s, 0, kSectorSize);
  std::memcpy(s, "RRaA", 4);
  std::memcpy(s + 484, "rrAa", 4);
  // The free count is known exactly (every cluster but the root directory's): checkers take an
  // unknown one on a fresh volume for an error.
  StoreLe32(s + 488, cluster_count_ - 1);
  StoreLe32(s + 492, 2);
  s[510] = 0x55;
  s[511] = 0xAA;
}

void TFAT::FillFirstFatSector(uint8_t* s) const {
  std::memset(s, 0, kSectorSize);
  static constexpr uint8_t kFat12[] = {0xF8, 0xFF, 0xFF};
  static constexpr uint8_t kFat16[] = {0xF8, 0xFF, 0xFF, 0xFF};
  static constexpr uint8_t kFat32[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF,
                                       0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  switch (fat_type_) {
    case kFatType12:
      std::memcpy(s, kFat12, sizeof kFat12);
      break;
    case kFatType16:
      std::memcpy(s, kFat16, sizeof kFat16);
      break;
    default:
      std::memcpy(s, kFat32, sizeof kFat32);
      break;
  }
}

bool TFAT::HasLabel() const {
  // A label of blanks only is no label: an entry of blanks names nothing.
  return !std::all_of(volume_label_, volume_label_ + std::strlen(volume_label_),
                      [](char c) { return c == ' '; });
}

void TFAT::LabelName(uint8_t* name) const {
  std::memcpy(name, "NO NAME    ", 11);
  if (!HasLabel()) return;
  std::memset(name, ' ', 11);
  std::memcpy(name, volume_label_, std::strlen(volume_label_));
}

void TFAT::FillLabelSector(uint8_t* s) const {
  std::memset(s, 0, kSectorSize);
  if (!HasLabel()) return;
  LabelName(s);
  // 0xE5 first would mark the entry deleted; directories store such a name with 0x05.
  if (s[0] == 0xE5) s[0] = 0x05;
  s[11] = 0x08;
}

template <class Sink>
bool TFAT::Emit(Sink& sink) const {
  uint8_t sector[kSectorSize];
  uint8_t boot[kSectorSize];
  FillBootSector(boot);
  if (!sink.Sector(boot)) return false;
  uint64_t written = 1;

  if (fat_type_ == kFatType32) {
    uint8_t fs_info[kSectorSize];
    FillFsInfo(fs_info);
    auto second = Template(BootSectorKind::Fat32Second);
    uint8_t third[kSectorSize] = {};  // sector 2, and its backup at 8
    if (boot_mode_ == kBootModeNone) {
      third[510] = 0x55;
      third[511] = 0xAA;
    } else {
      std::memcpy(third, second.data(), kSectorSize);
    }
    uint8_t last[kSectorSize] = {};  // sector 12
    std::memcpy(last, second.data() + 1, 508);
    last[510] = 0x55;
    last[511] = 0xAA;
    bool ok = sink.Sector(fs_info) && sink.Sector(third);
    for (int i = 3; ok && i <= 5; ++i) {
      ok = boot_mode_ == kBootModeNone ? sink.Zeros(1) : sink.Sector(second.data());
    }
    ok = ok && sink.Sector(boot) && sink.Sector(fs_info) && sink.Sector(third) && sink.Zeros(3) &&
         sink.Sector(last) && sink.Zeros(kFat32ReservedSectors - 13);
    if (!ok) return false;
    written = kFat32ReservedSectors;
  }

  FillFirstFatSector(sector);
  for (int f = 0; f < fat_count_; ++f) {
    if (!sink.Sector(sector) || !sink.Zeros(fat_sectors_ - 1)) return false;
    written += fat_sectors_;
  }

  if (written < first_data_sector_) {
    if (!sink.Zeros(first_data_sector_ - written)) return false;
    written = first_data_sector_;
  }
  FillLabelSector(sector);
  return sink.Sector(sector) && sink.Zeros(root_dir_sectors_ - 1);
}

std::vector<uint8_t> TFAT::ImageBytes() const {
  std::vector<uint8_t> out;
  if (!valid_) return out;
  out.reserve(std::size_t{ImageSectors()} * kSectorSize);
  MemorySink sink(&out);
  Emit(sink);
  return out;
}

uint32_t TFAT::CreateImage(const platform::OutputOptions& options) {
  sectors_written_ = 0;
  error_.clear();
  if (!valid_) {
    error_ = "no FAT file system fits: it takes 4 sectors of 512 bytes at least";
    return 0;
  }
  platform::AtomicFileWriter writer(file_name_, options);
  FileSink sink(&writer);
  Emit(sink);
  if (!writer.Commit()) {
    error_ = writer.Error();
    return 0;
  }
  sectors_written_ = ImageSectors() * uint32_t{bytes_per_sector_};
  return sectors_written_;
}

}  // namespace tamblin
