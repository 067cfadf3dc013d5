// The simulated world's file calls on the zones of a virtual drive: trees written through
// them, exported through READ(10) and checked by dosfstools and mtools.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backends/sim/sim_volume_files.h"
#include "backends/sim/sim_world.h"
#include "backends/sim/virtual_drive_adapter.h"
#include "platform/volume_files.h"
#include "tests/sim/sim_fixture.h"
#include "tests/support/bytes.h"
#include "tests/support/fat_volumes.h"
#include "tests/support/files.h"
#include "volume/fat_boot_sector.h"

namespace tamblin::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ::tamblin::testing::ExpectClean;
using ::tamblin::testing::ExpectFsInfoCountsTheFreeClusters;
using ::tamblin::testing::ExpectTree;
using ::tamblin::testing::MakeVolume;
using ::tamblin::testing::Pattern;
using ::tamblin::testing::ReadAll;
using ::tamblin::testing::RunFatTool;
using ::tamblin::testing::TempDir;
using ::tamblin::testing::WriteAll;
using ::tamblin::testing::WriteTree;

// A virtual drive in normal mode whose zones hold mkfs.fat volumes, plugged into a world.
class SimVolumeFilesTest : public ::testing::Test {
 protected:
  // `blocksPerChip` sizes the drive; with `metadataOnly` only each image's sectors up to its
  // first data cluster are written, as the zone writer writes a volume's metadata.
  void Produce(const std::vector<std::pair<uint16_t, fs::path>>& zones, bool write_protect,
               uint32_t blocks_per_chip = 256, bool metadata_only = false) {
    sim::DriveDescription description = sim::testing::SmallDrive();
    description.BlocksPerChip = blocks_per_chip;
    drive_ = std::make_shared<sim::VirtualDrive>(description);
    sim::testing::Host host(*drive_);
    sim::testing::SystemAreaSpec spec;
    spec.Code = sim::BuildFirmwareImage(sim::FirmwareKind::Production, 16);
    spec.ZoneCount = static_cast<int>(zones.size());
    for (std::size_t z = 0; z < zones.size(); ++z) spec.ZoneBlocks[z] = zones[z].first;
    spec.Zone1WriteProtect = write_protect;
    sim::testing::SystemArea area =
        sim::testing::WriteSystemArea(host, drive_->Geometry(), drive_->BadBlocks(), spec);
    ASSERT_EQ(area.Status, 0u);
    uint32_t lba = 0;
    for (const auto& [blocks, image] : zones) {
      Bytes bytes = ReadAll(image);
      ASSERT_EQ(bytes.size(), std::size_t{blocks} * 64 * 512);
      if (metadata_only) {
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
  ASSERT_EQ(
      RunFatTool({"mcopy", "-i", out2.string(), "::/only on E.txt", copy.string()}, log_, &out), 0)
      << out;
  EXPECT_EQ(ReadAll(copy), e);
  EXPECT_NE(
      RunFatTool({"mcopy", "-i", out1.string(), "::/only on E.txt", copy.string()}, log_, &out), 0);
}

// A volume whose content could not be made whole loses its file system, not while a file of
// it is open, and only its own: the other zone stays whole.
TEST_F(SimVolumeFilesTest, ClearedVolumeHoldsNoFileSystem) {
  fs::path zone1 = dir_.Path() / "zone1.img";
  fs::path zone2 = dir_.Path() / "zone2.img";
  ASSERT_TRUE(MakeVolume(zone1, 12, 3200, log_));
  ASSERT_TRUE(MakeVolume(zone2, 12, 3200, log_));
  Produce({{100, zone1}, {100, zone2}}, false);
  SimVolumeFiles files(world_);
  VolumeFileHandle h = -1;
  ASSERT_EQ(files.CreateFile('D', "\\half.bin", &h), 0u);
  EXPECT_EQ(files.ClearFileSystem('D'), static_cast<uint32_t>(EBUSY));
  ASSERT_EQ(files.Close(h), 0u);
  ASSERT_EQ(files.ClearFileSystem('D'), 0u);

  fs::path out1 = dir_.Path() / "out1.img";
  fs::path out2 = dir_.Path() / "out2.img";
  Export(0, out1);
  Export(1, out2);
  std::string out;
  EXPECT_NE(RunFatTool({"fsck.fat", "-n", out1.string()}, log_, &out), 0) << out;
  ExpectClean(out2, log_);
  EXPECT_EQ(files.CreateFile('D', "\\again.bin", &h), static_cast<uint32_t>(EINVAL));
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
  ExpectFsInfoCountsTheFreeClusters(out);
}

TEST_F(SimVolumeFilesTest, EachCommandCarriesWhatTheHostsQueueAllows) {
  // A 1.5 MiB file goes to consecutive clusters in one piece; the commands that carry it are
  // as long as the host's queue allows, never longer, and at most 1 MiB.
  struct Case {
    uint32_t Allowed;
    uint32_t Longest;
  };
  for (const Case c :
       {Case{0, 64 * 1024}, Case{32 * 1024, 32 * 1024},
        Case{SimWorld::kDefaultMaxTransferBytes, 120 * 1024}, Case{2048 * 1024, 1024 * 1024}}) {
    SCOPED_TRACE("queue allows " + std::to_string(c.Allowed) + " bytes");
    fs::path zone = dir_.Path() / "zone.img";
    ASSERT_TRUE(MakeVolume(zone, 16, 3200, log_, {"-s", "1"}));
    Produce({{100, zone}}, false);
    world_.SetMaxTransferBytes(c.Allowed);
    SimVolumeFiles files(world_);
    VolumeFileHandle h = -1;
    ASSERT_EQ(files.CreateFile('D', "\\big.bin", &h), 0u);
    const Bytes big = Pattern(1536 * 1024, 3);
    ASSERT_EQ(files.Write(h, big), 0u);
    ASSERT_EQ(files.Close(h), 0u);
    EXPECT_EQ(drive_->LongestTransfer(sim::CommandKind::Write10), c.Longest);

    fs::path out = dir_.Path() / "out.img";
    Export(0, out);
    ExpectClean(out, log_);
    std::string said;
    fs::path copy = dir_.Path() / "copy.bin";
    ASSERT_EQ(
        RunFatTool({"mcopy", "-o", "-i", out.string(), "::/big.bin", copy.string()}, log_, &said),
        0)
        << said;
    EXPECT_EQ(ReadAll(copy), big);
    world_.Unplug(id_);
  }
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
