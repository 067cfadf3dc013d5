#include "cli/board.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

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

// Colours that read on dark and light terminals. The station's blue means progress and
// success alike; on the board a finished run turns green with its tick, so the two never
// look the same.
const char* ColourCode(TextColour colour, bool done) {
  if (done) return "\x1b[1;32m";
  switch (colour) {
    case TextColour::Blue:
      return "\x1b[94m";
    case TextColour::Red:
      return "\x1b[1;31m";
    case TextColour::Purple:
      return "\x1b[95m";
    default:
      return "";
  }
}

const char* Mark(TextColour colour, bool done) {
  if (done) return "\u2713";  // ✓
  switch (colour) {
    case TextColour::Red:
      return "\u2717";  // ✗
    case TextColour::Purple:
      return "\u25A0";  // ■
    default:
      return " ";
  }
}

// What the board can spare of a station text: runs of blanks (the station pads its counts
// with two) count once, and a run of dots ("Fast formating......") becomes one ellipsis.
std::string Condensed(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      if (out.empty() || out.back() != ' ') out += ' ';
      ++i;
      continue;
    }
    std::size_t dots = 0;
    while (i + dots < text.size() && text[i + dots] == '.') ++dots;
    if (dots >= 3) {
      out += "\u2026";
      i += dots;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// `text` in lines of at most `first` columns, then `rest` columns, broken at a blank where
// one is near enough, else between characters.
std::vector<std::string> Wrapped(std::string_view text, int first, int rest) {
  std::vector<std::string> lines;
  int width = first;
  while (!text.empty()) {
    std::string part = FitColumns(text, std::max(width, 1));
    if (part.size() < text.size()) {
      std::size_t blank = part.rfind(' ');
      if (blank != std::string::npos && DisplayColumns(part.substr(0, blank)) * 3 >= width) {
        part.resize(blank);
      }
    }
    text.remove_prefix(part.size());
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    lines.push_back(std::move(part));
    width = rest;
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

// `text` in `columns`, its middle given up for "…" when it is longer.
std::string Elided(std::string_view text, int columns) {
  if (DisplayColumns(text) <= columns) return std::string(text);
  if (columns < 2) return FitColumns(text, columns);
  const int head = (columns - 1) / 4;
  return FitColumns(text, head) + "\u2026" + TailColumns(text, columns - 1 - head);
}

std::string Coloured(const std::string& text, const char* colour) {
  if (*colour == 0 || text.empty()) return text;
  return colour + text + "\x1b[0m";
}

// The head's text lines after the head's own columns; continuation lines are indented.
constexpr int kIndent = 7;

std::vector<std::string> WithText(const std::string& head, std::string_view text,
                                  const char* colour, const BoardLayout& layout) {
  const int room = layout.Columns - DisplayColumns(head);
  std::vector<std::string> out;
  if (!layout.Wrap || DisplayColumns(text) <= room) {
    out.push_back(head + Coloured(Elided(text, std::max(room, 0)), colour));
    return out;
  }
  std::vector<std::string> parts = Wrapped(text, room, layout.Columns - kIndent);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    out.push_back((k == 0 ? head : std::string(kIndent, ' ')) + Coloured(parts[k], colour));
  }
  return out;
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

std::string WithoutElapsed(std::string text) {
  // " H:M:S" at the very end, without leading zeros.
  std::size_t at = text.size();
  for (int field = 0; field < 3; ++field) {
    std::size_t digits = at;
    while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
    if (digits == at || digits == 0) return text;
    const char separator = field < 2 ? ':' : ' ';
    if (text[digits - 1] != separator) return text;
    at = digits - 1;
  }
  while (at > 0 && text[at - 1] == ' ') --at;
  text.resize(at);
  return text;
}

std::string TailColumns(std::string_view utf8, int columns) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < utf8.size();) {
    starts.push_back(at);
    NextChar(utf8, at);
  }
  int used = 0;
  std::size_t from = utf8.size();
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    const int width = DisplayColumns(utf8.substr(*it, from - *it));
    if (used + width > columns) break;
    used += width;
    from = *it;
  }
  return std::string(utf8.substr(from));
}

int TextColumn(const BoardLayout& layout) {
  // "NN M L " + drive and a blank + "[bar] PPP% " + "MM:SS "
  return 7 + (layout.DriveWidth > 0 ? layout.DriveWidth + 1 : 0) +
         (layout.BarWidth > 0 ? layout.BarWidth + 3 + 5 : 0) + 6;
}

BoardLayout LayoutFor(int columns, int drive_width) {
  BoardLayout layout;
  layout.Columns = columns;
  layout.DriveWidth = std::min(drive_width, 26);
  // The bar is what matters least: it narrows, then goes with its percentage (the texts
  // that move it carry their own), before a text would have to wrap.
  for (int bar : {20, 10, 0}) {
    layout.BarWidth = bar;
    if (columns - TextColumn(layout) >= 60) break;
  }
  return layout;
}

std::vector<std::string> BoardRow(const BoardSlot& slot, const BoardLayout& layout) {
  char number[8];
  std::snprintf(number, sizeof number, "%2d", slot.Number);
  if (slot.Letter.empty()) return {FitColumns(std::string(number) + "   -", layout.Columns)};
  const bool done = slot.Done;
  std::string head = std::string(number) + " " + Mark(slot.Colour, done) + " ";
  head += FitColumns(slot.Letter, 1) + " ";
  if (layout.DriveWidth > 0) {
    std::string drive = FitColumns(slot.Drive, layout.DriveWidth);
    head += drive +
            std::string(static_cast<std::size_t>(layout.DriveWidth - DisplayColumns(drive)), ' ') +
            " ";
  }
  const int percent = done ? 100 : std::clamp(slot.Percent, 0, 100);
  char figures[32];
  if (layout.BarWidth > 0) {
    const int filled = percent * layout.BarWidth / 100;
    std::snprintf(figures, sizeof figures, "] %3d%% ", percent);
    head += "[" + std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(layout.BarWidth - filled), '.') + figures;
  }
  std::snprintf(figures, sizeof figures, "%2d:%02d ", slot.ElapsedSeconds / 60,
                slot.ElapsedSeconds % 60);
  head += figures;
  head = FitColumns(head, layout.Columns);
  return WithText(head, Condensed(WithoutElapsed(slot.Text)), ColourCode(slot.Colour, done),
                  layout);
}

std::vector<std::string> BoardNote(const std::string& letter, const std::string& drive,
                                   const std::string& text, const BoardLayout& layout) {
  std::string head = "-- \u2717 " + (letter.empty() ? std::string("-") : FitColumns(letter, 1)) +
                     " " + drive + "  ";
  return WithText(FitColumns(head, layout.Columns), Condensed(text), "\x1b[1;31m", layout);
}

}  // namespace tamblin::cli
