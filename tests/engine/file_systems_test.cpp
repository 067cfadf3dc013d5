#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/station_engine.h"
#include "tests/engine/system_area_fixture.h"
#include "volume/zone_writer.h"

namespace tamblin {
namespace {

using testing::SystemAreaTest;

// Production with the real zone writer: the drive boots with its zones, and each zone, read
// back through the drive, is a file system that fsck.fat and mtools accept.
class FileSystemsTest : public SystemAreaTest {
 protected:
  void SetUp() override {
    SystemAreaTest::SetUp();
    steps_.WriteFileSystems = CreateFileSystems;
    ProductionOptions& o = settings_->Options;
    o.SetOnlyScan(0);
    o.SetZoneCount(2);
    o.SetZone1Percent(50);
    o.SetZone2Percent(100);
    o.SetZone1Label("TAMBLIN");
    o.SetZone2Label("DATA");
    system_.SetTempFolder(folder_);
  }

  // Zone `lun` as a host reads it, into a file.
  std::filesystem::path ExportLun(sim::VirtualDrive& drive, uint8_t lun) {
    sim::LunInfo info = drive.Luns().at(lun);
    std::filesystem::path out = folder_ / ("zone" + std::to_string(lun) + ".img");
    std::ofstream file(out, std::ios::binary);
    sim::testing::Host host(drive);
    std::vector<uint8_t> buffer(64 * 1024);
    for (uint64_t at = 0; at < info.Sectors; at += 128) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(128, info.Sectors - at));
      std::vector<uint8_t> cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      StoreBe32(&cdb[2], static_cast<uint32_t>(at));
      StoreBe16(&cdb[7], static_cast<uint16_t>(n));
      EXPECT_EQ(host.In(cdb, buffer.data(), n * 512, lun), 0u);
      file.write(reinterpret_cast<const char*>(buffer.data()), n * 512);
    }
    return out;
  }

  static int Tool(const std::string& command) {
    int raw = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
};

TEST_F(FileSystemsTest, ZonesPassTheOutsideChecks) {
  Station& s = Start();
  auto drive = MakeDrive({17, 130});
  Plug(drive);
  Settle();
  Produce();
  ASSERT_EQ(s.BarText(0).rfind("Finished.", 0), 0u) << s.BarText(0);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "FS0000.fat"));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "FS0001.fat"));

  drive->Reset();
  ASSERT_EQ(drive->Mode(), sim::BootMode::Normal) << drive->BootMessage();
  ASSERT_EQ(drive->LunCount(), 2);
  const char* labels[] = {"TAMBLIN", "DATA"};
  for (uint8_t lun = 0; lun < 2; ++lun) {
    std::filesystem::path image = ExportLun(*drive, lun);
    EXPECT_EQ(Tool("fsck.fat -n '" + image.string() + "'"), 0) << "zone " << int{lun};
    EXPECT_EQ(Tool("mdir -i '" + image.string() + "' :: | grep -q 'Volume in drive : is " +
                   labels[lun] + "'"),
              0)
        << "zone " << int{lun};
  }
}

TEST_F(FileSystemsTest, AnImageLargerThanItsZoneIsRefused) {
  std::filesystem::path iso = folder_ / "big.iso";
  std::ofstream(iso, std::ios::binary) << std::string(4 * 1024 * 1024, 'I');
  ProductionOptions& o = settings_->Options;
  o.SetZoneCount(1);
  o.SetZone1Type(133);
  o.SetIsoPath(iso.string());
  o.SetZone1ContentSectors(64);  // what the page would say for a small image
  Station& s = Start();
  Plug(MakeDrive({}));
  Settle();
  Produce();
  EXPECT_NE(s.BarText(0).find("does not fit"), std::string::npos) << s.BarText(0);
  EXPECT_EQ(s.BarColour(0), TextColour::Red);
}

TEST(ZoneImagePath, NamesBySlotAndZone) {
  EXPECT_EQ(ZoneImagePath("/tmp", 12, 2), std::filesystem::path("/tmp/FS0121.fat"));
  EXPECT_EQ(ZoneImagePath("/t", 0, 1), std::filesystem::path("/t/FS0000.fat"));
}

}  // namespace
}  // namespace tamblin
