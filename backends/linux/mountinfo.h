#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The running system's mounts and swap areas as the kernel lists them, so that the station
// never binds a disk the system is using. Pure: the caller reads the files.
namespace tamblin::platform {

struct MountEntry {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  std::string MountPoint;  // unescaped
  std::string FsType;
  std::string Source;  // unescaped
};

// The lines of /proc/<pid>/mountinfo: id, parent, major:minor, root, mount point, options,
// optional fields up to "-", file system type, source, super options. Octal escapes
// (\040 for a blank, \011, \012, \134) are undone; a malformed line is skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The file names of /proc/swaps (after its heading line), unescaped.
std::vector<std::string> ParseSwaps(std::string_view text);

// Undoes the kernel's octal escapes of a mount table field.
std::string UnescapeMountField(std::string_view field);

}  // namespace tamblin::platform
