#pragma once

#include <filesystem>
#include <string>

#include "settings/production_settings.h"

namespace tamblin {

inline constexpr const char* kSettingsFileName = "settings.dll";

// Fills the record from the file. A missing file gives the all-zero record; a shorter file
// fills only its own length and leaves the rest of the record as it was; bytes beyond the
// record are ignored. A file that exists but cannot be read (no permission, a folder, a
// read error) also gives the all-zero record, but returns false with the reason in *error:
// station start-up goes on with zeros, a tool that shows or edits the file refuses.
bool LoadSettings(ProductionSettings& record, const std::filesystem::path& file,
                  std::string* error = nullptr);

// Writes the record over the first 2,197,384 bytes of the file, creating it when missing
// and keeping any tail beyond the record. The file is replaced atomically: a crash in the
// middle leaves the old file whole. When `file` is a symbolic link, the file it leads to is
// replaced and the link stays. On failure returns false with the reason in *error and
// leaves the file as it was.
bool SaveSettings(const ProductionSettings& record, const std::filesystem::path& file,
                  std::string* error = nullptr);

}  // namespace tamblin
