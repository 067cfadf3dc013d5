/*
 * Searches and builds FAT directory entries in byte buffers that the caller reads and writes.
 * FindEntry looks a name up. For a new entry, ScanEntries gives the short names in use and the end
 * index that FindFreeRun takes, and FillEntries lays out the long and short entries for such a
 * run. FillEntries and FillDotEntries both rely on StampEntry and SetEntryCluster for the shared
 * fields.
 */
#include "volume/fat_directory.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"

namespace tamblin::fat {

namespace {

// Where a long entry keeps its 13 UTF-16 units.
constexpr std::size_t kLongNameOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// The long-name value contains the volume bit, so the whole six-bit value is compared; testing
// single bits would confuse long entries with volume labels.
bool IsLongEntry(const uint8_t* entry) { return (entry[11] & 0x3F) == kAttrLongName; }

}  // namespace

uint32_t EntryCluster(const uint8_t* entry, FatType type) {
  uint32_t lo = LoadLe16(entry + 26);
  return type == FatType::Fat32 ? lo | (uint32_t{LoadLe16(entry + 20)} << 16) : lo;
}

// Both halves are written for every FAT type; a FAT12/16 cluster number fits 16 bits, so its high
// half is simply zero.
void SetEntryCluster(uint8_t* entry, uint32_t cluster) {
  StoreLe16(entry + 26, static_cast<uint16_t>(cluster));
  StoreLe16(entry + 20, static_cast<uint16_t>(cluster >> 16));
}

bool FindEntry(std::span<const uint8_t> entries, const std::u16string& name, FatType type,
               FoundEntry* found) {
  std::size_t count = entries.size() / kEntrySize;
  std::u16string long_name;
  // Above 0 it is the part still awaited, and -1 means the name is whole and its short entry must
  // come next. A 20-unit name is stored as 0x42, 0x01, short entry, so expect goes 2, 1, 0, then
  // -1.
  int expect = 0;  // next long-entry ordinal expected; 0: no sequence
  uint8_t sum = 0;
  bool complete = false;
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t* e = entries.data() + i * kEntrySize;
    if (e[0] == 0x00) break;
    if (e[0] == 0xE5) {
      expect = 0;
      continue;
    }
    if (IsLongEntry(e)) {
      int ord = e[0] & 0x1F;
      // Bit 0x40 marks the last part of the name, which is stored first, so it starts a new
      // sequence even in the middle of another.
      if (e[0] & 0x40) {
        long_name.assign(static_cast<std::size_t>(ord) * 13, u'\0');
        expect = ord;
        sum = e[13];
      }
      // Besides rejecting stray parts, this keeps ord between 1 and the announced count, so the
      // writes below stay inside long_name.
      if (expect == 0 || ord != expect || ord == 0 || e[13] != sum) {
        expect = 0;
        complete = false;
        continue;
      }
      for (std::size_t k = 0; k < 13; ++k) {
        long_name[static_cast<std::size_t>(ord - 1) * 13 + k] =
            static_cast<char16_t>(LoadLe16(e + kLongNameOffsets[k]));
      }
      --expect;
      complete = expect == 0;
      if (!complete) continue;
      expect = -1;  // the short entry must follow
      continue;
    }
    // The checksum ties the long name to this short entry; if they differ, only the short name can
    // match.
    bool has_long = expect == -1 && complete && ShortNameChecksum(e) == sum;
    expect = 0;
    complete = false;
    if (e[11] & kAttrVolume) continue;
    if (e[0] == '.') continue;  // "." and ".."
    bool match = SameName(ShortDisplay(e), name);
    if (!match && has_long) {
      // A name that fills its last part, such as one of 13 units, has no terminator; find then
      // gives npos and substr keeps the whole string.
      std::size_t end = long_name.find(u'\0');
      match = SameName(long_name.substr(0, end), name);
    }
    if (match) {
      found->Index = i;
      found->Attr = e[11];
      found->Cluster = EntryCluster(e, type);
      found->Size = LoadLe32(e + 28);
      return true;
    }
  }
  return false;
}

// The volume label and the dot entries are counted as taken too, because only deleted and long
// entries are skipped.
void ScanEntries(std::span<const uint8_t> entries, std::set<ShortName>* taken, std::size_t* end) {
  std::size_t count = entries.size() / kEntrySize;
  taken->clear();
  *end = count;
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t* e = entries.data() + i * kEntrySize;
    if (e[0] == 0x00) {
      *end = i;
      return;
    }
    if (e[0] == 0xE5 || IsLongEntry(e)) continue;
    ShortName s;
    std::memcpy(s.data(), e, s.size());
    taken->insert(s);
  }
}

bool FindFreeRun(std::span<const uint8_t> entries, std::size_t end, std::size_t need,
                 std::size_t* start, std::size_t* trailing) {
  std::size_t count = entries.size() / kEntrySize;
  std::size_t run = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t* e = entries.data() + i * kEntrySize;
    // Entries from end on are free whatever bytes they hold, so a run may begin with deleted
    // entries and continue past the marker.
    bool free = i >= end || e[0] == 0xE5 || e[0] == 0x00;
    run = free ? run + 1 : 0;
    if (run == need) {
      *start = i + 1 - need;
      return true;
    }
  }
  *trailing = run;
  // With two free entries at the close and need 3, *trailing is 2, so one more entry would
  // complete the run. *start is not set here.
  return false;
}

void FillEntries(uint8_t* out, const std::u16string& name, std::size_t long_entries,
                 const ShortName& short_name, uint8_t attr, uint32_t cluster,
                 const platform::System::LocalTime& time) {
  // Clearing first leaves the size field and the cluster field of the long entries at zero.
  std::memset(out, 0, (long_entries + 1) * kEntrySize);
  uint8_t* s = out + long_entries * kEntrySize;
  std::memcpy(s, short_name.data(), short_name.size());
  s[11] = attr;
  StampEntry(s, time, true);
  SetEntryCluster(s, cluster);
  uint8_t sum = ShortNameChecksum(s);
  for (std::size_t k = 0; k < long_entries; ++k) {
    // Parts are written in descending order: for two long entries, k = 0 gives 0x42 and k = 1
    // gives 0x01.
    std::size_t ord = long_entries - k;  // 1-based part number
    uint8_t* e = out + k * kEntrySize;
    e[0] = static_cast<uint8_t>(ord | (k == 0 ? 0x40 : 0));
    e[11] = kAttrLongName;
    e[13] = sum;
    for (std::size_t c = 0; c < 13; ++c) {
      std::size_t at = (ord - 1) * 13 + c;
      // The name ends with one 0x0000, then the part is padded with 0xFFFF.
      uint16_t unit = at < name.size() ? name[at] : at == name.size() ? 0x0000 : 0xFFFF;
      // For a 20-unit name, part 2 covers units 13 to 25: seven of the name, the terminator at 20,
      // then five of padding.
      StoreLe16(e + kLongNameOffsets[c], unit);
    }
  }
}

void FillDotEntries(uint8_t* out, uint32_t self, uint32_t parent,
                    const platform::System::LocalTime& time) {
  // Only the first 64 bytes of out are written; the rest of the cluster is left to the caller.
  for (int k = 0; k < 2; ++k) {
    uint8_t* e = out + static_cast<std::size_t>(k) * kEntrySize;
    std::memset(e, 0, kEntrySize);
    std::memcpy(e, k == 0 ? ".          " : "..         ", 11);
    e[11] = kAttrDirectory;
    StampEntry(e, time, true);
    SetEntryCluster(e, k == 0 ? self : parent);
  }
}

void StampEntry(uint8_t* entry, const platform::System::LocalTime& time, bool creation) {
  int year = std::clamp(time.Year, 1980, 2107);
  // A leap second of 60 becomes 59, so second / 2 is at most 29.
  int second = std::clamp(time.Second, 0, 59);
  auto date = static_cast<uint16_t>(((year - 1980) << 9) | (std::clamp(time.Month, 1, 12) << 5) |
                                    std::clamp(time.Day, 1, 31));
  auto clock = static_cast<uint16_t>((std::clamp(time.Hour, 0, 23) << 11) |
                                     (std::clamp(time.Minute, 0, 59) << 5) | (second / 2));
  // At 13:45:31.250, clock is 0x6DAF, which holds 30 seconds, and byte 13 gets 100 + 25 = 125.
  if (creation) {
    // Hundredths on top of the two-second field: the odd second and the milliseconds.
    entry[13] =
        static_cast<uint8_t>((second % 2) * 100 + std::clamp(time.Milliseconds, 0, 999) / 10);
    StoreLe16(entry + 14, clock);
    StoreLe16(entry + 16, date);
  }
  // The access stamp is a date without a time, so clock goes only with the modification date.
  StoreLe16(entry + 18, date);
  StoreLe16(entry + 22, clock);
  StoreLe16(entry + 24, date);
}

}  // namespace tamblin::fat
