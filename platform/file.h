#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tamblin::platform {

// What an output target that is not a regular file gets. Whatever the options, the writer
// removes nothing but the temporary file it made itself.
struct OutputOptions {
  // A character device or a FIFO (a terminal, /dev/null, a pipe) is written in place, as a
  // shell redirection would write it; without this it is refused. Folders, block devices and
  // sockets are always refused.
  bool StreamsInPlace = false;
  // The new file and its rename reach the disk before Commit returns. Off only for scratch
  // files that do not outlive the run.
  bool Durable = true;
};

// Writes an output file so that a failure or a crash at any moment leaves either the old
// file or the complete new one, never a torn, empty or missing file.
//
// The new content goes to a file of its own beside the target ("<name>.tmp-XXXXXX", made
// with O_EXCL, so nothing that was there is truncated or followed), is flushed, given the
// old file's owner (when allowed) and permissions and renamed over the target. A target that
// is a symbolic link stays one: the file at the end of its links is replaced. An existing
// file the user may not write is refused rather than replaced. On any failure the temporary
// file is removed, the target is left as it was, and Commit() returns false with a reason
// in Error() ("cannot write TARGET: ..."). A stream written in place keeps what reached it.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::filesystem::path target, OutputOptions options = {});
  ~AtomicFileWriter();  // abandons an uncommitted write
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Appends bytes to the new content. False once anything has failed.
  bool Write(std::span<const uint8_t> bytes);
  // Appends `count` zero bytes. A file gets a hole where its file system makes them: it reads
  // back as zeros and costs no write or flush. A stream gets the bytes.
  bool WriteZeros(std::uint64_t count);
  // Appends the bytes of `source` from `offset` to its end; nothing when it is shorter.
  void AppendFileTail(const std::filesystem::path& source, std::uint64_t offset);
  // Makes the new content the target. False when anything since construction failed.
  bool Commit();

  const std::string& Error() const { return error_; }

 private:
  void Fail(std::string message);
  void Abandon();

  std::filesystem::path target_;  // as the caller named it, for messages
  std::filesystem::path final_;   // the file that is replaced: target_ with its links followed
  std::filesystem::path temp_;
  OutputOptions options_;
  int fd_ = -1;
  bool in_place_ = false;  // a stream written through, no temporary file
  bool created_ = false;
  bool ends_in_hole_ = false;  // the file's size must still reach its write position
  std::string error_;
};

// Whether AtomicFileWriter could write `target` with `options`: it is no folder or block
// device, its folder is there and writable. For a command to refuse a bad output before a
// long job rather than after it. False with the reason in *error.
bool CheckOutputTarget(const std::filesystem::path& target, const OutputOptions& options,
                       std::string* error);

// True when `path` names the file standard output writes to (-o /dev/stdout): a command
// that writes its data there keeps its own text off it.
bool IsStandardOutput(const std::filesystem::path& path);

// Appends one line (a '\n' is added) to a log file with a single write, then flushes it to
// the disk. Lines from several threads or processes never interleave. A line torn by a
// power loss (the file not ending in '\n') is cut away before the next line is appended,
// so the file only ever holds whole lines. False with the reason in *error on failure.
bool AppendLine(const std::filesystem::path& file, std::string_view line, std::string* error);

}  // namespace tamblin::platform
