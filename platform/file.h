#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tamblin::platform {

// Replaces a file so that a crash or power loss at any moment leaves either the old file or
// the complete new one, never a torn or empty file.
//
// The new content is written to "<name>.tmp" beside the target (a stale one from an earlier
// crash is overwritten), flushed to the disk, given the old file's permissions and renamed
// over the target; the folder is flushed too. On any failure the temporary file is removed,
// the target is left as it was, and Commit() returns false with a reason in Error().
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::filesystem::path target);
  ~AtomicFileWriter();  // abandons an uncommitted write
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Appends bytes to the new content.
  void Write(std::span<const uint8_t> bytes);
  // Appends the bytes of `source` from `offset` to its end; nothing when it is shorter.
  void AppendFileTail(const std::filesystem::path& source, std::uint64_t offset);
  // Makes the new content the target. False when anything since construction failed.
  bool Commit();

  const std::string& Error() const { return error_; }

 private:
  void Fail(const std::string& what, int err);
  void Abandon();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool created_ = false;
  std::string error_;
};

// Appends one line (a '\n' is added) to a log file with a single write, then flushes it to
// the disk. Lines from several threads or processes never interleave. A line torn by a
// power loss (the file not ending in '\n') is cut away before the next line is appended,
// so the file only ever holds whole lines. False with the reason in *error on failure.
bool AppendLine(const std::filesystem::path& file, std::string_view line, std::string* error);

}  // namespace tamblin::platform
