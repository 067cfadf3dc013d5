/*
 * Turns the text of the kernel's mount and swap tables into entries. Both parsers walk the text
 * line by line and cut each line into views of the caller's buffer; escapes are undone only after
 * the cut, because an escaped blank decoded earlier would split its field in two.
 */
#include "backends/linux/mountinfo.h"

#include <charconv>

namespace tamblin::platform {

namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Runs of blanks yield no empty fields, so a field's index depends only on the words before
    // it.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

template <typename F>
void ForEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // A last line without a newline is still handed over, as substr clips the npos length to what
    // is left.
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

bool ParseNumber(std::string_view s, uint32_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash. For "\040" the value is 4 * 8 = 32, a blank;
    // "\400" would be 256, beyond a byte, and stays as written, as does a sequence with a
    // non-octal character.
    if (field[i] == '\\' && field.size() - i > 3) {
      int value = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        const char c = field[i + k];
        octal = octal && c >= '0' && c <= '7';
        value = value * 8 + (c - '0');
      }
      if (octal && value < 256) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  ForEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> f = Fields(line);
    // Six fixed fields, the optional ones, the separator and at least type and source.
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // With no optional fields the dash is at index 6, the type at 7 and the source at 8. A line
    // without a dash leaves the index at the field count and is dropped here too.
    if (dash + 2 >= f.size()) return;
    const std::size_t colon = f[2].find(':');
    MountEntry e;
    if (colon == std::string_view::npos || !ParseNumber(f[2].substr(0, colon), &e.Major) ||
        !ParseNumber(f[2].substr(colon + 1), &e.Minor)) {
      return;
    }
    e.MountPoint = UnescapeMountField(f[4]);
    e.FsType = std::string(f[dash + 1]);
    e.Source = UnescapeMountField(f[dash + 2]);
    entries.push_back(std::move(e));
  });
  return entries;
}

std::vector<std::string> ParseSwaps(std::string_view text) {
  std::vector<std::string> names;
  bool heading = true;
  ForEachLine(text, [&](std::string_view line) {
    // The heading is known by its position alone, so the first line is dropped whatever it says.
    if (heading) {
      heading = false;
      return;
    }
    std::vector<std::string_view> f = Fields(line);
    if (!f.empty()) names.push_back(UnescapeMountField(f[0]));
  });
  return names;
}

}  // namespace tamblin::platform
