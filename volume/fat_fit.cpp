#include "volume/fat_fit.h"

#include <algorithm>

#include "volume/fat_names.h"
#include "volume/tfat.h"

namespace tamblin::fat {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kEntryBytes = 32;
constexpr uint32_t kLongEntryUnits = 13;  // UTF-16 units one long entry holds

// The entries a name takes: its short entry, and the long ones when it is no exact 8.3 name.
uint32_t EntriesOf(const std::string& utf8_name) {
  std::vector<std::u16string> names;
  if (SplitPath(utf8_name, &names) != 0 || names.size() != 1) return 1;
  bool lossy = false;
  bool exact = false;
  BasisName(names[0], &lossy, &exact);
  if (exact) return 1;
  return 1 + static_cast<uint32_t>((names[0].size() + kLongEntryUnits - 1) / kLongEntryUnits);
}

bool Walk(const fs::path& folder, FolderNeeds& needs, uint32_t* entries) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const fs::directory_entry& entry : it) {
    *entries += EntriesOf(entry.path().filename().string());
    if (entry.is_directory(ec)) {
      uint32_t inner = 2;  // "." and ".."
      if (!Walk(entry.path(), needs, &inner)) return false;
      needs.SubfolderEntries.push_back(inner);
    } else {
      needs.FileBytes.push_back(entry.file_size(ec));
      if (ec) return false;
    }
  }
  return true;
}

uint64_t ClustersOf(uint64_t bytes, uint64_t cluster_bytes) {
  return (bytes + cluster_bytes - 1) / cluster_bytes;
}

// How far a volume falls short: clusters missing, and whether its root is too small.
struct Shortfall {
  uint64_t Clusters = 0;
  bool Root = false;
  bool Fits() const { return Clusters == 0 && !Root; }
};

Shortfall ShortfallOf(const TFAT& fat, const char* volume_label, const FolderNeeds& needs) {
  if (!fat.Valid()) return {1, false};
  const uint64_t cluster_bytes = uint64_t{fat.SectorsPerCluster()} * fat.BytesPerSector();
  uint64_t clusters = 0;
  for (uint64_t bytes : needs.FileBytes) clusters += ClustersOf(bytes, cluster_bytes);
  for (uint32_t entries : needs.SubfolderEntries) {
    clusters += ClustersOf(uint64_t{entries} * kEntryBytes, cluster_bytes);
  }
  const uint32_t root_entries = needs.RootEntries + (volume_label && *volume_label ? 1u : 0u);
  Shortfall s;
  if (fat.RootEntries() == 0) {  // FAT32: the root is a chain of clusters, one made already
    clusters +=
        std::max<uint64_t>(ClustersOf(uint64_t{root_entries} * kEntryBytes, cluster_bytes), 1);
  } else {
    s.Root = root_entries > fat.RootEntries();
  }
  s.Clusters = clusters > fat.ClusterCount() ? clusters - fat.ClusterCount() : 0;
  return s;
}

}  // namespace

std::optional<FolderNeeds> NeedsOfFolder(const fs::path& folder) {
  FolderNeeds needs;
  if (!Walk(folder, needs, &needs.RootEntries)) return std::nullopt;
  return needs;
}

bool VolumeHolds(uint32_t sectors, const char* volume_label, const FolderNeeds& needs) {
  TFAT fat(sectors, {}, kBootModeNone, volume_label);
  return ShortfallOf(fat, volume_label, needs).Fits();
}

std::optional<uint32_t> SectorsToHold(const FolderNeeds& needs, const char* volume_label) {
  // From the files' own sectors up: each step adds what the last volume lacked.
  uint64_t sectors = 4;
  for (uint64_t bytes : needs.FileBytes) sectors += ClustersOf(bytes, 512);
  for (int step = 0; step < 64 && sectors <= UINT32_MAX; ++step) {
    TFAT fat(static_cast<uint32_t>(sectors), {}, kBootModeNone, volume_label);
    const Shortfall s = ShortfallOf(fat, volume_label, needs);
    if (s.Fits()) return static_cast<uint32_t>(sectors);
    if (s.Root) {
      sectors *= 2;  // a larger volume has a larger root, or a FAT32 one
    } else {
      sectors += std::max<uint64_t>(s.Clusters * std::max<uint8_t>(fat.SectorsPerCluster(), 1), 1);
    }
  }
  return std::nullopt;
}

}  // namespace tamblin::fat
