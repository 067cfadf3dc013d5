/*
 * Drives FlashBrowser against a simulated two-chip drive and checks which commands reach the
 * flash, what lands in the browser's buffer and which errors come back. Most tests pass decimal
 * edit texts to the browser, whose commands go through a recording target that notes their
 * addresses and then forwards them to the drive. The buffer is shared by reads and writes, so
 * tests save or overwrite it between steps. The last fixture runs the same browser on slot 0 of a
 * whole station.
 */
#include "app/flash_browser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "backends/sim/virtual_drive_adapter.h"
#include "controller/flash_commands.h"
#include "sim/virtual_drive.h"
#include "tests/support/station_fixture.h"

namespace tamblin {
namespace {

// Two chips of 1,024 blocks, 64 pages of 4 sectors: the geometry of the browser's examples.
sim::DriveDescription TwoChips() {
  sim::DriveDescription d;
  d.ChipIds = {{0xEC, 0xDA, 0x10, 0x95, 0x44, 0, 0, 0}, {0xEC, 0xDA, 0x10, 0x95, 0x44, 0, 0, 0}};
  d.BlocksPerChip = 1024;
  d.PagesPerBlock = 64;
  d.SectorsPerPage = 4;
  return d;
}

// Forwards to a drive and keeps the sector addresses of the raw reads and writes and the
// blocks of the erases.
class Recording : public FlashBrowserTarget, private platform::ScsiPassThrough {
 public:
  explicit Recording(sim::VirtualDrive& drive) : inner_(VirtualDriveTarget(drive)) {}
  // Handing out itself instead of the inner target's interface is what brings the browser's
  // commands through Execute below.
  platform::ScsiPassThrough& Io() override { return *this; }
  platform::DeviceHandle Open() override { return inner_->Open(); }
  FlashBrowserGeometry Geometry() override {
    // A forced geometry changes only what the browser is told; the drive behind keeps its own.
    return ForcedGeometry ? *ForcedGeometry : inner_->Geometry();
  }
  std::string Busy() override { return BusyText; }

  std::vector<uint32_t> Reads, Writes, Erases;
  std::optional<FlashBrowserGeometry> ForcedGeometry;
  std::string BusyText;

 private:
  // Byte 11 of the command tells the operations apart. Raw reads and writes carry a 32-bit sector
  // address in bytes 2 to 5, high byte first; an erase carries a 16-bit block number in bytes 3
  // and 4, so block 1031 arrives as 4 and 7. Recording comes before forwarding, so a command the
  // drive fails is still counted.
  platform::ScsiResult Execute(platform::DeviceHandle h, const platform::ScsiRequest& r) override {
    const uint8_t* c = r.Cdb.data();
    if (c[11] == 'R' || c[11] == 'W') {
      uint32_t address =
          (uint32_t{c[2]} << 24) | (uint32_t{c[3]} << 16) | (uint32_t{c[4]} << 8) | c[5];
      (c[11] == 'R' ? Reads : Writes).push_back(address);
    } else if (c[11] == 'L') {
      Erases.push_back((uint32_t{c[3]} << 8) | c[4]);
    }
    return inner_->Io().Execute(h, r);
  }
  std::unique_ptr<FlashBrowserTarget> inner_;
};

class FlashBrowserTest : public ::testing::Test {
 protected:
  // Declared before target_, which is built from it: members are initialised in the order of
  // declaration.
  sim::VirtualDrive drive_{TwoChips()};
  Recording target_{drive_};
  FlashBrowser browser_;
  static constexpr std::size_t kPage = 4 * 512;
};

TEST_F(FlashBrowserTest, ReadAddressesChipBlockAndPageAsTheCommandsNumberThem) {
  // The four edits are chip, block, page and page count, all as text.
  FlashBrowserResult r = browser_.Read(target_, {"1", "5", "2", "3"});
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Address, 263432u);  // ((1,024 + 5) x 64 + 2) x 4
  // One command goes out per page, so the addresses step by the 4 sectors of a page.
  EXPECT_EQ(target_.Reads, (std::vector<uint32_t>{263432, 263436, 263440}));
  EXPECT_EQ(r.Shown, 3 * kPage);
  EXPECT_FALSE(r.ClampedCount);
}

TEST_F(FlashBrowserTest, CountAboveTheBlockIsClampedToItsPages) {
  FlashBrowserResult r = browser_.Read(target_, {"0", "0", "0", "100"});
  ASSERT_TRUE(r.Ok) << r.Error;
  // ClampedCount carries the corrected count as text: 100 becomes 64, and 64 pages of 2,048 bytes
  // give the 131,072 shown.
  EXPECT_EQ(r.ClampedCount, "64");
  EXPECT_EQ(r.Shown, 131072u);
  EXPECT_EQ(target_.Reads.size(), 64u);
}

TEST_F(FlashBrowserTest, WriteErasesAndWritesTheWholeBlockFromTheBufferThenReadsBackThePage) {
  std::vector<uint8_t>& buf = browser_.Buffer();
  for (std::size_t i = 0; i < 64 * kPage; ++i) buf[i] = static_cast<uint8_t>(i * 7 + 3);
  // A copy is needed because the read-back at the end of Write overwrites the start of the buffer.
  const std::vector<uint8_t> block(buf.begin(), buf.begin() + 64 * kPage);

  FlashBrowserResult r = browser_.Write(target_, {"1", "7", "10", "1"});
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(target_.Erases, (std::vector<uint32_t>{1031}));
  ASSERT_EQ(target_.Writes.size(), 64u);
  // A block spans 64 x 4 = 256 sectors, so block 1031 starts at sector 263,936 and page 10 lies 40
  // sectors further on.
  EXPECT_EQ(target_.Writes.front(), 1031u * 256);
  EXPECT_EQ(target_.Reads, (std::vector<uint32_t>{1031u * 256 + 40}));
  // Only page 10 is read back, into the buffer's start.
  EXPECT_EQ(r.Shown, kPage);
  EXPECT_EQ(0, std::memcmp(buf.data(), block.data() + 10 * kPage, kPage));

  // Every written byte reads back from the flash itself.
  std::fill(buf.begin(), buf.end(), 0);
  r = browser_.Read(target_, {"1", "7", "0", "64"});
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 64 * kPage), block);
}

TEST_F(FlashBrowserTest, ErasedBlockReadsAllOnes) {
  std::fill(browser_.Buffer().begin(), browser_.Buffer().end(), 0x5A);
  // The block is first filled with 0x5A, so the 0xFF bytes found later must come from the erase
  // and not from a block that was never written.
  ASSERT_TRUE(browser_.Write(target_, {"0", "9", "0", "1"}).Ok);
  FlashBrowserResult r = browser_.EraseBlock(target_, {"0", "9", "3", "1"});
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Erased, 1u);
  // Zeroed so that bytes left in the buffer cannot pass for the result of the read.
  std::fill(browser_.Buffer().begin(), browser_.Buffer().end(), 0);
  ASSERT_TRUE(browser_.Read(target_, {"0", "9", "0", "64"}).Ok);
  for (std::size_t i = 0; i < 64 * kPage; ++i) ASSERT_EQ(browser_.Buffer()[i], 0xFF) << i;
}

TEST_F(FlashBrowserTest, EraseFlashErasesEveryBlockOfTheChipTheEditNames) {
  uint32_t last_done = 0;
  FlashBrowserResult r =
      browser_.EraseChip(target_, {"1", "77", "0", "1"}, [&](uint32_t done, uint32_t total) {
        EXPECT_EQ(total, 1024u);
        last_done = done;
        return true;
      });
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Erased, 1024u);
  EXPECT_EQ(last_done, 1024u);
  ASSERT_EQ(target_.Erases.size(), 1024u);
  // Block numbers run on across chips: chip 1 covers 1024 to 2047, and the 77 in the block edit
  // has no effect.
  EXPECT_EQ(target_.Erases.front(), 1024u);
  EXPECT_EQ(target_.Erases.back(), 2047u);
}

TEST_F(FlashBrowserTest, RefusalsSendNothing) {
  struct Case {
    FlashBrowserEdits Edits;
    std::optional<FlashBrowserGeometry> Geometry;
    const char* Busy;
    const char* Expected;  // part of the error
  };
  // Each case breaks one condition. Chip 64, block 1000 is block 64 x 1,024 + 1,000 = 66,536,
  // which no longer fits the erase command's 16 bits. The 255-page block needs 255 x 8 x 512 =
  // 1,044,480 bytes.
  const std::vector<Case> cases = {
      {{"0", "x1", "0", "1"}, {}, "", "BlkNo 'x1' is not a decimal number"},
      {{"0", "", "0", "1"}, {}, "", "BlkNo '' is not a decimal number"},
      {{"256", "0", "0", "1"}, {}, "", "ChipNo 256 is above 255"},
      {{"0", "1024", "0", "1"}, {}, "", "beyond the chip's 1024 blocks"},
      {{"0", "0", "64", "1"}, {}, "", "beyond the block's 64 pages"},
      {{"64", "1000", "0", "1"}, {}, "", "beyond the commands' block numbers"},
      {{"0", "0", "0", "1"}, FlashBrowserGeometry{}, "", "no flash type"},
      // 255 pages of 8 sectors: almost 1 MiB a block.
      {{"0", "0", "0", "1"}, FlashBrowserGeometry{1024, 255, 8}, "", "does not fit"},
      {{"0", "0", "0", "1"}, {}, "slot 0 is running", "slot 0 is running"},
  };
  for (const Case& c : cases) {
    // Both overrides are set on every round, so no case inherits the one before; an empty geometry
    // brings back the drive's own.
    target_.ForcedGeometry = c.Geometry;
    target_.BusyText = c.Busy;
    FlashBrowserResult r = browser_.Write(target_, c.Edits);
    EXPECT_FALSE(r.Ok);
    EXPECT_NE(r.Error.find(c.Expected), std::string::npos) << r.Error;
  }
  EXPECT_TRUE(target_.Reads.empty());
  EXPECT_TRUE(target_.Writes.empty());
  EXPECT_TRUE(target_.Erases.empty());

  // A block of 128 pages of 8 sectors is the largest the buffer holds.
  target_.ForcedGeometry = FlashBrowserGeometry{16, 128, 8};
  // The last case left its busy text behind, which would refuse this erase too. The block now
  // takes 128 x 8 x 512 = 524,288 bytes.
  target_.BusyText.clear();
  EXPECT_TRUE(browser_.EraseBlock(target_, {"0", "1", "0", "1"}).Ok);
}

TEST_F(FlashBrowserTest, FailedCommandIsReportedAndTheWriteStops) {
  sim::CommandFault fault;
  fault.Kind = sim::CommandKind::RawWrite;
  // Calls count from 1 and pages from 0, so the third write is page 2. It appears among the three
  // recorded writes, and no read-back follows.
  fault.NthCall = 3;
  drive_.AddFault(fault);
  FlashBrowserResult r = browser_.Write(target_, {"0", "4", "0", "1"});
  EXPECT_FALSE(r.Ok);
  EXPECT_NE(r.Error.find("writing page 2 failed"), std::string::npos) << r.Error;
  EXPECT_EQ(target_.Writes.size(), 3u);
  EXPECT_TRUE(target_.Reads.empty());
}

TEST(HexDump, LinesShowOffsetHexAndPrintableText) {
  const uint8_t bytes[18] = {'T', 'a', 'm', 0x00, 0xFF, 0x41, 0, 0,    0,
                             0,   0,   0,   0,    0,    0,    0, 0x7F, 'z'};
  // The offset starts at the given 0x100 and grows by 16 a line. A short last line is padded so
  // that its text column stays aligned, and bytes outside printable ASCII, 0x7F included, show as
  // dots.
  EXPECT_EQ(HexDumpText(bytes, sizeof bytes, 0x100),
            "00000100  54 61 6D 00 FF 41 00 00 00 00 00 00 00 00 00 00  Tam..A..........\n"
            "00000110  7F 7A                                            .z\n");
}

// Slot 0's drive in a station: the device is opened from the slot's path, and nothing is
// sent while the slot runs.
class SlotZeroTest : public testing::StationTest {};

TEST_F(SlotZeroTest, ReadsSlotZerosDriveAndRefusesWhileItRuns) {
  auto drive = std::make_shared<sim::VirtualDrive>(TwoChips());
  Station& s = StartStation();
  world_.Plug(std::make_shared<platform::VirtualDriveAdapter>(drive));
  Settle();
  ASSERT_NE(s.Slot(0).DevicePath[0], '\0');
  // What detection copies: the flash type's geometry.
  FlashTypeEntry& f = s.Slot(0).FlashTypeCopy;
  f.SetBlocksPerChip(1024);
  f.SetPagesPerBlock(64);
  f.SetSectorsPerPage(4);
  platform::DeviceHandle h = s.Slot(0).DeviceHandle;
  // Closing the handle and marking it as not open forces the browser to open the device itself
  // from the slot's path.
  if (platform::IsOpen(h)) s.Devices().Close(h);
  s.Slot(0).DeviceHandle = -1;

  FlashBrowser browser;
  FlashBrowserResult r;
  // Calls are compared as differences, because the station may already have sent commands to the
  // drive before this point.
  const uint64_t reads_before = drive->CallCount(sim::CommandKind::RawRead);
  ASSERT_TRUE(s.RunSynchronized([&] {
    r = browser.Read(*SlotZeroTarget(s), {"0", "3", "0", "2"});
  }));
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_TRUE(platform::IsOpen(s.Slot(0).DeviceHandle));  // kept for production to use
  EXPECT_EQ(drive->CallCount(sim::CommandKind::RawRead) - reads_before, 2u);

  const uint64_t erases_before = drive->CallCount(sim::CommandKind::Erase);
  // Only the flag is set and no production is started; it alone makes the browser refuse. It is
  // cleared again before the checks.
  s.Slot(0).RunFlag = 1;
  ASSERT_TRUE(s.RunSynchronized([&] {
    r = browser.EraseBlock(*SlotZeroTarget(s), {"0", "3", "0", "1"});
  }));
  s.Slot(0).RunFlag = 0;
  EXPECT_FALSE(r.Ok);
  EXPECT_NE(r.Error.find("slot 0 is running"), std::string::npos);
  EXPECT_EQ(drive->CallCount(sim::CommandKind::Erase), erases_before);
}

}  // namespace
}  // namespace tamblin
