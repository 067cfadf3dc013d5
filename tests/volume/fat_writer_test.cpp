// The FAT writer on volumes that mkfs.fat made in image files: what it writes passes fsck.fat
// and reads back through mtools; what Windows refuses, it refuses; full and damaged volumes
// end every call with an error, never a crash or a loop.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "tests/support/bytes.h"
#include "tests/support/fat_volumes.h"
#include "tests/support/files.h"
#include "volume/fat_writer.h"

namespace tamblin::fat {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ::tamblin::platform::VolumeFileHandle;
using ::tamblin::testing::ExpectClean;
using ::tamblin::testing::ExpectFsInfoCountsTheFreeClusters;
using ::tamblin::testing::ExpectTree;
using ::tamblin::testing::FsInfoFreeCount;
using ::tamblin::testing::ImageDevice;
using ::tamblin::testing::ImageVolumeFiles;
using ::tamblin::testing::ListFolder;
using ::tamblin::testing::MakeVolume;
using ::tamblin::testing::Pattern;
using ::tamblin::testing::ReadAll;
using ::tamblin::testing::RunFatTool;
using ::tamblin::testing::TempDir;
using ::tamblin::testing::WriteAll;
using ::tamblin::testing::WriteTree;

// One volume to make and mount: Bits, Kib and Extra are the request handed to MakeVolume, while
// Type is what the mounted writer must report for it. Name goes into SCOPED_TRACE, so a failure
// inside the shared loops tells which volume it belongs to.
struct VolumeCase {
  const char* Name;
  int Bits;
  uint32_t Kib;
  std::vector<std::string> Extra;
  FatType Type;
};

// Two tests loop over this list, so a row added here runs through both. A size must give the
// cluster count its type needs: 65536 KiB at one sector per cluster is 131,072 sectors, enough for
// the 65,525 clusters where FAT32 begins, while 8192 KiB is 16,384 sectors and stays in the FAT16
// range.
const std::vector<VolumeCase>& VolumeCases() {
  static const std::vector<VolumeCase> kCases = {
      {"FAT12", 12, 4096, {}, FatType::Fat12},
      {"FAT16", 16, 32768, {}, FatType::Fat16},
      {"FAT16 one sector per cluster", 16, 8192, {"-s", "1"}, FatType::Fat16},
      {"FAT32 one sector per cluster", 32, 65536, {"-s", "1"}, FatType::Fat32},
      {"FAT32", 32, 300 * 1024, {}, FatType::Fat32},
  };
  return kCases;
}

TEST(FatWriter, TreesOnEveryFatTypePassFsckAndReadBack) {
  TempDir dir;
  fs::path log = dir.Path() / "tool.log";
  for (const VolumeCase& c : VolumeCases()) {
    SCOPED_TRACE(c.Name);
    fs::path image = dir.Path() / "volume.img";
    ASSERT_TRUE(MakeVolume(image, c.Bits, c.Kib, log, c.Extra));
    {
      // The inner block ends the mount before fsck.fat and mtools open the same image file, so the
      // outside tools judge what was left on the volume and not a state still in use.
      ImageVolumeFiles files(image);
      ASSERT_EQ(files.MountError(), 0u);
      EXPECT_EQ(files.Fat().Layout().Type, c.Type);
      // 7001 bytes are 13 sectors and 345 bytes, while 32768 are exactly 64 sectors, so the FAT16
      // volumes run with an uneven figure and the others with an even one.
      WriteTree(files, 'E', c.Bits == 16 ? 7001 : 32768);
    }
    ExpectClean(image, log);
    ExpectTree(image, dir.Path());
    // The FSInfo sector with its stored free count exists on FAT32 alone, so the other types have
    // nothing to compare here.
    if (c.Type == FatType::Fat32) ExpectFsInfoCountsTheFreeClusters(image);
  }
}

TEST(FatWriter, AlwaysCreateEmptiesTheFileOfThatName) {
  TempDir dir;
  fs::path log = dir.Path() / "tool.log";
  fs::path image = dir.Path() / "volume.img";
  ASSERT_TRUE(MakeVolume(image, 32, 65536, log, {"-s", "1"}));
  Bytes small = Pattern(10, 5);
  {
    ImageVolumeFiles files(image);
    ASSERT_EQ(files.MountError(), 0u);
    VolumeFileHandle h = -1;
    Bytes big = Pattern(200000, 4);
    // With 512-byte clusters the 200,000 bytes take 391 clusters and the later 10 bytes take one.
    // The other 390 must be marked free again when the file is emptied, or fsck.fat finds lost
    // clusters and the FSInfo comparison below fails.
    ASSERT_EQ(files.CreateFile('E', "\\Some File.bin", &h), 0u);
    ASSERT_EQ(files.Write(h, big), 0u);
    ASSERT_EQ(files.Close(h), 0u);
    // Same name in another case: the entry is kept, its clusters go back to the free pool.
    ASSERT_EQ(files.CreateFile('E', "\\SOME FILE.BIN", &h), 0u);
    ASSERT_EQ(files.Write(h, small), 0u);
    ASSERT_EQ(files.Close(h), 0u);
    // The alias drops the blank from the long name, keeps six letters and adds the number: "Some
    // File.bin" gives SOMEFI~1.BIN. The lookup must therefore compare a path with the short name
    // of an entry as well as with its long one.
    ASSERT_EQ(files.CreateFile('E', "\\SOMEFI~1.BIN", &h), 0u) << "the alias names it too";
    ASSERT_EQ(files.Write(h, small), 0u);
    ASSERT_EQ(files.Close(h), 0u);
  }
  ExpectClean(image, log);
  std::string out;
  fs::path copy = dir.Path() / "copy.bin";
  ASSERT_EQ(
      RunFatTool({"mcopy", "-i", image.string(), "::/Some File.bin", copy.string()}, log, &out), 0)
      << out;
  EXPECT_EQ(ReadAll(copy), small);
  out = ListFolder(image, "::/", log);
  // The folder must list a single file after three creations. A lookup that missed the other case
  // or the alias would have added a second entry, and fsck.fat alone need not object to that.
  EXPECT_NE(out.find("1 file"), std::string::npos) << out;
  ExpectFsInfoCountsTheFreeClusters(image);

  // A file that another system wrote is found by its long name as well.
  fs::path local = dir.Path() / "local.bin";
  WriteAll(local, Pattern(9000, 6));
  // The four-letter extension does not fit an 8.3 name, so mtools has to store a long name beside
  // its alias. The writer then has to find an entry whose long-name slots it did not write itself.
  ASSERT_EQ(RunFatTool({"mcopy", "-i", image.string(), local.string(), "::/Made By Mtools.text"},
                       log, &out),
            0)
      << out;
  {
    ImageVolumeFiles files(image);
    ASSERT_EQ(files.MountError(), 0u);
    VolumeFileHandle h = -1;
    ASSERT_EQ(files.CreateFile('E', "\\made by MTOOLS.TEXT", &h), 0u);
    ASSERT_EQ(files.Write(h, small), 0u);
    ASSERT_EQ(files.Close(h), 0u);
  }
  ExpectClean(image, log);
  ASSERT_EQ(
      RunFatTool({"mcopy", "-o", "-i", image.string(), "::/Made By Mtools.text", copy.string()},
                 log, &out),
      0)
      << out;
  EXPECT_EQ(ReadAll(copy), small);
  out = ListFolder(image, "::/", log);
  EXPECT_NE(out.find("2 files"), std::string::npos) << out;
}

// Read back as a host would: every file of the tree, one that mtools wrote, and the faults a
// host would find in the volume, none in a whole one.
TEST(FatWriter, ReadsFilesBackAndFindsFaults) {
  using ::tamblin::testing::ContentOf;
  using ::tamblin::testing::TreeFiles;
  for (const VolumeCase& c : VolumeCases()) {
    SCOPED_TRACE(c.Name);
    // Declared inside the loop, so each volume gets a folder of its own and no image, log or local
    // file carries over from the row before.
    TempDir dir;
    fs::path image = dir.Path() / "volume.img";
    fs::path log = dir.Path() / "log.txt";
    ASSERT_TRUE(MakeVolume(image, c.Bits, c.Kib, log, c.Extra));
    {
      ImageVolumeFiles files(image);
      ASSERT_EQ(files.MountError(), 0u);
      WriteTree(files, 'E', 4000);
    }
    fs::path local = dir.Path() / "local.bin";
    WriteAll(local, Pattern(9000, 6));
    std::string out;
    ASSERT_EQ(RunFatTool({"mcopy", "-i", image.string(), local.string(), "::/Made By Mtools.text"},
                         log, &out),
              0)
        << out;
    // Two files written by turns lie in pieces.
    {
      ImageVolumeFiles files(image);
      VolumeFileHandle split = -1, other = -1;
      ASSERT_EQ(files.CreateFile('E', "\\split.bin", &split), 0u);
      ASSERT_EQ(files.CreateFile('E', "\\other.bin", &other), 0u);
      const Bytes content = Pattern(60000, 8);
      // Three rounds of 20,000 bytes make up the 60,000. Because both files are open and grow in
      // turn, the clusters that follow a piece of split.bin are already taken by other.bin when
      // the next piece comes, so the chain has to jump.
      for (std::size_t at = 0; at < content.size(); at += 20000) {
        ASSERT_EQ(files.Write(split, std::span(content).subspan(at, 20000)), 0u);
        ASSERT_EQ(files.Write(other, Pattern(20000, 9)), 0u);
      }
      ASSERT_EQ(files.Close(split), 0u);
      ASSERT_EQ(files.Close(other), 0u);
    }
    ASSERT_EQ(RunFatTool({"mshowfat", "-i", image.string(), "::/split.bin"}, log, &out), 0) << out;
    // Two bracketed cluster ranges in a row mean that the chain has at least two separate runs.
    // Without this check the later ReadFile of split.bin could pass on a contiguous file and prove
    // nothing about following a chain.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(<\d+-\d+>\s*<\d+-\d+>)"))) << out;

    ImageDevice device(image);
    std::unique_ptr<FatWriter> fat;
    // From here the test uses FatWriter on the device directly, since ReadFile and Faults are
    // called on the mounted writer. The device is declared before the writer, so it is destroyed
    // after it.
    ASSERT_EQ(FatWriter::Mount(device, &fat), 0u);
    Bytes read;
    for (const auto& f : TreeFiles()) {
      // The same buffer serves all the reads, and each comparison is with the whole content, so
      // ReadFile must replace what the vector held and not append to it.
      ASSERT_EQ(fat->ReadFile(f.Path, &read), 0u) << f.Path;
      EXPECT_TRUE(read == ContentOf(f)) << f.Path;
    }
    ASSERT_EQ(fat->ReadFile("\\made by mtools.TEXT", &read), 0u);
    EXPECT_EQ(read, Pattern(9000, 6));
    ASSERT_EQ(fat->ReadFile("\\split.bin", &read), 0u);
    EXPECT_TRUE(read == Pattern(60000, 8));
    EXPECT_EQ(fat->ReadFile("\\no such file", &read), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(fat->ReadFile("\\Docs", &read), static_cast<uint32_t>(EISDIR));
    std::vector<std::string> faults;
    ASSERT_EQ(fat->Faults(&faults), 0u);
    // The message after << is evaluated only when the expectation fails, which means the list has
    // an entry, so front() is not called on an empty vector.
    EXPECT_TRUE(faults.empty()) << faults.front();

    // The second FAT out of step, and for FAT32 a free count FSInfo does not hold.
    const Geometry g = fat->Layout();  // kept past the remount below
    Bytes sector(512);
    ASSERT_EQ(device.Read(g.ReservedSectors + g.FatSectors, 1, sector.data()), 0u);
    // XOR with a value other than zero changes the byte whatever it held. The sector read is the
    // first of the second FAT, so index 7 here is also byte 7 of that FAT, which is the offset the
    // fault text must give.
    sector[7] ^= 0x5A;
    ASSERT_EQ(device.Write(g.ReservedSectors + g.FatSectors, 1, sector.data()), 0u);
    if (g.Type == FatType::Fat32) {
      ASSERT_EQ(device.Read(g.FsInfoSector, 1, sector.data()), 0u);
      // Offset 488 of the FSInfo sector holds the free cluster count. Adding 3 makes it disagree
      // with the FAT while the signatures around it stay intact, so the fault reported is the
      // count and not a sector that is no FSInfo at all.
      StoreLe32(sector.data() + 488, LoadLe32(sector.data() + 488) + 3);
      ASSERT_EQ(device.Write(g.FsInfoSector, 1, sector.data()), 0u);
    }
    // Both edits went straight to the device, past the mounted writer. Mounting again makes Faults
    // start from what the volume holds now.
    fat.reset();
    ASSERT_EQ(FatWriter::Mount(device, &fat), 0u);
    ASSERT_EQ(fat->Faults(&faults), 0u);
    ASSERT_FALSE(faults.empty());
    EXPECT_EQ(faults[0], "FAT 2 differs from FAT 1 at byte 7");
    if (g.Type == FatType::Fat32) {
      // The order of the list matters to these checks: the differing FAT comes first, the free
      // count second, and on FAT32 there may be nothing else.
      ASSERT_EQ(faults.size(), 2u);
      EXPECT_NE(faults[1].find("FSInfo tells"), std::string::npos) << faults[1];
    }
  }
}

TEST(FatWriter, RefusesWhatWindowsRefuses) {
  TempDir dir;
  fs::path log = dir.Path() / "tool.log";
  fs::path image = dir.Path() / "volume.img";
  ASSERT_TRUE(MakeVolume(image, 16, 16384, log));
  ImageVolumeFiles files(image);
  ASSERT_EQ(files.MountError(), 0u);
  ASSERT_EQ(files.CreateDirectory('E', "\\Dir"), 0u);
  // This handle stays open through the whole table, as the EBUSY row depends on it. It is closed
  // at the end, which also shows that the refused calls did not disturb it.
  VolumeFileHandle open = -1;
  ASSERT_EQ(files.CreateFile('E', "\\Dir\\open.txt", &open), 0u);
  VolumeFileHandle file = -1;
  ASSERT_EQ(files.CreateFile('E', "\\file.txt", &file), 0u);
  ASSERT_EQ(files.Close(file), 0u);

  struct Case {
    const char* What;
    bool Directory;
    std::string Path;
    uint32_t Error;
  };
  // The paths differ in case from the names created above, so "\dir" and "\FILE.TXT" meet existing
  // entries only if names compare without case. "\..." is invalid because trimming trailing dots
  // leaves an empty name, and 256 letters are one more than a long name may have.
  const Case cases[] = {
      {"folder that exists", true, "\\dir", EEXIST},
      {"folder over a file", true, "\\FILE.TXT", EEXIST},
      {"file over a folder", false, "\\Dir", EISDIR},
      {"missing parent", false, "\\nope\\x.txt", ENOENT},
      {"missing parent of a folder", true, "\\nope\\sub", ENOENT},
      {"file as parent", false, "\\file.txt\\x.txt", ENOTDIR},
      {"open elsewhere", false, "\\DIR\\OPEN.TXT", EBUSY},
      {"empty path", false, "", EINVAL},
      {"root", true, "\\", EINVAL},
      {"dot dot", false, "\\Dir\\..\\x.txt", EINVAL},
      {"reserved character", false, "\\a:b.txt", EINVAL},
      {"control character", false, "\\a\x01.txt", EINVAL},
      {"malformed UTF-8", false, "\\a\xFF.txt", EINVAL},
      {"only dots", true, "\\...", EINVAL},
      {"long name", false, "\\" + std::string(256, 'n'), ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    // Starting from 7 makes the check below mean something: a refused CreateFile has to store -1
    // itself, so a caller cannot go on with a stale handle.
    VolumeFileHandle h = 7;
    uint32_t e =
        c.Directory ? files.CreateDirectory('E', c.Path) : files.CreateFile('E', c.Path, &h);
    EXPECT_EQ(e, c.Error) << c.What;
    if (!c.Directory) {
      EXPECT_EQ(h, -1) << c.What;
    }
  }
  // 255 letters is the longest name allowed, the other side of the 256-letter row above.
  EXPECT_EQ(files.CreateFile('E', "\\" + std::string(255, 'n'), &file), 0u);
  EXPECT_EQ(files.Close(file), 0u);
  EXPECT_EQ(files.Close(file), EBADF);
  const uint8_t byte = 1;
  EXPECT_EQ(files.Write(file, std::span<const uint8_t>(&byte, 1)), EBADF);
  EXPECT_EQ(files.Close(open), 0u);
  // The volume is still mounted here, so the image must already be consistent once the last file
  // is closed, without waiting for an unmount.
  ExpectClean(image, log);
}

TEST(FatWriter, FullVolumeIsEnospcAndStaysClean) {
  TempDir dir;
  fs::path log = dir.Path() / "tool.log";
  struct Full {
    const char* Name;
    int Bits;
    uint32_t Kib;
    std::vector<std::string> Extra;
  };
  const Full cases[] = {
      {"FAT12", 12, 720, {}}, {"FAT16", 16, 4096, {"-s", "1"}}, {"FAT32", 32, 40960, {"-s", "1"}}};
  for (const Full& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::path image = dir.Path() / "volume.img";
    ASSERT_TRUE(MakeVolume(image, c.Bits, c.Kib, log, c.Extra));
    Bytes written;
    {
      ImageVolumeFiles files(image);
      ASSERT_EQ(files.MountError(), 0u);
      ASSERT_EQ(files.CreateDirectory('E', "\\sub"), 0u);
      VolumeFileHandle h = -1;
      ASSERT_EQ(files.CreateFile('E', "\\sub\\filler with a long name.bin", &h), 0u);
      uint32_t e = 0;
      uint32_t seed = 1;
      while (e == 0) {
        // 65,659 bytes are 128 sectors and 123 bytes, so the end of the file keeps moving within a
        // cluster and the volume hardly ever fills exactly at a piece's end. Only pieces that were
        // accepted go into the expected content, so the comparison at the end also proves that a
        // refused write added nothing.
        Bytes piece = Pattern(65536 + 123, seed++);
        e = files.Write(h, piece);
        if (e == 0) written.insert(written.end(), piece.begin(), piece.end());
      }
      // A piece that does not fit leaves the file as it was. What still fits in the last
      // cluster is written, then whole clusters until none is left.
      EXPECT_EQ(e, static_cast<uint32_t>(ENOSPC));
      uint32_t cluster = files.Fat().Layout().SectorsPerCluster * 512;
      // The bytes still free in the file's last cluster. With 512-byte clusters and 65,659 bytes
      // written, the remainder is 123 and the slack 389. The outer % turns a full cluster into 0
      // when the file already ends on a boundary.
      std::size_t slack = (cluster - written.size() % cluster) % cluster;
      if (slack) {
        Bytes tail = Pattern(slack, 99);
        ASSERT_EQ(files.Write(h, tail), 0u);
        written.insert(written.end(), tail.begin(), tail.end());
      }
      for (e = 0; e == 0;) {
        Bytes piece = Pattern(cluster, seed++);
        e = files.Write(h, piece);
        if (e == 0) written.insert(written.end(), piece.begin(), piece.end());
      }
      EXPECT_EQ(e, static_cast<uint32_t>(ENOSPC));
      const uint8_t one = 1;
      // The file now ends exactly on a cluster boundary, so even one byte needs a new cluster.
      EXPECT_EQ(files.Write(h, std::span<const uint8_t>(&one, 1)), static_cast<uint32_t>(ENOSPC));
      ASSERT_EQ(files.Close(h), 0u);
      EXPECT_EQ(files.CreateDirectory('E', "\\another"), static_cast<uint32_t>(ENOSPC));
      // Many names in the full folder: once its cluster is full it cannot grow.
      uint32_t last = 0;
      // Empty files take no clusters, so directory slots are what runs out. With 512-byte clusters
      // a folder cluster has 16 slots: two for the dot entries, four for the filler's 27-letter
      // name, and three for each of these, so three names fit and the fourth needs a new cluster.
      // The bound of 200 keeps the loop finite if no error comes.
      for (int i = 0; i < 200 && last == 0; ++i) {
        last = files.CreateFile('E', "\\sub\\empty file " + std::to_string(i) + ".txt", &h);
        if (last == 0) {
          ASSERT_EQ(files.Close(h), 0u);
        }
      }
      EXPECT_EQ(last, static_cast<uint32_t>(ENOSPC));
      // Starts at 1 so that a call that succeeds without storing a count fails the check for 0.
      uint32_t counted = 1;
      ASSERT_EQ(files.Fat().CountFreeClusters(&counted), 0u);
      EXPECT_EQ(counted, 0u);
    }
    ExpectClean(image, log);
    std::string out;
    fs::path copy = dir.Path() / "copy.bin";
    // The host file remains from the previous volume in the loop; -n lets mcopy overwrite it
    // without asking.
    ASSERT_EQ(RunFatTool({"mcopy", "-n", "-i", image.string(), "::/sub/filler with a long name.bin",
                          copy.string()},
                         log, &out),
              0)
        << out;
    EXPECT_TRUE(ReadAll(copy) == written);
    if (c.Bits == 32) {
      EXPECT_EQ(FsInfoFreeCount(image), 0u);
    }
  }
}

TEST(FatWriter, FullFixedRootIsEnospc) {
  TempDir dir;
  fs::path log = dir.Path() / "tool.log";
  fs::path image = dir.Path() / "volume.img";
  ASSERT_TRUE(MakeVolume(image, 12, 1440, log, {"-r", "64"}));
  ImageVolumeFiles files(image);
  ASSERT_EQ(files.MountError(), 0u);
  ASSERT_EQ(files.Fat().Layout().RootEntries, 64u);
  // 63 short names fill the root after the label; a long name needs more than the last slot.
  uint32_t e = 0;
  int made = 0;
  for (; made < 100 && e == 0; ++made) {
    VolumeFileHandle h = -1;
    char number[12];
    std::snprintf(number, sizeof number, "%03d", made);
    // Upper-case 8.3 names such as F000.TXT need no long-name slots, so each file costs exactly
    // one of the 64 root entries.
    e = files.CreateFile('E', std::string("\\F") + number + ".TXT", &h);
    if (e == 0) {
      ASSERT_EQ(files.Close(h), 0u);
    }
  }
  EXPECT_EQ(e, static_cast<uint32_t>(ENOSPC));
  // The loop's increment also runs after the attempt that failed: 63 files succeed as 0 to 62,
  // number 63 is refused, and made ends at 64.
  EXPECT_EQ(made - 1, 63);
  ExpectClean(image, log);
  std::string out = ListFolder(image, "::/", log);
  EXPECT_NE(out.find("63 files"), std::string::npos) << out;
}

TEST(FatWriter, DamagedBootSectorIsAnErrorNeverACrash) {
  TempDir dir;
  fs::path log = dir.Path() / "tool.log";
  fs::path good16 = dir.Path() / "good16.img";
  fs::path good32 = dir.Path() / "good32.img";
  ASSERT_TRUE(MakeVolume(good16, 16, 8192, log, {"-s", "2"}));
  ASSERT_TRUE(MakeVolume(good32, 32, 65536, log, {"-s", "1"}));
  struct Patch {
    const char* What;
    bool Fat32;
    std::size_t Offset;
    std::vector<uint8_t> Bytes;
  };
  // Each row spoils one boot sector field, stored low byte first: {0, 16} is 4096 and {0, 2} is
  // 512 root entries. The good FAT16 image has 16,384 sectors, so a total of 65,535 reaches past
  // the device.
  const Patch patches[] = {
      {"sector size 0", false, 11, {0, 0}},
      {"sector size 4096", false, 11, {0, 16}},
      {"no sectors per cluster", false, 13, {0}},
      {"three sectors per cluster", false, 13, {3}},
      {"no reserved sectors", false, 14, {0, 0}},
      {"no FATs", false, 16, {0}},
      {"no root entries", false, 17, {0, 0}},
      {"no sectors", false, 19, {0, 0}},
      {"larger than the device", false, 19, {0xFF, 0xFF}},
      {"FAT reaching past the end", false, 22, {0xFF, 0xFF}},
      {"FAT32 root cluster 0", true, 44, {0, 0, 0, 0}},
      {"FAT32 root cluster past the end", true, 44, {0xFF, 0xFF, 0xFF, 0x0F}},
      {"FAT32 with a fixed root", true, 17, {0, 2}},
      {"FAT32 without FAT sectors", true, 36, {0, 0, 0, 0}},
      {"FAT32 unknown version", true, 42, {0, 1}},
  };
  for (const Patch& p : patches) {
    fs::path image = dir.Path() / "damaged.img";
    // A new copy for each row, so that a refusal is due to this patch and not to one left from an
    // earlier row.
    fs::copy_file(p.Fat32 ? good32 : good16, image, fs::copy_options::overwrite_existing);
    {
      // Opening for input as well as output keeps the existing content; output alone would
      // truncate the image. The block closes the stream, so the patch is in the file before the
      // device opens it.
      std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(p.Offset));
      f.write(reinterpret_cast<const char*>(p.Bytes.data()),
              static_cast<std::streamsize>(p.Bytes.size()));
    }
    ImageDevice device(image);
    std::unique_ptr<FatWriter> fat;
    std::string reason;
    EXPECT_EQ(FatWriter::Mount(device, &fat, &reason), static_cast<uint32_t>(EINVAL)) << p.What;
    EXPECT_FALSE(reason.empty()) << p.What;
    EXPECT_EQ(fat, nullptr) << p.What;
  }
  // Noise and an empty sector.
  for (uint32_t seed = 0; seed < 64; ++seed) {
    fs::path image = dir.Path() / "noise.img";
    // Seed 0 stands for a megabyte of zeros, the other 63 seeds for noise.
    Bytes noise = seed == 0 ? Bytes(1 << 20, 0) : Pattern(1 << 20, seed);
    WriteAll(image, noise);
    ImageDevice device(image);
    std::unique_ptr<FatWriter> fat;
    EXPECT_EQ(FatWriter::Mount(device, &fat), static_cast<uint32_t>(EINVAL)) << seed;
  }
  fs::path empty = dir.Path() / "empty.img";
  WriteAll(empty, {});
  ImageDevice device(empty);
  std::unique_ptr<FatWriter> fat;
  EXPECT_NE(FatWriter::Mount(device, &fat), 0u);
}

// A damaged FAT found on the way is EIO: a chain that loops or leaves the volume ends the call.
TEST(FatWriter, DamagedChainsAreEioNeverALoop) {
  TempDir dir;
  fs::path log = dir.Path() / "tool.log";
  fs::path image = dir.Path() / "volume.img";
  struct Damage {
    const char* What;
    uint16_t Value;  // the FAT16 entry of the folder's first cluster
  };
  for (const Damage& d : {Damage{"loop", 2}, Damage{"out of range", 0xFFF0}, Damage{"free", 0},
                          Damage{"bad", 0xFFF7}}) {
    ASSERT_TRUE(MakeVolume(image, 16, 8192, log, {"-s", "2"}));
    Bytes b = ReadAll(image);
    Geometry g;
    // The geometry is read from the undamaged volume, as it locates the FATs that are patched
    // below.
    ASSERT_EQ(ParseBootSector(b.data(), b.size() / 512, &g, nullptr), 0u);
    {
      ImageVolumeFiles files(image);
      ASSERT_EQ(files.CreateDirectory('E', "\\folder"), 0u);  // the first free cluster: 2
      VolumeFileHandle h = -1;
      ASSERT_EQ(files.CreateFile('E', "\\file.bin", &h), 0u);
      // At two sectors per cluster the 5000 bytes need five clusters, so the entry patched for
      // this file lies within its chain.
      ASSERT_EQ(files.Write(h, Pattern(5000, 1)), 0u);
      ASSERT_EQ(files.Close(h), 0u);
    }
    b = ReadAll(image);
    for (uint32_t f = 0; f < g.FatCount; ++f) {
      uint8_t* fat = b.data() + (g.ReservedSectors + f * g.FatSectors) * 512;
      // A FAT16 entry is two bytes, so byte 4 belongs to cluster 2. The end mark there proves that
      // the folder has that one cluster, and so that the patch hits the folder. Both FATs get the
      // same values, which leaves the chain itself as the damage.
      ASSERT_EQ(LoadLe16(fat + 4), 0xFFFF);
      StoreLe16(fat + 4, d.Value);
      // The file's chain (clusters 3 to 5) loops back to its start as well.
      StoreLe16(fat + 10, d.Value == 2 ? 3 : d.Value);
    }
    WriteAll(image, b);
    ImageVolumeFiles files(image);
    // Mounting succeeds in spite of the bad chains: the damage has to surface in the calls that
    // follow them.
    ASSERT_EQ(files.MountError(), 0u);
    VolumeFileHandle h = -1;
    EXPECT_EQ(files.CreateFile('E', "\\folder\\x.txt", &h), static_cast<uint32_t>(EIO)) << d.What;
    EXPECT_EQ(files.CreateDirectory('E', "\\folder\\sub"), static_cast<uint32_t>(EIO)) << d.What;
    // Creating over an existing file has to give back its clusters, so this call follows the
    // damaged chain although it stores no data.
    EXPECT_EQ(files.CreateFile('E', "\\file.bin", &h), static_cast<uint32_t>(EIO)) << d.What;
  }
}

// Noise in the FAT and the root directory of a volume whose boot sector is sound: every call
// ends, with success or one of the documented errors.
TEST(FatWriter, NoiseInTheFatAndDirectoriesEndsEveryCall) {
  TempDir dir;
  fs::path log = dir.Path() / "tool.log";
  fs::path clean = dir.Path() / "clean.img";
  ASSERT_TRUE(MakeVolume(clean, 12, 1440, log));
  Bytes base = ReadAll(clean);
  Geometry g;
  ASSERT_EQ(ParseBootSector(base.data(), base.size() / 512, &g, nullptr), 0u);
  // End of the boot sector, FATs and root directory in bytes. Noise for this area starts at byte
  // 512 at the earliest, which keeps the boot sector whole and lets every mount below succeed.
  const std::size_t meta_end = std::size_t{g.DataStart} * 512;
  const std::set<uint32_t> allowed = {0,       EIO,    ENOENT, ENOSPC, EEXIST,
                                      ENOTDIR, EISDIR, EACCES, EBUSY};
  fs::path image = dir.Path() / "noisy.img";
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    Bytes b = base;
    Bytes noise = Pattern(meta_end, seed);
    // Half the seeds keep the first FAT sectors, so that chains are followed further.
    std::size_t from = seed % 2 ? 512 : std::size_t{g.ReservedSectors + g.FatSectors} * 512;
    std::copy(noise.begin() + static_cast<std::ptrdiff_t>(from), noise.end(),
              b.begin() + static_cast<std::ptrdiff_t>(from));
    // Some data clusters hold noise too, as subdirectories would.
    Bytes data = Pattern(64 * 512, seed + 1000);
    std::copy(data.begin(), data.end(), b.begin() + static_cast<std::ptrdiff_t>(meta_end));
    WriteAll(image, b);
    ImageVolumeFiles files(image);
    ASSERT_EQ(files.MountError(), 0u);
    // One name that fits 8.3, one that needs long-name slots, and one below a parent that is there
    // only if the noise happens to look like it; hence ENOENT and ENOTDIR among the allowed
    // results.
    for (std::string name : {"\\NEW.TXT", "\\a long name.txt", "\\A\\B.TXT"}) {
      VolumeFileHandle h = -1;
      uint32_t e = files.CreateFile('E', name, &h);
      EXPECT_TRUE(allowed.count(e)) << name << " " << e;
      if (e == 0) {
        uint32_t w = files.Write(h, Pattern(20000, seed));
        EXPECT_TRUE(allowed.count(w)) << name << " " << w;
        files.Close(h);
      }
      uint32_t d = files.CreateDirectory('E', name + " dir");
      EXPECT_TRUE(allowed.count(d)) << name << " " << d;
    }
  }
}

}  // namespace
}  // namespace tamblin::fat
