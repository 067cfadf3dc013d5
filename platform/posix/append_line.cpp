#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file.h"
#include "platform/posix/errno_text.h"

namespace tamblin::platform {

namespace {

bool Fail(std::string* error, const std::string& what) {
  if (error) *error = what + ": " + ErrnoText(errno);
  return false;
}

// Cuts a torn last line (one without its '\n') off the file.
bool CutTornTail(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  off_t size = st.st_size;
  if (size == 0) return true;
  char c = 0;
  if (::pread(fd, &c, 1, size - 1) != 1) return false;
  if (c == '\n') return true;
  // Look back for the end of the last whole line.
  char buffer[4096];
  off_t end = size;
  while (end > 0) {
    constexpr off_t kChunk = sizeof buffer;
    off_t start = end > kChunk ? end - kChunk : 0;
    ssize_t n = ::pread(fd, buffer, static_cast<size_t>(end - start), start);
    if (n <= 0) return false;
    for (ssize_t i = n - 1; i >= 0; --i) {
      if (buffer[i] == '\n') return ::ftruncate(fd, start + i + 1) == 0;
    }
    end = start;
  }
  return ::ftruncate(fd, 0) == 0;
}

}  // namespace

bool AppendLine(const std::filesystem::path& file, std::string_view line, std::string* error) {
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(error, "cannot open " + file.string());
  // The lock keeps other writers out while a torn tail is cut and the line appended.
  if (::flock(fd, LOCK_EX) != 0 || !CutTornTail(fd)) {
    bool ok = Fail(error, "cannot append to " + file.string());
    ::close(fd);
    return ok;
  }
  std::string whole(line);
  whole += '\n';
  ssize_t n = ::write(fd, whole.data(), whole.size());
  bool ok = n == static_cast<ssize_t>(whole.size()) && ::fsync(fd) == 0;
  if (!ok) {
    if (n >= 0 && n != static_cast<ssize_t>(whole.size())) errno = ENOSPC;
    Fail(error, "cannot append to " + file.string());
    CutTornTail(fd);  // a short write must not stay behind as a torn line
  }
  ::close(fd);
  return ok;
}

}  // namespace tamblin::platform
