#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

// The bench's socket map: which USB port is which slot, kept in the station folder so that
// slot N is always the same physical socket, in the window and in `tamblin produce` alike.
namespace tamblin {

inline constexpr const char* kSocketMapFileName = "sockets.txt";

struct SocketMapFile {
  bool Present = false;                // no file: drives take the first free slot
  std::map<std::string, int> Sockets;  // port -> slot, 0 to 13
  std::string Error;                   // the file is there but cannot be used (its line and why)
};

// One "SLOT PORT" line per socket (slots 1 to 14); blank lines and lines from '#' are
// comments. A slot or a port named twice, a slot out of range or a port with blanks is an
// error naming its line.
bool ParseSocketMap(std::string_view text, std::map<std::string, int>* sockets, std::string* error);
std::string SocketMapText(const std::map<std::string, int>& sockets);

SocketMapFile LoadSocketMap(const std::filesystem::path& station_folder);
bool SaveSocketMap(const std::filesystem::path& station_folder,
                   const std::map<std::string, int>& sockets, std::string* error);

}  // namespace tamblin
