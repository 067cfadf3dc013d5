#include <gtest/gtest.h>

#include <string>

#include "engine/system_area.h"
#include "tests/engine/system_area_fixture.h"

namespace tamblin {
namespace {

using testing::SystemAreaTest;

class RecoveryTest : public SystemAreaTest {
 protected:
  // A drive with chips at positions 0 to chips - 1, chosen by hand on the page (detection
  // takes a two-chip type only from a chip at position 2).
  std::shared_ptr<sim::VirtualDrive> MakeChips(int chips, uint32_t blocks,
                                               std::vector<uint32_t> bad) {
    sim::DriveDescription d = sim::testing::SmallDrive();
    d.ChipIds.assign(static_cast<size_t>(chips), d.ChipIds[0]);
    d.BlocksPerChip = blocks;
    d.FactoryBadBlocks = std::move(bad);
    settings_->FlashTypes[0].SetBlocksPerChip(static_cast<int32_t>(blocks));
    settings_->Options.SetDisableAutoSelect(1);
    settings_->Options.SetFlashCount(static_cast<uint8_t>(chips));
    auto drive = std::make_shared<sim::VirtualDrive>(d);
    sim::testing::EnterLoader(*drive);
    return drive;
  }

  // An old system area as an earlier run leaves it, skipping `bad`.
  static sim::testing::SystemArea WriteOldArea(sim::VirtualDrive& drive,
                                               const std::vector<uint32_t>& bad) {
    sim::testing::Host host(drive);
    sim::testing::SystemAreaSpec spec;
    spec.Code = sim::BuildFirmwareImage(sim::FirmwareKind::Production, 8);
    sim::testing::SystemArea area = WriteSystemArea(host, drive.Geometry(), bad, spec);
    EXPECT_EQ(area.Status, 0u);
    return area;
  }

  // Changes one sector of a small-drive block in place: read the block, erase, rewrite.
  static void Damage(sim::VirtualDrive& drive, uint32_t sector,
                     const std::function<void(uint8_t*)>& change) {
    const uint32_t spb = drive.Geometry().Area1SectorsPerBlock();
    const uint32_t block = sector / spb;
    std::vector<uint8_t> data = ReadRaw(drive, block * spb, spb);
    change(data.data() + size_t{sector % spb} * 512);
    sim::testing::Host host(drive);
    ASSERT_EQ(host.Erase(static_cast<uint16_t>(block), 1), 0u);
    ASSERT_EQ(host.RawWrite(block * spb, data), 0u);
  }

  // The review of the bound slot, as the bad-block view starts it.
  void Review() {
    station_->RunSynchronized([&] { ReviewBadBlkClick(*station_); });
    Settle();
  }
};

// The second run of a drive keeps exactly the bad blocks the first run's format found.
TEST_F(RecoveryTest, KeepOldBadBlocksKeepsTheFirstRunsBadBlocks) {
  const std::vector<uint32_t> bad = {3, 40, 41, 255};
  settings_->Options.SetFormatMode(2);  // fast format finds them
  Station& s = Start();
  auto drive = MakeDrive(bad);
  plugged_id_ = Plug(drive);
  Settle();
  Produce();
  ASSERT_EQ(build_result_, Status()) << s.BarText(0);
  ASSERT_EQ(BitmapBlocks(), bad);
  const uint32_t usable = 256 - 22 - 4;
  WrittenArea first = ReadArea(*drive, usable);

  station_->RunSynchronized([&] {
    s.Settings().Options.SetFormatMode(0);  // high level: no scan, the old area only
    s.Settings().Options.SetKeepOldBadBlocks(1);
  });
  Produce();
  ASSERT_EQ(build_result_, Status()) << s.BarText(0);
  EXPECT_EQ(BitmapBlocks(), bad);
  EXPECT_EQ(built_bad_count_, 4u);
  EXPECT_EQ(s.Slot(0).SystemBlockTable[sbt::kOldUsable], usable);
  WrittenArea second = ReadArea(*drive, usable);
  EXPECT_EQ(second.Mapping, first.Mapping);
  EXPECT_EQ(second.Empty, first.Empty);
  EXPECT_EQ(second.Info, first.Info);
  EXPECT_EQ(s.BarText(0).rfind("Finished. Total blocks 256  Bad blocks 4", 0), 0u);

  // A fast format that keeps them finds the same blocks again: each still counts once.
  station_->RunSynchronized([&] { s.Settings().Options.SetFormatMode(2); });
  Produce();
  ASSERT_EQ(build_result_, Status()) << s.BarText(0);
  EXPECT_EQ(BitmapBlocks(), bad);
  EXPECT_EQ(built_bad_count_, 4u);
  EXPECT_EQ(s.BarText(0).rfind("Finished. Total blocks 256  Bad blocks 4", 0), 0u) << s.BarText(0);
}

TEST_F(RecoveryTest, TwoChips) {
  // Bad blocks on both chips, among them chip 1's first block.
  const std::vector<uint32_t> bad = {5, 256, 259, 300, 511};
  auto drive = MakeChips(2, 256, {});
  WriteOldArea(*drive, bad);
  settings_->Options.SetKeepOldBadBlocks(1);
  Station& s = Start();
  plugged_id_ = Plug(drive);
  Settle();
  ASSERT_EQ(s.Slot(0).ChipCount, 2);
  Produce();
  ASSERT_EQ(build_result_, Status()) << s.BarText(0);
  EXPECT_EQ(BitmapBlocks(), bad);
  EXPECT_EQ(built_bad_count_, 5u);
  EXPECT_EQ(s.BarText(0).rfind("Finished. Total blocks 512  Bad blocks 5", 0), 0u);
  // What this run wrote reads back the same.
  Produce();
  EXPECT_EQ(BitmapBlocks(), bad);
}

// What the flash holds is not trusted: records naming blocks or counts the drive cannot
// have are no old system area; table entries beyond the drive are ignored.
TEST_F(RecoveryTest, DamagedOldAreas) {
  // The old area with block 9 bad: roles 1-8 and 10-22, mapping from 23; SYSINFO in block
  // 2, mapping tables in blocks 4 and 5.
  struct Case {
    const char* What;
    bool Write;
    std::function<void(sim::VirtualDrive&)> Change;
    std::vector<uint32_t> Bad;
  };
  const Case cases[] = {
      {"blank drive", false, nullptr, {}},
      {"intact", true, nullptr, {9}},
      {"info block beyond the drive",
       true,
       [](sim::VirtualDrive& d) { Damage(d, 60, [](uint8_t* p) { StoreBe16(p, 60000); }); },
       {}},
      {"info block 0",
       true,
       [](sim::VirtualDrive& d) { Damage(d, 60, [](uint8_t* p) { StoreBe16(p, 0); }); },
       {}},
      {"logical count beyond the drive",
       true,
       [](sim::VirtualDrive& d) { Damage(d, 128, [](uint8_t* p) { StoreBe16(p + 2, 65000); }); },
       {}},
      {"mapping table block beyond the drive",
       true,
       [](sim::VirtualDrive& d) { Damage(d, 128, [](uint8_t* p) { StoreBe16(p + 4, 256); }); },
       {}},
      {"no SYSINFO marker",
       true,
       [](sim::VirtualDrive& d) { Damage(d, 128, [](uint8_t* p) { p[9] = 0; }); },
       {}},
      {"a mapping entry beyond the drive",
       true,
       [](sim::VirtualDrive& d) { Damage(d, 256, [](uint8_t* p) { StoreBe16(p, 0xFFFF); }); },
       {9, 23}},
      {"empty-block entries beyond the drive",
       true,
       [](sim::VirtualDrive& d) {
         Damage(d, 319, [](uint8_t* p) { std::memset(p + 2, 0xFF, 32); });
       },
       {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}},
      {"a block named twice",
       true,
       [](sim::VirtualDrive& d) { Damage(d, 256, [](uint8_t* p) { StoreBe16(p, 24); }); },
       {9, 23}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.What);
    settings_->Options.SetKeepOldBadBlocks(1);
    Station& s = Start();
    auto drive = MakeDrive({});
    if (k.Write) WriteOldArea(*drive, {9});
    if (k.Change) k.Change(*drive);
    plugged_id_ = Plug(drive);
    Settle();
    Produce();
    ASSERT_EQ(build_result_, Status()) << s.BarText(0);
    EXPECT_EQ(BitmapBlocks(), k.Bad);
    EXPECT_EQ(built_bad_count_, k.Bad.size());
    world_.Unplug(plugged_id_);
    TearDown();
    SetUp();
  }
}

TEST_F(RecoveryTest, FailedReadEndsTheRun) {
  settings_->Options.SetKeepOldBadBlocks(1);
  Station& s = Start();
  auto drive = MakeDrive({});
  WriteOldArea(*drive, {9});
  plugged_id_ = Plug(drive);
  Settle();
  sim::CommandFault fault;
  fault.Kind = sim::CommandKind::RawRead;
  fault.Address = 4 * 64;  // the mapping table
  drive->AddFault(fault);
  Produce();
  EXPECT_EQ(builds_, 0);
  EXPECT_EQ(s.BarText(0).rfind("Error while reading from flash  . ", 0), 0u) << s.BarText(0);
  EXPECT_EQ(s.BarColour(0), TextColour::Red);
  EXPECT_EQ(LastRun(0).Why, Status::Of(0x031100)) << "the read's sense code";
}

// A flash with a second area: its own tables, read through its logical sectors behind the
// first area's, name its good blocks; without them, or when they cannot be read, every block
// of the area counts as bad, and the run goes on without a failure text.
TEST_F(RecoveryTest, SecondFlashArea) {
  enum class Area2 { Tables, NoTables, Unreadable };
  for (Area2 area2 : {Area2::Tables, Area2::NoTables, Area2::Unreadable}) {
    SCOPED_TRACE(static_cast<int>(area2));
    const bool area2_tables = area2 != Area2::NoTables;
    FlashTypeEntry& row = settings_->FlashTypes[0];
    row.SetFlash2(1);
    row.SetBlocksPerChip2(64);
    row.SetPagesPerBlock2(16);
    row.SetSectorsPerPage2(4);
    settings_->Options.SetKeepOldBadBlocks(1);
    // The builder only keeps the bitmap here.
    steps_.BuildSystemArea = [this](RunContext& run, std::vector<uint32_t>& bitmap) {
      std::lock_guard lock(mutex_);
      built_bitmap_ = bitmap;
      built_bad_count_ = run.Slot().BadBlockCount;
      return Status();
    };
    sim::DriveDescription d = sim::testing::SmallDrive();
    d.Area2Blocks = 64;
    d.Area2PagesPerBlock = 16;
    d.Area2SectorsPerPage = 4;
    auto drive = std::make_shared<sim::VirtualDrive>(d);
    WriteOldArea(*drive, {9});  // 233 usable blocks in the first area's tables
    if (area2_tables) {
      // Area blocks 7 and 40 bad: roles 1-6 and 8-22, mapping 23-63 without 40.
      sim::testing::Host host(*drive);
      ASSERT_EQ(sim::testing::WriteSecondAreaTables(host, 256 * 64, 64, 64), 0u);
    }
    drive->Reset();  // the controller presents the second area behind the first
    Station& s = Start();
    plugged_id_ = Plug(drive);
    Settle();
    if (area2 == Area2::Unreadable) {
      sim::CommandFault fault;
      fault.Kind = sim::CommandKind::Read10;
      fault.Address = (233 - 64) * 64;  // the second area's first sector
      drive->AddFault(fault);
    }
    std::vector<std::string> red;  // every red text of the run, also the passing ones
    view_.SetHook([&](const ViewUpdate& u) {
      const auto* bar = std::get_if<BarTextUpdate>(&u);
      if (bar && bar->Colour == TextColour::Red) red.push_back(bar->Text);
    });
    Produce();
    view_.SetHook(nullptr);
    EXPECT_EQ(red, std::vector<std::string>{});
    EXPECT_NE(s.BarColour(0), TextColour::Red) << s.BarText(0);
    std::vector<uint32_t> expected = {9};
    if (area2 == Area2::Tables) {
      expected.insert(expected.end(), {256 + 7, 256 + 40});
    } else {
      for (uint32_t b = 256; b < 320; ++b) expected.push_back(b);
    }
    EXPECT_EQ(BitmapBlocks(), expected);
    EXPECT_EQ(built_bad_count_, expected.size());
    EXPECT_EQ(s.Slot(0).SecondAreaLoaded, area2 == Area2::Tables ? 1 : 0);
    EXPECT_EQ(s.Slot(0).SystemBlockTable[sbt::kOldUsable], 233 - 64);
    world_.Unplug(plugged_id_);
    TearDown();
    SetUp();
  }
}

// ---- The review run

TEST_F(RecoveryTest, ReviewListsTheRecordedBadBlocks) {
  struct Case {
    const char* What;
    int Chips;
    uint32_t Blocks;
    std::vector<uint32_t> Bad;
    std::vector<std::string> Lines;
  };
  const Case cases[] = {
      {"one chip",
       1,
       1024,
       {5, 700},
       {"Chip:0  Block:5  is bad block", "Chip:0  Block:700  is bad block", "Total Bad Blocks: 2"}},
      {"two chips: chip 0 first",
       2,
       256,
       {200, 256 + 3},
       {"Chip:0  Block:200  is bad block", "Chip:1  Block:3  is bad block", "Total Bad Blocks: 2"}},
      {"no old system area", 1, 256, {}, {"Total Bad Blocks: 0"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.What);
    auto drive = MakeChips(k.Chips, k.Blocks, {});
    if (!k.Bad.empty()) WriteOldArea(*drive, k.Bad);
    Station& s = Start();
    plugged_id_ = Plug(drive);
    Settle();
    const std::vector<uint64_t> before = {drive->CallCount(sim::CommandKind::RawWrite),
                                          drive->CallCount(sim::CommandKind::Erase)};
    Review();
    EXPECT_EQ(TreeLines(), k.Lines);
    EXPECT_EQ(s.Slot(0).BadBlockCount, k.Bad.size());
    EXPECT_FALSE(platform::IsOpen(s.Slot(0).DeviceHandle));
    EXPECT_EQ(s.Life(0).Stage, SlotStage::Identified) << "a review is no run";
    EXPECT_TRUE(events_->RunsEnded(0).empty());
    const std::vector<uint64_t> after = {drive->CallCount(sim::CommandKind::RawWrite),
                                         drive->CallCount(sim::CommandKind::Erase)};
    EXPECT_EQ(after, before) << "the review changes nothing";
    world_.Unplug(plugged_id_);
    TearDown();
    SetUp();
  }
}

TEST_F(RecoveryTest, ReviewFailures) {
  Station& s = Start();
  auto drive = MakeDrive({});
  WriteOldArea(*drive, {9});
  plugged_id_ = Plug(drive);
  Settle();
  // A failed read: its red text stays, nothing is listed.
  sim::CommandFault fault;
  fault.Kind = sim::CommandKind::RawRead;
  drive->AddFault(fault);
  Review();
  EXPECT_EQ(TreeLines(), std::vector<std::string>{"Total Bad Blocks: 0"});
  EXPECT_EQ(s.BarText(0).rfind("Error while reading from flash  . ", 0), 0u) << s.BarText(0);
  EXPECT_EQ(s.BarColour(0), TextColour::Red);
  // A device that cannot be opened: the slot is shown empty.
  s.RunSynchronized([&] {
    std::strcpy(s.Slot(0).DevicePath, "\\\\?\\usbstor#gone");
    s.Slot(0).DeviceHandle = -1;
  });
  Review();
  EXPECT_EQ(s.ButtonCaption(0), "");
  EXPECT_FALSE(s.ButtonEnabled(0));
  EXPECT_EQ(s.BarText(0), "");
  EXPECT_EQ(s.Slot(0).DriveLetter[0], '\0');
  EXPECT_EQ(s.Life(0).Stage, SlotStage::Free);
}

}  // namespace
}  // namespace tamblin
