#include "cli/board.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace tamblin::cli {

namespace {

// Decodes the character at `at`, advancing it; a malformed or cut sequence counts as one
// character per byte.
char32_t NextChar(std::string_view s, std::size_t& at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(at);
  std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  if (at + extra >= s.size()) extra = 0;
  for (std::size_t i = 1; i <= extra; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) extra = 0;
  }
  char32_t c = extra == 0 ? lead : static_cast<char32_t>(lead & (0x3F >> extra));
  for (std::size_t i = 1; i <= extra; ++i) c = (c << 6) | (byte(at + i) & 0x3F);
  at += 1 + extra;
  return c;
}

bool Wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

const char* ColourCode(TextColour colour) {
  switch (colour) {
    case TextColour::Blue:
      return "\x1b[34m";
    case TextColour::Red:
      return "\x1b[31m";
    case TextColour::Purple:
      return "\x1b[35m";
    default:
      return "";
  }
}

}  // namespace

std::string ShownText(std::string text, int percent) {
  for (std::size_t at; (at = text.find("$p")) != std::string::npos;) {
    text.replace(at, 2, std::to_string(percent));
  }
  return text;
}

int DisplayColumns(std::string_view utf8) {
  int columns = 0;
  for (std::size_t at = 0; at < utf8.size();) columns += Wide(NextChar(utf8, at)) ? 2 : 1;
  return columns;
}

std::string FitColumns(std::string_view utf8, int columns) {
  int used = 0;
  std::size_t at = 0;
  while (at < utf8.size()) {
    std::size_t next = at;
    int width = Wide(NextChar(utf8, next)) ? 2 : 1;
    if (used + width > columns) break;
    used += width;
    at = next;
  }
  return std::string(utf8.substr(0, at));
}

std::string BoardRow(const BoardSlot& slot, int columns) {
  constexpr int kBarWidth = 20;
  char head[96];
  if (slot.Letter.empty()) {
    std::snprintf(head, sizeof head, "%2d  -", slot.Number);
    return FitColumns(head, columns);
  }
  int percent = std::clamp(slot.Percent, 0, 100);
  int filled = percent * kBarWidth / 100;
  std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                    std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "]";
  std::snprintf(head, sizeof head, "%2d  %-3s %s %3d%% %3d:%02d  ", slot.Number,
                slot.Letter.c_str(), bar.c_str(), percent, slot.ElapsedSeconds / 60,
                slot.ElapsedSeconds % 60);
  std::string row = FitColumns(head, columns);
  std::string text = FitColumns(slot.Text, columns - DisplayColumns(row));
  const char* colour = ColourCode(slot.Colour);
  if (*colour == 0 || text.empty()) return row + text;
  return row + colour + text + "\x1b[0m";
}

}  // namespace tamblin::cli
