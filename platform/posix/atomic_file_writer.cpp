#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>

#include "common/fd_io.h"
#include "platform/file.h"
#include "platform/posix/errno_text.h"

namespace tamblin::platform {

namespace {

namespace fs = std::filesystem;

// Symbolic links followed before giving up, as many as the kernel follows.
constexpr int kMaxLinks = 40;
// A file name may take 255 bytes; the temporary name adds its suffix to at most this much.
constexpr std::size_t kMaxBaseInTempName = 200;
constexpr int kTempNameAttempts = 100;

std::string CannotWrite(const fs::path& target, const std::string& why) {
  return "cannot write " + target.string() + ": " + why;
}

std::string NotAFile(mode_t mode) {
  const char* kind = S_ISDIR(mode)    ? "a folder"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISLNK(mode)  ? "a symbolic link"
                                      : "something else";
  return std::string("it is ") + kind + ", not a file";
}

bool IsStream(mode_t mode) { return S_ISCHR(mode) || S_ISFIFO(mode); }

fs::path FolderOf(const fs::path& file) {
  fs::path folder = file.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

std::string RandomSuffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<uint64_t>(::getpid()) << 32);
  }
  bits += counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;  // distinct names even without entropy
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    suffix += kAlphabet[bits % 36];
    bits /= 36;
  }
  return suffix;
}

struct Resolved {
  bool InPlace = false;
  fs::path Final;
};

// Where the content goes. An allowed stream: the target itself, so that /dev/stdout or
// /proc/self/fd/N reach what they name. A regular file or a new name: the file at the end
// of the last name's links, so that a link stays a link; folders on the way may be links,
// the rename happens inside the folder the last name resolves into.
bool Resolve(const fs::path& target, const OutputOptions& options, Resolved* out,
             std::string* error) {
  if (target.empty()) {
    *error = "cannot write an output without a name";
    return false;
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (IsStream(st.st_mode) && options.StreamsInPlace) {
      out->InPlace = true;
      out->Final = target;
      return true;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = CannotWrite(target, NotAFile(st.st_mode));
      return false;
    }
  } else if (errno != ENOENT) {
    *error = CannotWrite(target, ErrnoText(errno));
    return false;
  }
  fs::path path = target;
  for (int links = 0;; ++links) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
    char buffer[PATH_MAX];
    ssize_t n = links == kMaxLinks ? -1 : ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n < 0 || static_cast<std::size_t>(n) == sizeof buffer) {
      *error = CannotWrite(target, ErrnoText(n < 0 && links < kMaxLinks ? errno : ELOOP));
      return false;
    }
    fs::path next(std::string(buffer, static_cast<std::size_t>(n)));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  if (path.filename().empty()) {
    *error = CannotWrite(target, "a file name is needed");
    return false;
  }
  // A file the user may not write is kept, as a shell redirection would keep it.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    *error = CannotWrite(target, ErrnoText(errno));
    return false;
  }
  out->Final = path;
  return true;
}

}  // namespace

bool CheckOutputTarget(const fs::path& target, const OutputOptions& options, std::string* error) {
  Resolved resolved;
  if (!Resolve(target, options, &resolved, error)) return false;
  if (resolved.InPlace) {
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0) return true;
    *error = CannotWrite(target, ErrnoText(errno));
    return false;
  }
  fs::path folder = FolderOf(resolved.Final);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    *error = CannotWrite(target, ErrnoText(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = CannotWrite(target, ErrnoText(ENOTDIR));
    return false;
  }
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    *error = CannotWrite(target, ErrnoText(errno));
    return false;
  }
  return true;
}

bool IsStandardOutput(const fs::path& path) {
  struct stat named {
  }, out{};
  return ::stat(path.c_str(), &named) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
         named.st_dev == out.st_dev && named.st_ino == out.st_ino;
}

AtomicFileWriter::AtomicFileWriter(fs::path target, OutputOptions options)
    : target_(std::move(target)), options_(options) {
  Resolved resolved;
  if (!Resolve(target_, options_, &resolved, &error_)) return;
  final_ = resolved.Final;
  if (resolved.InPlace) {
    in_place_ = true;
    fd_ = ::open(final_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
      Fail(CannotWrite(target_, ErrnoText(errno)));
      return;
    }
    // Swapped for a file since it was looked at: that file is not written without a rename.
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !IsStream(st.st_mode)) {
      Fail(CannotWrite(target_, "it changed while it was opened"));
    }
    return;
  }
  std::string base = final_.filename().string();
  if (base.size() > kMaxBaseInTempName) base.resize(kMaxBaseInTempName);
  // A name of our own, made with O_EXCL: a stale or planted file (or link) of that name is
  // never truncated, followed or later removed.
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    temp_ = final_.parent_path() / (base + ".tmp-" + RandomSuffix());
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) {
    Fail(CannotWrite(target_, ErrnoText(errno)));
    return;
  }
  created_ = true;
}

AtomicFileWriter::~AtomicFileWriter() { Abandon(); }

bool AtomicFileWriter::Write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return false;
  if (WriteAll(fd_, bytes.data(), bytes.size())) {
    if (!bytes.empty()) ends_in_hole_ = false;
    return true;
  }
  Fail(CannotWrite(target_, ErrnoText(errno)));
  return false;
}

bool AtomicFileWriter::WriteZeros(std::uint64_t count) {
  if (fd_ < 0) return false;
  if (in_place_) {
    static const std::array<uint8_t, 64 * 1024> kZeros{};
    while (count > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeros.size()));
      if (!Write({kZeros.data(), n})) return false;
      count -= n;
    }
    return true;
  }
  if (count == 0) return true;
  const int error = count > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ? EFBIG
                    : ::lseek(fd_, static_cast<off_t>(count), SEEK_CUR) < 0               ? errno
                                                                                          : 0;
  if (error != 0) {
    Fail(CannotWrite(target_, ErrnoText(error)));
    return false;
  }
  ends_in_hole_ = true;
  return true;
}

void AtomicFileWriter::AppendFileTail(const fs::path& source, std::uint64_t offset) {
  if (fd_ < 0) return;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    if (errno != ENOENT) Fail("cannot read " + source.string() + ": " + ErrnoText(errno));
    return;
  }
  if (::lseek(in, static_cast<off_t>(offset), SEEK_SET) < 0) {
    Fail("cannot read " + source.string() + ": " + ErrnoText(errno));
    ::close(in);
    return;
  }
  std::array<uint8_t, 64 * 1024> buffer{};
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail("cannot read " + source.string() + ": " + ErrnoText(errno));
      break;
    }
    if (n == 0 || !Write({buffer.data(), static_cast<std::size_t>(n)})) break;
  }
  ::close(in);
}

bool AtomicFileWriter::Commit() {
  if (fd_ < 0) return false;
  if (in_place_) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      Fail(CannotWrite(target_, ErrnoText(errno)));
      return false;
    }
    return true;
  }
  if (ends_in_hole_) {
    // A seek past the end makes no size of its own.
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd_, end) != 0) {
      Fail(CannotWrite(target_, ErrnoText(errno)));
      return false;
    }
  }
  struct stat old {};
  if (::stat(final_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    // The replacement keeps the old file's owner when we may give it away (root), and its
    // permissions; the owner first, as a change of owner clears set-id bits.
    if (::fchown(fd_, old.st_uid, old.st_gid) != 0) {
      // Not allowed: the new file stays ours, as any file we make.
    }
    if (::fchmod(fd_, old.st_mode & 07777) != 0) {
      Fail(CannotWrite(target_, ErrnoText(errno)));
      return false;
    }
  }
  if (options_.Durable && ::fsync(fd_) != 0) {
    Fail(CannotWrite(target_, ErrnoText(errno)));
    return false;
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    Fail(CannotWrite(target_, ErrnoText(errno)));
    return false;
  }
  // Something else put in the file's place since the start (a device node, a folder) is
  // never unlinked by the rename.
  struct stat now {};
  if (::lstat(final_.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) {
    Fail(CannotWrite(target_, NotAFile(now.st_mode)));
    return false;
  }
  if (::rename(temp_.c_str(), final_.c_str()) != 0) {
    Fail(CannotWrite(target_, ErrnoText(errno)));
    return false;
  }
  created_ = false;
  if (options_.Durable) {
    // The rename itself must reach the disk before the old content may be assumed gone.
    int dir = ::open(FolderOf(final_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return true;
}

void AtomicFileWriter::Fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  Abandon();
}

void AtomicFileWriter::Abandon() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Only the temporary file is ever removed: the target was not made by us.
  if (created_) {
    ::unlink(temp_.c_str());
    created_ = false;
  }
}

}  // namespace tamblin::platform
