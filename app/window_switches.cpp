/*
 * Reads and writes the window's switches as NAME=value lines. Loading starts from the defaults and
 * lets valid lines override them, so a missing file simply gives the defaults; saving writes the
 * whole text anew.
 */
#include "app/window_switches.h"

#include <fstream>
#include <span>

#include "platform/file.h"

namespace tamblin {

namespace {

constexpr const char* kVerifyDrives = "VerifyDrives";

}  // namespace

WindowSwitches LoadWindowSwitches(const std::filesystem::path& station_folder) {
  WindowSwitches switches;
  std::ifstream in(station_folder / kWindowSwitchesFileName);
  for (std::string line; std::getline(in, line);) {
    // A file with CRLF line ends would otherwise yield "1\r", which is not a valid value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string::size_type equals = line.find('=');
    if (equals == std::string::npos || line.substr(0, equals) != kVerifyDrives) continue;
    const std::string value = line.substr(equals + 1);
    // With repeated lines the last valid one wins; "VerifyDrives=yes" changes nothing.
    if (value == "0" || value == "1") switches.VerifyDrives = value == "1";
  }
  return switches;
}

bool SaveWindowSwitches(const std::filesystem::path& station_folder, const WindowSwitches& switches,
                        std::string* error) {
  const std::string text =
      std::string(kVerifyDrives) + "=" + (switches.VerifyDrives ? "1" : "0") + "\n";
  platform::AtomicFileWriter file(station_folder / kWindowSwitchesFileName);
  file.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (file.Commit()) return true;
  if (error) *error = file.Error();
  return false;
}

}  // namespace tamblin
