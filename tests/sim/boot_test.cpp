// Power-on: ROM, loader and normal mode from what block 0 holds, the zones presented through
// the mapping table, write protection and the second flash area.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/sim/sim_fixture.h"

namespace tamblin::sim::testing {
namespace {

class BootTest : public ::testing::Test {
 protected:
  BootTest() : drive_(Description()), host_(drive_) {}
  static DriveDescription Description() {
    DriveDescription d = SmallDrive();
    d.FactoryBadBlocks = {2, 40};
    d.RomRevision = "1.1A";
    return d;
  }
  SystemArea Produce(SystemAreaSpec spec) {
    if (spec.Code.empty()) spec.Code = BuildFirmwareImage(FirmwareKind::Production, 16);
    SystemArea area = WriteSystemArea(host_, drive_.Geometry(), drive_.BadBlocks(), spec);
    EXPECT_EQ(area.Status, 0u);
    drive_.Reset();
    return area;
  }
  VirtualDrive drive_;
  Host host_;
};

TEST_F(BootTest, BlankFlashRunsFromRom) {
  EXPECT_EQ(drive_.Mode(), BootMode::Rom);
  EXPECT_FALSE(drive_.MediumPresent());
  uint8_t inq[36];
  ASSERT_EQ(host_.Inquiry(0, inq), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 32), 4), "1.1A");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 8), 8), "Tamblin ");
  EXPECT_EQ(host_.TestUnitReady(0), 0x023A00u);
  uint32_t last = 0;
  EXPECT_EQ(host_.ReadCapacity(0, &last), 0x023A00u);
  std::vector<uint8_t> buf(512);
  EXPECT_EQ(host_.Read10(0, 0, buf), 0x023A00u);
  EXPECT_EQ(host_.TestUnitReady(1), 0x052500u);
  EXPECT_EQ(drive_.Identity().VendorId, 0x1E3D);
}

TEST_F(BootTest, NormalModePresentsPublicZonesThroughTheMappingTable) {
  SystemAreaSpec spec;
  spec.ZoneCount = 3;
  spec.ZoneBlocks[0] = 100;
  spec.ZoneBlocks[1] = 20;
  spec.ZoneBlocks[2] = 30;
  spec.ZoneTypes[2] = 0;
  spec.Zone2Hidden = true;
  SystemArea area = Produce(spec);
  ASSERT_EQ(drive_.Mode(), BootMode::Normal) << drive_.BootMessage();
  // Blocks 2 and 40 are bad: block list 1, 3, 4; mapping from block 23 on, skipping 40.
  EXPECT_EQ(area.Words[2], 1);
  EXPECT_EQ(area.Words[0], 3);
  EXPECT_EQ(area.Mapping[0], 23);
  EXPECT_EQ(area.Mapping[17], 41);

  ASSERT_EQ(drive_.LunCount(), 2);  // zone 2 is hidden
  uint32_t last = 0;
  ASSERT_EQ(host_.ReadCapacity(0, &last), 0u);
  EXPECT_EQ(last, 100u * 64 - 1);
  ASSERT_EQ(host_.ReadCapacity(1, &last), 0u);
  EXPECT_EQ(last, 30u * 64 - 1);
  EXPECT_EQ(host_.TestUnitReady(2), 0x052500u);

  // Zone data written raw through the mapping table, as the zone writer does, comes back
  // through READ(10) on the zone's LUN: zone 1 from logical sector 0, zone 3 after zone 2.
  std::vector<uint8_t> zone1 = Bytes(100 * 512, 1);
  std::vector<uint8_t> zone3 = Bytes(70 * 512, 3);
  ASSERT_EQ(WriteLogical(host_, drive_.Geometry(), area.Mapping, 17 * 64 + 10, zone1), 0u);
  ASSERT_EQ(WriteLogical(host_, drive_.Geometry(), area.Mapping, 120 * 64, zone3), 0u);
  std::vector<uint8_t> out(100 * 512);
  ASSERT_EQ(host_.Read10(0, 17 * 64 + 10, out), 0u);
  EXPECT_EQ(out, zone1);
  out.resize(70 * 512);
  ASSERT_EQ(host_.Read10(1, 0, out), 0u);
  EXPECT_EQ(out, zone3);
  EXPECT_EQ(host_.Read10(1, 30 * 64 - 1, out), 0x052100u);

  // WRITE(10) goes through the firmware's own mapping and keeps the rest of the block.
  std::vector<uint8_t> patch = Bytes(3 * 512, 9);
  ASSERT_EQ(host_.Write10(1, 2, patch), 0u);
  ASSERT_EQ(host_.Read10(1, 0, out), 0u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1024, zone3.begin()));
  EXPECT_TRUE(std::equal(patch.begin(), patch.end(), out.begin() + 1024));
  EXPECT_TRUE(std::equal(out.begin() + 2560, out.end(), zone3.begin() + 2560));

  // Identity from the configuration sector; LUN 1's INQUIRY from its zone type.
  UsbIdentity id = drive_.Identity();
  EXPECT_EQ(id.VendorId, 0x0951);
  EXPECT_EQ(id.ProductId, 0x1603);
  EXPECT_EQ(id.Manufacturer, "ACME    ");
  EXPECT_EQ(id.Serial, "2026121200000003");
  uint8_t inq[36];
  ASSERT_EQ(host_.Inquiry(0, inq), 0u);
  EXPECT_EQ(inq[1], 0x80);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 16), 16), "Flash Disk      ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 32), 4), "1.0A");
  ASSERT_EQ(host_.Inquiry(1, inq), 0u);
  EXPECT_EQ(inq[1], 0x00);  // zone 3 is a local disk
  ASSERT_EQ(host_.Inquiry(3, inq), 0u);
  EXPECT_EQ(inq[0], 0x7F);
  ASSERT_TRUE(drive_.Firmware().has_value());
  EXPECT_EQ(drive_.Firmware()->Speed, 0x03);
}

// The firmware erases a block only when it must: a whole block is erased and programmed,
// pages still erased are programmed where they are, and only a write over written pages
// rewrites its block. What reads back is the same either way.
TEST_F(BootTest, Write10ErasesOnlyWhereItMust) {
  SystemAreaSpec spec;
  spec.ZoneCount = 1;
  spec.ZoneBlocks[0] = 100;
  SystemArea area = Produce(spec);
  ASSERT_EQ(drive_.Mode(), BootMode::Normal) << drive_.BootMessage();
  const uint32_t spb = drive_.Geometry().Area1SectorsPerBlock();
  const std::vector<uint8_t> first = Bytes(spb * 512, 5);
  auto erases = [&](uint32_t logical_block) {
    return drive_.EraseCount(area.Mapping[logical_block]);
  };
  const uint32_t whole = erases(3), in_place = erases(4);

  ASSERT_EQ(host_.Write10(0, 3 * spb, first), 0u);
  EXPECT_EQ(erases(3), whole + 1);
  // Into block 4, which nothing has written since its erase: two runs of pages, in place.
  const std::vector<uint8_t> head = Bytes(8 * 512, 6), tail = Bytes(16 * 512, 7);
  ASSERT_EQ(host_.Write10(0, 4 * spb, head), 0u);
  ASSERT_EQ(host_.Write10(0, 4 * spb + 32, tail), 0u);
  EXPECT_EQ(erases(4), in_place);
  // Over written pages: the block is rewritten once.
  const std::vector<uint8_t> patch = Bytes(2 * 512, 8);
  ASSERT_EQ(host_.Write10(0, 4 * spb + 6, patch), 0u);
  EXPECT_EQ(erases(4), in_place + 1);

  std::vector<uint8_t> out(size_t{2} * spb * 512);
  ASSERT_EQ(host_.Read10(0, 3 * spb, out), 0u);
  std::vector<uint8_t> expected = first;
  std::vector<uint8_t> block4(size_t{spb} * 512, 0xFF);
  std::copy(head.begin(), head.end(), block4.begin());
  std::copy(tail.begin(), tail.end(), block4.begin() + 32 * 512);
  std::copy(patch.begin(), patch.end(), block4.begin() + 6 * 512);
  expected.insert(expected.end(), block4.begin(), block4.end());
  EXPECT_TRUE(out == expected);
}

TEST_F(BootTest, WriteProtectedFirstZone) {
  SystemAreaSpec spec;
  spec.ZoneCount = 2;
  spec.ZoneBlocks[0] = 50;
  spec.ZoneBlocks[1] = 50;
  spec.Zone1WriteProtect = true;
  Produce(spec);
  ASSERT_EQ(drive_.Mode(), BootMode::Normal) << drive_.BootMessage();
  std::vector<uint8_t> data = Bytes(1024, 4);
  EXPECT_EQ(host_.Write10(0, 0, data), 0x072700u);
  EXPECT_EQ(host_.Write10(1, 0, data), 0u);
  for (bool ten : {false, true}) {
    bool wp = false;
    ASSERT_EQ(host_.ModeSenseWp(0, ten, &wp), 0u);
    EXPECT_TRUE(wp);
    ASSERT_EQ(host_.ModeSenseWp(1, ten, &wp), 0u);
    EXPECT_FALSE(wp);
  }
  // The raw path is the production's and is not protected.
  EXPECT_EQ(host_.RawWrite(100 * 64, data), 0u);
}

TEST_F(BootTest, LoaderModeAcceptsTheBlockTestOnly) {
  SystemAreaSpec spec;
  spec.Loader = true;
  spec.Code = BuildFirmwareImage(FirmwareKind::Scan, 8);
  spec.SerialText = "2008010100000001";
  Produce(spec);
  ASSERT_EQ(drive_.Mode(), BootMode::Loader) << drive_.BootMessage();
  EXPECT_EQ(drive_.Identity().Serial, "2008010100000001");
  EXPECT_EQ(host_.TestUnitReady(0), 0x023A00u);
  uint8_t status[16];
  EXPECT_EQ(host_.BlockTest(7, 1, 0x88, 8, status), 0u);
  EXPECT_EQ(status[0], 0x88);
  EXPECT_EQ(drive_.Firmware()->Speed, 0x11);

  // The controller keeps running the scan code after block 0 is erased, until a reset.
  ASSERT_EQ(host_.Erase(0, 10), 0u);
  EXPECT_EQ(host_.BlockTest(7, 1, 0x88, 8, status), 0u);
  drive_.Reset();
  EXPECT_EQ(drive_.Mode(), BootMode::Rom);
  EXPECT_EQ(host_.BlockTest(7, 1, 0x88, 8, status), 0x052000u);
}

TEST_F(BootTest, ImagesTheControllerRefuses) {
  struct Case {
    const char* Name;
    bool Loader;
    FirmwareKind Kind;
    uint32_t CodeLengthKb;  // the library row's length
    bool Damage;
  };
  const Case cases[] = {
      {"production code in a loader configuration", true, FirmwareKind::Production, 0, false},
      {"scan code in a normal configuration", false, FirmwareKind::Scan, 0, false},
      {"end-of-code marker after a longer code length", false, FirmwareKind::Production, 20, false},
      {"damaged code", false, FirmwareKind::Production, 0, true},
  };
  for (const Case& c : cases) {
    SystemAreaSpec spec;
    spec.Loader = c.Loader;
    spec.Code = BuildFirmwareImage(c.Kind, 16);
    spec.CodeLengthKb = c.CodeLengthKb;
    if (c.Damage) spec.Code[5000] ^= 0x01;
    Produce(spec);
    EXPECT_EQ(drive_.Mode(), BootMode::Failed) << c.Name;
    EXPECT_FALSE(drive_.MediumPresent()) << c.Name;
    EXPECT_EQ(host_.TestUnitReady(0), 0x023A00u) << c.Name;
  }
  // Without its system records a normal configuration does not come up either.
  SystemAreaSpec spec;
  Produce(spec);
  ASSERT_EQ(drive_.Mode(), BootMode::Normal);
  ASSERT_EQ(host_.Erase(3, 1), 0u);  // the info block (block 2 is bad)
  drive_.Reset();
  EXPECT_EQ(drive_.Mode(), BootMode::Failed);
  EXPECT_NE(drive_.BootMessage().find("SYSINFO"), std::string::npos);
}

TEST(FirmwareImageTest, ShippedSamplesAreTheBuiltImages) {
  struct Sample {
    const char* File;
    FirmwareKind Kind;
    uint32_t Kb;
  };
  for (const Sample& s : {Sample{"vc_production.img", FirmwareKind::Production, 16},
                          Sample{"vc_scan.img", FirmwareKind::Scan, 8}}) {
    std::ifstream in(std::string(TAMBLIN_SIM_FIRMWARE_SOURCE) + "/" + s.File, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, BuildFirmwareImage(s.Kind, s.Kb)) << s.File;
    std::string why;
    auto info = ParseFirmwareImage(bytes, &why);
    ASSERT_TRUE(info) << why;
    EXPECT_EQ(info->Kind, s.Kind);
    EXPECT_EQ(info->SizeKb, s.Kb);
  }
  // The speed byte is patched in place and does not break the image.
  std::vector<uint8_t> image = BuildFirmwareImage(FirmwareKind::Production, 4);
  image[68] = 0x42;
  std::string why;
  auto info = ParseFirmwareImage(image, &why);
  ASSERT_TRUE(info) << why;
  EXPECT_EQ(info->MarkerOffset, 64u);
  EXPECT_EQ(info->Speed, 0x42);
  image[69] ^= 0xFF;
  EXPECT_FALSE(ParseFirmwareImage(image, &why));
}

TEST(Flash2Test, SecondAreaReadsBackFromTheBaseInLogicalSectors) {
  VirtualDrive drive(SmallDriveWithSecondArea());
  Host host(drive);
  SystemAreaSpec spec;
  spec.Code = BuildFirmwareImage(FirmwareKind::Production, 16);
  spec.Flash2 = true;
  spec.ReservedBlocks = 12;  // logical + reserved counts the second area's blocks too
  SystemArea area = WriteSystemArea(host, drive.Geometry(), {}, spec);
  ASSERT_EQ(area.Status, 0u);
  // Blocks 1 and 3 of the second area carry data.
  const uint32_t area2 = 256 * 64;
  std::vector<uint8_t> b1 = Bytes(16 * 512, 11), b3 = Bytes(16 * 512, 13);
  ASSERT_EQ(host.RawWrite(area2 + 16, b1), 0u);
  ASSERT_EQ(host.RawWrite(area2 + 48, b3), 0u);
  drive.Reset();
  ASSERT_EQ(drive.Mode(), BootMode::Normal) << drive.BootMessage();

  // The base is (logical count + reserved - area-2 blocks) x area-2 sectors per block.
  uint32_t usable = static_cast<uint32_t>(area.LogicalBlocks) + 12 - 8;
  uint32_t base = usable * 16;
  std::vector<uint8_t> out(64 * 512);
  ASSERT_EQ(host.Read10(0, base, out), 0u);
  EXPECT_TRUE(
      std::all_of(out.begin(), out.begin() + 16 * 512, [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::equal(b1.begin(), b1.end(), out.begin() + 16 * 512));
  EXPECT_TRUE(std::equal(b3.begin(), b3.end(), out.begin() + 48 * 512));
  EXPECT_EQ(host.Read10(0, base + 8 * 16 - 1, std::span<uint8_t>(out).first(1024)), 0x052100u);
  EXPECT_EQ(host.Write10(0, base, std::span<const uint8_t>(b1).first(512)), 0x072700u);
}

}  // namespace
}  // namespace tamblin::sim::testing
