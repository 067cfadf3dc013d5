#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "settings/record_fields.h"

// The station's persistent configuration: one record of 2,197,384 bytes, kept byte for byte
// in "settings.dll". Its three parts are plain byte arrays with accessors, so copies of a
// part (a slot's copy of the options or of its flash row) are ordinary struct copies.
//
// Loaded values are never validated here: a file may hold any byte in any field. Readers
// that index, divide or loop by a field check it where they use it.
namespace tamblin {

// Production options, bytes 0-463 of the record. Name, offset, kind, size.
#define TAMBLIN_OPTION_FIELDS(X)         \
  X(FlashTypeIndex, 0, Byte, 1)          \
  X(OnlyScan, 1, Flag, 1)                \
  X(EccOpen, 2, Byte, 1)                 \
  X(DisableAutoSelect, 4, Flag, 1)       \
  X(FlashCount, 5, Byte, 1)              \
  X(FormatMode, 6, Byte, 1)              \
  X(ScanLevel, 7, Byte, 1)               \
  X(KeepOldBadBlocks, 8, Flag, 1)        \
  X(VendorIdText, 9, Text, 7)            \
  X(ProductIdText, 16, Text, 7)          \
  X(VendorText, 23, PaddedText, 9)       \
  X(ProductText, 32, PaddedText, 17)     \
  X(LedStatus, 49, Byte, 1)              \
  X(WorkLed, 50, Byte, 1)                \
  X(SerialMode, 51, Byte, 1)             \
  X(SerialTextSetting, 52, Text, 25)     \
  X(SerialCounter, 77, Int32, 4)         \
  X(ZoneCount, 81, Byte, 1)              \
  X(PrivateZoneSectors, 82, Uint32, 4)   \
  X(PrivateZonePercent, 86, Byte, 1)     \
  X(PrivateZonePassword, 87, Text, 25)   \
  X(Zone1FixedSectors, 112, Uint32, 4)   \
  X(Zone1Percent, 116, Byte, 1)          \
  X(Zone1Type, 117, Byte, 1)             \
  X(Zone1Label, 118, Text, 12)           \
  X(Bootable, 130, Flag, 1)              \
  X(BootType, 131, Byte, 1)              \
  X(Zone1ReadProtect, 132, Flag, 1)      \
  X(Zone1WriteProtect, 133, Flag, 1)     \
  X(IsoPath, 134, Text, 260)             \
  X(Zone1ContentSectors, 394, Uint32, 4) \
  X(Zone2FixedSectors, 398, Uint32, 4)   \
  X(Zone2Percent, 402, Byte, 1)          \
  X(Zone2Type, 403, Byte, 1)             \
  X(Zone2Label, 404, Text, 12)           \
  X(Zone2ReadProtect, 416, Flag, 1)      \
  X(Zone2WriteProtect, 417, Flag, 1)     \
  X(Zone2Hidden, 418, Flag, 1)           \
  X(Zone2Password, 419, Text, 25)        \
  X(Zone3FixedSectors, 444, Uint32, 4)   \
  X(Zone3Percent, 448, Byte, 1)          \
  X(Zone3Type, 449, Byte, 1)             \
  X(Zone3Label, 450, Text, 12)           \
  X(Zone3ReadProtect, 462, Flag, 1)      \
  X(Zone3WriteProtect, 463, Flag, 1)

// One flash-type library row (132 bytes), without the four range arrays.
#define TAMBLIN_FLASH_TYPE_FIELDS(X) \
  X(FlashName, 0, Text, 31)          \
  X(MainFlashId, 31, Uint32, 4)      \
  X(ExtFlashId, 35, Byte, 1)         \
  X(BlocksPerChip, 36, Int32, 4)     \
  X(PagesPerBlock, 40, Byte, 1)      \
  X(SectorsPerPage, 41, Byte, 1)     \
  X(ColumnCycles, 42, Byte, 1)       \
  X(RowCycles, 43, Byte, 1)          \
  X(DoubleDie, 44, Flag, 1)          \
  X(DoubleDataPort, 45, Flag, 1)     \
  X(Cache, 46, Flag, 1)              \
  X(Copyback, 47, Flag, 1)           \
  X(CodeTypeIndex, 48, Byte, 1)      \
  X(FlashSpeed, 52, Byte, 1)         \
  X(ScanCodeIndex, 53, Byte, 1)      \
  X(ReservedBlocks, 54, Int32, 4)    \
  X(BlocksPerScanStep, 58, Byte, 1)  \
  X(IsSameFlashId, 59, Flag, 1)      \
  X(BlocksPerChip2, 60, Int32, 4)    \
  X(PagesPerBlock2, 64, Byte, 1)     \
  X(SectorsPerPage2, 65, Byte, 1)    \
  X(Flash2, 66, Flag, 1)             \
  X(Fat2K, 67, Flag, 1)

#define TAMBLIN_CODE_TYPE_FIELDS(X) \
  X(CodeName, 0, Text, 61)          \
  X(CodeLength, 61, Byte, 1)

struct ProductionOptions {
  static constexpr std::size_t kSize = 464;
  uint8_t Bytes[kSize];

  TAMBLIN_OPTION_FIELDS(TAMBLIN_FIELD_ACCESSORS)
};

struct FlashTypeEntry {
  static constexpr std::size_t kSize = 132;
  static constexpr int kRangeChips = 4;
  uint8_t Bytes[kSize];

  TAMBLIN_FLASH_TYPE_FIELDS(TAMBLIN_FIELD_ACCESSORS)

  // Block ranges respected by the "MODE_2" scan, per chip 0 to 3 (chip must be 0-3).
  uint16_t RangeStart0(int chip) const { return LoadLe16(Bytes + 68 + 2 * chip); }
  uint16_t RangeEnd0(int chip) const { return LoadLe16(Bytes + 76 + 2 * chip); }
  uint16_t RangeStart1(int chip) const { return LoadLe16(Bytes + 84 + 2 * chip); }
  uint16_t RangeEnd1(int chip) const { return LoadLe16(Bytes + 92 + 2 * chip); }
  void SetRangeStart0(int chip, uint16_t v) { StoreLe16(Bytes + 68 + 2 * chip, v); }
  void SetRangeEnd0(int chip, uint16_t v) { StoreLe16(Bytes + 76 + 2 * chip, v); }
  void SetRangeStart1(int chip, uint16_t v) { StoreLe16(Bytes + 84 + 2 * chip, v); }
  void SetRangeEnd1(int chip, uint16_t v) { StoreLe16(Bytes + 92 + 2 * chip, v); }

  bool IsUsed() const { return Bytes[0] != 0; }
};

struct CodeTypeEntry {
  static constexpr std::size_t kImageOffset = 62;
  static constexpr std::size_t kImageSize = 24 * 1024;
  static constexpr std::size_t kSize = kImageOffset + kImageSize;
  static constexpr uint8_t kMaxCodeLength = 24;  // KB
  uint8_t Bytes[kSize];

  TAMBLIN_CODE_TYPE_FIELDS(TAMBLIN_FIELD_ACCESSORS)

  std::span<uint8_t, kImageSize> CodeImage() {
    return std::span<uint8_t, kImageSize>(Bytes + kImageOffset, kImageSize);
  }
  std::span<const uint8_t, kImageSize> CodeImage() const {
    return std::span<const uint8_t, kImageSize>(Bytes + kImageOffset, kImageSize);
  }
  // The meaningful part of the image. CodeLength is clamped to the image, since a
  // loaded file may hold any length byte.
  std::span<const uint8_t> UsedImage() const {
    std::size_t kb = CodeLength() < kMaxCodeLength ? CodeLength() : kMaxCodeLength;
    return CodeImage().first(kb * 1024);
  }

  bool IsUsed() const { return Bytes[0] != 0; }
};

struct ProductionSettings {
  static constexpr std::size_t kSize = 2'197'384;
  static constexpr int kCodeTypeRows = 88;
  static constexpr int kFlashTypeRows = 218;

  ProductionOptions Options;
  CodeTypeEntry CodeTypes[kCodeTypeRows];
  FlashTypeEntry FlashTypes[kFlashTypeRows];

  // The all-zero record, on the heap (it is over 2 MB).
  static std::unique_ptr<ProductionSettings> Create();

  std::span<uint8_t, kSize> AsBytes() {
    return std::span<uint8_t, kSize>(reinterpret_cast<uint8_t*>(this), kSize);
  }
  std::span<const uint8_t, kSize> AsBytes() const {
    return std::span<const uint8_t, kSize>(reinterpret_cast<const uint8_t*>(this), kSize);
  }

  // Used rows: the library ends at the first row with an empty name.
  int UsedCodeTypes() const;
  int UsedFlashTypes() const;

  // Sets the options a new station stores: everything 0 except FlashTypeIndex 255,
  // FlashCount 1, VendorText eight blanks and ProductText sixteen blanks.
  void ApplyNewStationDefaults();
};

static_assert(sizeof(ProductionOptions) == 464 && alignof(ProductionOptions) == 1);
static_assert(sizeof(FlashTypeEntry) == 132 && alignof(FlashTypeEntry) == 1);
static_assert(sizeof(CodeTypeEntry) == 24'638 && alignof(CodeTypeEntry) == 1);
static_assert(sizeof(ProductionSettings) == ProductionSettings::kSize);
static_assert(offsetof(ProductionSettings, CodeTypes) == 464);
static_assert(offsetof(ProductionSettings, FlashTypes) == 2'168'608);

// The fields by name, for tools that address them by text.
std::span<const FieldInfo> OptionFields();
std::span<const FieldInfo> FlashTypeFields();
std::span<const FieldInfo> CodeTypeFields();
const FieldInfo* FindField(std::span<const FieldInfo> fields, std::string_view name);
// A field as a person types its name: exactly, else without regard to case.
const FieldInfo* FindTypedField(std::span<const FieldInfo> fields, std::string_view name);
// The field a mistyped name most likely meant (a few letters off, case aside), or null.
const FieldInfo* NearestField(std::span<const FieldInfo> fields, std::string_view name);

}  // namespace tamblin
