/*
 * Splits a path into trimmed UTF-16 names, compares names without case and derives the 8.3 form
 * that a FAT entry stores. Splitting comes first, as the later steps count on names that are not
 * empty and have no trailing dots or spaces. For a new entry a basis is built from the long name,
 * then tried against the short names already in the directory, with numeric tails when it is lossy
 * or taken. Nothing is remembered between calls.
 */
#include "volume/fat_names.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/byte_order.h"
#include "common/text_encoding.h"

namespace tamblin::fat {

namespace {

constexpr std::size_t kMaxLongName = 255;

// UTF-8 to UTF-16; false for malformed input.
bool DecodeUtf8(std::string_view in, std::u16string* out) {
  // The bytes come back little-endian and LoadLe16 joins them in pairs, so the result does not
  // depend on the host's byte order.
  std::optional<std::string> bytes = FromUtf8(in, "UTF-16LE");
  if (!bytes) return false;
  out->clear();
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    out->push_back(static_cast<char16_t>(LoadLe16(reinterpret_cast<const uint8_t*>(&(*bytes)[i]))));
  }
  return true;
}

bool InvalidLongChar(char16_t c) {
  return c < 0x20 || c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' || c == u'>' ||
         c == u'?' || c == u'\\' || c == u'|';
}

// Maps small letters to capitals by fixed offsets: 0xE9 becomes 0xC9, 0x451 becomes 0x401. The
// division sign 0xF7 and the final sigma 0x3C2 lie inside the ranges but have no capital at that
// offset, so they stay as they are.
char16_t Fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

// A character of a short name, or 0 when it has none (the caller writes '_').
char ShortChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char>(c - 0x20);
  if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return static_cast<char>(c);
  static constexpr std::string_view kSpecial = "!#$%&'()-@^_`{}~";
  if (c < 0x80 && kSpecial.find(static_cast<char>(c)) != std::string_view::npos) {
    return static_cast<char>(c);
  }
  return 0;
}

// `basis` with the tail "~n", its base cut short to make room.
ShortName WithTail(const ShortName& basis, uint32_t n) {
  std::string tail = "~" + std::to_string(n);
  std::size_t base_length = 0;
  while (base_length < 8 && basis[base_length] != ' ') ++base_length;
  ShortName name = basis;
  // ChooseShortName stops at "~999999", seven characters, so at least one character of the base
  // stays. With n = 12, "ABCDEFGH" becomes "ABCDE~12".
  std::size_t keep = std::min(base_length, 8 - tail.size());
  for (std::size_t k = keep; k < 8; ++k) name[k] = ' ';
  std::memcpy(name.data() + keep, tail.data(), tail.size());
  return name;
}

}  // namespace

uint32_t SplitPath(std::string_view path, std::vector<std::u16string>* names) {
  names->clear();
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // After the last part j is the path's size, so i moves past it and the loop ends.
    i = j + 1;
    if (part.empty()) continue;
    std::u16string name;
    if (!DecodeUtf8(part, &name)) return EINVAL;
    if (name == u"." || name == u"..") return EINVAL;
    while (!name.empty() && (name.back() == u' ' || name.back() == u'.')) name.pop_back();
    if (name.empty()) return EINVAL;
    // Measured after trimming, so dropped dots and spaces do not count.
    if (name.size() > kMaxLongName) return ENAMETOOLONG;
    for (char16_t c : name) {
      if (InvalidLongChar(c)) return EINVAL;
    }
    names->push_back(std::move(name));
  }
  return names->empty() ? EINVAL : 0;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

ShortName BasisName(const std::u16string& name, bool* lossy, bool* exact) {
  ShortName basis;
  basis.fill(' ');
  *lossy = false;
  std::u16string s;
  for (char16_t c : name) {
    if (c == u' ') {
      *lossy = true;
    } else {
      s.push_back(c);
    }
  }
  std::size_t lead = 0;
  while (lead < s.size() && s[lead] == u'.') ++lead;
  if (lead) *lossy = true;
  s.erase(0, lead);
  // The last dot starts the extension; earlier ones are dropped. "My notes.v2.txt" has lost its
  // space by now, splits into "Mynotes.v2" and "txt", and ends as "MYNOTESV" and "TXT", lossy.
  std::size_t dot = s.rfind(u'.');
  std::u16string base = dot == std::u16string::npos ? s : s.substr(0, dot);
  std::u16string ext = dot == std::u16string::npos ? std::u16string() : s.substr(dot + 1);
  std::size_t n = 0;
  for (char16_t c : base) {
    if (c == u'.') {
      *lossy = true;
      continue;
    }
    if (n == 8) {
      *lossy = true;
      break;
    }
    char sc = ShortChar(c);
    if (!sc) *lossy = true;
    basis[n++] = sc ? sc : '_';
  }
  // Reached just by names made of nothing but dots and spaces, which SplitPath refuses.
  if (n == 0) {
    basis[0] = '_';
    *lossy = true;
  }
  n = 0;
  for (char16_t c : ext) {
    if (n == 3) {
      *lossy = true;
      break;
    }
    char sc = ShortChar(c);
    if (!sc) *lossy = true;
    basis[8 + n++] = sc ? sc : '_';
  }
  // The name is its own short name when it reads exactly as the 8.3 form would.
  *exact = !*lossy && ShortDisplay(reinterpret_cast<const uint8_t*>(basis.data())) == name;
  return basis;
}

bool ChooseShortName(const std::u16string& name, const std::set<ShortName>& taken, ShortName* out,
                     bool* needs_long) {
  bool lossy = false, exact = false;
  ShortName basis = BasisName(name, &lossy, &exact);
  // "readme.txt" gets README.TXT without a tail when that is free, yet still needs long entries,
  // because the short form loses its case.
  if (!lossy && !taken.count(basis)) {
    *out = basis;
    *needs_long = !exact;
    return true;
  }
  for (uint32_t n = 1; n < 1000000; ++n) {
    ShortName candidate = WithTail(basis, n);
    if (!taken.count(candidate)) {
      *out = candidate;
      *needs_long = true;
      return true;
    }
  }
  return false;
}

std::u16string ShortDisplay(const uint8_t* stored) {
  std::u16string out;
  for (std::size_t i = 0; i < 8 && stored[i] != ' '; ++i) {
    uint8_t c = (i == 0 && stored[0] == 0x05) ? 0xE5 : stored[i];
    out.push_back(static_cast<char16_t>(c));
  }
  if (stored[8] != ' ') {
    out.push_back(u'.');
    for (std::size_t i = 8; i < 11 && stored[i] != ' '; ++i) {
      out.push_back(static_cast<char16_t>(stored[i]));
    }
  }
  return out;
}

uint8_t ShortNameChecksum(const uint8_t* stored) {
  uint8_t sum = 0;
  for (std::size_t i = 0; i < 11; ++i) {
    // Rotates the sum right by one bit, then adds the byte modulo 256: a sum of 0x01 turns into
    // 0x80 before the addition.
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + stored[i]);
  }
  return sum;
}

}  // namespace tamblin::fat
