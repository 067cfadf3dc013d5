/*
 * Runs production on a simulated drive with single steps swapped for lambdas, and checks which
 * steps run, when a run is refused and what it leaves behind. Settings and steps are set first,
 * then Start, Plug, Settle and Produce follow in that order, and the results are read from slot 0,
 * its bar text and the last run's outcome. Tests that loop over cases unplug the drive and drop or
 * rebuild the station after each case, so that the next one starts a station of its own.
 */
#include <gtest/gtest.h>

#include "engine/production_sequence.h"
#include "tests/engine/engine_fixture.h"

namespace tamblin {
namespace {

using testing::EngineTest;

// The capacity check around a scan that leaves a given count: more than 22 good blocks are
// needed.
TEST_F(EngineTest, CapacityCheck) {
  struct Case {
    uint32_t Bad;
    bool Built;
  };
  // With 256 blocks, 233 bad ones leave 23 good, one above the 22 needed, so the run builds; 234
  // leave exactly 22 and it fails. 300 exceeds the total: an unsigned 256 - 300 would wrap to a
  // huge number of good blocks.
  const Case cases[] = {{256 - 23, true}, {256 - 22, false}, {300, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Bad);
    settings_->Options.SetFormatMode(2);
    steps_.ScanAndFormat = [&](RunContext& run, std::vector<uint32_t>&) {
      run.Slot().BadBlockCount = c.Bad;
      return Status();
    };
    // The fixture lives through the whole loop, so the build counted in the first case would
    // otherwise show up in the later ones.
    builds_ = 0;
    Station& s = Start();
    int id = Plug(MakeDrive({}));
    Settle();
    Produce();
    EXPECT_EQ(builds_, c.Built ? 1 : 0);
    if (c.Built) {
      // 256 - 233 - 22 = 1.
      EXPECT_EQ(s.Slot(0).UsableBlocks, 1);
    } else {
      EXPECT_EQ(s.BarText(0),
                "Too many bad blocks.  Total blocks: 256  Bad blocks: " + std::to_string(c.Bad));
      EXPECT_EQ(s.BarColour(0), TextColour::Red);
      EXPECT_EQ(LastRun(0).Why, Status::Message(kMsgTooManyBadBlocks));
    }
    EXPECT_EQ(LastRun(0).End, c.Built ? Verdict::Finished : Verdict::Failed);
    world_.Unplug(id);
    station_.reset();
  }
}

// Keeping old bad blocks leads to recovery in modes 0 and 2 but not in 1, and the scan is skipped
// in mode 0 alone.
TEST_F(EngineTest, StepsRunByFormatMode) {
  struct Case {
    uint8_t FormatMode;
    bool Keep;
    bool Recovers;
    bool Scans;
  };
  const Case cases[] = {
      {0, true, true, false},  // high level relies on what the last run kept
      {1, true, false, true},  // low level never recovers
      {2, true, true, true},
      {2, false, false, true},
  };
  for (const Case& c : cases) {
    settings_->Options.SetFormatMode(c.FormatMode);
    settings_->Options.SetKeepOldBadBlocks(c.Keep);
    // The counters belong to one pass of the loop and the lambdas hold references to them, so both
    // steps are replaced before the next station starts.
    std::atomic<int> recovers{0}, scans{0};
    steps_.RecoverOldBadBlocks = [&](RunContext&, std::vector<uint32_t>&) {
      ++recovers;
      return Status();
    };
    steps_.ScanAndFormat = [&](RunContext&, std::vector<uint32_t>&) {
      ++scans;
      return Status();
    };
    Station& s = Start();
    int id = Plug(MakeDrive({}));
    Settle();
    Produce();
    EXPECT_EQ(recovers, c.Recovers ? 1 : 0) << int{c.FormatMode};
    EXPECT_EQ(scans, c.Scans ? 1 : 0) << int{c.FormatMode};
    EXPECT_TRUE(s.Slot(0).BadBlockBitmap.empty()) << "the bitmap is released";
    world_.Unplug(id);
    station_.reset();
  }
}

TEST_F(EngineTest, FinishedTextAndTreeNode) {
  settings_->Options.SetFormatMode(0);
  steps_.BuildSystemArea = [](RunContext& run, std::vector<uint32_t>&) {
    // The finished text is made after the builder returns, from what it left in the slot:
    // 1,073,741,824 / 1,048,576 = 1024 MB, and 3725 s = 1 h, 2 min, 5 s.
    run.Slot().DiskSizeBytes = 1'073'741'824;
    run.Slot().ElapsedSeconds = 3725;
    return Status();
  };
  Station& s = Start();
  Plug(MakeDrive({}));
  Settle();
  Produce();
  EXPECT_EQ(s.BarText(0), "Finished. Total blocks 256  Bad blocks 0  Size: 1024 MB 1:2:5");
  EXPECT_EQ(s.Tree().Nodes().at(0).Text, "D: DiskSize: 1024MB");
}

TEST_F(EngineTest, FailedBuilderIsAFailedRun) {
  settings_->Options.SetFormatMode(0);
  steps_.BuildSystemArea = [](RunContext& run, std::vector<uint32_t>&) {
    // The builder's own text has to survive the failure: the run's end must not replace it with
    // the wording of the returned status.
    run.SetText("writer failed", TextColour::Red);
    return Status::Message(kMsgWriteError);
  };
  Station& s = Start();
  Plug(MakeDrive({}));
  Settle();
  Produce();
  EXPECT_EQ(s.BarText(0), "writer failed");
  EXPECT_EQ(s.BarColour(0), TextColour::Red);
  const RunOutcome run = LastRun(0);
  EXPECT_EQ(run.End, Verdict::Failed);
  EXPECT_EQ(run.Why, Status::Message(kMsgWriteError));
  EXPECT_EQ(run.Text, "writer failed");
  EXPECT_EQ(run.Colour, TextColour::Red);
}

TEST_F(EngineTest, UnusableGeometryEndsTheRunBeforeAnyCommand) {
  struct Case {
    const char* What;
    std::function<void(FlashTypeEntry&)> Change;
    const char* Why;
  };
  const Case cases[] = {
      {"no pages", [](FlashTypeEntry& e) { e.SetPagesPerBlock(0); }, "no pages per block"},
      {"no sectors", [](FlashTypeEntry& e) { e.SetSectorsPerPage(0); }, "no sectors per page"},
      {"too many blocks", [](FlashTypeEntry& e) { e.SetBlocksPerChip(70000); }, "more than 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    settings_->Options.SetFormatMode(2);
    c.Change(settings_->FlashTypes[0]);
    Station& s = Start();
    auto drive = MakeDrive({});
    int id = Plug(drive);
    Settle();
    // Counted after Settle, so only erases of the run itself matter; a format in mode 2 would
    // raise the number.
    uint64_t erases = drive->CallCount(sim::CommandKind::Erase);
    Produce();
    EXPECT_NE(s.BarText(0).find(c.Why), std::string::npos) << s.BarText(0);
    EXPECT_EQ(s.BarColour(0), TextColour::Red);
    EXPECT_EQ(LastRun(0).Why, Status::Message(kMsgUnusableFlashType));
    EXPECT_EQ(drive->CallCount(sim::CommandKind::Erase), erases);
    world_.Unplug(id);
    // A full rebuild instead of a station reset, because the case changed the flash row and its
    // zero must not reach the next case.
    TearDown();
    SetUp();
  }
}

// The station's own statuses are worded by its table like every other text, the reason
// and its numbers included.
TEST_F(EngineTest, UnusableFlashTypeIsShownInTheStationsLanguage) {
  struct Case {
    uint32_t Lcid;
    const char* Text;
  };
  const Case cases[] = {
      {2052, "闪存类型无法使用: 总块数 70000 超过 65536"},
      {1028, "快閃記憶體類型無法使用: 總塊數 70000 超過 65536"},
      {1033, "Flash type cannot be used: 70000 blocks are more than 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Lcid);
    settings_->Options.SetFormatMode(2);
    settings_->FlashTypes[0].SetBlocksPerChip(70000);
    // The language is chosen before the station starts: 2052 is Simplified Chinese, 1028
    // Traditional Chinese and 1033 US English.
    system_.SetUserDefaultLcid(c.Lcid);
    Station& s = Start();
    int id = Plug(MakeDrive({}));
    Settle();
    Produce();
    // The bar text goes through the station's table for display, so the comparison is made on the
    // converted text.
    EXPECT_EQ(DisplayText(s.Table(), s.BarText(0)), c.Text);
    world_.Unplug(id);
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace tamblin
