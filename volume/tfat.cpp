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
  bool Zeros(uint64_t sectors) {
    static const std::array<uint8_t, 256 * 1024> kZeros{};
    uint64_t bytes = sectors * kSectorSize;
    while (bytes > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(bytes, kZeros.size()));
      if (!writer_->Write({kZeros.data(), n})) return false;
      bytes -= n;
    }
    return true;
  }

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

const char* FatTypeName(uint8_t fatType) {
  switch (fatType) {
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

TFAT::TFAT(uint32_t size, std::filesystem::path fileName, uint8_t bootMode, const char* volumeLabel,
           uint16_t bytesPerSector)
    : bootMode_(bootMode), fileName_(std::move(fileName)), bytesPerSector_(bytesPerSector) {
  if (volumeLabel != nullptr) {
    // Leading blanks and the characters no label may hold would make a volume that checkers
    // repair by removing the label: the blanks are dropped, the characters become '_'. Bytes
    // from 0x80 are the code page's characters and stay.
    while (*volumeLabel == ' ') ++volumeLabel;
    for (std::size_t i = 0; i < 11 && volumeLabel[i] != '\0'; ++i) {
      char c = volumeLabel[i];
      bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
      volumeLabel_[i] = control || std::strchr(kLabelForbidden, c) != nullptr ? '_' : c;
    }
  }
  if (bytesPerSector == 0) return;
  uint64_t total = uint64_t{size} * kSectorSize / bytesPerSector;
  totalSectors_ = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
  // The layout below counts 16 directory entries and 256 FAT16 entries to a sector.
  if (bytesPerSector != kSectorSize || totalSectors_ < kMinSectors) return;
  valid_ = true;

  fatType_ = totalSectors_ < kFat16FromSectors   ? kFatType12
             : totalSectors_ < kFat32FromSectors ? kFatType16
                                                 : kFatType32;
  bool fat32 = fatType_ == kFatType32;
  sectorsPerCluster_ = fatType_ == kFatType12 ? 1
                       : fat32                ? SectorsPerClusterFor(kFat32Clusters, totalSectors_)
                                              : SectorsPerClusterFor(kFat16Clusters, totalSectors_);
  reservedSectors_ = fat32 ? kFat32ReservedSectors : 1;
  fatCount_ = totalSectors_ <= kOneFatUpTo ? 1 : 2;

  // FAT size by the published computation. A FAT12/16 volume whose 1024-entry root directory
  // would leave no data cluster (every volume of 64 sectors or fewer, and 65 to 67) gets a
  // one-sector root directory, and its boot sector says so (16 entries): announcing 1024
  // entries there would put the directory past the volume's end.
  auto layout = [&](uint16_t rootEntries) {
    rootEntries_ = rootEntries;
    uint64_t rootDirSectors = (uint64_t{rootEntries} * 32 + bytesPerSector_ - 1) / bytesPerSector_;
    uint64_t a = totalSectors_ - reservedSectors_ - rootDirSectors;
    uint64_t b = 256u * sectorsPerCluster_ + fatCount_;
    if (fat32) b /= 2;
    uint64_t fat = (a + b - 1) / b;
    uint64_t perUnit = bytesPerSector_ / kSectorSize;
    fat = (fat + perUnit - 1) / perUnit;
    if (!fat32 && fat == 0) fat = 1;
    fatSectors_ = static_cast<uint32_t>(fat);
    if (fat32) {
      firstDataSector_ =
          fatCount_ * fatSectors_ + kFat32ReservedSectors + (kRootCluster - 2) * sectorsPerCluster_;
      rootDirSectors_ = sectorsPerCluster_;
      return uint64_t{fatCount_} * fatSectors_ + kFat32ReservedSectors;
    }
    firstDataSector_ = fatCount_ * fatSectors_ + 1;
    rootDirSectors_ = static_cast<uint32_t>(rootDirSectors);
    return uint64_t{firstDataSector_} + rootDirSectors;
  };
  uint64_t dataStart = fat32 ? layout(0) : layout(kRootEntries);
  if (!fat32 && dataStart + sectorsPerCluster_ > totalSectors_) {
    dataStart = layout(kSmallRootEntries);
  }

  // Every system takes the FAT type from the cluster count, not from the label or the size.
  // Below 4,085 clusters the volume is FAT12 (with FAT12's reserved entries), from there
  // FAT16, whatever the size rule said; so the reserved entries always read as a clean volume.
  clusterCount_ = static_cast<uint32_t>((totalSectors_ - dataStart) / sectorsPerCluster_);
  if (!fat32) fatType_ = clusterCount_ <= kMaxFat12Clusters ? kFatType12 : kFatType16;
  // A volume may hold more clusters than its type or its FAT allows: beyond 65,524 clusters a
  // FAT16 volume is FAT32 to some systems and refused by others, and the computation above
  // leaves one or two clusters without a FAT entry on FAT16 volumes of one sector per cluster.
  // Such a volume announces only the sectors of the clusters it can hold; the few sectors left
  // at its end are unused. The layout stays as computed.
  uint32_t entryBits = fatType_ == kFatType12 ? 12 : fatType_ == kFatType16 ? 16 : 32;
  uint64_t maxClusters = uint64_t{fatSectors_} * bytesPerSector_ * 8 / entryBits - 2;
  maxClusters = std::min<uint64_t>(maxClusters, fatType_ == kFatType12   ? kMaxFat12Clusters
                                                : fatType_ == kFatType16 ? kMaxFat16Clusters
                                                                         : kMaxFat32Clusters);
  announcedSectors_ = totalSectors_;
  if (clusterCount_ > maxClusters) {
    clusterCount_ = static_cast<uint32_t>(maxClusters);
    announcedSectors_ = static_cast<uint32_t>(dataStart + maxClusters * sectorsPerCluster_);
  }
}

uint32_t TFAT::ImageSectors() const {
  if (!valid_) return 0;
  return reservedSectors_ + uint32_t{fatCount_} * fatSectors_ + rootDirSectors_;
}

void TFAT::FillBootSector(uint8_t* s) const {
  bool fat32 = fatType_ == kFatType32;
  auto tmpl = Template(fat32 ? BootSectorKind::Fat32 : BootSectorKind::Fat12And16);
  std::memcpy(s, tmpl.data(), kSectorSize);
  const uint8_t jump[3] = {0xEB, static_cast<uint8_t>(fat32 ? 0x58 : 0x3C), 0x90};
  std::memcpy(s, jump, 3);
  std::memcpy(s + 3, "MSWIN4.1", 8);
  StoreLe16(s + 11, bytesPerSector_);
  s[13] = sectorsPerCluster_;
  StoreLe16(s + 14, reservedSectors_);
  s[16] = fatCount_;
  StoreLe16(s + 17, rootEntries_);
  StoreLe16(s + 19, static_cast<uint16_t>(announcedSectors_ <= 0xFFFF ? announcedSectors_ : 0));
  s[21] = 0xF8;
  StoreLe16(s + 22, static_cast<uint16_t>(fat32 ? 0 : fatSectors_));
  bool track63 = fat32 || bootMode_ == kBootModeZip63 || bootMode_ == kBootModeHdd;
  StoreLe16(s + 24, track63 ? 63 : 32);
  // Heads of 0 (volumes under 1023 clusters, or a count that truncates to 0) make CHS
  // arithmetic divide by zero, and tools refuse such a volume: 1 head at least.
  uint16_t heads = static_cast<uint16_t>(totalSectors_ / (sectorsPerCluster_ * 1023u));
  StoreLe16(s + 26, heads == 0 ? 1 : heads);
  // 63 hidden sectors for FAT32 in every boot mode; 32 only for FAT12/16 outside HDD mode.
  StoreLe32(s + 28, fat32 || bootMode_ == kBootModeHdd ? 63 : 32);
  StoreLe32(s + 32, announcedSectors_ > 0xFFFF ? announcedSectors_ : 0);
  uint8_t* ext = s + 36;
  if (fat32) {
    StoreLe32(s + 36, fatSectors_);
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
  std::memcpy(ext + 18, fat32 ? "FAT32   " : fatType_ == kFatType12 ? "FAT12   " : "FAT16   ", 8);
  s[510] = 0x55;
  s[511] = 0xAA;
}

void TFAT::FillFsInfo(uint8_t* s) const {
  std::memset(s, 0, kSectorSize);
  std::memcpy(s, "RRaA", 4);
  std::memcpy(s + 484, "rrAa", 4);
  // The free count is known exactly (every cluster but the root directory's): checkers take an
  // unknown one on a fresh volume for an error.
  StoreLe32(s + 488, clusterCount_ - 1);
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
  switch (fatType_) {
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
  return !std::all_of(volumeLabel_, volumeLabel_ + std::strlen(volumeLabel_),
                      [](char c) { return c == ' '; });
}

void TFAT::LabelName(uint8_t* name) const {
  std::memcpy(name, "NO NAME    ", 11);
  if (!HasLabel()) return;
  std::memset(name, ' ', 11);
  std::memcpy(name, volumeLabel_, std::strlen(volumeLabel_));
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

  if (fatType_ == kFatType32) {
    uint8_t fsInfo[kSectorSize];
    FillFsInfo(fsInfo);
    auto second = Template(BootSectorKind::Fat32Second);
    uint8_t third[kSectorSize] = {};  // sector 2, and its backup at 8
    if (bootMode_ == kBootModeNone) {
      third[510] = 0x55;
      third[511] = 0xAA;
    } else {
      std::memcpy(third, second.data(), kSectorSize);
    }
    uint8_t last[kSectorSize] = {};  // sector 12
    std::memcpy(last, second.data() + 1, 508);
    last[510] = 0x55;
    last[511] = 0xAA;
    bool ok = sink.Sector(fsInfo) && sink.Sector(third);
    for (int i = 3; ok && i <= 5; ++i) {
      ok = bootMode_ == kBootModeNone ? sink.Zeros(1) : sink.Sector(second.data());
    }
    ok = ok && sink.Sector(boot) && sink.Sector(fsInfo) && sink.Sector(third) && sink.Zeros(3) &&
         sink.Sector(last) && sink.Zeros(kFat32ReservedSectors - 13);
    if (!ok) return false;
    written = kFat32ReservedSectors;
  }

  FillFirstFatSector(sector);
  for (int f = 0; f < fatCount_; ++f) {
    if (!sink.Sector(sector) || !sink.Zeros(fatSectors_ - 1)) return false;
    written += fatSectors_;
  }

  if (written < firstDataSector_) {
    if (!sink.Zeros(firstDataSector_ - written)) return false;
    written = firstDataSector_;
  }
  FillLabelSector(sector);
  return sink.Sector(sector) && sink.Zeros(rootDirSectors_ - 1);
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
  sectorsWritten_ = 0;
  error_.clear();
  if (!valid_) {
    error_ = "no FAT file system fits: it takes 4 sectors of 512 bytes at least";
    return 0;
  }
  platform::AtomicFileWriter writer(fileName_, options);
  FileSink sink(&writer);
  Emit(sink);
  if (!writer.Commit()) {
    error_ = writer.Error();
    return 0;
  }
  sectorsWritten_ = ImageSectors() * uint32_t{bytesPerSector_};
  return sectorsWritten_;
}

}  // namespace tamblin
