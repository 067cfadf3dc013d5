#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "platform/system.h"
#include "volume/fat_boot_sector.h"
#include "volume/fat_names.h"

// The 32-byte entries of a FAT directory: short entries with the long-name entries before
// them, their time stamps, and the search of a directory's bytes for a name or for room.
// Pure functions over bytes; reading and writing the directory is the writer's.
namespace tamblin::fat {

inline constexpr std::size_t kEntrySize = 32;
inline constexpr uint8_t kAttrReadOnly = 0x01;
inline constexpr uint8_t kAttrVolume = 0x08;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrArchive = 0x20;
inline constexpr uint8_t kAttrLongName = 0x0F;

// The first cluster an entry names; its high half counts on FAT32 only.
uint32_t EntryCluster(const uint8_t* entry, FatType type);
void SetEntryCluster(uint8_t* entry, uint32_t cluster);

struct FoundEntry {
  std::size_t Index = 0;  // of the short entry
  uint8_t Attr = 0;
  uint32_t Cluster = 0;
  uint32_t Size = 0;
};

// The entry of `name` in a directory's bytes, by its short name or by the long name that
// stands before it (a long name counts only when its parts are whole, in order, and carry
// the short entry's checksum). Deleted entries, the volume label, "." and ".." are never
// found; the search ends at the end marker.
bool FindEntry(std::span<const uint8_t> entries, const std::u16string& name, FatType type,
               FoundEntry* found);

// The short names in use in a directory's bytes, and the index of its end marker (the
// entry count when it has none).
void ScanEntries(std::span<const uint8_t> entries, std::set<ShortName>* taken, std::size_t* end);

// The first run of `need` free entries: deleted ones, or any from the end marker `end` on.
// False when there is none; *trailing is then how many free entries close the directory.
bool FindFreeRun(std::span<const uint8_t> entries, std::size_t end, std::size_t need,
                 std::size_t* start, std::size_t* trailing);

// Long entries a name takes beside its short entry, when it needs them at all.
inline std::size_t LongEntryCount(const std::u16string& name) { return (name.size() + 12) / 13; }

// Writes the `long_entries` long entries of `name` (last part first) and then its short
// entry into `out`, which holds long_entries + 1 entries.
void FillEntries(uint8_t* out, const std::u16string& name, std::size_t long_entries,
                 const ShortName& short_name, uint8_t attr, uint32_t cluster,
                 const platform::System::LocalTime& time);

// Writes the "." and ".." entries that open a new directory's first cluster. `parent` is 0
// for the root, whatever cluster a FAT32 root starts at.
void FillDotEntries(uint8_t* out, uint32_t self, uint32_t parent,
                    const platform::System::LocalTime& time);

// Writes the modification and access stamps of an entry, and its creation stamps when
// `creation`. Each field is clamped to what it can hold (years 1980 to 2107).
void StampEntry(uint8_t* entry, const platform::System::LocalTime& time, bool creation);

}  // namespace tamblin::fat
