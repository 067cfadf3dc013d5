#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_order.h"

// Typed access to the fixed fields of the station's byte records. A field is a place in a
// byte array (offset and size) with a kind; every record type lists its fields once, and
// both its named accessors and its by-name table come from that list.
namespace tamblin {

enum class FieldKind : uint8_t {
  Byte,        // 8-bit unsigned
  Flag,        // byte, 0 or 1
  Int32,       // 32-bit signed, little-endian
  Uint32,      // 32-bit unsigned, little-endian
  Text,        // 8-bit text ended by a zero byte inside the field
  PaddedText,  // text of exactly size-1 characters, padded with blanks, then a zero byte
};

struct FieldInfo {
  const char* Name;
  uint32_t Offset;
  FieldKind Kind;
  uint32_t Size;
};

namespace field {

// A text field as stored: up to its first zero byte. A field without one (a damaged file)
// is read to its end, never beyond.
inline std::string GetText(const uint8_t* base, uint32_t offset, uint32_t size) {
  const char* p = reinterpret_cast<const char*>(base + offset);
  std::size_t n = 0;
  while (n < size && p[n] != '\0') ++n;
  return std::string(p, n);
}

// Stores text cut to size-1 bytes (padded with blanks to that length when `pad`), then
// zeroes the rest of the field, so the text always ends inside it.
inline void SetText(uint8_t* base, uint32_t offset, uint32_t size, std::string_view text,
                    bool pad) {
  uint8_t* p = base + offset;
  std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  for (std::size_t i = 0; i < size; ++i) {
    if (i < n) {
      p[i] = static_cast<uint8_t>(text[i]);
    } else {
      p[i] = (pad && i < size - 1) ? ' ' : 0;
    }
  }
}

}  // namespace field
}  // namespace tamblin

// Accessor declarations for one field of a field list (see the record headers).
#define TAMBLIN_FIELD_ACCESSORS(Name, Offset, Kind, Size) \
  TAMBLIN_FIELD_ACCESSORS_##Kind(Name, Offset, Size)

#define TAMBLIN_FIELD_ACCESSORS_Byte(Name, Offset, Size) \
  uint8_t Name() const { return Bytes[Offset]; }         \
  void Set##Name(uint8_t value) { Bytes[Offset] = value; }
#define TAMBLIN_FIELD_ACCESSORS_Flag(Name, Offset, Size) \
  TAMBLIN_FIELD_ACCESSORS_Byte(Name, Offset, Size)
#define TAMBLIN_FIELD_ACCESSORS_Int32(Name, Offset, Size)                                    \
  int32_t Name() const { return static_cast<int32_t>(::tamblin::LoadLe32(Bytes + Offset)); } \
  void Set##Name(int32_t value) {                                                            \
    ::tamblin::StoreLe32(Bytes + Offset, static_cast<uint32_t>(value));                      \
  }
#define TAMBLIN_FIELD_ACCESSORS_Uint32(Name, Offset, Size)              \
  uint32_t Name() const { return ::tamblin::LoadLe32(Bytes + Offset); } \
  void Set##Name(uint32_t value) { ::tamblin::StoreLe32(Bytes + Offset, value); }
#define TAMBLIN_FIELD_ACCESSORS_Text(Name, Offset, Size)                              \
  std::string Name() const { return ::tamblin::field::GetText(Bytes, Offset, Size); } \
  void Set##Name(std::string_view text) {                                             \
    ::tamblin::field::SetText(Bytes, Offset, Size, text, false);                      \
  }
#define TAMBLIN_FIELD_ACCESSORS_PaddedText(Name, Offset, Size)                        \
  std::string Name() const { return ::tamblin::field::GetText(Bytes, Offset, Size); } \
  void Set##Name(std::string_view text) {                                             \
    ::tamblin::field::SetText(Bytes, Offset, Size, text, true);                       \
  }

#define TAMBLIN_FIELD_INFO(Name, Offset, Kind, Size) \
  ::tamblin::FieldInfo{#Name, Offset, ::tamblin::FieldKind::Kind, Size},
