/*
 * Collects the new content in a file named after the target plus ".tmp" and swaps it in with a
 * rename, instead of writing the target itself. The descriptor doubles as the state: on a failure
 * Fail keeps the first reason and Abandon closes and unlinks, after which fd_ is -1 and later
 * calls do nothing. Commit comes last; destroying the writer without it discards the content.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/file.h"
#include "platform/linux/errno_text.h"

namespace tamblin::platform {

namespace {

// One write may take fewer bytes than asked: of 100 bytes with 60 taken, the loop goes on with the
// last 40. On false, errno is still that of the failed write.
bool WriteAll(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target)
    : target_(std::move(target)), temp_(target_.string() + ".tmp") {
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    Fail("cannot create " + temp_.string(), errno);
  } else {
    created_ = true;
  }
}

AtomicFileWriter::~AtomicFileWriter() { Abandon(); }

void AtomicFileWriter::Write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return;
  if (!WriteAll(fd_, bytes.data(), bytes.size())) Fail("cannot write " + temp_.string(), errno);
}

void AtomicFileWriter::AppendFileTail(const std::filesystem::path& source, std::uint64_t offset) {
  if (fd_ < 0) return;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    // A source that does not exist counts as an empty tail, not as a failure.
    if (errno != ENOENT) Fail("cannot read " + source.string(), errno);
    return;
  }
  if (::lseek(in, static_cast<off_t>(offset), SEEK_SET) < 0) {
    Fail("cannot read " + source.string(), errno);
    ::close(in);
    return;
  }
  std::array<uint8_t, 64 * 1024> buffer{};
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail("cannot read " + source.string(), errno);
      break;
    }
    if (n == 0) break;
    if (!WriteAll(fd_, buffer.data(), static_cast<std::size_t>(n))) {
      Fail("cannot write " + temp_.string(), errno);
      break;
    }
  }
  ::close(in);
}

bool AtomicFileWriter::Commit() {
  if (fd_ < 0) return false;
  struct stat old {};
  if (::stat(target_.c_str(), &old) == 0) ::fchmod(fd_, old.st_mode & 07777);
  // The data is flushed before the rename, so that a crash cannot leave the target's name on
  // content that never reached the disk.
  if (::fsync(fd_) != 0) {
    Fail("cannot flush " + temp_.string(), errno);
    return false;
  }
  int fd = fd_;
  // Cleared before the close, so that Abandon, reached through Fail, does not close the same
  // number twice.
  fd_ = -1;
  if (::close(fd) != 0) {
    Fail("cannot close " + temp_.string(), errno);
    return false;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    Fail("cannot replace " + target_.string(), errno);
    return false;
  }
  // The rename itself must reach the disk before the old content may be assumed gone.
  std::filesystem::path folder = target_.parent_path();
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  // The temporary name is gone after the rename, so Abandon has nothing left to unlink.
  created_ = false;
  return true;
}

void AtomicFileWriter::Fail(const std::string& what, int err) {
  if (error_.empty()) error_ = what + ": " + ErrnoText(err);
  Abandon();
}

void AtomicFileWriter::Abandon() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (created_) {
    ::unlink(temp_.c_str());
    created_ = false;
  }
}

}  // namespace tamblin::platform
