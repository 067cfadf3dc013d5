#pragma once

// Targets of every kind for tests of commands that write an output file, and a record of a
// folder's entries to show that nothing that was there is gone or changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/files.h"

namespace tamblin::testing {

inline constexpr unsigned kNullMinor = 3;  // as /dev/null: takes every write
inline constexpr unsigned kFullMinor = 7;  // as /dev/full: every write fails with ENOSPC

// A character device node of the kernel's memory devices (major 1) at `path`. False when
// this process may not make one or it does not work there (not root, a container without
// the right, a folder mounted nodev).
inline bool MakeMemoryDevice(const std::filesystem::path& path, unsigned minor) {
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    ::unlink(path.c_str());
    return false;
  }
  ::close(fd);
  return true;
}

inline constexpr const char* kNoDeviceNodes =
    "making a device node needs root (and a folder not mounted nodev)";

// Every entry under `dir` (links not followed) and what it is: a file's content and
// permissions, a link's target, a node's device number.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  // Links are never followed, so that a loop of them is an entry like any other.
  auto options = fs::directory_options::none;
  for (auto it = fs::recursive_directory_iterator(dir, options); it != fs::end(it); ++it) {
    const fs::path& path = it->path();
    struct stat st {};
    ::lstat(path.c_str(), &st);
    std::string what;
    if (S_ISLNK(st.st_mode)) {
      what = "link to " + fs::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode)) {
      what = "file " + std::to_string(st.st_mode & 07777) + " " + ReadText(path);
    } else if (S_ISDIR(st.st_mode)) {
      what = "folder";
    } else if (S_ISFIFO(st.st_mode)) {
      what = "FIFO";
    } else {
      what = "node " + std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(st.st_rdev);
    }
    entries[path.lexically_relative(dir).string()] = what;
  }
  return entries;
}

}  // namespace tamblin::testing
