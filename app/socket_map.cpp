/*
 * Turns the text of the socket map file into a map from USB port to slot number, and back.
 * LoadSocketMap reads the file and passes its text to ParseSocketMap; SaveSocketMap writes what
 * SocketMapText produces. The file counts slots from 1 while the map counts from 0, so parsing
 * subtracts one and writing adds it back. Faults in the file come back as text naming the line,
 * ready to show to the operator.
 */
#include "app/socket_map.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "station/slot_context.h"

namespace tamblin {

namespace {

// Strips '\r' at the end as well, so a file with CRLF line ends parses the same. The result points
// into the caller's text and owns nothing.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

bool ParseSocketMap(std::string_view text, std::map<std::string, int>* sockets,
                    std::string* error) {
  // Filled locally and moved out at the end: on an error the caller's map keeps what it held.
  std::map<std::string, int> out;
  std::set<int> slots;
  int line_number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without '\n' gives npos; everything is then removed, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;
    // A '#' cuts the line wherever it stands, so a comment may also follow a port.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    line = Trimmed(line);
    if (line.empty()) continue;
    auto fail = [&](const std::string& why) {
      *error =
          std::string(kSocketMapFileName) + " line " + std::to_string(line_number) + ": " + why;
      return false;
    };
    const std::size_t blank = line.find_first_of(" \t");
    if (blank == std::string_view::npos) return fail("want \"SLOT PORT\"");
    const std::string_view slot_text = line.substr(0, blank);
    const std::string_view port = Trimmed(line.substr(blank));
    int slot = 0;
    auto [ptr, ec] = std::from_chars(slot_text.data(), slot_text.data() + slot_text.size(), slot);
    // The pointer test refuses trailing characters: "3x" converts to 3 but stops before the 'x'.
    if (ec != std::errc() || ptr != slot_text.data() + slot_text.size() || slot < 1 ||
        slot > kSlotCount) {
      return fail("slot \"" + std::string(slot_text) + "\" is not a number from 1 to " +
                  std::to_string(kSlotCount));
    }
    if (port.find_first_of(" \t") != std::string_view::npos) {
      return fail("a port has no blanks: \"" + std::string(port) + "\"");
    }
    // The map is keyed by port and would not notice a repeated slot, hence the separate set. A
    // line "3 1-2" ends up as "1-2" -> 2.
    if (!slots.insert(slot).second) return fail("slot " + std::to_string(slot) + " twice");
    if (!out.emplace(std::string(port), slot - 1).second) {
      return fail("port " + std::string(port) + " twice");
    }
  }
  *sockets = std::move(out);
  return true;
}

std::string SocketMapText(const std::map<std::string, int>& sockets) {
  std::vector<std::pair<int, std::string>> by_slot;
  for (const auto& [port, slot] : sockets) by_slot.emplace_back(slot, port);
  // The map iterates in port order; sorting the pairs puts the lines in slot order.
  std::sort(by_slot.begin(), by_slot.end());
  std::ostringstream out;
  out << "# The bench's sockets: SLOT PORT, one line each (tamblin sockets learn).\n";
  for (const auto& [slot, port] : by_slot) out << slot + 1 << ' ' << port << '\n';
  return out.str();
}

SocketMapFile LoadSocketMap(const std::filesystem::path& station_folder) {
  SocketMapFile file;
  const std::filesystem::path path = station_folder / kSocketMapFileName;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return file;
  file.Present = true;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that exists but did not open has failbit without eofbit and ends up here, with Present
  // already true.
  if (!in.good() && !in.eof()) {
    file.Error = "cannot read " + path.string();
    return file;
  }
  // A file holding only comments parses without error, yet it is reported rather than treated like
  // an absent map.
  if (ParseSocketMap(text.str(), &file.Sockets, &file.Error) && file.Sockets.empty()) {
    file.Error = path.string() + " names no socket";
  }
  return file;
}

bool SaveSocketMap(const std::filesystem::path& station_folder,
                   const std::map<std::string, int>& sockets, std::string* error) {
  platform::AtomicFileWriter writer(station_folder / kSocketMapFileName);
  const std::string text = SocketMapText(sockets);
  writer.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (writer.Commit()) return true;
  *error = writer.Error();
  return false;
}

}  // namespace tamblin
