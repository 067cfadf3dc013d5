#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

// Whether a host folder fits on a FAT volume once copied onto it the way the station copies
// (every file and sub-folder, long names beside their 8.3 aliases): what the volume's own
// FATs, root directory and cluster rounding take, not just the files' bytes.
namespace tamblin::fat {

// A folder tree as a volume must hold it.
struct FolderNeeds {
  std::vector<uint64_t> FileBytes;         // every file, at any depth
  std::vector<uint32_t> SubfolderEntries;  // directory entries of every sub-folder
  uint32_t RootEntries = 0;                // directory entries in the root
};

// The tree under `folder`; nothing when it cannot be listed.
std::optional<FolderNeeds> NeedsOfFolder(const std::filesystem::path& folder);

// Whether a volume of `sectors`, laid out as TFAT lays it with `volume_label`, holds it.
bool VolumeHolds(uint32_t sectors, const char* volume_label, const FolderNeeds& needs);

// A volume size that holds it, close to the fewest, or nothing when no FAT volume can (a root
// directory with more entries than any holds).
std::optional<uint32_t> SectorsToHold(const FolderNeeds& needs, const char* volume_label);

}  // namespace tamblin::fat
