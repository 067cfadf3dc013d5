#include "records/record_keeper.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/file.h"

namespace tamblin::records {

namespace {

// The spool's lines, read under its lock; the file stays locked (and open) in `fd`.
bool ReadSpool(int fd, std::vector<std::string>* lines) {
  std::string text;
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end > start) lines->push_back(text.substr(start, end - start));
  }
  return true;  // a torn last line (no '\n') was never kept: AppendLine cuts it
}

}  // namespace

RecordKeeper::RecordKeeper(ProductionStore& store, std::filesystem::path spool)
    : store_(store), spool_(std::move(spool)) {}

bool RecordKeeper::Keep(const ProductionRecord& record, std::string* error) {
  std::lock_guard lock(mutex_);
  constexpr std::chrono::seconds kQuiet{3};
  const auto now = std::chrono::steady_clock::now();
  std::string why = store_error_;
  if (store_error_.empty() || now - failed_at_ >= kQuiet) {
    if (FlushLocked(&why) && store_.Append({record}, &why)) {
      store_error_.clear();
      return true;
    }
    store_error_ = why;
    failed_at_ = now;
  }
  std::string spool_error;
  if (platform::AppendLine(spool_, RecordToJson(record), &spool_error)) return true;
  if (error) *error = why + "; " + spool_error;
  return false;
}

bool RecordKeeper::Flush(std::string* error) {
  std::lock_guard lock(mutex_);
  std::string why;
  bool ok = FlushLocked(&why);
  store_error_ = ok ? std::string() : why;
  if (!ok) failed_at_ = std::chrono::steady_clock::now();
  if (!ok && error) *error = why;
  return ok;
}

bool RecordKeeper::FlushLocked(std::string* error) {
  int fd = ::open(spool_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    if (error) *error = "cannot open " + spool_.string() + ": " + std::strerror(errno);
    return false;
  }
  // The same lock AppendLine takes: no line is added while the spool is sent and emptied.
  std::vector<std::string> lines;
  bool ok = ::flock(fd, LOCK_EX) == 0 && ReadSpool(fd, &lines);
  if (!ok && error) *error = "cannot read " + spool_.string() + ": " + std::strerror(errno);
  std::vector<ProductionRecord> records;
  for (const std::string& line : lines) {
    // A line that is no record was not written by a keeper: left out, not sent.
    if (auto r = RecordFromJson(line)) records.push_back(std::move(*r));
  }
  if (ok && !records.empty()) ok = store_.Append(records, error);
  // Sent: emptied. A crash between the two sends them again, and the store keeps them once.
  if (ok && ::ftruncate(fd, 0) != 0) {
    if (error) *error = "cannot empty " + spool_.string() + ": " + std::strerror(errno);
    ok = false;
  }
  if (ok) ::fsync(fd);
  ::close(fd);
  return ok;
}

std::size_t RecordKeeper::Spooled() const {
  std::lock_guard lock(mutex_);
  std::ifstream in(spool_);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ++n;
  }
  return n;
}

std::string RecordKeeper::StoreError() const {
  std::lock_guard lock(mutex_);
  return store_error_;
}

}  // namespace tamblin::records
