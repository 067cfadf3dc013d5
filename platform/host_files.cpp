#include "platform/host_files.h"

#include <fstream>
#include <system_error>

namespace tamblin::platform {

namespace fs = std::filesystem;

std::optional<uint64_t> HostFileSize(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  uint64_t size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  if (!std::ifstream(file, std::ios::binary)) return std::nullopt;
  return size;
}

uint32_t FolderSize(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return kUnlistableFolderSize;
  uint32_t total = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (entry.is_directory(entry_ec) && !entry.is_symlink(entry_ec)) {
      total += FolderSize(entry.path());
    } else if (entry.is_regular_file(entry_ec)) {
      // In a folder that may be listed but not searched the size cannot be read: that
      // error is not a size.
      const uintmax_t size = entry.file_size(entry_ec);
      if (!entry_ec) total += static_cast<uint32_t>(size);
    }
  }
  return total;
}

}  // namespace tamblin::platform
