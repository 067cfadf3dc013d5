#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The name rules of FAT volumes as Windows applies them: which long names a path may hold,
// how names compare, and the 8.3 alias a long name gets. Pure functions, no device.
namespace tamblin::fat {

// A short name as stored in an entry: 8 characters of base and 3 of extension, space-padded.
using ShortName = std::array<char, 11>;

// The components of a UTF-8 path ('\' or '/' between them, empty ones skipped) as long
// names, trailing spaces and dots dropped as Windows drops them. EINVAL for malformed
// UTF-8, "." or "..", a name left empty, a reserved or control character, or no name at all;
// ENAMETOOLONG for a name longer than 255 UTF-16 units.
uint32_t SplitPath(std::string_view path, std::vector<std::u16string>* names);

// Names compare without case: ASCII, Latin-1, Greek and Cyrillic letters.
bool SameName(const std::u16string& a, const std::u16string& b);

// The 8.3 basis of a long name. *lossy: characters were dropped or replaced, or the name
// did not fit; *exact: the name is its own short name (no long entries needed).
ShortName BasisName(const std::u16string& name, bool* lossy, bool* exact);

// The short name a new entry for `name` gets in a directory whose short names are `taken`:
// the basis, or the basis with the first free numeric tail ("~1", "~2", ...) when the name
// is lossy or its basis is taken. *needs_long: the name needs long entries beside it. False
// when every tail is taken.
bool ChooseShortName(const std::u16string& name, const std::set<ShortName>& taken, ShortName* out,
                     bool* needs_long);

// The 11 stored bytes of a short name as the name reads ("README.TXT"); a first byte 0x05
// stands for 0xE5.
std::u16string ShortDisplay(const uint8_t* stored);

// The checksum of 11 stored short-name bytes that each of its long entries carries.
uint8_t ShortNameChecksum(const uint8_t* stored);

}  // namespace tamblin::fat
