/*
 * Checks the calculated size of a FAT volume for a folder against a real volume image. Each case
 * builds a folder tree, asks for its needs and the sectors to hold them, then makes an image of
 * that size and copies the tree onto it. A second, deliberately small image must fail both the
 * calculation and the copy, so the two are compared in both directions.
 */
#include "volume/fat_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fat_volumes.h"
#include "tests/support/files.h"
#include "volume/tfat.h"

namespace tamblin {
namespace {

namespace fs = std::filesystem;
using testing::ImageVolumeFiles;
using testing::TempDir;

// Copies a folder onto the volume as the station's copy step does; false at the first call
// that fails.
bool CopyTree(ImageVolumeFiles& volume, const fs::path& from, const std::string& to) {
  std::vector<fs::directory_entry> entries(fs::directory_iterator(from), {});
  // Directory iteration has no fixed order; sorting makes each run write the same sequence.
  std::sort(entries.begin(), entries.end());
  for (const fs::directory_entry& e : entries) {
    const std::string target = to + "\\" + e.path().filename().string();
    if (e.is_directory()) {
      if (volume.CreateDirectory('E', target) != 0 || !CopyTree(volume, e.path(), target)) {
        return false;
      }
      continue;
    }
    std::vector<uint8_t> bytes = testing::ReadAll(e.path());
    platform::VolumeFileHandle file = -1;
    if (volume.CreateFile('E', target, &file) != 0) return false;
    const bool wrote = volume.Write(file, bytes) == 0;
    // The file is closed even after a failed write, so the handle is not left open; either failure
    // ends the copy.
    if (volume.Close(file) != 0 || !wrote) return false;
  }
  return true;
}

// A TFAT volume of `sectors` made in `image`, the tree copied onto it through the FAT writer.
bool Holds(const fs::path& image, uint32_t sectors, const fs::path& tree) {
  // A test calls this twice with the same path, and the second volume must not start from the
  // first one's content.
  fs::remove(image);
  TFAT volume(sectors, image, kBootModeNone, "SECURE");
  if (volume.CreateImage() == 0) return false;
  // Gives the image the full length of the volume, so that clusters anywhere in it can be written.
  fs::resize_file(image, uint64_t{sectors} * 512);
  ImageVolumeFiles files(image);
  return files.MountError() == 0 && CopyTree(files, tree, "");
}

TEST(FatFit, TheSizeFoundHoldsTheTreeOnAVolumeAsTheStationMakesIt) {
  struct Case {
    const char* What;
    std::vector<std::pair<std::string, std::size_t>> Files;
  };
  std::vector<std::pair<std::string, std::size_t>> many;
  // One byte still takes a whole sector, and 300 names in one folder make its directory grow as
  // well.
  for (int i = 0; i < 300; ++i) many.emplace_back("sub/file " + std::to_string(i) + ".txt", 1);
  const Case cases[] = {
      {"one 100,000-byte file", {{"big.bin", 100'000}}},
      {"long names and sub-folders",
       {{"a/b.txt", 10}, {"Some Long File Name.data", 5'000}, {"sub/deeper/x.bin", 70'000}}},
      {"a sub-folder of many small files with long names", many},
      {"a megabyte in two files", {{"a/b.bin", 524'288}, {"c.bin", 524'288}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir dir;
    const fs::path tree = dir.Path() / "login";
    fs::create_directories(tree);
    uint64_t file_sectors = 0;
    for (const auto& [name, bytes] : c.Files) {
      fs::create_directories((tree / name).parent_path());
      testing::WriteAll(tree / name, std::vector<uint8_t>(bytes, 0x5A));
      // Rounds up to whole sectors: 100,000 bytes take 196, so the image meant to fail has 197.
      file_sectors += (bytes + 511) / 512;
    }
    std::optional<fat::FolderNeeds> needs = fat::NeedsOfFolder(tree);
    ASSERT_TRUE(needs);
    std::optional<uint32_t> sectors = fat::SectorsToHold(*needs, "SECURE");
    ASSERT_TRUE(sectors);
    EXPECT_TRUE(fat::VolumeHolds(*sectors, "SECURE", *needs));
    EXPECT_TRUE(Holds(dir.Path() / "zone.img", *sectors, tree)) << *sectors << " sectors";
    testing::ExpectClean(dir.Path() / "zone.img", dir.Path() / "log.txt");
    // The files' own sectors and one more, without the volume's share, do not hold them,
    // and the check says so as the writer finds it.
    const auto bare = static_cast<uint32_t>(file_sectors + 1);
    // Both answers are needed: the calculation must refuse this size, and the copy must really
    // fail on it.
    EXPECT_FALSE(fat::VolumeHolds(bare, "SECURE", *needs));
    EXPECT_FALSE(Holds(dir.Path() / "zone.img", bare, tree));
  }
}

TEST(FatFit, AFolderThatCannotBeListedHasNoNeeds) {
  // A missing folder gives no value, which a caller can tell from the needs of an empty one.
  EXPECT_FALSE(fat::NeedsOfFolder("/nonexistent/tamblin/login"));
}

}  // namespace
}  // namespace tamblin
