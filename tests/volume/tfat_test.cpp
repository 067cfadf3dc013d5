// TFAT: exact boot-area bytes for known sizes, the layout's invariants over every size, and the
// images, extended to their volumes, checked by dosfstools, read by mtools and booted in qemu;
// `tamblin fat build`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/byte_order.h"
#include "volume/dos/dos_files.h"
#include "volume/tfat.h"

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace tamblin {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ::tamblin::testing::ReadAll;
using ::tamblin::testing::ReadText;
using ::tamblin::testing::RunTool;
using ::tamblin::testing::TempDir;
using ::tamblin::testing::WriteAll;

// Start of 512-byte sector n. Nothing checks the bounds, so the tests compare the image size first
// or ask for sectors that the layout must contain.
const uint8_t* Sector(const Bytes& image, uint32_t n) { return image.data() + n * 512u; }

bool AllZero(const uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Takes the length from the caller, so zero bytes do not end the text and padding blanks stay part
// of the comparison.
std::string Text(const uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// ------------------------------------------------------------------ exact bytes

struct BpbCase {
  // The input of a row is Sectors and BootMode; the remaining fields are what the boot sector or
  // the TFAT object must show for them.
  uint32_t Sectors;
  uint8_t BootMode;
  uint8_t FatType;
  uint8_t SectorsPerCluster;
  // With a and b from the formulas below, this is a / b rounded up. For 8,399 sectors: a = 8,334,
  // b = 258, giving 33. For 4,194,304 sectors: a = 4,194,272, b = 1,025, giving 4,092.
  uint32_t FatSectors;  // by hand from the published computation
  // Exactly one of the two sector counts is used: totals up to 65,535 go here and leave Big at 0,
  // larger ones go into Big and leave this at 0.
  uint16_t Small;       // bytes 19-20
  uint32_t Big;         // bytes 32-35
  uint16_t PerTrack;
  uint16_t Heads;
  uint32_t Hidden;
  // The image covers the boot area only, not the volume: reserved sectors, both FATs and the root
  // directory, which on FAT32 is one cluster.
  uint32_t ImageBytes;
};

// FAT16: a = sectors - 1 - 64, b = 256 * spc + 2; FAT32: a = sectors - 32, b = (256 * spc + 2) / 2.
const BpbCase kBpbCases[] = {
    // 8,399 sectors: one sector per cluster as for FAT12, but 8,268 clusters: FAT16.
    {8399, 4, kFatType16, 1, 33, 8399, 0, 32, 8, 32, (1 + 66 + 64) * 512},
    // 8,400: the table row of 0 sectors per cluster takes the next row.
    {8400, 4, kFatType16, 2, 17, 8400, 0, 32, 4, 32, (1 + 34 + 64) * 512},
    {8401, 0, kFatType16, 2, 17, 8401, 0, 32, 4, 32, (1 + 34 + 64) * 512},
    {65535, 1, kFatType16, 4, 64, 65535, 0, 63, 16, 32, (1 + 128 + 64) * 512},
    {65536, 2, kFatType16, 4, 64, 0, 65536, 63, 16, 63, (1 + 128 + 64) * 512},
    {1000000, 3, kFatType16, 16, 245, 0, 1000000, 32, 61, 32, (1 + 490 + 64) * 512},
    // FAT32 has 63 sectors per track and 63 hidden sectors in every boot mode.
    {4194304, 0, kFatType32, 8, 4092, 0, 4194304, 63, 512, 63, (32 + 8184 + 8) * 512},
    {4194304, 1, kFatType32, 8, 4092, 0, 4194304, 63, 512, 63, (32 + 8184 + 8) * 512},
    {4194304, 2, kFatType32, 8, 4092, 0, 4194304, 63, 512, 63, (32 + 8184 + 8) * 512},
    {4194304, 3, kFatType32, 8, 4092, 0, 4194304, 63, 512, 63, (32 + 8184 + 8) * 512},
    // 32 GiB: a = 67,108,832, b = 4,097.
    {67108864, 4, kFatType32, 32, 16380, 0, 67108864, 63, 2050, 63, (32 + 32760 + 32) * 512},
    // 2 GiB - 512: FAT16 at 64 sectors per cluster (a = 4,194,238, b = 16,386); 65,526
    // clusters, of which it announces the 65,524 that FAT16 allows: 1 + 512 + 64 + 65,524 * 64.
    {4194303, 1, kFatType16, 64, 256, 0, 4194113, 63, 64, 32, (1 + 512 + 64) * 512},
    {2000, 0, kFatType12, 1, 8, 2000, 0, 32, 1, 32, (1 + 16 + 64) * 512},
};

class BpbTest : public ::testing::TestWithParam<BpbCase> {};

TEST_P(BpbTest, BootSectorFatsAndSizeAreExact) {
  const BpbCase& c = GetParam();
  // ImageBytes hands the image over in memory, so the path has no part in this test.
  TFAT fat(c.Sectors, "unused", c.BootMode, "TAMBLIN", 512);
  Bytes image = fat.ImageBytes();
  // This has to be an ASSERT: the checks below read through raw pointers up to the end of the
  // image, and a shorter one would send them out of bounds.
  ASSERT_EQ(image.size(), c.ImageBytes);
  ASSERT_EQ(fat.ImageSectors() * 512u, c.ImageBytes);
  EXPECT_EQ(fat.FatType(), c.FatType);
  EXPECT_EQ(fat.FatSectors(), c.FatSectors);
  const uint8_t* b = Sector(image, 0);
  bool fat32 = c.FatType == kFatType32;

  EXPECT_EQ(b[0], 0xEB);
  // The jump is relative to the byte after its two bytes: 2 + 0x58 = 90 and 2 + 0x3C = 62, the
  // same offsets at which the boot code is compared further down.
  EXPECT_EQ(b[1], fat32 ? 0x58 : 0x3C);
  EXPECT_EQ(b[2], 0x90);
  EXPECT_EQ(Text(b + 3, 8), "MSWIN4.1");
  EXPECT_EQ(LoadLe16(b + 11), 512);
  EXPECT_EQ(b[13], c.SectorsPerCluster);
  EXPECT_EQ(LoadLe16(b + 14), fat32 ? 32 : 1);
  EXPECT_EQ(b[16], 2);
  // 1,024 entries of 32 bytes fill 64 sectors, the root directory's share of the image sizes
  // above. FAT32 keeps its root in clusters and must store 0.
  EXPECT_EQ(LoadLe16(b + 17), fat32 ? 0 : 1024);
  EXPECT_EQ(LoadLe16(b + 19), c.Small);
  EXPECT_EQ(b[21], 0xF8);
  EXPECT_EQ(LoadLe16(b + 22), fat32 ? 0 : c.FatSectors);
  EXPECT_EQ(LoadLe16(b + 24), c.PerTrack);
  EXPECT_EQ(LoadLe16(b + 26), c.Heads);
  EXPECT_EQ(LoadLe32(b + 28), c.Hidden);
  EXPECT_EQ(LoadLe32(b + 32), c.Big);
  EXPECT_EQ(b[510], 0x55);
  EXPECT_EQ(b[511], 0xAA);

  // FAT32 puts 28 more bytes of its own fields at offset 36, which moves the drive number, serial,
  // label and type name to offset 64. Their order is the same, so one set of checks serves both
  // layouts.
  const uint8_t* ext = b + (fat32 ? 64 : 36);
  EXPECT_EQ(ext[0], 0x80);
  EXPECT_EQ(ext[1], 0);
  EXPECT_EQ(ext[2], 0x29);
  EXPECT_EQ(LoadLe32(ext + 3), fat32 ? 0x265C1ED4u : 0x001B9622u);
  EXPECT_EQ(Text(ext + 7, 11), "TAMBLIN    ");
  EXPECT_EQ(Text(ext + 18, 8), FatTypeName(c.FatType) + std::string("   "));
  if (fat32) {
    EXPECT_EQ(LoadLe32(b + 36), c.FatSectors);
    EXPECT_EQ(LoadLe16(b + 40), 0);
    EXPECT_EQ(LoadLe16(b + 42), 0);
    // The root directory starts at cluster 2, the FSInfo sector is 1 and the backup boot sector is
    // 6. Fat32ReservedSectorsFollowTheBootMode checks what lies in those sectors.
    EXPECT_EQ(LoadLe32(b + 44), 2u);
    EXPECT_EQ(LoadLe16(b + 48), 1);
    EXPECT_EQ(LoadLe16(b + 50), 6);
    EXPECT_TRUE(AllZero(b + 52, 12));
  }
  // The boot code is the template's.
  auto tmpl = BootSectorTemplate(fat32 ? BootSectorKind::Fat32 : BootSectorKind::Fat12And16);
  std::size_t code_start = fat32 ? 90 : 62;
  // Compares up to byte 510, so the parameters before the code, which differ by volume, and the
  // signature after it are left to the checks above.
  EXPECT_EQ(0, std::memcmp(b + code_start, tmpl.data() + code_start, 510 - code_start));

  // Both FATs: the reserved entries of the type, then zeros.
  static const uint8_t kFat12Start[] = {0xF8, 0xFF, 0xFF};
  // Two reserved entries take three bytes on FAT12 and four on FAT16. FAT32 has a third entry set,
  // the end mark of cluster 2, because the root directory already occupies that cluster.
  static const uint8_t kFat16Start[] = {0xF8, 0xFF, 0xFF, 0xFF};
  static const uint8_t kFat32Start[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF,
                                        0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  bool fat12 = c.FatType == kFatType12;
  const uint8_t* expected = fat32 ? kFat32Start : fat12 ? kFat12Start : kFat16Start;
  std::size_t n = fat32 ? sizeof kFat32Start : fat12 ? sizeof kFat12Start : sizeof kFat16Start;
  uint32_t first_fat = fat32 ? 32 : 1;
  for (uint32_t f = 0; f < 2; ++f) {
    const uint8_t* table = Sector(image, first_fat + f * c.FatSectors);
    EXPECT_EQ(0, std::memcmp(table, expected, n)) << "FAT " << f;
    EXPECT_TRUE(AllZero(table + n, c.FatSectors * 512u - n)) << "FAT " << f;
  }
  // The label entry opens the root directory, the rest of it is zero.
  uint32_t root = first_fat + 2 * c.FatSectors;
  // For FAT12 and FAT16 this is the first sector of the fixed root directory, for FAT32 that of
  // the root cluster; the label entry is expected there in both cases.
  EXPECT_EQ(fat.FirstDataSector(), root);
  const uint8_t* dir = Sector(image, root);
  EXPECT_EQ(Text(dir, 11), "TAMBLIN    ");
  EXPECT_EQ(dir[11], 0x08);
  EXPECT_TRUE(AllZero(dir + 12, image.size() - root * 512u - 12));
}

INSTANTIATE_TEST_SUITE_P(Sizes, BpbTest, ::testing::ValuesIn(kBpbCases));

TEST(TfatTest, Fat32ReservedSectorsFollowTheBootMode) {
  // The template that the bootable modes place in several reserved sectors, fetched once as the
  // modes share it.
  auto second = BootSectorTemplate(BootSectorKind::Fat32Second);
  for (uint8_t mode = 0; mode < kBootModeCount; ++mode) {
    SCOPED_TRACE(int{mode});
    TFAT fat(8388608, "unused", mode, nullptr, 512);
    Bytes image = fat.ImageBytes();
    ASSERT_GE(image.size(), 32u * 512);
    const uint8_t* info = Sector(image, 1);
    EXPECT_EQ(Text(info, 4), "RRaA");
    EXPECT_EQ(Text(info + 484, 4), "rrAa");
    EXPECT_EQ(LoadLe32(info + 488), fat.ClusterCount() - 1);  // all but the root cluster
    EXPECT_EQ(LoadLe32(info + 492), 2u);
    EXPECT_TRUE(AllZero(info + 4, 480));
    EXPECT_TRUE(AllZero(info + 496, 14));
    EXPECT_EQ(LoadLe16(info + 510), 0xAA55);

    bool bootable = mode != kBootModeNone;
    // Sector 8 is the backup of sector 2, as the backup set starts at 6. A volume that does not
    // boot still carries the 55 AA signature in both.
    for (uint32_t s : {2u, 8u}) {
      if (bootable) {
        EXPECT_EQ(0, std::memcmp(Sector(image, s), second.data(), 512)) << s;
      } else {
        EXPECT_TRUE(AllZero(Sector(image, s), 510)) << s;
        EXPECT_EQ(LoadLe16(Sector(image, s) + 510), 0xAA55) << s;
      }
    }
    for (uint32_t s = 3; s <= 5; ++s) {
      if (bootable) {
        EXPECT_EQ(0, std::memcmp(Sector(image, s), second.data(), 512)) << s;
      } else {
        EXPECT_TRUE(AllZero(Sector(image, s), 512)) << s;
      }
    }
    EXPECT_EQ(0, std::memcmp(Sector(image, 6), Sector(image, 0), 512));
    EXPECT_EQ(0, std::memcmp(Sector(image, 7), Sector(image, 1), 512));
    EXPECT_TRUE(AllZero(Sector(image, 9), 3 * 512));
    // Sector 12 holds the same template moved forward by one byte: its bytes 0 to 507 are bytes 1
    // to 508 of the template, and the last four read 00 00 55 AA. Unlike sectors 2 to 5 and 8, it
    // is the same in every boot mode.
    EXPECT_EQ(0, std::memcmp(Sector(image, 12), second.data() + 1, 508));
    EXPECT_EQ(LoadLe32(Sector(image, 12) + 508), 0xAA550000u);
    // Sectors 13 to 31, the rest of the 32 reserved ones.
    EXPECT_TRUE(AllZero(Sector(image, 13), 19 * 512));
    // No label: the boot sector says "NO NAME" and the root cluster is empty.
    EXPECT_EQ(Text(Sector(image, 0) + 71, 11), "NO NAME    ");
    EXPECT_TRUE(AllZero(Sector(image, fat.FirstDataSector()), 8 * 512));
  }
}

TEST(TfatTest, SmallVolumesGetOneFatAndAOneSectorRootDirectory) {
  for (uint32_t sectors : {4u, 16u, 64u, 65u, 67u}) {
    SCOPED_TRACE(sectors);
    TFAT fat(sectors, "unused", kBootModeNone, "SMALL", 512);
    Bytes image = fat.ImageBytes();
    // Up to 64 sectors the volume has one FAT, above that two. The image is then the boot sector,
    // the FATs and one root sector, each FAT being one sector long.
    uint8_t fats = sectors <= 64 ? 1 : 2;
    ASSERT_EQ(image.size(), (1u + fats + 1u) * 512);
    EXPECT_EQ(Sector(image, 0)[16], fats);
    EXPECT_EQ(LoadLe16(Sector(image, 0) + 17), 16);  // what the one sector holds
    EXPECT_EQ(LoadLe16(Sector(image, 0) + 19), sectors);
    EXPECT_EQ(LoadLe16(Sector(image, 0) + 26), 1);  // never 0 heads
    EXPECT_EQ(Text(Sector(image, 1), 3), "\xF8\xFF\xFF");
    EXPECT_EQ(Text(Sector(image, 1u + fats), 12), "SMALL      \x08");
    // What remains after those sectors, at one sector per cluster: 4 sectors leave 1 cluster, 67
    // leave 63.
    EXPECT_EQ(fat.ClusterCount(), sectors - 2u - fats);
  }
  // 68 sectors hold the 1024-entry directory and one cluster.
  TFAT fat(68, "unused", kBootModeNone, nullptr, 512);
  // One boot sector, two FAT sectors and 64 root sectors make 67, which leaves a single cluster.
  // At 67 sectors none would be left, so that size is still in the list above with the small root.
  EXPECT_EQ(fat.RootEntries(), 1024);
  EXPECT_EQ(fat.ClusterCount(), 1u);
}

TEST(TfatTest, EmptyOrBlankLabelLeavesTheRootDirectoryZero) {
  // A null pointer, an empty string and blanks alone must all count as no label: the boot sector
  // gets the standard text and no label entry is written.
  for (const char* label : {static_cast<const char*>(nullptr), "", "   "}) {
    TFAT fat(20000, "unused", kBootModeHdd, label, 512);
    Bytes image = fat.ImageBytes();
    EXPECT_EQ(Text(Sector(image, 0) + 43, 11), "NO NAME    ");
    EXPECT_TRUE(AllZero(Sector(image, fat.FirstDataSector()), 64 * 512));
  }
}

TEST(TfatTest, LabelsAreCutAndMadeValid) {
  struct {
    const char* In;
    const char* Stored;
  } cases[] = {{"ABCDEFGHIJKLMN", "ABCDEFGHIJK"},
               {"  a.b*c", "a_b_c      "},
               {"X\tY", "X_Y        "},
               {"\xE5\xA3\xB0", "\x05\xA3\xB0        "}};  // a GBK lead byte 0xE5 first
  for (const auto& c : cases) {
    // The rows show the order of the rules: leading blanks go, characters not allowed become
    // underscores, the rest keeps its case, and the result is cut or padded to 11 bytes. A first
    // byte of 0xE5 is stored as 0x05, because 0xE5 in a directory marks a deleted entry.
    TFAT fat(20000, "unused", kBootModeNone, c.In, 512);
    Bytes image = fat.ImageBytes();
    EXPECT_EQ(Text(Sector(image, fat.FirstDataSector()), 11), c.Stored) << c.In;
  }
}

TEST(TfatTest, FatTypeFollowsTheClusterCountAtTheFat12Boundary) {
  // The sizes where the cluster count passes 4,084 are FAT16 although the size rule says FAT12.
  bool saw_fat12 = false;
  bool saw_fat16 = false;
  for (uint32_t sectors = 4000; sectors < 8400; ++sectors) {
    TFAT fat(sectors, "unused", kBootModeNone, nullptr, 512);
    // The expected type comes from the cluster count alone, as that is how a reader of the volume
    // decides it. Object, type name and FAT content must then agree.
    bool fat12 = fat.ClusterCount() <= 4084;
    ASSERT_EQ(fat.FatType(), fat12 ? kFatType12 : kFatType16) << sectors;
    Bytes image = fat.ImageBytes();
    ASSERT_EQ(Text(Sector(image, 0) + 54, 8), fat12 ? "FAT12   " : "FAT16   ") << sectors;
    // Byte 3 tells the two apart: the reserved FAT12 entries end after three bytes, so it is 0,
    // while on FAT16 it is the last byte of the second entry.
    ASSERT_EQ(Sector(image, 1)[3], fat12 ? 0x00 : 0xFF) << sectors;
    saw_fat12 |= fat12;
    saw_fat16 |= !fat12;
  }
  // Guards the loop itself: if all the sizes fell on one side of the limit, the assertions in it
  // would hold without testing the boundary.
  EXPECT_TRUE(saw_fat12);
  EXPECT_TRUE(saw_fat16);
}

// Every system reads these properties of a volume; they must hold for any size.
void ExpectConsistent(uint32_t sectors) {
  // A failed ASSERT returns from this helper and not from its caller, so the loops go on with the
  // next size; each message therefore carries the sector count.
  TFAT fat(sectors, "unused", kBootModeNone, nullptr, 512);
  ASSERT_TRUE(fat.Valid()) << sectors;
  uint32_t clusters = fat.ClusterCount();
  ASSERT_GE(clusters, 1u) << sectors;
  ASSERT_LE(fat.ImageSectors(), sectors) << sectors;
  ASSERT_LE(fat.AnnouncedSectors(), sectors) << sectors;
  ASSERT_GT(fat.SectorsPerCluster(), 0) << sectors;
  uint32_t bits = fat.FatType() == kFatType12 ? 12 : fat.FatType() == kFatType16 ? 16 : 32;
  // The cluster range of each type. A count outside it would make other systems read the FAT with
  // the wrong entry width.
  uint32_t least = bits == 12 ? 1 : bits == 16 ? 4085 : 65525;
  uint32_t most = bits == 12 ? 4084 : bits == 16 ? 65524 : 0x0FFFFFF4;
  ASSERT_TRUE(clusters >= least && clusters <= most) << sectors << ": " << clusters;
  // The FAT must have an entry for each cluster and the two reserved ones. For 8,399 sectors: 33 *
  // 4,096 / 16 = 8,448 entries for 8,268 clusters. The sum is done in 64 bits, as the bit count of
  // a large FAT exceeds 32.
  uint64_t entries = uint64_t{fat.FatSectors()} * 512 * 8 / (bits == 32 ? 32 : bits);
  ASSERT_GE(entries, uint64_t{clusters} + 2) << sectors;
  // The FAT32 image ends with the root cluster, which is itself a data cluster, so it is taken off
  // again to find where the data starts. For 4,194,304 sectors: 8,224 - 8 = 8,216.
  uint64_t data_start = fat.ImageSectors() - (bits == 32 ? fat.SectorsPerCluster() : 0u);
  ASSERT_EQ(clusters, (fat.AnnouncedSectors() - data_start) / fat.SectorsPerCluster()) << sectors;
}

TEST(TfatTest, EveryVolumeSizeIsConsistent) {
  for (uint32_t sectors = 4; sectors <= 300000; ++sectors) ExpectConsistent(sectors);
  // A fixed seed, so that a size that fails comes up again in the next run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> any(300000, UINT32_MAX);
  for (int i = 0; i < 20000; ++i) ExpectConsistent(any(rng));
  // Sizes at the edges: with 577 sectors before the data and 64 per cluster, 4,194,176 is the last
  // size with 65,524 clusters and 4,194,177 the first with room for 65,525, one more than FAT16
  // allows. Then come the last FAT16 and first FAT32 size, the head count limit and the largest
  // 32-bit value.
  for (uint32_t sectors : {4194176u, 4194177u, 4194303u, 4194304u, 4290772992u, UINT32_MAX}) {
    ExpectConsistent(sectors);
  }
}

TEST(TfatTest, Fat16BeyondItsClusterLimitAnnouncesFewerSectors) {
  TFAT fat(4194303, "unused", kBootModeNone, nullptr, 512);
  EXPECT_EQ(fat.FatType(), kFatType16);
  EXPECT_EQ(fat.ClusterCount(), 65524u);
  Bytes image = fat.ImageBytes();
  // The sum is 4,194,113, so the boot sector leaves 190 sectors at the end of the volume
  // unannounced. Announcing them would give 65,526 clusters, and readers would take the volume for
  // FAT32.
  EXPECT_EQ(LoadLe32(Sector(image, 0) + 32), 1u + 512 + 64 + 65524u * 64);
}

TEST(TfatTest, HeadsNeverTruncateToZero) {
  TFAT fat(4290772992u, "unused", kBootModeNone, nullptr, 512);  // 65,536 × 64 × 1023
  Bytes image = fat.ImageBytes();
  // The plain result for this size would be 65,536 heads, which is 0 in the 16-bit field; 1 is
  // stored instead, as a geometry with 0 heads cannot be divided by.
  EXPECT_EQ(LoadLe16(Sector(image, 0) + 26), 1);
}

TEST(TfatTest, CreateImageWritesTheImageOrNothing) {
  TempDir dir;
  fs::path file = dir.Path() / "FS0010.fat";
  TFAT fat(100000, file, kBootModeZip32, "TAMBLIN", 512);
  uint32_t bytes = fat.CreateImage();
  EXPECT_EQ(bytes, fat.ImageSectors() * 512u);
  // Despite its name this value is in bytes and equals the return value of CreateImage.
  EXPECT_EQ(fat.SectorsWritten(), bytes);
  EXPECT_EQ(ReadAll(file), fat.ImageBytes());

  // A volume too small for a file system, another sector size, a folder that is not there.
  TFAT tiny(3, dir.Path() / "tiny.fat", kBootModeNone, nullptr, 512);
  EXPECT_EQ(tiny.CreateImage(), 0u);
  EXPECT_NE(tiny.Error().find("no FAT file system fits"), std::string::npos) << tiny.Error();
  EXPECT_FALSE(fs::exists(dir.Path() / "tiny.fat"));
  TFAT wide(100000, dir.Path() / "wide.fat", kBootModeNone, nullptr, 4096);
  EXPECT_EQ(wide.CreateImage(), 0u);
  EXPECT_FALSE(fs::exists(dir.Path() / "wide.fat"));
  TFAT lost(100000, dir.Path() / "missing" / "x.fat", kBootModeNone, nullptr, 512);
  EXPECT_EQ(lost.CreateImage(), 0u);
  EXPECT_EQ(lost.SectorsWritten(), 0u);
  EXPECT_NE(lost.Error().find("No such file"), std::string::npos) << lost.Error();
}

// A write that fails half-way (the file-size limit, with SIGXFSZ ignored so that write fails
// with EFBIG as on a full disk) is reported and leaves the path as it was: an older image byte
// for byte, a new name absent, and no partial file anywhere.
TEST(TfatTest, FailedWriteLeavesThePathAsItWas) {
  TempDir dir;
  fs::path older = dir.Path() / "older.fat", fresh = dir.Path() / "fresh.fat";
  Bytes old_bytes = TFAT(5000, "unused", kBootModeHdd, "OLD", 512).ImageBytes();
  WriteAll(older, old_bytes);
  constexpr rlim_t kLimit = 64 * 1024;
  // The image must be larger than the limit, or the write would succeed and the test would check
  // nothing.
  ASSERT_GT(TFAT(100000, "unused", kBootModeNone, nullptr, 512).ImageSectors() * 512u, kLimit);

  // The block runs in a child process, so the lowered limit and the ignored signal end with it and
  // later tests can write large files. The older image was written before, in the parent. The exit
  // code carries the verdict back, and the texts printed to stderr show up if it is wrong.
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = kLimit;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        bool reported = true;
        for (const fs::path& path : {older, fresh}) {
          TFAT fat(100000, path, kBootModeNone, nullptr, 512);
          bool failed = fat.CreateImage() == 0 && fat.SectorsWritten() == 0;
          std::fprintf(stderr, "%s\n", fat.Error().c_str());
          reported = reported && failed && fat.Error().find("File too large") != std::string::npos;
        }
        std::_Exit(reported ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  EXPECT_EQ(ReadAll(older), old_bytes);
  std::vector<fs::path> left;
  // Lists the folder and does not probe for known names, so a temporary file of whatever name
  // would be found too.
  for (const auto& e : fs::directory_iterator(dir.Path())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{older});
}

// ------------------------------------------------------------------ outside checkers

struct OutsideCase {
  uint32_t Sectors;
  const char* Why;
};

// Sizes on both sides of the points where the layout changes: FAT count, root size, FAT type,
// sectors per cluster and width of the sector count. Each runs in all five boot modes.
const OutsideCase kOutsideCases[] = {
    {4, "smallest volume"},
    {64, "one FAT, one-sector root"},
    {65, "two FATs, one-sector root"},
    {68, "1024 root entries, one cluster"},
    {1000, "FAT12 under 1023 sectors"},
    {4150, "FAT12, 4,084 clusters"},
    {4151, "size rule FAT12, 4,085 clusters: FAT16"},
    {8399, "last FAT12 size"},
    {8400, "open point: 0 sectors per cluster"},
    {8401, "first FAT16 size"},
    {32680, "FAT16, 2 sectors per cluster"},
    {65535, "16-bit sector count"},
    {65536, "32-bit sector count"},
    {262145, "FAT16, 8 sectors per cluster"},
    {1000000, "FAT16, 16 sectors per cluster"},
    {2097153, "FAT16, 64 sectors per cluster"},
    {4194303, "FAT16 beyond 65,524 clusters"},
    {4194304, "first FAT32 size"},
    {16777217, "FAT32, 16 sectors per cluster"},
    {67108865, "FAT32, 64 sectors per cluster"},
};

class OutsideCheckTest : public ::testing::TestWithParam<std::tuple<OutsideCase, uint8_t>> {};

// The rest of the first line that starts with `key`.
std::string Field(const std::string& text, const std::string& key) {
  std::size_t start = key.size();
  // The start of the text is tested on its own because the search below wants a newline before the
  // key. That newline keeps a key from matching in the middle of a line.
  if (text.compare(0, key.size(), key) != 0) {
    std::size_t at = text.find("\n" + key);
    if (at == std::string::npos) return "<missing " + key + ">";
    start = at + 1 + key.size();
  }
  // On a last line without a newline, find gives npos, and the large count that results makes
  // substr run to the end of the text.
  return text.substr(start, text.find('\n', start) - start);
}

// The text before `suffix` on the first line that holds it, leading blanks removed.
std::string Before(const std::string& text, const std::string& suffix) {
  std::size_t at = text.find(suffix);
  if (at == std::string::npos) return "<missing " + suffix + ">";
  std::size_t line_start = text.rfind('\n', at);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  std::string line = text.substr(line_start, at - line_start);
  // A line of blanks gives npos, which min turns into the line's length; substr then returns an
  // empty string where npos would make it throw.
  return line.substr(std::min(line.find_first_not_of(' '), line.size()));
}

TEST_P(OutsideCheckTest, FsckAcceptsAndMtoolsReads) {
  const auto& [c, mode] = GetParam();
  SCOPED_TRACE(c.Why);
  TempDir dir;
  fs::path image = dir.Path() / "volume.img";
  fs::path log = dir.Path() / "log.txt";
  // Even modes use an upper-case label, odd ones a label with lower case and a blank, so both
  // kinds pass through the tools.
  const char* label = mode % 2 == 0 ? "TAMBLIN" : "Data 1";
  TFAT fat(c.Sectors, image, mode, label, 512);
  ASSERT_GT(fat.CreateImage(), 0u);
  fs::resize_file(image, uint64_t{c.Sectors} * 512);  // the zone's unwritten rest reads as zeros

  std::string out;
  // With -n fsck.fat changes nothing, so a fault is reported and not repaired before mtools reads
  // the image. With -v it prints the layout that the next checks search.
  EXPECT_EQ(RunTool({"fsck.fat", "-n", "-v", image.string()}, log, &out), 0) << out;
  bool fat32 = fat.FatType() == kFatType32;
  std::string bits = fat32 ? "32" : fat.FatType() == kFatType16 ? "16" : "12";
  EXPECT_NE(out.find(bits + " bit entries"), std::string::npos) << out;
  EXPECT_EQ(Before(out, " data clusters"), std::to_string(fat.ClusterCount())) << out;
  EXPECT_EQ(Before(out, " sectors total"), std::to_string(fat.AnnouncedSectors())) << out;

  ASSERT_EQ(RunTool({"minfo", "-i", image.string(), "::"}, log, &out), 0) << out;
  EXPECT_EQ(Field(out, "sector size: "), "512 bytes");
  EXPECT_EQ(Field(out, "cluster size: "), std::to_string(fat.SectorsPerCluster()) + " sectors");
  EXPECT_EQ(Field(out, "reserved (boot) sectors: "), std::to_string(fat.ReservedSectors()));
  EXPECT_EQ(Field(out, "fats: "), std::to_string(fat.FatCount()));
  EXPECT_EQ(Field(out, "max available root directory slots: "), std::to_string(fat.RootEntries()));
  uint32_t announced = fat.AnnouncedSectors();
  // A count that needs 32 bits leaves the small field at 0: 65,535 shows as small size, 65,536 as
  // small size 0 and big size 65,536.
  EXPECT_EQ(Field(out, "small size: "),
            std::to_string(announced <= 0xFFFF ? announced : 0) + " sectors");
  if (announced > 0xFFFF) {
    EXPECT_EQ(Field(out, "big size: "), std::to_string(announced) + " sectors");
  }
  // FAT32 keeps its FAT length in a field of its own, which minfo prints under another name.
  EXPECT_EQ(Field(out, fat32 ? "Big fatlen=" : "sectors per fat: "),
            std::to_string(fat.FatSectors()));
  EXPECT_EQ(Field(out, "sectors per track: "), fat32 || mode == 1 || mode == 2 ? "63" : "32");
  EXPECT_EQ(Field(out, "hidden sectors: "), fat32 || mode == kBootModeHdd ? "63" : "32");
  EXPECT_EQ(Field(out, "serial number: "), fat32 ? "265C1ED4" : "001B9622");
  EXPECT_EQ(Field(out, "disk type="), "\"" + std::string(FatTypeName(fat.FatType())) + "   \"");

  ASSERT_EQ(RunTool({"mdir", "-i", image.string(), "::"}, log, &out), 0) << out;
  EXPECT_NE(out.find(std::string("Volume in drive : is ") + label), std::string::npos) << out;
  EXPECT_NE(out.find("No files"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Volumes, OutsideCheckTest,
                         ::testing::Combine(::testing::ValuesIn(kOutsideCases),
                                            ::testing::Values(uint8_t{0}, uint8_t{1}, uint8_t{2},
                                                              uint8_t{3}, uint8_t{4})),
                         [](const auto& p) {
                           // Test names must be unique and may hold only letters, digits and
                           // underscores, as in 8400_mode4.
                           return std::to_string(std::get<0>(p.param).Sectors) + "_mode" +
                                  std::to_string(std::get<1>(p.param));
                         });

// ------------------------------------------------------------------ booting

// Starts qemu on the volume as the first hard disk and returns what went to COM1 once it
// holds `marker`, or after the time limit; qemu is killed either way.
std::string BootUntil(const fs::path& dir, const fs::path& image, const std::string& marker) {
  // When the time runs out the text comes back without the marker, so the caller has to search it
  // again, as BootTest does.
  return ::tamblin::testing::BootInQemu(dir, image, false, [&](const std::string& text) {
    return text.find(marker) != std::string::npos;
  });
}

struct BootCase {
  uint32_t Sectors;
  uint8_t BootMode;
  const char* Expected;
};

class BootTest : public ::testing::TestWithParam<BootCase> {};

// The boot area boots the station's DOS from the volume once its files are copied; a FAT32
// volume made not bootable says so instead.
TEST_P(BootTest, VolumeWithTheDosFilesBoots) {
  const BootCase& c = GetParam();
  TempDir dir;
  fs::path image = dir.Path() / "volume.img";
  fs::path log = dir.Path() / "log.txt";
  TFAT fat(c.Sectors, image, c.BootMode, "BOOT", 512);
  ASSERT_GT(fat.CreateImage(), 0u);
  // The image ends with the boot area; the file must reach the full volume size before mcopy can
  // put file data into clusters beyond it.
  fs::resize_file(image, uint64_t{c.Sectors} * 512);

  std::vector<std::string> mcopy = {"mcopy", "-i", image.string()};
  for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"}) {
    std::span<const uint8_t> content = BuiltInDosFile(name);
    ASSERT_FALSE(content.empty()) << name;
    // The temporary stream closes at the end of the statement, so the host file is complete before
    // mcopy reads it.
    std::ofstream(dir.Path() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    mcopy.push_back((dir.Path() / name).string());
  }
  // The marker is printed by this batch file, so seeing it means that the boot went all the way to
  // a running COMMAND.COM.
  std::ofstream(dir.Path() / "AUTOEXEC.BAT", std::ios::binary)
      << "@echo off\r\necho TFAT volume booted\r\n";
  mcopy.push_back((dir.Path() / "AUTOEXEC.BAT").string());
  mcopy.push_back("::");
  std::string out;
  ASSERT_EQ(RunTool(mcopy, log, &out), 0) << out;

  out = BootUntil(dir.Path(), image, c.Expected);
  EXPECT_NE(out.find(c.Expected), std::string::npos) << out;
}

// One bootable volume of each FAT type, and a FAT32 one that is expected to stop with its message
// although the DOS files are on it.
const BootCase kBootCases[] = {
    {3000, kBootModeZip32, "TFAT volume booted"},
    {100000, kBootModeHdd, "TFAT volume booted"},
    {4194304, kBootModeZip63, "TFAT volume booted"},
    {4194304, kBootModeNone, "Not a system disk"},
};

INSTANTIATE_TEST_SUITE_P(Volumes, BootTest, ::testing::ValuesIn(kBootCases), [](const auto& p) {
  return std::to_string(p.param.Sectors) + "_mode" + std::to_string(p.param.BootMode);
});

// ------------------------------------------------------------------ tamblin fat build

TEST(FatCommandTest, BuildsTheImageAndPrintsItsGeometry) {
  TempDir dir;
  fs::path image = dir.Path() / "out.fat";
  fs::path log = dir.Path() / "log.txt";
  std::string out;
  ASSERT_EQ(RunTool({TAMBLIN_CLI_PATH, "fat", "build", "--sectors", "1000000", "--boot-mode", "2",
                     "--label", "TAMBLIN", "-o", image.string()},
                    log, &out),
            0)
      << out;
  // The figures are those of the 1,000,000-sector row of kBpbCases: (1 + 490 + 64) * 512 = 284,160
  // bytes.
  EXPECT_EQ(out,
            "FAT type: FAT16\nSectors per cluster: 16\nFAT size: 245 sectors\n"
            "Image size: 284160 bytes\n");
  TFAT same(1000000, "unused", kBootModeHdd, "TAMBLIN", 512);
  EXPECT_EQ(ReadAll(image), same.ImageBytes());

  // The default: not bootable, no label.
  ASSERT_EQ(
      RunTool({TAMBLIN_CLI_PATH, "fat", "build", "--sectors", "4194304", "-o", image.string()}, log,
              &out),
      0)
      << out;
  // Defaults are compared through the bytes of a TFAT built with them. The command wrote to the
  // same path as before, so it must also replace an existing image.
  TFAT plain(4194304, "unused", kBootModeNone, nullptr, 512);
  EXPECT_EQ(ReadAll(image), plain.ImageBytes());
}

TEST(FatCommandTest, RefusesBadArgumentsWithoutWriting) {
  TempDir dir;
  fs::path image = dir.Path() / "out.fat";
  fs::path log = dir.Path() / "log.txt";
  std::string out;
  // Each row breaks one rule: too few sectors, a mode past 4, a number that is none, and a label
  // of 12 characters. The command refuses the long label, whereas the TFAT class would cut it to
  // 11.
  const std::vector<std::vector<std::string>> bad = {
      {"--sectors", "3"},
      {"--sectors", "5000", "--boot-mode", "5"},
      {"--sectors", "abc"},
      {"--sectors", "5000", "--label", "TWELVE CHARS"},
  };
  for (const auto& args : bad) {
    std::vector<std::string> argv = {TAMBLIN_CLI_PATH, "fat", "build", "-o", image.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(RunTool(argv, log, &out), 2) << args[1] << "\n" << out;
    EXPECT_FALSE(fs::exists(image)) << args[1];
  }
  // The arguments are valid here and the folder is not there, so the exit code is 1 for a failed
  // write and not 2 for bad usage.
  EXPECT_EQ(RunTool({TAMBLIN_CLI_PATH, "fat", "build", "--sectors", "5000", "-o",
                     (dir.Path() / "no" / "such.fat").string()},
                    log, &out),
            1)
      << out;
  EXPECT_NE(out.find("cannot write"), std::string::npos) << out;
}

}  // namespace
}  // namespace tamblin
