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

// The file a chain of symbolic links ends at (which may not exist yet).
bool FollowLinks(fs::path* file, std::error_code* ec) {
  for (int hops = 0; hops < 40; ++hops) {
    fs::file_status status = fs::symlink_status(*file, *ec);
    if (status.type() == fs::file_type::not_found) {
      ec->clear();
      return true;
    }
    if (*ec) return false;
    if (!fs::is_symlink(status)) return true;
    fs::path next = fs::read_symlink(*file, *ec);
    if (*ec) return false;
    *file = next.is_absolute() ? next : file->parent_path() / next;
  }
  *ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return false;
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
  // Stations may share one settings file through a link; renaming over the link would
  // give this station a private copy, so the save goes to what the link names.
  fs::path target = file;
  std::error_code ec;
  if (!FollowLinks(&target, &ec)) {
    if (error) *error = "cannot follow the link " + file.string() + ": " + ec.message();
    return false;
  }
  platform::AtomicFileWriter writer(target);
  writer.Write(record.AsBytes());
  writer.AppendFileTail(target, ProductionSettings::kSize);
  bool ok = writer.Commit();
  if (!ok && error) *error = writer.Error();
  return ok;
}

}  // namespace tamblin
