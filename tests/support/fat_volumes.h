#pragma once

// FAT volumes made by mkfs.fat in image files, written through the FAT writer or any
// VolumeFiles, and checked from outside: fsck.fat must accept them and mtools must read
// every file back with the names and aliases Windows would give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "platform/volume_files.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "volume/fat_writer.h"

namespace tamblin::testing {

// Tools run in a UTF-8 locale: mtools converts long names with it.
inline int RunFatTool(const std::vector<std::string>& argv, const std::filesystem::path& log,
                      std::string* output) {
  return RunTool(argv, log, output, true);
}

// A volume image file as a sector device.
class ImageDevice final : public fat::SectorDevice {
 public:
  explicit ImageDevice(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR)) {}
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
class ImageVolumeFiles final : public platform::VolumeFiles {
 public:
  explicit ImageVolumeFiles(const std::filesystem::path& image) : device_(image) {
    mount_error_ = fat::FatWriter::Mount(device_, &fat_);
  }
  uint32_t MountError() const { return mount_error_; }
  fat::FatWriter& Fat() { return *fat_; }
  uint32_t CreateDirectory(char, const std::string& path) override {
    return fat_->CreateDirectory(path);
  }
  uint32_t CreateFile(char, const std::string& path, platform::VolumeFileHandle* file) override {
    int f = -1;
    uint32_t e = fat_->CreateFile(path, &f);
    *file = f;
    return e;
  }
  uint32_t Write(platform::VolumeFileHandle file, std::span<const uint8_t> bytes) override {
    return fat_->Write(file, bytes);
  }
  uint32_t Close(platform::VolumeFileHandle file) override { return fat_->Close(file); }
  uint32_t ClearFileSystem(char) override {
    const std::vector<uint8_t> zero(fat::kSectorSize, 0);
    return device_.Write(0, 1, zero.data());
  }

 private:
  ImageDevice device_;
  std::unique_ptr<fat::FatWriter> fat_;
  uint32_t mount_error_ = 0;
};

// A fresh FAT volume of `kib` KiB in `image`, made by mkfs.fat with `extra` options.
inline bool MakeVolume(const std::filesystem::path& image, int bits, uint32_t kib,
                       const std::filesystem::path& log,
                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"mkfs.fat", "-C", "-F", std::to_string(bits), "-n", "TAMBLIN"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(image.string());
  argv.push_back(std::to_string(kib));
  std::string out;
  std::filesystem::remove(image);
  int rc = RunFatTool(argv, log, &out);
  EXPECT_EQ(rc, 0) << out;
  return rc == 0;
}

// fsck.fat accepts the volume.
inline void ExpectClean(const std::filesystem::path& image, const std::filesystem::path& log) {
  std::string out;
  EXPECT_EQ(RunFatTool({"fsck.fat", "-n", "-v", image.string()}, log, &out), 0) << out;
}

// What mdir lists for a folder of the volume ("::/" for the root).
inline std::string ListFolder(const std::filesystem::path& image, const std::string& folder,
                              const std::filesystem::path& log) {
  std::string out;
  EXPECT_EQ(RunFatTool({"mdir", "-i", image.string(), folder}, log, &out), 0) << out;
  return out;
}

// The free count that a FAT32 volume's FSInfo sector holds.
inline uint32_t FsInfoFreeCount(const std::filesystem::path& image) {
  std::vector<uint8_t> b = ReadAll(image);
  uint32_t sector = LoadLe16(b.data() + 48);
  return LoadLe32(b.data() + sector * 512 + 488);
}

// The volume is FAT32 and its FSInfo sector holds the free count that its FAT shows.
inline void ExpectFsInfoCountsTheFreeClusters(const std::filesystem::path& image) {
  ImageDevice device(image);
  std::unique_ptr<fat::FatWriter> fat;
  ASSERT_EQ(fat::FatWriter::Mount(device, &fat), 0u);
  ASSERT_EQ(fat->Layout().Type, fat::FatType::Fat32);
  uint32_t counted = 0;
  ASSERT_EQ(fat->CountFreeClusters(&counted), 0u);
  EXPECT_EQ(FsInfoFreeCount(image), counted);
}

// ------------------------------------------------------------------ a tree of files

struct TreeFile {
  std::string Path;  // as the copy step passes it
  std::size_t Size;
  std::string ReadAs;  // the mtools path; empty: Path with slashes
};

inline std::string ToolPath(const TreeFile& f) {
  if (!f.ReadAs.empty()) return "::" + f.ReadAs;
  std::string p = f.Path;
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  return "::" + p;
}

inline std::vector<uint8_t> ContentOf(const TreeFile& f) {
  return Pattern(f.Size, static_cast<uint32_t>(std::hash<std::string>{}(f.Path)));
}

inline const std::vector<std::string>& TreeDirs() {
  static const std::vector<std::string> kDirs = {
      "\\Docs", "\\Docs\\Nested Folder", "\\Docs\\Nested Folder\\deep.dir", "\\EMPTY", "\\many",
  };
  return kDirs;
}

// Names of every kind: 8.3 and long, Unicode, forward slashes, names Windows trims, and a
// folder of many long names that needs more than one cluster of entries.
inline std::vector<TreeFile> TreeFiles() {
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
inline void WriteTree(platform::VolumeFiles& files, char letter, std::size_t piece) {
  for (const std::string& d : TreeDirs()) {
    ASSERT_EQ(files.CreateDirectory(letter, d), 0u) << d;
  }
  for (const TreeFile& f : TreeFiles()) {
    platform::VolumeFileHandle h = -1;
    ASSERT_EQ(files.CreateFile(letter, f.Path, &h), 0u) << f.Path;
    std::vector<uint8_t> content = ContentOf(f);
    for (std::size_t at = 0; at < content.size(); at += piece) {
      std::size_t n = std::min(piece, content.size() - at);
      ASSERT_EQ(files.Write(h, std::span<const uint8_t>(content.data() + at, n)), 0u) << f.Path;
    }
    ASSERT_EQ(files.Close(h), 0u) << f.Path;
  }
}

// mtools reads every file of the tree back byte for byte, and lists the names as they were
// given with the aliases that Windows would make.
inline void ExpectTree(const std::filesystem::path& image, const std::filesystem::path& work) {
  std::string out;
  std::filesystem::path log = work / "tool.log";
  for (const TreeFile& f : TreeFiles()) {
    std::filesystem::path copy = work / "copy.bin";
    std::filesystem::remove(copy);
    ASSERT_EQ(
        RunFatTool({"mcopy", "-n", "-i", image.string(), ToolPath(f), copy.string()}, log, &out), 0)
        << f.Path << "\n"
        << out;
    EXPECT_TRUE(ReadAll(copy) == ContentOf(f)) << f.Path;
  }
  out = ListFolder(image, "::/", log);
  // An upper-case 8.3 name is its own short entry; no long name follows it.
  std::size_t at = out.find("README   TXT");
  ASSERT_NE(at, std::string::npos) << out;
  std::string line = out.substr(at, out.find('\n', at) - at);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  EXPECT_TRUE(line.back() >= '0' && line.back() <= '9') << "ends with the time: " << line;
  EXPECT_NE(out.find("A long file name with spaces.data"), std::string::npos) << out;
  out = ListFolder(image, "::/Docs", log);
  for (const char* alias : {"LONGNA~1 TXT", "LONGNA~2 TXT"}) {
    at = out.find(alias);
    ASSERT_NE(at, std::string::npos) << out;
    line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(alias[7] == '1' ? "Long Name 1.txt" : "Long Name 2.txt"), std::string::npos)
        << line;
  }
  ListFolder(image, "::/EMPTY", log);
  out = ListFolder(image, "::/many", log);
  EXPECT_NE(out.find("42 files"), std::string::npos) << out;
}

}  // namespace tamblin::testing
