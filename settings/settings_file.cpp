#include "settings/settings_file.h"

#include <cstring>
#include <fstream>

#include "platform/file.h"

namespace tamblin {

void LoadSettings(ProductionSettings& record, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::memset(&record, 0, sizeof record);
    return;
  }
  auto bytes = record.AsBytes();
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool SaveSettings(const ProductionSettings& record, const std::filesystem::path& file,
                  std::string* error) {
  platform::AtomicFileWriter writer(file);
  writer.Write(record.AsBytes());
  writer.AppendFileTail(file, ProductionSettings::kSize);
  bool ok = writer.Commit();
  if (!ok && error) *error = writer.Error();
  return ok;
}

}  // namespace tamblin
