#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamblin {

// Character sets of the station's 8-bit texts, by their iconv names. The record's texts and
// the simplified-Chinese and English message tables are GBK (ASCII is a subset of it); the
// traditional-Chinese table is Big5 (code page 950).
inline constexpr const char* kGbk = "CP936";
inline constexpr const char* kBig5 = "CP950";

// Decodes 8-bit text to UTF-8 for display. A byte that does not decode becomes U+FFFD, so a
// damaged record or table row still shows something and never fails.
std::string ToUtf8(std::string_view bytes, const char* charset);

// Encodes UTF-8 to the 8-bit character set; nullopt when a character has no encoding there
// or the input is not UTF-8.
std::optional<std::string> FromUtf8(std::string_view utf8, const char* charset);

// The longest prefix of GBK or Big5 bytes, at most `limit` long, that does not split a
// character (both are double-byte sets whose lead bytes are 0x81 and above).
std::size_t DoubleByteCutPoint(std::string_view bytes, std::size_t limit);

// Bytes between double quotes as one line of ASCII shows them: printable characters as they
// are, \" and \\ for themselves, any other byte as \xNN.
std::string QuotedBytes(std::string_view bytes);

}  // namespace tamblin
