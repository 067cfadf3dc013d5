/*
 * Keeps a set of virtual drives as sub-folders and finds them again by name or number. The folder
 * itself is the only record: List scans it on each call, Create uses that list to pick the lowest
 * free number to start from, and Open turns its text into a path with DriveFolder, checks for a
 * drive's files and hands over to VirtualDrive.
 */
#include "sim/bay.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tamblin::sim {

std::string Bay::DriveName(int number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "drive%02d", number);
  return buf;
}

namespace {

// A folder is a drive when it holds any of a drive's files: one that lost its description
// is still listed, so opening it says what is wrong instead of the drive vanishing.
bool HoldsDrive(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const char* name : {kDescriptionFileName, "flash.state", "flash.dat", "flash.journal"}) {
    if (std::filesystem::exists(std::filesystem::symlink_status(folder / name, ec))) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> Bay::List() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code passed in, a bay folder that is missing or cannot be opened gives an empty
  // list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    std::error_code dir_ec;
    if (entry.is_directory(dir_ec) && HoldsDrive(entry.path())) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::filesystem::path Bay::DriveFolder(const std::string& drive) const {
  bool number = !drive.empty() && std::all_of(drive.begin(), drive.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
  // Five digits at most fit an int, so std::stoi cannot overflow; "3" and "03" both lead to
  // drive03.
  if (number && drive.size() < 6) return folder_ / DriveName(std::stoi(drive));
  return folder_ / drive;
}

bool Bay::Create(int count, const DriveDescription& description, std::string* error,
                 const std::function<void(int number, DriveDescription&)>& adjust) {
  std::vector<std::string> existing = List();
  int next = 1;
  while (std::find(existing.begin(), existing.end(), DriveName(next)) != existing.end()) ++next;
  for (int i = 0; i < count; ++i, ++next) {
    DriveDescription d = description;
    std::string number = std::to_string(next);
    if (d.Serial.size() < number.size()) d.Serial.resize(number.size(), '0');
    // The number overwrites the serial's end: drive 12 turns "0000000000000001" into
    // "0000000000000012". This precedes `adjust`, which may therefore replace the serial.
    d.Serial.replace(d.Serial.size() - number.size(), number.size(), number);
    if (adjust) adjust(next, d);
    if (!VirtualDrive::Create(folder_ / DriveName(next), d, error)) return false;
  }
  return true;
}

std::unique_ptr<VirtualDrive> Bay::Open(const std::string& drive, std::string* error) const {
  std::filesystem::path folder = DriveFolder(drive);
  if (!HoldsDrive(folder)) {
    *error = "no drive '" + drive + "' in " + folder_.string();
    return nullptr;
  }
  return VirtualDrive::Open(folder, error);
}

}  // namespace tamblin::sim
