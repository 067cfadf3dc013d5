#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/virtual_drive.h"

namespace tamblin::sim {

// A folder of virtual drives, one sub-folder each ("drive01", "drive02", ...), as a test
// rig or the demo keeps them between runs.
class Bay {
 public:
  explicit Bay(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& Folder() const { return folder_; }

  // Adds `count` drives made from `description`; each gets its own serial number (the
  // description's serial with its last digits replaced by the drive number). False with
  // *error when a drive cannot be made; drives made before stay.
  // `adjust`, when given, changes each drive's description (by drive number) before it is
  // made.
  bool Create(int count, const DriveDescription& description, std::string* error,
              const std::function<void(int number, DriveDescription&)>& adjust = nullptr);
  // The drive names, in order: every folder that holds a drive's files, also one whose
  // files are damaged or incomplete (Open says what is wrong with it).
  std::vector<std::string> List() const;
  // A drive by name ("drive03") or number ("3").
  std::unique_ptr<VirtualDrive> Open(const std::string& drive, std::string* error) const;
  std::filesystem::path DriveFolder(const std::string& drive) const;

  static std::string DriveName(int number);

 private:
  std::filesystem::path folder_;
};

}  // namespace tamblin::sim
