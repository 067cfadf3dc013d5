#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The check before any drive is touched: a station folder's settings, libraries and the
// files they name, looked at as production will use them, so that what would fail every
// drive is said before the run instead of on each bar at its end.
namespace tamblin {

struct CheckFinding {
  bool Error = false;  // production would fail on it; otherwise a warning
  std::string Text;
};

struct StationCheck {
  std::vector<CheckFinding> Findings;
  bool Passed() const;  // no error
};

// A folder that is not there, or has no readable settings.dll, is an error naming
// `tamblin settings init`; the check creates nothing.
StationCheck CheckStation(const std::filesystem::path& station_folder);

// Why the station could not write its settings.dll (it saves the serial counter and the
// settings page there, replacing the file beside itself; a missing file is made in the
// folder), or empty when it can.
std::string SettingsUnwritable(const std::filesystem::path& station_folder);

}  // namespace tamblin
