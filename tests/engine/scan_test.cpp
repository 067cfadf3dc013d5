#include <gtest/gtest.h>

#include "engine/scan.h"
#include "station/status_text.h"
#include "tests/engine/engine_fixture.h"

namespace tamblin {
namespace {

using testing::EngineTest;

struct Variant {
  const char* Name;
  uint8_t FormatMode;
  uint8_t ScanLevel;
  uint32_t Step;
};
const Variant kVariants[] = {
    {"fast", 2, 0, 1},   {"MODE_1", 1, 0, 1}, {"MODE_1 step 2", 1, 0, 2},
    {"MODE_2", 1, 1, 1}, {"MODE_3", 1, 2, 1}, {"MODE_3 step 4", 1, 2, 4},
    {"MODE_4", 1, 3, 4}, {"MODE_5", 1, 4, 1}, {"MODE_5 step 3", 1, 4, 3},
};

// Every variant finds exactly the drive's bad blocks, counts each once, leaves block 0
// alone, and the run ends with the finished text. Blocks are placed so that MODE_4's steps
// start on them and MODE_3's pairs reach them.
TEST_F(EngineTest, EveryVariantFindsTheFactoryBadBlocks) {
  const std::vector<uint32_t> bad = {8, 132, 200};
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.Name);
    settings_->Options.SetFormatMode(v.FormatMode);
    settings_->Options.SetScanLevel(v.ScanLevel);
    settings_->FlashTypes[0].SetBlocksPerScanStep(static_cast<uint8_t>(v.Step));
    Station& s = Start();
    s.SetListWhileFormatting(true);
    int id = Plug(MakeDrive(bad));
    Settle();
    ASSERT_NE(s.BarText(0).find("FlashID"), std::string::npos) << s.BarText(0);
    Produce();
    EXPECT_EQ(BuiltBadBlocks(), bad);
    EXPECT_EQ(built_bad_count_, bad.size());
    EXPECT_EQ(s.Slot(0).TotalBlocks, 256u);
    EXPECT_EQ(s.BarColour(0), TextColour::Blue);
    EXPECT_EQ(s.BarText(0).rfind("Finished. Total blocks 256  Bad blocks 3  Size: 7 MB", 0), 0u)
        << s.BarText(0);
    auto lines = TreeLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Total Bad Blocks: 3");
    EXPECT_EQ(lines.size(), bad.size() + 1);
    world_.Unplug(id);
    station_.reset();
  }
}

TEST_F(EngineTest, TreeLinesOnlyWhileListingIsChecked) {
  settings_->Options.SetFormatMode(1);
  settings_->Options.SetScanLevel(4);
  Station& s = Start();
  Plug(MakeDrive({8, 9}));
  Settle();
  Produce();
  EXPECT_EQ(BuiltBadBlocks(), (std::vector<uint32_t>{8, 9}));
  EXPECT_TRUE(TreeLines().empty());
  ASSERT_EQ(s.Tree().Nodes().size(), 1u);
  EXPECT_EQ(s.Tree().Nodes()[0].Text, "D: DiskSize: 7MB");
  // The scan ran at the highest priority as one phase and dropped to the lowest after it:
  // a hint per phase, not per read.
  EXPECT_EQ(system_.PriorityHints(platform::ThreadPriority::Highest), 1u);
  EXPECT_EQ(system_.PriorityHints(platform::ThreadPriority::Lowest), 1u);
}

TEST_F(EngineTest, LineFormsFollowTheVariant) {
  for (uint8_t level : {uint8_t{0}, uint8_t{3}}) {
    settings_->Options.SetFormatMode(1);
    settings_->Options.SetScanLevel(level);
    settings_->FlashTypes[0].SetBlocksPerScanStep(1);
    Station& s = Start();
    s.SetListWhileFormatting(true);
    int id = Plug(MakeDrive({77}));
    Settle();
    Produce();
    ASSERT_EQ(TreeLines().size(), 2u);
    EXPECT_EQ(TreeLines()[0],
              level == 0 ? "Chip:0  Block:77  is bad block" : "  Block:77  is bad block");
    world_.Unplug(id);
    station_.reset();
  }
}

// A stop requested while the scan runs ends it at the next block: purple "Cancel", the
// builder never runs, and what was found so far stays recorded.
TEST_F(EngineTest, StopEndsTheScanAtTheNextBlock) {
  settings_->Options.SetFormatMode(1);
  settings_->Options.SetScanLevel(4);
  Station& s = Start();
  s.SetListWhileFormatting(true);
  Plug(MakeDrive({30, 31, 200}));
  Settle();
  view_.SetHook([&](const ViewUpdate& u) {
    if (auto* t = std::get_if<TreeUpdate>(&u); t && t->Text.find("is bad") != std::string::npos) {
      s.Slot(0).RunFlag = 0;  // what "全部停止" does
    }
  });
  Produce();
  EXPECT_EQ(s.BarText(0), s.Message(kMsgCancel));
  EXPECT_EQ(s.BarColour(0), TextColour::Purple);
  const RunOutcome run = LastRun(0);
  EXPECT_EQ(run.End, Verdict::Stopped);
  EXPECT_EQ(run.Why, Status::Message(kMsgCancel));
  EXPECT_EQ(s.Slot(0).BadBlockCount, 1u);
  EXPECT_EQ(builds_, 0);
  EXPECT_EQ(TreeLines(), std::vector<std::string>{"Chip:0  Block:30  is bad block"});
}

TEST_F(EngineTest, CommandFailuresEndTheRunWithTheirText) {
  struct Case {
    const char* What;
    uint8_t FormatMode;
    sim::CommandKind Kind;
    uint64_t NthCall;
    uint32_t Message;
    uint8_t Status = platform::kScsiCheckCondition;
  };
  // A status other than GOOD without sense data (BUSY, RESERVATION CONFLICT) is a failure
  // like a check condition, never a success.
  const Case cases[] = {
      {"pre-erase", 1, sim::CommandKind::Erase, 1, kMsgEraseError},
      {"fast format erase", 2, sim::CommandKind::Erase, 3, kMsgEraseError},
      {"block test", 1, sim::CommandKind::BlockTest, 3, kMsgScanError},
      {"read-back", 1, sim::CommandKind::RawRead, 3, kMsgReadError},
      {"busy erase", 2, sim::CommandKind::Erase, 3, kMsgEraseError, platform::kScsiBusy},
      {"busy block test", 1, sim::CommandKind::BlockTest, 3, kMsgScanError, platform::kScsiBusy},
      {"reserved read-back", 1, sim::CommandKind::RawRead, 3, kMsgReadError,
       platform::kScsiReservationConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    settings_->Options.SetFormatMode(c.FormatMode);
    settings_->Options.SetScanLevel(4);
    Station& s = Start();
    auto drive = MakeDrive({});
    int id = Plug(drive);
    Settle();
    sim::CommandFault fault;
    fault.Kind = c.Kind;
    fault.NthCall = c.NthCall;  // counted from now
    fault.Status = c.Status;
    fault.SenseKey = 3;
    fault.Asc = 0x11;
    drive->AddFault(fault);
    Produce();
    // The cause names the sense code, or the status byte that came instead of one.
    const std::string cause = c.Status == platform::kScsiCheckCondition
                                  ? "sense key 3, ASC 11, ASCQ 00"
                                  : FormatText("SCSI status %02X", {int64_t{c.Status}});
    EXPECT_EQ(s.BarText(0), FormatText("%s . %s", {s.Message(c.Message), cause}));
    // The run ends with the command's own status: its sense code, or the status byte.
    const RunOutcome run = LastRun(0);
    EXPECT_EQ(run.End, Verdict::Failed);
    EXPECT_EQ(run.Why,
              c.Status == platform::kScsiCheckCondition
                  ? Status::Of(0x031100)
                  : Status::Of(static_cast<int32_t>(platform::kScsiStatusFailure | c.Status)));
    EXPECT_EQ(s.BarColour(0), TextColour::Red);
    EXPECT_EQ(builds_, 0);
    world_.Unplug(id);
    station_.reset();
  }
}

TEST_F(EngineTest, UnscannableStepIsRefusedBeforeAnyCommand) {
  for (uint8_t step : {uint8_t{0}, uint8_t{17}}) {
    settings_->Options.SetFormatMode(1);
    settings_->FlashTypes[0].SetBlocksPerScanStep(step);
    Station& s = Start();
    auto drive = MakeDrive({});
    int id = Plug(drive);
    Settle();
    uint64_t erases = drive->CallCount(sim::CommandKind::Erase);
    Produce();
    EXPECT_NE(s.BarText(0).find("BlocksPerScanStep " + std::to_string(step)), std::string::npos)
        << s.BarText(0);
    EXPECT_EQ(s.BarColour(0), TextColour::Red);
    EXPECT_EQ(drive->CallCount(sim::CommandKind::Erase), erases);
    EXPECT_EQ(builds_, 0);
    world_.Unplug(id);
    station_.reset();
  }
}

// With a step that does not divide the blocks, the last block tests report on blocks past
// the drive's end; those answers mark nothing and count nothing.
TEST_F(EngineTest, AnswersBeyondTheLastBlockAreIgnored) {
  settings_->Options.SetFormatMode(1);
  settings_->Options.SetScanLevel(0);
  settings_->FlashTypes[0].SetBlocksPerScanStep(16);
  Station& s = Start();
  Plug(MakeDrive({255}));
  Settle();
  Produce();
  EXPECT_EQ(BuiltBadBlocks(), std::vector<uint32_t>{255});
  EXPECT_EQ(s.Slot(0).BadBlockCount, 1u);
}

TEST(StatusText, FormatAndElapsed) {
  EXPECT_EQ(FormatText("%s = %d  FlashID = 0x%04X", {"pcs", int64_t{2}, int64_t{0xEC75A5BD}}),
            "pcs = 2  FlashID = 0xEC75A5BD");
  EXPECT_EQ(FormatText("0x%04X", {int64_t{0x1F}}), "0x001F");
  EXPECT_EQ(FormatText("Total: %d  ...$p%...", {int64_t{5}}), "Total: 5  ...$p%...");
  EXPECT_EQ(FormatText("%d %s %d", {int64_t{1}}), "1 %s %d") << "missing arguments stay";
  EXPECT_EQ(FormatText("%d", {std::string_view("x")}), "%d") << "a text for a number stays";
  EXPECT_EQ(ElapsedText(3725), " 1:2:5");
  EXPECT_EQ(ElapsedText(59), " 0:0:59");
  EXPECT_EQ(ElapsedText(3600), " 1:0:0");
}

}  // namespace
}  // namespace tamblin
