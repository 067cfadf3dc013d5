/*
 * Checks how the system blocks are put on a drive by recording the raw commands and comparing them
 * with expected lists. A pass works through block 0, the info block, the mapping table and the
 * empty-block table, erasing before it writes and reading back what it wrote. The tests cover the
 * order of the commands, their chunk sizes, the outcome when a command or a comparison fails, and
 * the next run after a block was marked bad. Faults are armed on the virtual drive or on its
 * recorder before production starts.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/system_area.h"
#include "tests/engine/system_area_fixture.h"

namespace tamblin {
namespace {

using testing::FlashCommand;
using testing::SystemAreaTest;

// L takes block numbers while W and R take sectors: with 64 sectors per block, L(2) and W(128, 1)
// concern the same block.
FlashCommand L(uint32_t block, uint32_t count = 1) { return {'L', block, count}; }
FlashCommand W(uint32_t sector, uint32_t count) { return {'W', sector, count}; }
FlashCommand R(uint32_t sector, uint32_t count) { return {'R', sector, count}; }

// A blank small drive (64 sectors per block): blocks 1 to 21 take the system roles.
TEST_F(SystemAreaTest, CommandOrderOfANormalPass) {
  Station& s = Start();
  auto recorder = PlugRecorded(MakeDrive({}));
  Produce();
  ASSERT_EQ(build_result_, Status()) << s.BarText(0);
  // Sector addresses are the block times 64: SYSINFO at 2 * 64 = 128, the mapping table copies at
  // 4 * 64 = 256 and 5 * 64 = 320. Both copies are written before either is read, and the
  // read-back starts with the second.
  std::vector<FlashCommand> expected = {
      L(0, 2),   L(1),       // blocks 0-1, then the first block after block 0 (word 2)
      W(0, 64),  R(0, 64),   // block 0 in one chunk
      L(2),      L(3),       // info and spare info blocks
      W(128, 1), R(128, 1),  // SYSINFO
      L(4),      L(5),       // both mapping table blocks
      W(256, 1), W(320, 1), R(320, 1), R(256, 1),  // 234 entries: one sector
  };
  // The 16 empty blocks come before the empty-block table is written. That table takes the last
  // sector of both mapping table blocks: 256 + 63 = 319 and 320 + 63 = 383.
  for (uint32_t b = 6; b <= 21; ++b) expected.push_back(L(b));
  for (const FlashCommand& c : {W(319, 1), W(383, 1), R(383, 1), R(319, 1)}) {
    expected.push_back(c);
  }
  EXPECT_EQ(recorder->Take(), expected);
}

// Block 0 goes in chunks of at most 128 sectors, the mapping table in chunks of the smallest
// of its sectors, the block and 128.
TEST_F(SystemAreaTest, ChunkSizes) {
  struct Case {
    const char* What;
    uint32_t Blocks;
    uint8_t Pages, SectorsPerPage;
    std::vector<uint32_t> Block0Chunks, MptChunks;
  };
  // The table needs two bytes per usable block, and 22 blocks are not usable. 8022 blocks give
  // 8000 entries, 16000 bytes, 32 sectors. 33100 blocks give 33078 entries, 66156 bytes, 130
  // sectors, which go as 128 and 2.
  const Case cases[] = {
      {"64 sectors per block", 256, 16, 4, {64}, {1}},
      {"256 sectors per block: block 0 in two chunks", 256, 64, 4, {128, 128}, {1}},
      {"8,000 usable blocks: one chunk of 32 sectors", 8022, 16, 4, {64}, {32}},
      {"a table of 130 sectors: 128 and the rest", 33100, 64, 4, {128, 128}, {128, 2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.What);
    FlashTypeEntry& row = settings_->FlashTypes[0];
    row.SetBlocksPerChip(static_cast<int32_t>(k.Blocks));
    row.SetPagesPerBlock(k.Pages);
    row.SetSectorsPerPage(k.SectorsPerPage);
    Station& s = Start();
    sim::DriveDescription d = sim::testing::SmallDrive();
    // The drive gets the same geometry as the flash type row, so that addresses divided by spb
    // below give the drive's real blocks.
    d.BlocksPerChip = k.Blocks;
    d.PagesPerBlock = k.Pages;
    d.SectorsPerPage = k.SectorsPerPage;
    auto recorder = PlugRecorded(std::make_shared<sim::VirtualDrive>(d));
    Produce();
    ASSERT_EQ(build_result_, Status()) << s.BarText(0);
    const uint32_t spb = uint32_t{k.Pages} * k.SectorsPerPage;
    std::vector<uint32_t> block0, mpt;
    for (const FlashCommand& c : recorder->Take()) {
      if (c.Kind != 'W') continue;
      if (c.Address < spb) block0.push_back(c.Count);
      // Block 4 holds the first copy of the mapping table. Its last sector belongs to the
      // empty-block table and is left out, or that write would appear as an extra chunk.
      if (c.Address / spb == 4 && c.Address % spb != spb - 1) mpt.push_back(c.Count);
    }
    EXPECT_EQ(block0, k.Block0Chunks);
    EXPECT_EQ(mpt, k.MptChunks);
    world_.Unplug(plugged_id_);
    TearDown();
    SetUp();
  }
}

// Every way a write can fail, and what a failed verify marks.
TEST_F(SystemAreaTest, WriterFailures) {
  constexpr uint32_t kSense = 0x031100;  // medium error, unrecovered read error
  struct Case {
    const char* What;
    std::function<void(sim::VirtualDrive&, testing::RecordingDrive&)> Arm;
    std::string Text;
    int32_t Status;
    std::vector<uint32_t> Marked;
    std::optional<FlashCommand> Last;  // the last raw command sent
  };
  const std::string erase_text = "Error while erasing flash  . ";
  const std::string read_text = "Error while reading from flash  . ";
  // The block marked after a failed comparison is the sector divided by 64: 320 and 383 mark block
  // 5, 256 and 319 block 4. Block 0 is not marked, and neither is a block whose command fails
  // outright; the status is then the drive's sense code.
  const Case cases[] = {
      {"block 0 differs: not marked",
       [](sim::VirtualDrive&, testing::RecordingDrive& r) { r.CorruptNextReadOf(10); },
       "Verify error while writting CFG to flash",
       kMsgCfgVerifyError,
       {},
       R(0, 64)},
      {"SYSINFO differs: the info block is marked",
       [](sim::VirtualDrive&, testing::RecordingDrive& r) { r.CorruptNextReadOf(128); },
       "verify error while writting SYSINFO to flash",
       kMsgSysInfoVerifyError,
       {2},
       R(128, 1)},
      {"second mapping table copy differs: the first is not read",
       [](sim::VirtualDrive&, testing::RecordingDrive& r) { r.CorruptNextReadOf(320); },
       "verify error while writting SYSINFO to flash",
       kMsgSysInfoVerifyError,
       {5},
       R(320, 1)},
      {"first mapping table copy differs",
       [](sim::VirtualDrive&, testing::RecordingDrive& r) { r.CorruptNextReadOf(256); },
       "verify error while writting SYSINFO to flash",
       kMsgSysInfoVerifyError,
       {4},
       R(256, 1)},
      {"second empty-block table differs",
       [](sim::VirtualDrive&, testing::RecordingDrive& r) { r.CorruptNextReadOf(383); },
       "Verify error while writting EPT to flash",
       kMsgEptVerifyError,
       {5},
       R(383, 1)},
      {"first empty-block table differs",
       [](sim::VirtualDrive&, testing::RecordingDrive& r) { r.CorruptNextReadOf(319); },
       "Verify error while writting EPT to flash",
       kMsgEptVerifyError,
       {4},
       R(319, 1)},
      {"a physically bad info block",
       [](sim::VirtualDrive& d, testing::RecordingDrive&) { d.SetEraseLimit(2, 1); },
       "verify error while writting SYSINFO to flash",
       kMsgSysInfoVerifyError,
       {2},
       R(128, 1)},
      {"erase fails",
       [](sim::VirtualDrive& d, testing::RecordingDrive&) {
         sim::CommandFault f;
         f.Kind = sim::CommandKind::Erase;
         // For an erase the address is a block, here the spare info block; in the read fault below
         // it is a sector.
         f.Address = 3;
         d.AddFault(f);
       },
       erase_text,
       static_cast<int32_t>(kSense),
       {},
       std::nullopt},
      {"write fails",
       [](sim::VirtualDrive& d, testing::RecordingDrive&) {
         sim::CommandFault f;
         f.Kind = sim::CommandKind::RawWrite;
         // The first raw write is block 0, so the second is SYSINFO, and no read-back may follow
         // it.
         f.NthCall = 2;
         d.AddFault(f);
       },
       "Error while writting to flash ",
       static_cast<int32_t>(kSense),
       {},
       W(128, 1)},
      {"read-back fails",
       [](sim::VirtualDrive& d, testing::RecordingDrive&) {
         sim::CommandFault f;
         f.Kind = sim::CommandKind::RawRead;
         // The second copy, at 320, is read first and succeeds, so the run does get as far as this
         // sector.
         f.Address = 256;
         d.AddFault(f);
       },
       read_text,
       static_cast<int32_t>(kSense),
       {},
       R(256, 1)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.What);
    Station& s = Start();
    auto drive = MakeDrive({});
    auto recorder = PlugRecorded(drive);
    k.Arm(*drive, *recorder);
    Produce();
    // The same integer status carries either the message number of a failed comparison or the
    // sense code of a failed command.
    EXPECT_EQ(build_result_, Status::Of(k.Status));
    EXPECT_EQ(LastRun(0).Why, Status::Of(k.Status)) << "the run ends with the writer's status";
    EXPECT_EQ(s.BarText(0).rfind(k.Text, 0), 0u) << s.BarText(0);
    EXPECT_EQ(s.BarColour(0), TextColour::Red);
    EXPECT_EQ(s.BarText(0).find("Finished"), std::string::npos);
    EXPECT_EQ(BitmapBlocks(), k.Marked);
    // The count has to move together with the bitmap, by one for a marked block.
    EXPECT_EQ(s.Slot(0).BadBlockCount, k.Marked.size());
    std::vector<FlashCommand> sent = recorder->Take();
    if (k.Last) {
      ASSERT_FALSE(sent.empty());
      // Nothing may be sent after the failing command, so it has to be the last one recorded.
      EXPECT_EQ(sent.back(), *k.Last);
    }
    world_.Unplug(plugged_id_);
    TearDown();
    SetUp();
  }
}

// A marked block gets no role when the slot runs again.
TEST_F(SystemAreaTest, BlockMarkedByAFailedVerifyIsLeftOutOfTheNextRun) {
  settings_->Options.SetFormatMode(2);
  settings_->Options.SetKeepOldBadBlocks(0);
  Station& s = Start();
  auto drive = MakeDrive({});
  drive->SetEraseLimit(2, 2);  // survives the fast format's erase, then fails
  Plug(drive);
  Settle();
  Produce();
  ASSERT_EQ(build_result_, Status::Message(kMsgSysInfoVerifyError));
  // This mark comes from the failed SYSINFO comparison, since the block had passed the format's
  // erase.
  EXPECT_EQ(BitmapBlocks(), std::vector<uint32_t>{2});
  // The next run's scan finds the block bad itself: it is skipped.
  Produce();
  ASSERT_EQ(build_result_, Status()) << s.BarText(0);
  WrittenArea a = ReadArea(*drive, static_cast<uint32_t>(s.Slot(0).UsableBlocks));
  // Block 1 stays the first block; with block 2 left out, the info block moves on to 3.
  EXPECT_EQ(a.Info, 3);
}

}  // namespace
}  // namespace tamblin
