#include <gtest/gtest.h>

#include "engine/detection.h"
#include "tests/engine/engine_fixture.h"

namespace tamblin {
namespace {

using testing::EngineTest;

// Drives whose chip positions 0, 1 and 2 answer as given (true: the small drive's ID).
std::shared_ptr<sim::VirtualDrive> DriveWithChips(bool chip1, bool chip2, bool loader = true) {
  sim::DriveDescription d = sim::testing::SmallDrive();
  sim::ChipId id = d.ChipIds[0];
  sim::ChipId none{};
  d.ChipIds = {id, chip1 ? id : none, chip2 ? id : none};
  auto drive = std::make_shared<sim::VirtualDrive>(d);
  if (loader) sim::testing::EnterLoader(*drive);
  return drive;
}

TEST_F(EngineTest, DetectionPicksTheRowThatFitsTheChipsFound) {
  // Two rows with the drive's ID: a double-die one first, then a single one.
  FlashTypeEntry single = settings_->FlashTypes[0];
  settings_->FlashTypes[0].SetFlashName("Double");
  settings_->FlashTypes[0].SetDoubleDie(1);
  settings_->FlashTypes[1] = single;
  settings_->FlashTypes[1].SetFlashName("Single");
  struct Case {
    const char* What;
    uint8_t FormatMode;
    bool Chip1, Chip2;
    const char* Text;
    int Row;
  };
  const Case cases[] = {
      {"chip 2 answers: double die", 1, false, true, "pcs = 2  Type = Double  FlashID = 0xEC75A5BD",
       0},
      {"no chip 2: the single row", 1, false, false, "pcs = 1  Type = Single  FlashID = 0xEC75A5BD",
       1},
      {"chip 1 but not chip 2 is a single chip", 1, true, false,
       "pcs = 1  Type = Single  FlashID = 0xEC75A5BD", 1},
      {"high level takes no double-die row without chip 2", 0, false, false,
       "pcs = 1  Type = Single  FlashID = 0xEC75A5BD", 1},
      {"high level takes it with chip 2", 0, false, true,
       "pcs = 2  Type = Double  FlashID = 0xEC75A5BD", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    settings_->Options.SetFormatMode(c.FormatMode);
    Station& s = Start();
    int id = Plug(DriveWithChips(c.Chip1, c.Chip2));
    Settle();
    EXPECT_EQ(s.BarText(0), c.Text);
    EXPECT_EQ(s.BarColour(0), TextColour::Blue);
    EXPECT_EQ(s.Slot(0).FlashTypeIndex, c.Row);
    s.RunSynchronized([&] {
      EXPECT_EQ(s.Settings().Options.FlashTypeIndex(), c.Row);
      EXPECT_EQ(s.Page().FlashTypeSelection, c.Row);
      EXPECT_EQ(s.Settings().Options.FlashCount(), s.Slot(0).ChipCount);
    });
    EXPECT_EQ(s.Slot(0).FlashTypeCopy.FlashName(), c.Row == 0 ? "Double" : "Single");
    world_.Unplug(id);
    station_.reset();
  }
}

// A bay of mixed parts: a double-die drive identified next to a single-chip one leaves the
// single one's count alone, and a slot that ran another drive's loader pass still finds a
// row listed before that drive's.
TEST_F(EngineTest, EachSlotKeepsWhatItsOwnDriveIs) {
  settings_->FlashTypes[1] = settings_->FlashTypes[0];
  settings_->FlashTypes[1].SetFlashName("Other DD");
  settings_->FlashTypes[1].SetMainFlashId(0x78563412);
  settings_->FlashTypes[1].SetDoubleDie(1);
  settings_->Options.SetFormatMode(1);
  Station& s = Start();
  s.RunSynchronized([&] { s.Slot(0).FlashTypeSearchStart = 1; });
  Plug(DriveWithChips(false, false));
  Settle();
  sim::DriveDescription d = sim::testing::SmallDrive();
  d.Serial = "0000000000000042";
  d.ChipIds = {sim::ChipId{0x78, 0x56, 0x34, 0x12}, sim::ChipId{},
               sim::ChipId{0x78, 0x56, 0x34, 0x12}};
  auto dd = std::make_shared<sim::VirtualDrive>(d);
  sim::testing::EnterLoader(*dd);
  Plug(dd);
  Settle();
  EXPECT_EQ(s.BarText(0), "pcs = 1  Type = Small SLC  FlashID = 0xEC75A5BD");
  EXPECT_EQ(s.BarText(1), "pcs = 2  Type = Other DD  FlashID = 0x78563412");
  EXPECT_EQ(s.Slot(0).ChipCount, 1);
  EXPECT_EQ(s.Slot(1).ChipCount, 2);
  s.RunSynchronized([&] { EXPECT_EQ(s.Page().FlashCountSpin, 2); });
}

TEST_F(EngineTest, DetectionFailuresAreShownInRed) {
  struct Case {
    const char* What;
    std::function<void(sim::DriveDescription&)> Drive;
    int Rows;
    const char* Text;
    bool DoubleDieRow = false;
  };
  const Case cases[] = {
      {"ID not in the library", [](sim::DriveDescription& d) { d.ChipIds[0][1] = 0x76; }, 1,
       "pcs = 1, Type = Unknown, FlashID = 0xEC76A5BD"},
      {"empty library", [](sim::DriveDescription&) {}, 0,
       "pcs = 1, Type = Unknown, FlashID = 0xEC75A5BD"},
      {"unknown with chip 2",
       [](sim::DriveDescription& d) {
         d.ChipIds[0][1] = 0x76;
         d.ChipIds = {d.ChipIds[0], sim::ChipId{}, d.ChipIds[0]};
       },
       1, "pcs = 2, Type = Unknown, FlashID = 0xEC76A5BD"},
      {"no flash answers",
       [](sim::DriveDescription& d) {
         d.ChipIds = {sim::ChipId{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
         d.AbsentIdByte = 0xFF;
       },
       1, "pcs = 0, Type = Unknown, FlashID = 0xFFFFFFFF"},
      {"only a double-die row, one chip", [](sim::DriveDescription&) {}, 1,
       "pcs = 1, Type = Unknown, FlashID = 0xEC75A5BD", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.Rows == 0) settings_->FlashTypes[0] = {};
    settings_->FlashTypes[0].SetDoubleDie(c.DoubleDieRow);
    Station& s = Start();
    sim::DriveDescription d = sim::testing::SmallDrive();
    c.Drive(d);
    auto drive = std::make_shared<sim::VirtualDrive>(d);
    int id = Plug(drive);
    Settle();
    EXPECT_EQ(s.BarText(0), c.Text);
    EXPECT_EQ(s.BarColour(0), TextColour::Red);
    // Started anyway, the drive is not formatted with another type's geometry.
    s.RunSynchronized([&] { StartAllClick(s); });
    Settle();
    EXPECT_EQ(s.BarText(0),
              "Flash type cannot be used: the drive has no flash type (its flash was not "
              "identified, or no type is selected)");
    world_.Unplug(id);
    TearDown();
    SetUp();
  }
}

TEST_F(EngineTest, FailedIdReadEndsTheInitialisation) {
  Station& s = Start();
  auto drive = MakeDrive({});
  sim::CommandFault fault;
  fault.Kind = sim::CommandKind::ReadId;
  fault.Persistent = true;
  drive->AddFault(fault);
  Plug(drive);
  Settle();
  EXPECT_EQ(s.BarText(0).rfind(s.Message(kMsgReadError), 0), 0u) << s.BarText(0);
  EXPECT_EQ(s.BarColour(0), TextColour::Red);
  EXPECT_EQ(s.Slot(0).FlashTypeCopy.FlashName(), "") << "no stale type is copied";
  // Started anyway, the slot keeps the read's own error rather than "no flash type".
  const std::string failure = s.BarText(0);
  s.RunSynchronized([&] { StartAllClick(s); });
  Settle();
  EXPECT_EQ(s.BarText(0), failure);
  EXPECT_EQ(s.BarColour(0), TextColour::Red);
  const RunOutcome run = LastRun(0);
  EXPECT_EQ(run.End, Verdict::Failed);
  EXPECT_FALSE(run.Why.Ok());
  EXPECT_EQ(run.Why, Status::Of(s.Slot(0).IdReadStatus)) << "the read's own status";
  EXPECT_EQ(run.Text, failure);
}

// In low-level or fast mode a drive without loader configuration gets a loader pass: the
// sequence runs at once in loader mode (the builder writes block 0 and resets the drive);
// when the drive comes back it is identified normally.
TEST_F(EngineTest, LowLevelModeStartsALoaderPassFirst) {
  settings_->Options.SetFormatMode(1);
  std::atomic<int> loader_builds{0};
  steps_.BuildSystemArea = [&](RunContext& run, std::vector<uint32_t>&) {
    EXPECT_TRUE(run.LoaderPass());
    // Started by identification itself, not by a click: the slot is in its loader pass and
    // no production run has begun.
    const SlotLife life = station_->Life(run.SlotIndex());
    EXPECT_EQ(life.Stage, SlotStage::LoaderPass);
    EXPECT_EQ(life.RunsStarted, 0u);
    EXPECT_TRUE(run.OnStationThread());
    ++loader_builds;
    auto* adapter = static_cast<platform::VirtualDriveAdapter*>(world_.Drive(1).get());
    sim::testing::EnterLoader(adapter->Drive());  // what the loader pass leaves on the flash
    run.ResetDrive(AwayReason::LoaderPass);
    return Status();
  };
  Station& s = Start();
  Plug(MakeDrive({}, /*loader=*/false));
  Settle();  // through the reset and the drive's return
  EXPECT_EQ(loader_builds, 1);
  EXPECT_EQ(s.BarText(0), "pcs = 1  Type = Small SLC  FlashID = 0xEC75A5BD");
  const SlotLife life = s.Life(0);
  EXPECT_EQ(life.Stage, SlotStage::Identified);
  EXPECT_EQ(life.Identified, Identification::Found);
  EXPECT_EQ(life.Away, AwayReason::None);
}

TEST_F(EngineTest, NoLoaderPassInHighLevelModeOrWithTheToolsInFront) {
  for (bool tools : {false, true}) {
    settings_->Options.SetFormatMode(tools ? 2 : 0);
    Station& s = Start();
    s.RunSynchronized([&] { s.Page().DeviceToolShown = tools; });
    auto drive = MakeDrive({}, /*loader=*/false);
    int id = Plug(drive);
    Settle();
    EXPECT_EQ(s.BarText(0), "pcs = 1  Type = Small SLC  FlashID = 0xEC75A5BD");
    // Identified at once: no loader pass wrote block 0 and reset the drive.
    const SlotLife life = s.Life(0);
    EXPECT_EQ(life.Stage, SlotStage::Identified);
    EXPECT_EQ(life.Identified, Identification::Found);
    EXPECT_EQ(life.Away, AwayReason::None);
    EXPECT_EQ(drive->Mode(), sim::BootMode::Rom);
    world_.Unplug(id);
    station_.reset();
  }
}

}  // namespace
}  // namespace tamblin
