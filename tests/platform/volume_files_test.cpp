// File calls on a drive's volume: the FAT writer on volumes made by mkfs.fat in image files,
// checked by dosfstools and read back by mtools, and the simulated world's file calls on the
// zones of a virtual drive, exported through READ(10) and checked the same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_order.h"
#include "platform/sim/sim_volume_files.h"
#include "platform/sim/sim_world.h"
#include "platform/sim/virtual_drive_adapter.h"
#include "platform/volume_files.h"
#include "tests/sim/sim_fixture.h"
#include "volume/fat_writer.h"

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace tamblin::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ::tamblin::testing::ReadAll;
using ::tamblin::testing::ReadText;
using ::tamblin::testing::WriteAll;

class TempDir : public ::tamblin::testing::TempDir {
 public:
  TempDir() : ::tamblin::testing::TempDir("tamblin_volfiles_") {}
};

// Tools run in a UTF-8 locale: mtools converts long names with it.
int RunTool(const std::vector<std::string>& argv, const fs::path& log, std::string* output) {
  return ::tamblin::testing::RunTool(argv, log, output, true);
}

Bytes Pattern(std::size_t n, uint32_t seed) {
  Bytes v(n);
  for (uint8_t& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

// A volume image file as a sector device.
class ImageDevice final : public fat::SectorDevice {
 public:
  explicit ImageDevice(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR)) {}
  ~ImageDevice() override {
    if (fd_ >= 0) ::close(fd_);
  }
  ImageDevice(const ImageDevice&) = delete;
  ImageDevice& operator=(const ImageDevice&) = delete;

  uint32_t SectorCount(uint64_t* count) override {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return EIO;
    *count = static_cast<uint64_t>(st.st_size) / fat::kSectorSize;
    return 0;
  }
  uint32_t Read(uint64_t sector, uint32_t count, uint8_t* out) override {
    std::size_t n = std::size_t{count} * fat::kSectorSize;
    ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(sector * fat::kSectorSize));
    return got == static_cast<ssize_t>(n) ? 0 : EIO;
  }
  uint32_t Write(uint64_t sector, uint32_t count, const uint8_t* data) override {
    std::size_t n = std::size_t{count} * fat::kSectorSize;
    ssize_t put = ::pwrite(fd_, data, n, static_cast<off_t>(sector * fat::kSectorSize));
    return put == static_cast<ssize_t>(n) ? 0 : EIO;
  }

 private:
  int fd_;
};

// The file calls on an image file's volume (any letter), so that the same tree is written
// through the interface on images and on the simulated world.
class ImageVolumeFiles final : public VolumeFiles {
 public:
  explicit ImageVolumeFiles(const fs::path& image) : device_(image) {
    mountError_ = fat::FatWriter::Mount(device_, &fat_);
  }
  uint32_t MountError() const { return mountError_; }
  fat::FatWriter& Fat() { return *fat_; }
  uint32_t CreateDirectory(char, const std::string& path) override {
    return fat_->CreateDirectory(path);
  }
  uint32_t CreateFile(char, const std::string& path, VolumeFileHandle* file) override {
    int f = -1;
    uint32_t e = fat_->CreateFile(path, &f);
    *file = f;
    return e;
  }
  uint32_t Write(VolumeFileHandle file, std::span<const uint8_t> bytes) override {
    return fat_->Write(file, bytes);
  }
  uint32_t Close(VolumeFileHandle file) override { return fat_->Close(file); }

 private:
  ImageDevice device_;
  std::unique_ptr<fat::FatWriter> fat_;
  uint32_t mountError_ = 0;
};

struct TreeFile {
  std::string Path;  // as the copy step passes it
  std::size_t Size;
  std::string ReadAs;  // the mtools path; empty: Path with slashes
};

std::string ToolPath(const TreeFile& f) {
  if (!f.ReadAs.empty()) return "::" + f.ReadAs;
  std::string p = f.Path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  return "::" + p;
}

Bytes ContentOf(const TreeFile& f) {
  return Pattern(f.Size, static_cast<uint32_t>(std::hash<std::string>{}(f.Path)));
}

const std::vector<std::string> kTreeDirs = {
    "\\Docs", "\\Docs\\Nested Folder", "\\Docs\\Nested Folder\\deep.dir", "\\EMPTY", "\\many",
};

std::vector<TreeFile> TreeFiles() {
  std::vector<TreeFile> files = {
      {"\\README.TXT", 1234, ""},
      {"\\empty.txt", 0, ""},
      {"\\A long file name with spaces.data", 300 * 1024 + 17, ""},
      {"\\Docs\\\xC3\xBCn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xE5\x90\x8D\xE5\x89\x8D.txt", 511, ""},
      {"\\Docs\\Long Name 1.txt", 100, ""},
      {"\\Docs\\Long Name 2.txt", 200, ""},
      {"Docs/forward slashes.bin", 3000, ""},
      {"\\Docs\\Nested Folder\\one-sector.bin", 512, ""},
      {"\\Docs\\Nested Folder\\cluster.bin", 4096, ""},
      {"\\Docs\\Nested Folder\\cluster+1.bin", 4097, ""},
      {"\\Docs\\Nested Folder\\deep.dir\\x.y.z.tar.gz", 513, ""},
      {"\\Docs\\trailing dots... ", 77, "/Docs/trailing dots"},
  };
  for (int i = 0; i < 40; ++i) {
    files.push_back({"\\many\\file number " + std::to_string(i) + " with a long name.txt",
                     static_cast<std::size_t>(i) * 100, ""});
  }
  return files;
}

// Writes the tree in pieces of `piece` bytes.
void WriteTree(VolumeFiles& files, char letter, std::size_t piece) {
  for (const std::string& d : kTreeDirs) ASSERT_EQ(files.CreateDirectory(letter, d), 0u) << d;
  for (const TreeFile& f : TreeFiles()) {
    VolumeFileHandle h = -1;
    ASSERT_EQ(files.CreateFile(letter, f.Path, &h), 0u) << f.Path;
    Bytes content = ContentOf(f);
    for (std::size_t at = 0; at < content.size(); at += piece) {
      std::size_t n = std::min(piece, content.size() - at);
      ASSERT_EQ(files.Write(h, std::span<const uint8_t>(content.data() + at, n)), 0u) << f.Path;
    }
    ASSERT_EQ(files.Close(h), 0u) << f.Path;
  }
}

// fsck.fat accepts the volume.
void ExpectClean(const fs::path& image, const fs::path& log) {
  std::string out;
  EXPECT_EQ(RunTool({"fsck.fat", "-n", "-v", image.string()}, log, &out), 0) << out;
}

// mtools reads every file of the tree back byte for byte, and lists the names as they were
// given with the aliases that Windows would make.
void ExpectTree(const fs::path& image, const fs::path& work) {
  std::string out;
  fs::path log = work / "tool.log";
  for (const TreeFile& f : TreeFiles()) {
    fs::path copy = work / "copy.bin";
    fs::remove(copy);
    ASSERT_EQ(RunTool({"mcopy", "-n", "-i", image.string(), ToolPath(f), copy.string()}, log, &out),
              0)
        << f.Path << "\n"
        << out;
    EXPECT_TRUE(ReadAll(copy) == ContentOf(f)) << f.Path;
  }
  ASSERT_EQ(RunTool({"mdir", "-i", image.string(), "::/"}, log, &out), 0) << out;
  // An upper-case 8.3 name is its own short entry; no long name follows it.
  std::size_t at = out.find("README   TXT");
  ASSERT_NE(at, std::string::npos) << out;
  std::string line = out.substr(at, out.find('\n', at) - at);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  EXPECT_TRUE(line.back() >= '0' && line.back() <= '9') << "ends with the time: " << line;
  EXPECT_NE(out.find("A long file name with spaces.data"), std::string::npos) << out;
  ASSERT_EQ(RunTool({"mdir", "-i", image.string(), "::/Docs"}, log, &out), 0) << out;
  for (const char* alias : {"LONGNA~1 TXT", "LONGNA~2 TXT"}) {
    at = out.find(alias);
    ASSERT_NE(at, std::string::npos) << out;
    line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(alias[7] == '1' ? "Long Name 1.txt" : "Long Name 2.txt"), std::string::npos)
        << line;
  }
  ASSERT_EQ(RunTool({"mdir", "-i", image.string(), "::/EMPTY"}, log, &out), 0) << out;
  ASSERT_EQ(RunTool({"mdir", "-i", image.string(), "::/many"}, log, &out), 0) << out;
  EXPECT_NE(out.find("42 files"), std::string::npos) << out;
}

bool MakeVolume(const fs::path& image, int bits, uint32_t kib, const fs::path& log,
                const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"mkfs.fat", "-C", "-F", std::to_string(bits), "-n", "TAMBLIN"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(image.string());
  argv.push_back(std::to_string(kib));
  std::string out;
  fs::remove(image);
  int rc = RunTool(argv, log, &out);
  EXPECT_EQ(rc, 0) << out;
  return rc == 0;
}

uint32_t FsInfoFreeCount(const fs::path& image) {
  Bytes b = ReadAll(image);
  uint32_t sector = LoadLe16(b.data() + 48);
  return LoadLe32(b.data() + sector * 512 + 488);
}

// ------------------------------------------------------------------ images

struct VolumeCase {
  const char* Name;
  int Bits;
  uint32_t Kib;
  std::vector<std::string> Extra;
  fat::FatType Type;
};

const std::vector<VolumeCase>& VolumeCases() {
  static const std::vector<VolumeCase> cases = {
      {"FAT12", 12, 4096, {}, fat::FatType::Fat12},
      {"FAT16", 16, 32768, {}, fat::FatType::Fat16},
      {"FAT16 one sector per cluster", 16, 8192, {"-s", "1"}, fat::FatType::Fat16},
      {"FAT32 one sector per cluster", 32, 65536, {"-s", "1"}, fat::FatType::Fat32},
      {"FAT32", 32, 300 * 1024, {}, fat::FatType::Fat32},
  };
  return cases;
}

TEST(FatWriter, TreesOnEveryFatTypePassFsckAndReadBack) {
  TempDir dir;
  fs::path log = dir.Path() / "tool.log";
  for (const VolumeCase& c : VolumeCases()) {
    SCOPED_TRACE(c.Name);
    fs::path image = dir.Path() / "volume.img";
    ASSERT_TRUE(MakeVolume(image, c.Bits, c.Kib, log, c.Extra));
    {
      ImageVolumeFiles files(image);
      ASSERT_EQ(files.MountError(), 0u);
      EXPECT_EQ(files.Fat().Layout().Type, c.Type);
      WriteTree(files, 'E', c.Bits == 16 ? 7001 : 32768);
    }
    ExpectClean(image, log);
    ExpectTree(image, dir.Path());
    if (c.Type == fat::FatType::Fat32) {
      ImageDevice device(image);
      std::unique_ptr<fat::FatWriter> fat;
      ASSERT_EQ(fat::FatWriter::Mount(device, &fat), 0u);
      uint32_t counted = 0;
      ASSERT_EQ(fat->CountFreeClusters(&counted), 0u);
      EXPECT_EQ(FsInfoFreeCount(image), counted);
    }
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
    ASSERT_EQ(files.CreateFile('E', "\\Some File.bin", &h), 0u);
    ASSERT_EQ(files.Write(h, big), 0u);
    ASSERT_EQ(files.Close(h), 0u);
    // Same name in another case: the entry is kept, its clusters go back to the free pool.
    ASSERT_EQ(files.CreateFile('E', "\\SOME FILE.BIN", &h), 0u);
    ASSERT_EQ(files.Write(h, small), 0u);
    ASSERT_EQ(files.Close(h), 0u);
    ASSERT_EQ(files.CreateFile('E', "\\SOMEFI~1.BIN", &h), 0u) << "the alias names it too";
    ASSERT_EQ(files.Write(h, small), 0u);
    ASSERT_EQ(files.Close(h), 0u);
  }
  ExpectClean(image, log);
  std::string out;
  fs::path copy = dir.Path() / "copy.bin";
  ASSERT_EQ(RunTool({"mcopy", "-i", image.string(), "::/Some File.bin", copy.string()}, log, &out),
            0)
      << out;
  EXPECT_EQ(ReadAll(copy), small);
  ASSERT_EQ(RunTool({"mdir", "-i", image.string(), "::/"}, log, &out), 0) << out;
  EXPECT_NE(out.find("1 file"), std::string::npos) << out;
  ImageDevice device(image);
  std::unique_ptr<fat::FatWriter> fat;
  ASSERT_EQ(fat::FatWriter::Mount(device, &fat), 0u);
  uint32_t counted = 0;
  ASSERT_EQ(fat->CountFreeClusters(&counted), 0u);
  EXPECT_EQ(FsInfoFreeCount(image), counted);

  // A file that another system wrote is found by its long name as well.
  fs::path local = dir.Path() / "local.bin";
  WriteAll(local, Pattern(9000, 6));
  ASSERT_EQ(
      RunTool({"mcopy", "-i", image.string(), local.string(), "::/Made By Mtools.text"}, log, &out),
      0)
      << out;
  fat.reset();
  {
    ImageVolumeFiles files(image);
    ASSERT_EQ(files.MountError(), 0u);
    VolumeFileHandle h = -1;
    ASSERT_EQ(files.CreateFile('E', "\\made by MTOOLS.TEXT", &h), 0u);
    ASSERT_EQ(files.Write(h, small), 0u);
    ASSERT_EQ(files.Close(h), 0u);
  }
  ExpectClean(image, log);
  ASSERT_EQ(RunTool({"mcopy", "-o", "-i", image.string(), "::/Made By Mtools.text", copy.string()},
                    log, &out),
            0)
      << out;
  EXPECT_EQ(ReadAll(copy), small);
  ASSERT_EQ(RunTool({"mdir", "-i", image.string(), "::/"}, log, &out), 0) << out;
  EXPECT_NE(out.find("2 files"), std::string::npos) << out;
}

TEST(FatWriter, RefusesWhatWindowsRefuses) {
  TempDir dir;
  fs::path log = dir.Path() / "tool.log";
  fs::path image = dir.Path() / "volume.img";
  ASSERT_TRUE(MakeVolume(image, 16, 16384, log));
  ImageVolumeFiles files(image);
  ASSERT_EQ(files.MountError(), 0u);
  ASSERT_EQ(files.CreateDirectory('E', "\\Dir"), 0u);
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
    VolumeFileHandle h = 7;
    uint32_t e =
        c.Directory ? files.CreateDirectory('E', c.Path) : files.CreateFile('E', c.Path, &h);
    EXPECT_EQ(e, c.Error) << c.What;
    if (!c.Directory) {
      EXPECT_EQ(h, -1) << c.What;
    }
  }
  EXPECT_EQ(files.CreateFile('E', "\\" + std::string(255, 'n'), &file), 0u);
  EXPECT_EQ(files.Close(file), 0u);
  EXPECT_EQ(files.Close(file), EBADF);
  const uint8_t byte = 1;
  EXPECT_EQ(files.Write(file, std::span<const uint8_t>(&byte, 1)), EBADF);
  EXPECT_EQ(files.Close(open), 0u);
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
        Bytes piece = Pattern(65536 + 123, seed++);
        e = files.Write(h, piece);
        if (e == 0) written.insert(written.end(), piece.begin(), piece.end());
      }
      // A piece that does not fit leaves the file as it was. What still fits in the last
      // cluster is written, then whole clusters until none is left.
      EXPECT_EQ(e, static_cast<uint32_t>(ENOSPC));
      uint32_t cluster = files.Fat().Layout().SectorsPerCluster * 512;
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
      EXPECT_EQ(files.Write(h, std::span<const uint8_t>(&one, 1)), static_cast<uint32_t>(ENOSPC));
      ASSERT_EQ(files.Close(h), 0u);
      EXPECT_EQ(files.CreateDirectory('E', "\\another"), static_cast<uint32_t>(ENOSPC));
      // Many names in the full folder: once its cluster is full it cannot grow.
      uint32_t last = 0;
      for (int i = 0; i < 200 && last == 0; ++i) {
        last = files.CreateFile('E', "\\sub\\empty file " + std::to_string(i) + ".txt", &h);
        if (last == 0) {
          ASSERT_EQ(files.Close(h), 0u);
        }
      }
      EXPECT_EQ(last, static_cast<uint32_t>(ENOSPC));
      uint32_t counted = 1;
      ASSERT_EQ(files.Fat().CountFreeClusters(&counted), 0u);
      EXPECT_EQ(counted, 0u);
    }
    ExpectClean(image, log);
    std::string out;
    fs::path copy = dir.Path() / "copy.bin";
    ASSERT_EQ(RunTool({"mcopy", "-n", "-i", image.string(), "::/sub/filler with a long name.bin",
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
    char name[16];
    std::snprintf(name, sizeof name, "\\F%03d.TXT", made);
    e = files.CreateFile('E', name, &h);
    if (e == 0) {
      ASSERT_EQ(files.Close(h), 0u);
    }
  }
  EXPECT_EQ(e, static_cast<uint32_t>(ENOSPC));
  EXPECT_EQ(made - 1, 63);
  ExpectClean(image, log);
  std::string out;
  ASSERT_EQ(RunTool({"mdir", "-i", image.string(), "::/"}, log, &out), 0) << out;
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
    fs::copy_file(p.Fat32 ? good32 : good16, image, fs::copy_options::overwrite_existing);
    {
      std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(p.Offset));
      f.write(reinterpret_cast<const char*>(p.Bytes.data()),
              static_cast<std::streamsize>(p.Bytes.size()));
    }
    ImageDevice device(image);
    std::unique_ptr<fat::FatWriter> fat;
    std::string reason;
    EXPECT_EQ(fat::FatWriter::Mount(device, &fat, &reason), static_cast<uint32_t>(EINVAL))
        << p.What;
    EXPECT_FALSE(reason.empty()) << p.What;
    EXPECT_EQ(fat, nullptr) << p.What;
  }
  // Noise and an empty sector.
  for (uint32_t seed = 0; seed < 64; ++seed) {
    fs::path image = dir.Path() / "noise.img";
    Bytes noise = seed == 0 ? Bytes(1 << 20, 0) : Pattern(1 << 20, seed);
    WriteAll(image, noise);
    ImageDevice device(image);
    std::unique_ptr<fat::FatWriter> fat;
    EXPECT_EQ(fat::FatWriter::Mount(device, &fat), static_cast<uint32_t>(EINVAL)) << seed;
  }
  fs::path empty = dir.Path() / "empty.img";
  WriteAll(empty, {});
  ImageDevice device(empty);
  std::unique_ptr<fat::FatWriter> fat;
  EXPECT_NE(fat::FatWriter::Mount(device, &fat), 0u);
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
    fat::Geometry g;
    ASSERT_EQ(fat::ParseBootSector(b.data(), b.size() / 512, &g, nullptr), 0u);
    {
      ImageVolumeFiles files(image);
      ASSERT_EQ(files.CreateDirectory('E', "\\folder"), 0u);  // the first free cluster: 2
      VolumeFileHandle h = -1;
      ASSERT_EQ(files.CreateFile('E', "\\file.bin", &h), 0u);
      ASSERT_EQ(files.Write(h, Pattern(5000, 1)), 0u);
      ASSERT_EQ(files.Close(h), 0u);
    }
    b = ReadAll(image);
    for (uint32_t f = 0; f < g.FatCount; ++f) {
      uint8_t* fat = b.data() + (g.ReservedSectors + f * g.FatSectors) * 512;
      ASSERT_EQ(LoadLe16(fat + 4), 0xFFFF);
      StoreLe16(fat + 4, d.Value);
      // The file's chain (clusters 3 to 5) loops back to its start as well.
      StoreLe16(fat + 10, d.Value == 2 ? 3 : d.Value);
    }
    WriteAll(image, b);
    ImageVolumeFiles files(image);
    ASSERT_EQ(files.MountError(), 0u);
    VolumeFileHandle h = -1;
    EXPECT_EQ(files.CreateFile('E', "\\folder\\x.txt", &h), static_cast<uint32_t>(EIO)) << d.What;
    EXPECT_EQ(files.CreateDirectory('E', "\\folder\\sub"), static_cast<uint32_t>(EIO)) << d.What;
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
  fat::Geometry g;
  ASSERT_EQ(fat::ParseBootSector(base.data(), base.size() / 512, &g, nullptr), 0u);
  const std::size_t metaEnd = std::size_t{g.DataStart} * 512;
  const std::set<uint32_t> allowed = {0,       EIO,    ENOENT, ENOSPC, EEXIST,
                                      ENOTDIR, EISDIR, EACCES, EBUSY};
  fs::path image = dir.Path() / "noisy.img";
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    Bytes b = base;
    Bytes noise = Pattern(metaEnd, seed);
    // Half the seeds keep the first FAT sectors, so that chains are followed further.
    std::size_t from = seed % 2 ? 512 : std::size_t{g.ReservedSectors + g.FatSectors} * 512;
    std::copy(noise.begin() + static_cast<std::ptrdiff_t>(from), noise.end(),
              b.begin() + static_cast<std::ptrdiff_t>(from));
    // Some data clusters hold noise too, as subdirectories would.
    Bytes data = Pattern(64 * 512, seed + 1000);
    std::copy(data.begin(), data.end(), b.begin() + static_cast<std::ptrdiff_t>(metaEnd));
    WriteAll(image, b);
    ImageVolumeFiles files(image);
    ASSERT_EQ(files.MountError(), 0u);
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

// ------------------------------------------------------------------ the simulated world

// A virtual drive in normal mode whose zones hold mkfs.fat volumes, plugged into a world.
class SimVolumeFilesTest : public ::testing::Test {
 protected:
  // `blocksPerChip` sizes the drive; with `metadataOnly` only each image's sectors up to its
  // first data cluster are written, as the zone writer writes a volume's metadata.
  void Produce(const std::vector<std::pair<uint16_t, fs::path>>& zones, bool writeProtect,
               uint32_t blocksPerChip = 256, bool metadataOnly = false) {
    sim::DriveDescription description = sim::testing::SmallDrive();
    description.BlocksPerChip = blocksPerChip;
    drive_ = std::make_shared<sim::VirtualDrive>(description);
    sim::testing::Host host(*drive_);
    sim::testing::SystemAreaSpec spec;
    spec.Code = sim::BuildFirmwareImage(sim::FirmwareKind::Production, 16);
    spec.ZoneCount = static_cast<int>(zones.size());
    for (std::size_t z = 0; z < zones.size(); ++z) spec.ZoneBlocks[z] = zones[z].first;
    spec.Zone1WriteProtect = writeProtect;
    sim::testing::SystemArea area =
        sim::testing::WriteSystemArea(host, drive_->Geometry(), drive_->BadBlocks(), spec);
    ASSERT_EQ(area.Status, 0u);
    uint32_t lba = 0;
    for (const auto& [blocks, image] : zones) {
      Bytes bytes = ReadAll(image);
      ASSERT_EQ(bytes.size(), std::size_t{blocks} * 64 * 512);
      if (metadataOnly) {
        fat::Geometry g;
        ASSERT_EQ(fat::ParseBootSector(bytes.data(), bytes.size() / 512, &g, nullptr), 0u);
        std::size_t keep = (g.DataStart + g.SectorsPerCluster + 63) / 64 * 64 * 512;
        bytes.resize(keep);
      }
      ASSERT_EQ(sim::testing::WriteLogical(host, drive_->Geometry(), area.Mapping, lba, bytes), 0u);
      lba += uint32_t{blocks} * 64;
    }
    drive_->Reset();
    ASSERT_EQ(drive_->Mode(), sim::BootMode::Normal) << drive_->BootMessage();
    id_ = world_.Plug(std::make_shared<VirtualDriveAdapter>(drive_));
  }

  // The zone of a LUN as the drive presents it, read with READ(10).
  void Export(uint8_t lun, const fs::path& image) {
    sim::testing::Host host(*drive_);
    uint32_t last = 0;
    ASSERT_EQ(host.ReadCapacity(lun, &last), 0u);
    Bytes all;
    Bytes chunk(128 * 512);
    for (uint32_t lba = 0; lba <= last; lba += 128) {
      uint32_t n = std::min<uint32_t>(128, last + 1 - lba);
      std::span<uint8_t> part(chunk.data(), std::size_t{n} * 512);
      ASSERT_EQ(host.Read10(lun, lba, part), 0u);
      all.insert(all.end(), part.begin(), part.end());
    }
    WriteAll(image, all);
  }

  TempDir dir_;
  fs::path log_ = dir_.Path() / "tool.log";
  SimWorld world_;
  std::shared_ptr<sim::VirtualDrive> drive_;
  int id_ = -1;
};

TEST_F(SimVolumeFilesTest, WritesFilesIntoTheZonesOfTheLettersDrive) {
  // Two zones of 100 blocks (3.2 MB): FAT12 on LUN 0 (D:), FAT16 of one-sector clusters on
  // LUN 1 (E:).
  fs::path zone1 = dir_.Path() / "zone1.img";
  fs::path zone2 = dir_.Path() / "zone2.img";
  ASSERT_TRUE(MakeVolume(zone1, 12, 3200, log_));
  ASSERT_TRUE(MakeVolume(zone2, 16, 3200, log_, {"-s", "1"}));
  Produce({{100, zone1}, {100, zone2}}, false);
  ASSERT_EQ(world_.LettersOf(id_), (std::vector<char>{'D', 'E'}));

  SimVolumeFiles files(world_);
  WriteTree(files, 'D', 32768);
  VolumeFileHandle h = -1;
  ASSERT_EQ(files.CreateFile('E', "\\only on E.txt", &h), 0u);
  Bytes e = Pattern(70000, 8);
  ASSERT_EQ(files.Write(h, e), 0u);
  ASSERT_EQ(files.Close(h), 0u);

  fs::path out1 = dir_.Path() / "out1.img";
  fs::path out2 = dir_.Path() / "out2.img";
  Export(0, out1);
  Export(1, out2);
  ExpectClean(out1, log_);
  ExpectTree(out1, dir_.Path());
  ExpectClean(out2, log_);
  std::string out;
  fs::path copy = dir_.Path() / "copy.bin";
  ASSERT_EQ(RunTool({"mcopy", "-i", out2.string(), "::/only on E.txt", copy.string()}, log_, &out),
            0)
      << out;
  EXPECT_EQ(ReadAll(copy), e);
  EXPECT_NE(RunTool({"mcopy", "-i", out1.string(), "::/only on E.txt", copy.string()}, log_, &out),
            0);
}

TEST_F(SimVolumeFilesTest, Fat32ZoneOfALargerDrive) {
  // 1,800 blocks (57.6 MB) of a 2,048-block chip, FAT32 of one-sector clusters; only its
  // metadata is on the flash, the rest of the zone is erased.
  fs::path zone = dir_.Path() / "zone.img";
  ASSERT_TRUE(MakeVolume(zone, 32, 57600, log_, {"-s", "1"}));
  Produce({{1800, zone}}, false, 2048, true);
  SimVolumeFiles files(world_);
  WriteTree(files, 'D', 131072);
  fs::path out = dir_.Path() / "out.img";
  Export(0, out);
  ExpectClean(out, log_);
  ExpectTree(out, dir_.Path());
  ImageDevice device(out);
  std::unique_ptr<fat::FatWriter> fat;
  ASSERT_EQ(fat::FatWriter::Mount(device, &fat), 0u);
  EXPECT_EQ(fat->Layout().Type, fat::FatType::Fat32);
  uint32_t counted = 0;
  ASSERT_EQ(fat->CountFreeClusters(&counted), 0u);
  EXPECT_EQ(FsInfoFreeCount(out), counted);
}

TEST_F(SimVolumeFilesTest, LettersThatAreGoneOrCannotBeWritten) {
  fs::path zone1 = dir_.Path() / "zone1.img";
  ASSERT_TRUE(MakeVolume(zone1, 12, 3200, log_));
  Produce({{100, zone1}}, false);
  SimVolumeFiles files(world_);
  VolumeFileHandle h = -1;
  EXPECT_EQ(files.CreateFile('F', "\\x.txt", &h), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(files.CreateFile('C', "\\x.txt", &h), static_cast<uint32_t>(EACCES));

  // The drive leaves with a file open: its handle fails with ENODEV, the letter is gone, and
  // once the drive is back the volume is mounted afresh.
  ASSERT_EQ(files.CreateFile('D', "\\open.txt", &h), 0u);
  ASSERT_EQ(files.Write(h, Pattern(1000, 1)), 0u);
  world_.Unplug(id_);
  EXPECT_EQ(files.Write(h, Pattern(1000, 2)), static_cast<uint32_t>(ENODEV));
  VolumeFileHandle h2 = -1;
  EXPECT_EQ(files.CreateFile('D', "\\other.txt", &h2), static_cast<uint32_t>(ENODEV))
      << "a file of the old plug is still open";
  EXPECT_EQ(h2, -1);
  files.Close(h);
  EXPECT_EQ(files.Close(h), static_cast<uint32_t>(EBADF));
  EXPECT_EQ(files.CreateFile('D', "\\other.txt", &h2), static_cast<uint32_t>(ENOENT));
  world_.Replug(id_);
  ASSERT_EQ(files.CreateFile('D', "\\other.txt", &h2), 0u);
  ASSERT_EQ(files.Write(h2, Pattern(3000, 3)), 0u);
  ASSERT_EQ(files.Close(h2), 0u);
  fs::path out = dir_.Path() / "out.img";
  Export(0, out);
  ExpectClean(out, log_);
}

TEST_F(SimVolumeFilesTest, WriteProtectedZoneIsErofs) {
  fs::path zone1 = dir_.Path() / "zone1.img";
  ASSERT_TRUE(MakeVolume(zone1, 12, 3200, log_));
  Produce({{100, zone1}}, true);
  SimVolumeFiles files(world_);
  EXPECT_EQ(files.CreateDirectory('D', "\\login"), static_cast<uint32_t>(EROFS));
}

}  // namespace
}  // namespace tamblin::platform
