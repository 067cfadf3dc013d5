#include "settings/settings_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/file.h"

namespace tamblin {

namespace fs = std::filesystem;

namespace {

bool ReadFailed(ProductionSettings& record, std::string* error, std::string why) {
  std::memset(&record, 0, sizeof record);
  if (error) *error = std::move(why);
  return false;
}

std::string Reason(const fs::path& file, int err) {
  return "cannot read " + file.string() + ": " + std::generic_category().message(err);
}

}  // namespace

bool LoadSettings(ProductionSettings& record, const fs::path& file, std::string* error) {
  std::error_code ec;
  fs::file_status status = fs::status(file, ec);
  if (status.type() == fs::file_type::not_found) {
    std::memset(&record, 0, sizeof record);
    return true;
  }
  if (ec) return ReadFailed(record, error, Reason(file, ec.value()));
  if (fs::is_directory(status)) return ReadFailed(record, error, Reason(file, EISDIR));
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) return ReadFailed(record, error, Reason(file, errno ? errno : EIO));
  auto bytes = record.AsBytes();
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return ReadFailed(record, error, Reason(file, errno ? errno : EIO));
  return true;
}

bool SaveSettings(const ProductionSettings& record, const fs::path& file, std::string* error) {
  // Stations may share one settings file through a link; the writer replaces what the link
  // names and keeps the link, so the station does not end up with a private copy.
  platform::AtomicFileWriter writer(file);
  writer.Write(record.AsBytes());
  writer.AppendFileTail(file, ProductionSettings::kSize);
  bool ok = writer.Commit();
  if (!ok && error) *error = writer.Error();
  return ok;
}

}  // namespace tamblin
