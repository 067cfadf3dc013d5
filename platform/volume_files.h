#pragma once

#include <cstdint>
#include <span>
#include <string>

// File calls on the volume of a drive letter, as the content copy needs them: folders,
// files created from nothing (or emptied), bytes appended, files closed.
namespace tamblin::platform {

// An open file of VolumeFiles; -1 means "not open".
using VolumeFileHandle = int32_t;

// Every call returns 0 or an operating-system error code (an errno value on every backend):
//   ENOENT   no volume with that letter (yet: a drive that is still coming back after its
//            reset), or a folder on the path does not exist;
//   ENODEV   the drive behind the letter has gone (also for handles opened before it left);
//   ENOTDIR  a component of the path is a file;
//   EEXIST   CreateDirectory on a name that exists (folder or file);
//   EISDIR   CreateFile on the name of a folder;
//   EBUSY    CreateFile on a file that is open through another handle (no sharing);
//   EACCES   CreateFile on a read-only file;
//   EINVAL   an empty or malformed path or name, "." or ".." components, a volume that holds
//            no file system the backend can write;
//   ENAMETOOLONG  a name of more than 255 UTF-16 characters;
//   ENOSPC   the volume (or a fixed root folder) is full: nothing of the call was written and
//            the volume stays consistent;
//   EFBIG    a file would grow past 4 GiB - 1;
//   EROFS    the medium is write-protected;
//   EIO      the device failed or the file system is damaged;
//   EBADF    a handle that is not open.
//
// Paths are relative to the root of the volume, with backslashes: "\\a\\b.txt" (a leading
// backslash is optional, "/" is accepted as well). Names are UTF-8, as the copy step passes
// them from its source listing; case is kept, lookups ignore it, trailing blanks and dots
// are dropped as Windows drops them.
//
// Calls block until the data is on the device (write-through: every Write that returns 0 has
// left a consistent volume with the file at its new size), each device command for at most
// its time-out (30 s); nothing is cached between calls beyond what open files need. Calls
// may come from any thread; a backend may serialise them.
// Handles belong to the object that opened them and must be closed (Close also ends the
// handle when it reports an error).
class VolumeFiles {
 public:
  virtual ~VolumeFiles() = default;

  // Creates the directory `path` on the volume of `letter` ('D'...'Z').
  virtual uint32_t CreateDirectory(char letter, const std::string& path) = 0;
  // Creates the file `path` for writing, always: an existing file of that name is emptied
  // and keeps its entry. On success *file is the new handle, else -1.
  virtual uint32_t CreateFile(char letter, const std::string& path, VolumeFileHandle* file) = 0;
  // Appends bytes at the end of the file. When the volume has no room for all of them
  // (ENOSPC, EFBIG) none is written; after a device error the file ends where it ended before
  // or holds undefined bytes past that point.
  virtual uint32_t Write(VolumeFileHandle file, std::span<const uint8_t> bytes) = 0;
  // Ends the handle.
  virtual uint32_t Close(VolumeFileHandle file) = 0;
  // Takes the file system off the volume (its boot sector zeroed), so that no host takes
  // it for a whole volume: for a volume whose content could not be made whole. EBUSY while
  // a file of it is open.
  virtual uint32_t ClearFileSystem(char letter) = 0;
};

}  // namespace tamblin::platform
