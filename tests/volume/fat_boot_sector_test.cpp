// Boot sectors and FSInfo sectors as bytes, read without a device: the FAT type follows the
// cluster count, the cluster count never exceeds the FAT, and a sector the writer cannot
// handle is refused with its reason.
#include "volume/fat_boot_sector.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string>

#include "common/byte_order.h"

namespace tamblin::fat {
namespace {

using Sector = std::array<uint8_t, 512>;

// The fields of a boot sector; FAT32 when Fat32, else FAT12/16 (the type is the cluster
// count's, not the sector's).
struct Bpb {
  // The defaults describe a FAT12/16 volume. Small and Large fill in the sizes, and a test case
  // then changes the one field it is about.
  uint16_t BytesPerSector = 512;
  uint8_t SectorsPerCluster = 1;
  uint16_t Reserved = 1;
  uint8_t Fats = 2;
  // 512 entries of 32 bytes are 16,384 bytes.
  uint16_t RootEntries = 512;  // 32 sectors
  uint32_t Sectors = 0;
  uint32_t FatSectors = 0;
  bool Fat32 = false;
  uint16_t Flags = 0;
  uint16_t Version = 0;
  uint32_t RootCluster = 2;
  uint16_t FsInfo = 1;
};

// Lays the fields out as the on-disk boot sector does, little-endian, without checking them, so
// that a test can also build sectors the parser must refuse. Fields not stored here stay zero.
Sector BootSector(const Bpb& b) {
  Sector s{};
  StoreLe16(&s[11], b.BytesPerSector);
  s[13] = b.SectorsPerCluster;
  StoreLe16(&s[14], b.Reserved);
  s[16] = b.Fats;
  StoreLe16(&s[17], b.RootEntries);
  // The total has a 16-bit field at 19 and a 32-bit one at 32; one holds it and the other stays 0.
  // The 66,069 sectors of Small(256, 65524) need the 32-bit field, the 4,141 of Small(12, 4084)
  // fit the short one.
  StoreLe16(&s[19], static_cast<uint16_t>(b.Sectors <= 0xFFFF ? b.Sectors : 0));
  StoreLe32(&s[32], b.Sectors > 0xFFFF ? b.Sectors : 0);
  if (b.Fat32) {
    // FAT32 keeps its FAT size in 32 bits at 36 and leaves the 16-bit field at 22 zero, which is
    // what tells the two layouts apart.
    StoreLe32(&s[36], b.FatSectors);
    StoreLe16(&s[40], b.Flags);
    StoreLe16(&s[42], b.Version);
    StoreLe32(&s[44], b.RootCluster);
    StoreLe16(&s[48], b.FsInfo);
  } else {
    // The field has 16 bits, so FatSectors must stay below 65,536 here; the cases use 256 at most.
    StoreLe16(&s[22], static_cast<uint16_t>(b.FatSectors));
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// FAT12/16 of one-sector clusters: 1 reserved sector, two FATs of `fat_sectors`, 32 root
// sectors, then `clusters` clusters.
Bpb Small(uint32_t fat_sectors, uint32_t clusters) {
  Bpb b;
  b.FatSectors = fat_sectors;
  // The sum mirrors the defaults of Bpb: one reserved sector, two FATs, 32 root sectors. A case
  // that changes one of those afterwards shifts the data area without changing the total.
  b.Sectors = 1 + 2 * fat_sectors + 32 + clusters;
  return b;
}

// FAT32 of one-sector clusters: 32 reserved sectors, two FATs of 100 sectors (12,800
// entries), 10,000 clusters.
Bpb Large() {
  Bpb b;
  b.Fat32 = true;
  b.Reserved = 32;
  // A FAT32 root is a cluster chain, so the fixed root area must be empty; the refusal cases check
  // that 16 entries are turned down.
  b.RootEntries = 0;
  b.FatSectors = 100;
  b.Sectors = 32 + 200 + 10000;
  return b;
}

TEST(ParseBootSector, TypeAndClustersFollowTheCountAndTheFat) {
  struct Case {
    const char* What;
    Bpb Fields;
    FatType Type;
    uint32_t DataStart;
    uint32_t Clusters;
  };
  // DataStart is reserved plus FATs plus root: 1 + 2 * 12 + 32 = 57 in the first row. In the
  // fourth, 8 FAT sectors hold 8 * 512 / 2 = 2,048 entries, so 2,046 clusters are usable, yet the
  // type stays FAT16 because it follows the 5,000 clusters of the layout, not the lowered count.
  const Case cases[] = {
      {"FAT12 up to 4,084 clusters", Small(12, 4084), FatType::Fat12, 57, 4084},
      {"FAT16 from 4,085", Small(16, 4085), FatType::Fat16, 65, 4085},
      {"FAT16 up to 65,524", Small(256, 65524), FatType::Fat16, 545, 65524},
      // 2,048 entries, of which clusters 0 and 1 are reserved.
      {"clusters the FAT has no entry for", Small(8, 5000), FatType::Fat16, 49, 2046},
      {"FAT32 by its layout, whatever its count", Large(), FatType::Fat32, 232, 10000},
  };
  for (const Case& c : cases) {
    Sector s = BootSector(c.Fields);
    Geometry g;
    std::string reason;
    // The device is given exactly the volume's size, the smallest that must be accepted.
    ASSERT_EQ(ParseBootSector(s.data(), c.Fields.Sectors, &g, &reason), 0u) << c.What << reason;
    EXPECT_EQ(g.Type, c.Type) << c.What;
    EXPECT_EQ(g.DataStart, c.DataStart) << c.What;
    EXPECT_EQ(g.ClusterCount, c.Clusters) << c.What;
    EXPECT_EQ(g.TotalSectors, c.Fields.Sectors) << c.What;
  }
}

TEST(ParseBootSector, Fat32RootFsInfoAndActiveFat) {
  struct Case {
    const char* What;
    std::function<void(Bpb&)> Change;
    uint32_t FsInfoSector;
    int ActiveFat;
  };
  // Bit 7 of the flags turns mirroring off and the low bits then name the FAT in use; -1 stands
  // for mirrored FATs. The 32 reserved sectors are numbered 0 to 31, so FSInfo at 32 lies outside
  // them and is reported as 0, meaning none, instead of failing the parse.
  const Case cases[] = {
      {"mirrored FATs", [](Bpb&) {}, 1, -1},
      {"only the second FAT in use", [](Bpb& b) { b.Flags = 0x81; }, 1, 1},
      {"an active-FAT number without the flag", [](Bpb& b) { b.Flags = 0x01; }, 1, -1},
      {"no FSInfo", [](Bpb& b) { b.FsInfo = 0; }, 0, -1},
      {"FSInfo beyond the reserved sectors", [](Bpb& b) { b.FsInfo = 32; }, 0, -1},
      {"FSInfo 0xFFFF", [](Bpb& b) { b.FsInfo = 0xFFFF; }, 0, -1},
  };
  for (const Case& c : cases) {
    Bpb b = Large();
    b.RootCluster = 10001;  // the last cluster
    c.Change(b);
    Sector s = BootSector(b);
    Geometry g;
    // A null reason is allowed for callers that do not want the text.
    ASSERT_EQ(ParseBootSector(s.data(), b.Sectors, &g, nullptr), 0u) << c.What;
    EXPECT_EQ(g.RootCluster, 10001u) << c.What;
    EXPECT_EQ(g.FsInfoSector, c.FsInfoSector) << c.What;
    EXPECT_EQ(g.ActiveFat, c.ActiveFat) << c.What;
  }
}

TEST(ParseBootSector, RefusesWhatItCannotWrite) {
  struct Case {
    const char* What;
    Bpb Fields;
    std::function<void(Bpb&)> Change;
    uint64_t DeviceSectors;  // 0: the volume's own size
    const char* Reason;
  };
  // Small(16, 5000) takes 1 + 32 + 32 + 5,000 = 5,065 sectors, so a device of 5,000 is too small.
  // Small(16, 0) ends at sector 65, just where its data would start. 65,525 clusters are one too
  // many for the FAT16 layout. With two FATs, numbered 0 and 1, flags of 0x82 name a third, and
  // 10,000 clusters end at number 10,001.
  const Case cases[] = {
      {"4 KiB sectors", Small(16, 5000), [](Bpb& b) { b.BytesPerSector = 4096; }, 0, "512"},
      {"no sectors per cluster", Small(16, 5000), [](Bpb& b) { b.SectorsPerCluster = 0; }, 0,
       "power of two"},
      {"three sectors per cluster", Small(16, 5000), [](Bpb& b) { b.SectorsPerCluster = 3; }, 0,
       "power of two"},
      {"no reserved sectors", Small(16, 5000), [](Bpb& b) { b.Reserved = 0; }, 0, "reserved"},
      {"no FAT", Small(16, 5000), [](Bpb& b) { b.Fats = 0; }, 0, "two FATs"},
      {"three FATs", Small(16, 5000), [](Bpb& b) { b.Fats = 3; }, 0, "two FATs"},
      {"no sectors", Small(16, 5000), [](Bpb& b) { b.Sectors = 0; }, 1000, "no sectors"},
      {"larger than its device", Small(16, 5000), [](Bpb&) {}, 5000, "larger than its device"},
      {"no FAT sectors", Large(), [](Bpb& b) { b.FatSectors = 0; }, 0, "no FAT sectors"},
      {"FAT32 with a fixed root", Large(), [](Bpb& b) { b.RootEntries = 16; }, 0, "fixed root"},
      {"FAT16 without root entries", Small(16, 5000), [](Bpb& b) { b.RootEntries = 0; }, 0,
       "root directory entries"},
      {"FATs filling the volume", Small(16, 0), [](Bpb&) {}, 0, "no data area"},
      {"less than a cluster of data", Small(16, 3), [](Bpb& b) { b.SectorsPerCluster = 4; }, 0,
       "no clusters"},
      {"65,525 clusters", Small(256, 65525), [](Bpb&) {}, 0, "too many clusters"},
      {"FAT32 version 1", Large(), [](Bpb& b) { b.Version = 1; }, 0, "version"},
      {"active FAT that is not there", Large(), [](Bpb& b) { b.Flags = 0x82; }, 0, "active FAT"},
      {"root cluster 1", Large(), [](Bpb& b) { b.RootCluster = 1; }, 0, "root cluster"},
      {"root cluster past the last", Large(), [](Bpb& b) { b.RootCluster = 10002; }, 0,
       "root cluster"},
  };
  for (const Case& c : cases) {
    Bpb b = c.Fields;
    c.Change(b);
    Sector s = BootSector(b);
    Geometry g;
    // A marker value no case would produce, to show that a refused sector leaves the caller's
    // geometry alone.
    g.ClusterCount = 77;
    std::string reason;
    // The row without sectors names a device size of its own, since taking the volume's would make
    // the device empty too.
    EXPECT_EQ(ParseBootSector(s.data(), c.DeviceSectors ? c.DeviceSectors : b.Sectors, &g, &reason),
              static_cast<uint32_t>(EINVAL))
        << c.What;
    EXPECT_NE(reason.find(c.Reason), std::string::npos) << c.What << ": " << reason;
    EXPECT_EQ(g.ClusterCount, 77u) << c.What << ": the geometry is left as it was";
  }
}

// Three signatures frame the two counts. The last is stored little-endian, so its upper half lands
// as 55 AA at 510 and 511.
Sector FsInfoSector(uint32_t free_count, uint32_t next_free) {
  Sector s{};
  StoreLe32(&s[0], 0x41615252);
  StoreLe32(&s[484], 0x61417272);
  StoreLe32(&s[488], free_count);
  StoreLe32(&s[492], next_free);
  StoreLe32(&s[508], 0xAA550000);
  return s;
}

TEST(ParseFsInfo, TakesCountsWithinTheVolumeOnly) {
  Geometry g;
  g.ClusterCount = 1000;  // clusters 2 to 1001
  struct Case {
    uint32_t Count, Next;
    uint32_t WantCount, WantNext;
  };
  // The two values are judged separately: in the last row the count of 5 is kept while cluster 1,
  // which is reserved, gives way to 2. A count of 1,001 exceeds the volume and becomes unknown,
  // and 1,002 is one past the last cluster.
  const Case cases[] = {
      {1000, 1001, 1000, 1001},
      {0, 2, 0, 2},
      {1001, 1002, kUnknownFreeCount, 2},
      {0xFFFFFFFF, 0xFFFFFFFF, kUnknownFreeCount, 2},
      {5, 1, 5, 2},
  };
  for (const Case& c : cases) {
    Sector s = FsInfoSector(c.Count, c.Next);
    FsInfo info;
    ASSERT_TRUE(ParseFsInfo(s.data(), g, &info));
    EXPECT_EQ(info.FreeCount, c.WantCount) << c.Count;
    EXPECT_EQ(info.NextFree, c.WantNext) << c.Next;
  }
  for (std::size_t at : {0u, 484u, 508u}) {
    Sector s = FsInfoSector(10, 20);
    // At 508 this flips a bit in one of the zero bytes, so the whole 32-bit signature has to be
    // compared, not just the closing 55 AA.
    s[at + 1] ^= 0x01;
    FsInfo info;
    EXPECT_FALSE(ParseFsInfo(s.data(), g, &info)) << "signature at " << at;
  }
}

TEST(ParseFsInfo, StoredCountsReadBackAndTheRestStays) {
  Sector s = FsInfoSector(10, 20);
  // A byte outside the signatures and counts, to show that storing rewrites the counts in place
  // and not the whole sector.
  s[100] = 0x5A;
  StoreFsInfo(s.data(), FsInfo{321, 45});
  Geometry g;
  g.ClusterCount = 1000;
  FsInfo info;
  ASSERT_TRUE(ParseFsInfo(s.data(), g, &info));
  EXPECT_EQ(info.FreeCount, 321u);
  EXPECT_EQ(info.NextFree, 45u);
  EXPECT_EQ(s[100], 0x5A);
}

}  // namespace
}  // namespace tamblin::fat
