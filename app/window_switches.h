#pragma once

#include <filesystem>
#include <string>

// The window's own switches, kept in a small text file in the station folder beside
// settings.dll and never in its record: "window.ini", one NAME=0|1 a line.
namespace tamblin {

inline constexpr const char* kWindowSwitchesFileName = "window.ini";

struct WindowSwitches {
  bool VerifyDrives = false;  // the verify step after each finished run
};

// The switches of the station folder; each one the file lacks, or holds a value other than
// 0 or 1 for, keeps its default.
WindowSwitches LoadWindowSwitches(const std::filesystem::path& station_folder);

// Replaces the file (whole, never torn). False with the reason in *error.
bool SaveWindowSwitches(const std::filesystem::path& station_folder, const WindowSwitches& switches,
                        std::string* error);

}  // namespace tamblin
