#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

// Sizes of the host's own files and folders, as the settings page reads them for the
// content of zone 1 (the CD-ROM image, the secure files of ".\login").
namespace tamblin::platform {

// The size in bytes of a regular file (links followed); nullopt when there is none or it
// cannot be read.
std::optional<uint64_t> HostFileSize(const std::filesystem::path& file);

// Total size in bytes of the files in a folder and its subfolders, in 32 bits as the page
// keeps it. A folder that cannot be listed gives 2,500. Symbolic links to folders are not
// followed, so a link loop cannot recurse forever.
uint32_t FolderSize(const std::filesystem::path& folder);

inline constexpr uint32_t kUnlistableFolderSize = 2'500;

}  // namespace tamblin::platform
