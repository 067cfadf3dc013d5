// Directory entries as bytes, without a volume: entries written for a name are found again
// by either name, broken long-name sequences fall back to the short name, and time stamps
// keep to what their fields can hold.
#include "volume/fat_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/byte_order.h"

namespace tamblin::fat {
namespace {

using Time = platform::System::LocalTime;

// The stored form is exactly 11 characters, name and extension padded with spaces and without the
// dot. Exactly 11 are read, so a shorter literal would be read past its end.
ShortName Short(const char* stored) {
  ShortName s;
  std::copy(stored, stored + 11, s.begin());
  return s;
}

// A directory's bytes, built entry by entry.
struct Directory {
  // Add and End can move these bytes, so a pointer from Entry holds only until the next call of
  // either.
  std::vector<uint8_t> Bytes;

  // The entries of `name`; returns the index of its short entry.
  std::size_t Add(const std::u16string& name, const char* alias, std::size_t long_entries,
                  uint8_t attr = kAttrArchive, uint32_t cluster = 0) {
    // The long entries stand before the short one: a name with two of them, added to an empty
    // directory, takes entries 0 and 1, and 2 is returned.
    std::size_t at = Bytes.size();
    Bytes.resize(at + (long_entries + 1) * kEntrySize);
    FillEntries(Bytes.data() + at, name, long_entries, Short(alias), attr, cluster,
                Time{2024, 1, 2});
    return at / kEntrySize + long_entries;
  }
  uint8_t* Entry(std::size_t index) { return Bytes.data() + index * kEntrySize; }
  // The added entries are zero, and a first byte of 0 marks the end of the directory.
  void End(std::size_t free_entries) { Bytes.resize(Bytes.size() + free_entries * kEntrySize); }
};

TEST(FindEntry, FindsByEitherNameInAnyCase) {
  Directory dir;
  dir.Add(u"TAMBLIN", "TAMBLIN    ", 0, kAttrVolume);
  dir.Add(u".", ".          ", 0, kAttrDirectory);
  std::size_t deleted = dir.Add(u"GONE.TXT", "GONE    TXT", 0);
  // 0xE5 in the first byte marks an entry as deleted; the rest of its name stays readable and must
  // still not match.
  dir.Entry(deleted)[0] = 0xE5;
  // 13 units fill one long entry exactly; 14 need a second with the terminator.
  std::size_t thirteen = dir.Add(u"thirteen char", "THIRTE~1   ", 1, kAttrArchive, 7);
  // The cluster needs more than 16 bits, so its high half is stored apart from the low one; the
  // checks at the end read it back both ways.
  std::size_t fourteen = dir.Add(u"fourteen chars", "FOURTE~1   ", 2, kAttrDirectory, 0x12345);
  std::size_t plain = dir.Add(u"PLAIN.BIN", "PLAIN   BIN", 0, kAttrReadOnly, 9);
  dir.End(1);
  dir.Add(u"AFTEREND.TXT", "AFTERENDTXT", 0);  // past the end marker

  struct Case {
    std::u16string Name;
    bool Found;
    std::size_t Index;
  };
  // The short entries land at 4 for the thirteen-character name, 7 for the fourteen-character one
  // and 8 for the plain one. "fourteen char" equals the whole first part of the longer name, so a
  // match must also compare the length. Volume labels and dot entries are not found by name.
  const Case cases[] = {
      {u"THIRTEEN CHAR", true, thirteen},
      {u"thirte~1", true, thirteen},
      {u"Fourteen Chars", true, fourteen},
      {u"fourteen char", false, 0},
      {u"plain.bin", true, plain},
      {u"TAMBLIN", false, 0},
      {u".", false, 0},
      {u"GONE.TXT", false, 0},
      {u"AFTEREND.TXT", false, 0},
  };
  for (const Case& c : cases) {
    FoundEntry f;
    ASSERT_EQ(FindEntry(dir.Bytes, c.Name, FatType::Fat32, &f), c.Found)
        << std::string(c.Name.begin(), c.Name.end());
    if (c.Found) {
      EXPECT_EQ(f.Index, c.Index);
    }
  }
  FoundEntry f;
  ASSERT_TRUE(FindEntry(dir.Bytes, u"fourteen chars", FatType::Fat32, &f));
  EXPECT_EQ(f.Attr, kAttrDirectory);
  EXPECT_EQ(f.Cluster, 0x12345u);
  ASSERT_TRUE(FindEntry(dir.Bytes, u"fourteen chars", FatType::Fat16, &f));
  EXPECT_EQ(f.Cluster, 0x2345u) << "the high half counts on FAT32 only";
}

// The second part of "fourteen chars": "s", the terminator, then padding.
TEST(FillEntries, LongNamesEndWithOneTerminatorThenPadding) {
  Directory dir;
  dir.Add(u"fourteen chars", "FOURTE~1   ", 2);
  // The parts of a long name are stored last part first, so entry 0 holds part 2, entry 1 holds
  // part 1 and entry 2 is the short entry.
  const uint8_t* last_part = dir.Entry(0);
  EXPECT_EQ(last_part[0], 0x42);  // part 2, marked last
  EXPECT_EQ(dir.Entry(1)[0], 0x01);
  EXPECT_EQ(LoadLe16(last_part + 1), u's');
  EXPECT_EQ(LoadLe16(last_part + 3), 0x0000);
  // A part holds 13 units, at 1 to 9, 14 to 24 and 28 to 30. The letter and the terminator take
  // the first two, which leaves these eleven for padding.
  for (int at : {5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
    EXPECT_EQ(LoadLe16(last_part + at), 0xFFFF) << at;
  }
  EXPECT_EQ(last_part[11], kAttrLongName);
  // Each part carries the checksum of the short name it belongs to, which is what ties the
  // sequence to its short entry.
  EXPECT_EQ(last_part[13], ShortNameChecksum(dir.Entry(2)));
  EXPECT_EQ(last_part[13], dir.Entry(1)[13]);
}

// A long name counts only when all its parts are there, in order, with the checksum of the
// short entry they stand before; else the short name alone finds the entry.
TEST(FindEntry, BrokenLongNamesFallBackToTheShortName) {
  struct Case {
    const char* What;
    void (*Break)(Directory&);
  };
  // Entry 0 is part 2 with the last-part mark, entry 1 is part 1, entry 2 the short one. Renaming
  // the short entry breaks the checksum in both parts. The value 0x20 has neither the last-part
  // mark 0x40 nor a part number in its low bits.
  const Case cases[] = {
      {"short entry renamed", [](Directory& d) { d.Entry(2)[0] = 'G'; }},
      {"first part missing", [](Directory& d) { d.Entry(0)[0] = 0xE5; }},
      {"parts in the wrong order",
       [](Directory& d) { std::swap_ranges(d.Entry(0), d.Entry(1), d.Entry(1)); }},
      {"a part with another checksum", [](Directory& d) { d.Entry(1)[13] ^= 0x01; }},
      {"an ordinal 0", [](Directory& d) { d.Entry(1)[0] = 0x20; }},
  };
  for (const Case& c : cases) {
    Directory dir;
    dir.Add(u"fourteen chars", "FOURTE~1   ", 2);
    dir.End(1);
    c.Break(dir);
    FoundEntry f;
    EXPECT_FALSE(FindEntry(dir.Bytes, u"fourteen chars", FatType::Fat16, &f)) << c.What;
    // The first case changed the short name itself, so that entry has to be looked up under its
    // new alias.
    std::u16string alias = dir.Entry(2)[0] == 'G' ? u"GOURTE~1" : u"FOURTE~1";
    EXPECT_TRUE(FindEntry(dir.Bytes, alias, FatType::Fat16, &f)) << c.What;
  }
}

TEST(ScanEntries, TakenNamesAndTheEndMarker) {
  Directory dir;
  dir.Add(u"TAMBLIN", "TAMBLIN    ", 0, kAttrVolume);
  dir.Add(u"a long name", "ALONGN~1   ", 1);
  std::size_t deleted = dir.Add(u"GONE.TXT", "GONE    TXT", 0);
  dir.Entry(deleted)[0] = 0xE5;
  dir.End(3);
  std::set<ShortName> taken;
  std::size_t end = 0;
  // The label and the alias count as taken, the deleted name does not. Label, long part, alias and
  // deleted entry fill 0 to 3, so the end marker is at 4.
  ScanEntries(dir.Bytes, &taken, &end);
  EXPECT_EQ(taken, (std::set<ShortName>{Short("TAMBLIN    "), Short("ALONGN~1   ")}));
  EXPECT_EQ(end, 4u);

  Directory full;
  full.Add(u"A", "A          ", 0);
  ScanEntries(full.Bytes, &taken, &end);
  EXPECT_EQ(end, 1u) << "no end marker: the entry count";
}

TEST(FindFreeRun, DeletedEntriesAndTheSpaceAfterTheEnd) {
  // Entries: 0 used, 1-2 deleted, 3 used, 4 end marker, 5-6 whatever follows the end.
  Directory dir;
  dir.Add(u"A", "A          ", 0);
  dir.Entry(dir.Add(u"B", "B          ", 0))[0] = 0xE5;
  dir.Entry(dir.Add(u"C", "C          ", 0))[0] = 0xE5;
  dir.Add(u"D", "D          ", 0);
  dir.End(1);
  dir.Add(u"E", "E          ", 0);
  dir.Add(u"F", "F          ", 0);
  struct Case {
    std::size_t Need;
    bool Found;
    std::size_t Start;
    std::size_t Trailing;
  };
  // One or two entries fit the deleted pair at 1, which the used entry 3 cuts off from the rest.
  // Three need 4 to 6: everything from the end marker on is free, even where E and F left old
  // bytes. Four do not fit, and the three trailing entries are reported so that a caller knows how
  // many it already has.
  const Case cases[] = {{1, true, 1, 0}, {2, true, 1, 0}, {3, true, 4, 0}, {4, false, 0, 3}};
  for (const Case& c : cases) {
    std::size_t start = 99, trailing = 99;
    EXPECT_EQ(FindFreeRun(dir.Bytes, 4, c.Need, &start, &trailing), c.Found) << c.Need;
    if (c.Found) {
      EXPECT_EQ(start, c.Start) << c.Need;
    } else {
      EXPECT_EQ(trailing, c.Trailing) << c.Need;
    }
  }
}

TEST(StampEntry, FieldsHoldWhatTheyCan) {
  struct Case {
    const char* What;
    Time At;
    uint16_t Date, Clock;
    uint8_t Hundredths;
  };
  // The clock field counts two-second steps and the hundredths carry the odd second: 7.89 s is
  // stored as 3 steps and 100 + 89 = 189. Years run from 1980 to 2107 as 0 to 127. Each field is
  // clamped by itself, so 1979 becomes year 0 but keeps December 31, and the nonsense row ends as
  // 1 for the month, 31 for the day and 23:59:59.
  const Case cases[] = {
      {"an odd second",
       {2024, 3, 4, 5, 6, 7, 890},
       (44 << 9) | (3 << 5) | 4,
       (5 << 11) | (6 << 5) | 3,
       189},
      {"an even second",
       {2024, 3, 4, 5, 6, 8, 5},
       (44 << 9) | (3 << 5) | 4,
       (5 << 11) | (6 << 5) | 4,
       0},
      {"before 1980",
       {1979, 12, 31, 23, 59, 59, 999},
       (0 << 9) | (12 << 5) | 31,
       (23 << 11) | (59 << 5) | 29,
       199},
      {"after 2107", {2200, 1, 1, 0, 0, 0, 0}, (127 << 9) | (1 << 5) | 1, 0, 0},
      {"nonsense",
       {2000, 0, 40, 30, 70, 61, -5},
       (20 << 9) | (1 << 5) | 31,
       (23 << 11) | (59 << 5) | 29,
       100},
      {"negative second", {2000, 1, 1, 0, 0, -1, 0}, (20 << 9) | (1 << 5) | 1, 0, 0},
  };
  for (const Case& c : cases) {
    uint8_t entry[kEntrySize] = {};
    // With true the creation fields at 13 to 17 are written as well as the access date at 18 and
    // the change stamps at 22 and 24.
    StampEntry(entry, c.At, true);
    EXPECT_EQ(entry[13], c.Hundredths) << c.What;
    EXPECT_EQ(LoadLe16(entry + 14), c.Clock) << c.What;
    EXPECT_EQ(LoadLe16(entry + 16), c.Date) << c.What;
    EXPECT_EQ(LoadLe16(entry + 18), c.Date) << c.What;
    EXPECT_EQ(LoadLe16(entry + 22), c.Clock) << c.What;
    EXPECT_EQ(LoadLe16(entry + 24), c.Date) << c.What;
  }
  // A change keeps the creation stamps.
  uint8_t entry[kEntrySize] = {};
  StampEntry(entry, Time{2024, 3, 4, 5, 6, 7, 890}, true);
  StampEntry(entry, Time{2025, 1, 1}, false);
  EXPECT_EQ(LoadLe16(entry + 16), (44 << 9) | (3 << 5) | 4);
  EXPECT_EQ(LoadLe16(entry + 24), (45 << 9) | (1 << 5) | 1);
}

TEST(FillDotEntries, SelfAndParent) {
  uint8_t cluster[2 * kEntrySize];
  // Filling with a nonzero byte first shows that the function writes fields such as the size
  // itself and does not rely on a cleared cluster.
  std::fill(std::begin(cluster), std::end(cluster), 0xAA);
  FillDotEntries(cluster, 0x10005, 0, Time{2024, 1, 2});
  EXPECT_EQ(std::string(cluster, cluster + 11), ".          ");
  EXPECT_EQ(std::string(cluster + 32, cluster + 43), "..         ");
  EXPECT_EQ(cluster[11], kAttrDirectory);
  EXPECT_EQ(cluster[32 + 11], kAttrDirectory);
  EXPECT_EQ(EntryCluster(cluster, FatType::Fat32), 0x10005u);
  // Cluster 0 stands for the root as the parent, whatever cluster a FAT32 root really has.
  EXPECT_EQ(EntryCluster(cluster + 32, FatType::Fat32), 0u);
  EXPECT_EQ(LoadLe32(cluster + 28), 0u);
}

}  // namespace
}  // namespace tamblin::fat
