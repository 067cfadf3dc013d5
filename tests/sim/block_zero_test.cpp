// Block 0 as bytes, without a drive: the boot it asks for, the identity and zones its
// configuration gives the firmware, and why a controller refuses it.
#include "sim/block_zero.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/firmware_image.h"
#include "tests/sim/sim_fixture.h"
#include "tests/sim/system_area.h"

namespace tamblin::sim {
namespace {

using testing::BlockZeroBytes;
using testing::SmallDrive;
using testing::SmallDriveWithSecondArea;
using testing::SystemAreaSpec;

constexpr std::size_t kPage = 4 * 512;  // the small drive's pages
// The parser has to hand back the first entry as InfoBlock, so a new value here must be matched by
// the 7 expected below.
const uint16_t kList[3] = {7, 8, 9};

// The refusal cases overwrite the end-of-code marker at an offset that holds only for this 16 KB
// length; another length moves the marker to a different page.
SystemAreaSpec Production() {
  SystemAreaSpec spec;
  spec.Code = BuildFirmwareImage(FirmwareKind::Production, 16);
  return spec;
}

// The flag and the scan code belong together: the refusal cases keep one, change the other and
// expect BootMode::Failed.
SystemAreaSpec Loader() {
  SystemAreaSpec spec;
  spec.Loader = true;
  spec.Code = BuildFirmwareImage(FirmwareKind::Scan, 8);
  return spec;
}

TEST(ParseBlockZero, WithoutAConfigurationSectorTheRomRuns) {
  const FlashGeometry g = SmallDrive().Geometry();
  for (uint8_t fill : {uint8_t{0xFF}, uint8_t{0x00}}) {
    // The block has its full 64 x 512 = 32768 bytes, because a shorter one is refused as not a
    // whole block and would give Failed instead of Rom.
    std::vector<uint8_t> block(std::size_t{g.Area1SectorsPerBlock()} * 512, fill);
    BlockZero zero;
    std::string message;
    EXPECT_EQ(ParseBlockZero(block, g, &zero, &message), BootMode::Rom);
    EXPECT_NE(message.find("ROM"), std::string::npos) << message;
  }
}

TEST(ParseBlockZero, NormalConfigurationGivesIdentityAndZones) {
  const FlashGeometry g = SmallDrive().Geometry();  // 64 sectors per block
  SystemAreaSpec spec = Production();
  spec.ZoneCount = 3;
  spec.ZoneBlocks[0] = 100;
  spec.ZoneBlocks[1] = 20;
  spec.ZoneBlocks[2] = 30;
  spec.ZoneTypes[2] = 133;
  spec.Zone2Hidden = true;
  spec.Zone1WriteProtect = true;
  spec.ReservedBlocks = 6;
  BlockZero zero;
  // Filled beforehand so that the empty-message check below proves a successful parse clears old
  // text.
  std::string message = "stale";
  ASSERT_EQ(ParseBlockZero(BlockZeroBytes(g, spec, 200, kList), g, &zero, &message),
            BootMode::Normal)
      << message;
  EXPECT_EQ(message, "");
  EXPECT_EQ(zero.Firmware.Kind, FirmwareKind::Production);
  EXPECT_EQ(zero.Firmware.SizeKb, 16u);
  EXPECT_EQ(zero.Firmware.Speed, spec.Speed);
  // This test sets no identity fields, so the expected values come from the fixture. The strings
  // keep their padding to 8 and 16 characters; trimming the spaces in the parser would fail here.
  EXPECT_EQ(zero.Usb.VendorId, 0x0951);
  EXPECT_EQ(zero.Usb.ProductId, 0x1603);
  EXPECT_EQ(zero.Usb.Manufacturer, "ACME    ");
  EXPECT_EQ(zero.Usb.Product, "Flash Disk      ");
  EXPECT_EQ(zero.Usb.Serial, "2026121200000003");
  EXPECT_EQ(zero.Inquiry.PeripheralType, 0);
  EXPECT_TRUE(zero.Inquiry.Removable);
  EXPECT_EQ(zero.Inquiry.Vendor, "ACME    ");
  EXPECT_EQ(zero.Inquiry.Product, "Flash Disk      ");
  EXPECT_EQ(zero.Inquiry.Revision, "1.0A");
  EXPECT_EQ(zero.ReservedBlocks, 6);
  EXPECT_EQ(zero.InfoBlock, uint16_t{7});
  // Zone 2 is hidden but keeps its place: zone 3 starts behind it.
  ASSERT_EQ(zero.Luns.size(), 2u);
  EXPECT_EQ(zero.Luns[0].Zone, 1);
  EXPECT_EQ(zero.Luns[0].FirstLogicalSector, 0u);
  EXPECT_EQ(zero.Luns[0].Sectors, 6400u);
  EXPECT_EQ(zero.Luns[0].ZoneType, 128);
  EXPECT_TRUE(zero.Luns[0].WriteProtected);
  // After a hidden zone the index no longer follows the zone number, so Zone, not the position in
  // Luns, tells which zone an entry is.
  EXPECT_EQ(zero.Luns[1].Zone, 3);
  // Zones 1 and 2 take 100 + 20 blocks, which puts zone 3 at sector 7680; skipping the hidden
  // zone's blocks would give 6400.
  EXPECT_EQ(zero.Luns[1].FirstLogicalSector, 120u * 64);
  EXPECT_EQ(zero.Luns[1].Sectors, 30u * 64);
  EXPECT_EQ(zero.Luns[1].ZoneType, 133);
  EXPECT_FALSE(zero.Luns[1].WriteProtected);
}

TEST(ParseBlockZero, LoaderAndSecondAreaLayouts) {
  const FlashGeometry small = SmallDrive().Geometry();
  // One BlockZero serves all three parses, so the size checks on Luns also show that a parse
  // replaces earlier entries instead of adding to them.
  BlockZero zero;
  std::string message;
  EXPECT_EQ(ParseBlockZero(BlockZeroBytes(small, Loader(), 200, kList), small, &zero, &message),
            BootMode::Loader)
      << message;
  EXPECT_EQ(zero.Firmware.Kind, FirmwareKind::Scan);

  // With a second area the zone fields carry the areas' sizes; the public sectors make one
  // zone.
  const FlashGeometry g = SmallDriveWithSecondArea().Geometry();
  SystemAreaSpec spec = Production();
  spec.Flash2 = true;
  spec.ZoneBlocks[0] = 100;
  ASSERT_EQ(ParseBlockZero(BlockZeroBytes(g, spec, 200, kList), g, &zero, &message),
            BootMode::Normal)
      << message;
  ASSERT_EQ(zero.Luns.size(), 1u);
  EXPECT_EQ(zero.Luns[0].Sectors, 6400u);
  EXPECT_EQ(zero.Luns[0].ZoneType, 128);
  // The same bytes on a flash without that second area: zone fields as they read.
  EXPECT_EQ(ParseBlockZero(BlockZeroBytes(g, spec, 200, kList), small, &zero, &message),
            BootMode::Normal);
  ASSERT_EQ(zero.Luns.size(), 1u);
  // That is 16384 sectors where the two-area geometry gave 6400: the geometry passed in, not the
  // bytes alone, decides how the zone fields are read.
  EXPECT_EQ(zero.Luns[0].Sectors, 256u * 64) << "zone 1 of BlocksPerChip blocks";
}

TEST(ParseBlockZero, WithoutABlockListThereIsNoInfoBlock) {
  const FlashGeometry g = SmallDrive().Geometry();
  std::vector<uint8_t> block = BlockZeroBytes(g, Production(), 200, kList);
  // Page 15 is the last of the 16 pages in a 64-sector block, so this hits byte 15 x 2048 + 7 =
  // 30727.
  block[15 * kPage + 7] = 0xFF;  // the list's signature, in the last page
  BlockZero zero;
  std::string message;
  // A missing list is no refusal here: the mode stays Normal and only InfoBlock is left empty.
  ASSERT_EQ(ParseBlockZero(block, g, &zero, &message), BootMode::Normal);
  EXPECT_FALSE(zero.InfoBlock);
}

TEST(ParseBlockZero, RefusalsSayWhy) {
  const FlashGeometry g = SmallDrive().Geometry();
  FlashGeometry half = g;
  // Eight 2 KB pages hold 16 KB, and the code starts at page 1, so only 14 KB remain for it.
  half.PagesPerBlock = 8;  // 16 KB of code and its marker no longer fit
  struct Case {
    const char* What;
    SystemAreaSpec Spec;
    // Edits the finished block, for faults made in the bytes; cases whose fault lies in the spec
    // or the geometry leave it empty.
    std::function<void(std::vector<uint8_t>&)> Change;
    const FlashGeometry* Geometry;
    const char* Message;
  };
  const Case cases[] = {
      {"boot byte 0x22", Production(), [](std::vector<uint8_t>& b) { b[30] = 0x22; }, &g,
       "unknown boot byte"},
      {"a code byte changed", Production(), [](std::vector<uint8_t>& b) { b[kPage + 100] ^= 1; },
       &g, "firmware: "},
      {"no end-of-code marker", Production(),
       // 16 KB of code from page 1 end in page 8; the marker opens page 9.
       [](std::vector<uint8_t>& b) { b[9 * kPage] = 0xFF; }, &g, "end-of-code marker"},
      {"normal configuration, scan code",
       [] {
         // Starting from the loader spec keeps valid scan code, so the cleared flag is the only
         // mismatch.
         SystemAreaSpec s = Loader();
         s.Loader = false;
         return s;
       }(),
       [](std::vector<uint8_t>&) {}, &g, "without production code"},
      {"loader configuration, production code",
       [] {
         SystemAreaSpec s = Production();
         s.Loader = true;
         return s;
       }(),
       [](std::vector<uint8_t>&) {}, &g, "without scan code"},
      {"code longer than the block", Production(), [](std::vector<uint8_t>&) {}, &half,
       "does not fit"},
      {"a short block", Production(), [](std::vector<uint8_t>& b) { b.resize(10 * 512); }, &g,
       "not a whole block"},
  };
  for (const Case& c : cases) {
    // Built with g even when the case parses with another geometry, so the block in the half-size
    // case is longer than that geometry needs and still has to reach the code-length check.
    std::vector<uint8_t> block = BlockZeroBytes(g, c.Spec, 200, kList);
    c.Change(block);
    // Fresh for each case, so text left by an earlier refusal cannot satisfy the search below.
    BlockZero zero;
    std::string message;
    EXPECT_EQ(ParseBlockZero(block, *c.Geometry, &zero, &message), BootMode::Failed) << c.What;
    EXPECT_NE(message.find(c.Message), std::string::npos) << c.What << ": " << message;
  }
}

}  // namespace
}  // namespace tamblin::sim
