#include "platform/host_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/files.h"

namespace tamblin::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void MakeFile(const fs::path& path, uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0) << path;  // sparse
  ::close(fd);
}

// Files count in subfolders and through links to files; links to folders, loops, dangling
// links and pipes count nothing; what is no folder counts as one that cannot be listed.
TEST(FolderSizeTest, CountsFilesOnceAndFollowsNoFolderLinks) {
  TempDir dir;
  const fs::path root = dir.Path();
  MakeFile(root / "a", 100);
  fs::create_directories(root / "sub" / "deeper");
  MakeFile(root / "sub" / "b", 200);
  MakeFile(root / "sub" / "deeper" / "c", 3);
  fs::create_symlink(root / "a", root / "link to a");
  fs::create_directory_symlink(root / "sub", root / "sub" / "deeper" / "up");
  fs::create_symlink("loop", root / "loop");
  fs::create_symlink(root / "missing", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  EXPECT_EQ(FolderSize(root), 100u + 200u + 3u + 100u);
  EXPECT_EQ(FolderSize(root / "missing"), kUnlistableFolderSize);
  EXPECT_EQ(FolderSize(root / "a"), kUnlistableFolderSize);

  EXPECT_EQ(HostFileSize(root / "link to a"), 100u);
  EXPECT_EQ(HostFileSize(root / "sub"), std::nullopt);
  EXPECT_EQ(HostFileSize(root / "loop"), std::nullopt);
  EXPECT_EQ(HostFileSize(root / "dangling"), std::nullopt);
  EXPECT_EQ(HostFileSize(root / "pipe"), std::nullopt);  // and it does not wait for a writer
}

TEST(FolderSizeTest, SumWrapsAtThirtyTwoBits) {
  TempDir dir;
  MakeFile(dir.Path() / "three", 3ull << 30);
  MakeFile(dir.Path() / "two", (2ull << 30) + 5);
  EXPECT_EQ(FolderSize(dir.Path()), (1u << 30) + 5u);
  EXPECT_EQ(HostFileSize(dir.Path() / "three"), 3ull << 30);
}

// A folder it may not list counts 2,500, as a missing one; in a folder it may list but not
// search, a file's size cannot be read and counts nothing (it once counted as -1). Root
// reads everything, so as root the sizes are taken as nobody.
TEST(FolderSizeTest, EntriesWithoutRights) {
  TempDir dir;
  const fs::path root = dir.Path();
  fs::permissions(root, fs::perms(0755));
  MakeFile(root / "open", 7);
  MakeFile(root / "unreadable", 9);
  fs::permissions(root / "unreadable", fs::perms::none);
  fs::create_directory(root / "closed");
  MakeFile(root / "closed" / "hidden", 11);
  fs::permissions(root / "closed", fs::perms(0333));  // search, no listing
  fs::create_directory(root / "blind");
  MakeFile(root / "blind" / "f", 50);
  fs::create_directory(root / "blind" / "g");
  fs::permissions(root / "blind", fs::perms(0444));  // listing, no search

  EXPECT_EXIT(
      {
        constexpr uid_t kNobody = 65534;
        if (::geteuid() == 0 && (::setresgid(kNobody, kNobody, kNobody) != 0 ||
                                 ::setresuid(kNobody, kNobody, kNobody) != 0)) {
          std::_Exit(2);
        }
        // open 7 and unreadable 9 (its size is known), closed 2,500, blind/g 2,500.
        const uint32_t size = FolderSize(root);
        const bool ok = size == 7u + 9u + 2 * kUnlistableFolderSize &&
                        FolderSize(root / "closed") == kUnlistableFolderSize &&
                        !HostFileSize(root / "unreadable") && !HostFileSize(root / "blind" / "f") &&
                        HostFileSize(root / "closed" / "hidden") == 11u;
        std::fprintf(stderr, "FolderSize %u\n", size);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  fs::permissions(root / "closed", fs::perms(0755));
  fs::permissions(root / "blind", fs::perms(0755));
}

}  // namespace
}  // namespace tamblin::platform
