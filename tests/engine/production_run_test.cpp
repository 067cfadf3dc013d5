#include <gtest/gtest.h>

#include <string>

#include "engine/system_area.h"
#include "tests/engine/system_area_fixture.h"

namespace tamblin {
namespace {

using testing::FlashCommand;
using testing::SystemAreaTest;

// The engine with a stand-in for the file-system writer and the copy step, which are not
// part of this engine.
class FileSystemsEngine : public ProductionEngine {
 public:
  using ProductionEngine::ProductionEngine;
  Status WriteFileSystems(RunContext& run) override {
    ++FileSystems;
    if (Result != 0) {
      run.SetText("zone write failed", TextColour::Red);
    }
    return Status::Of(Result);
  }
  Status CopyContent(RunContext& run) override {
    // The drive is back for the copy of the run that reset it, which still waits for it.
    const SlotLife life = Owner->Life(run.SlotIndex());
    const std::shared_ptr<const RunOutcome> awaited = Owner->AwaitedRun(run.SlotIndex());
    CopySawPending = life.Away == AwayReason::Copy && awaited &&
                     awaited->End == Verdict::CopyNotRun && life.RunsEnded < life.RunsStarted;
    ++Copies;
    return Status();
  }
  std::atomic<int> FileSystems{0}, Copies{0};
  std::atomic<bool> CopySawPending{false};
  int32_t Result = 0;
  Station* Owner = nullptr;  // the station that calls it
};

class ProductionRunTest : public SystemAreaTest {
 protected:
  void SetUp() override {
    SystemAreaTest::SetUp();
    ProductionOptions& o = settings_->Options;
    o.SetZoneCount(2);
    o.SetZone1Percent(50);
    o.SetZone2Percent(100);
    o.SetZone1Type(128);
    o.SetZone2Type(0);
  }

  Station& StartWithFileSystems(int32_t result) {
    auto engine = std::make_unique<FileSystemsEngine>(steps_);
    engine->Result = result;
    fs_engine_ = engine.get();
    Station& s = StartWith(std::move(engine), nullptr);
    fs_engine_->Owner = &s;
    return s;
  }

  // 256 blocks, 2 bad: 232 usable, 4 reserved, zones of 114 blocks (the second one
  // presented when the zone count is 2).
  static void ExpectBootsWithZones(sim::VirtualDrive& drive, bool write_protected,
                                   size_t zones = 2) {
    drive.Reset();
    ASSERT_EQ(drive.Mode(), sim::BootMode::Normal) << drive.BootMessage();
    std::vector<sim::LunInfo> luns = drive.Luns();
    ASSERT_EQ(luns.size(), zones);
    EXPECT_EQ(luns[0].FirstLogicalSector, 0u);
    EXPECT_EQ(luns[0].Sectors, 114u * 64);
    EXPECT_EQ(luns[0].ZoneType, 128);
    EXPECT_EQ(luns[0].WriteProtected, write_protected);
    if (zones == 2) {
      EXPECT_EQ(luns[1].FirstLogicalSector, 114u * 64);
      EXPECT_EQ(luns[1].Sectors, 114u * 64);
      EXPECT_EQ(luns[1].ZoneType, 0);
    }
    sim::UsbIdentity id = drive.Identity();
    EXPECT_EQ(id.VendorId, 0x0951);
    EXPECT_EQ(id.ProductId, 0x1603);
    EXPECT_EQ(id.Manufacturer, "ACME    ");
    EXPECT_EQ(id.Product, "Flash Disk      ");
    EXPECT_EQ(id.Serial, "SN00000000000040");
    sim::InquiryIdentity inquiry = drive.Inquiry(0);
    EXPECT_EQ(inquiry.Vendor, "ACME    ");
    EXPECT_EQ(inquiry.Product, "Flash Disk      ");
    EXPECT_EQ(inquiry.Revision, "1.0A");
    EXPECT_TRUE(inquiry.Removable);
    // Data goes through the mapping table to the blocks it names, in both zones.
    sim::testing::Host host(drive);
    for (uint8_t lun = 0; lun < zones; ++lun) {
      std::vector<uint8_t> data = sim::testing::Bytes(64 * 512, uint32_t{7} + lun);
      ASSERT_EQ(host.Write10(lun, 100, data), 0u);
      std::vector<uint8_t> back(data.size());
      ASSERT_EQ(host.Read10(lun, 100, back), 0u);
      EXPECT_EQ(back, data);
    }
  }

  FileSystemsEngine* fs_engine_ = nullptr;
};

TEST_F(ProductionRunTest, DriveBootsFromWhatTheRunWrote) {
  settings_->Options.SetFormatMode(2);
  Station& s = Start();
  auto drive = MakeDrive({7, 100});
  plugged_id_ = Plug(drive);
  Settle();
  Produce();
  ASSERT_EQ(build_result_, Status()) << s.BarText(0);
  EXPECT_EQ(s.BarText(0).rfind("Finished. Total blocks 256  Bad blocks 2", 0), 0u);
  EXPECT_EQ(s.BarColour(0), TextColour::Blue);
  EXPECT_EQ(s.Slot(0).Zone1Blocks, 114u);
  // Finished with the run: no copy is awaited.
  EXPECT_EQ(s.Life(0).Stage, SlotStage::Ended);
  EXPECT_EQ(s.Life(0).Away, AwayReason::None);
  EXPECT_EQ(LastRun(0).End, Verdict::Finished);
  ExpectBootsWithZones(*drive, false);
  // Plugged in again, the world sees both zones as volumes. (High level from here, so that
  // identifying the second volume's slot runs no loader pass on the finished drive.)
  s.RunSynchronized([&] { s.Settings().Options.SetFormatMode(0); });
  world_.Unplug(plugged_id_);
  world_.Replug(plugged_id_);
  EXPECT_EQ(world_.LettersOf(plugged_id_).size(), 2u);
}

TEST_F(ProductionRunTest, FailedFileSystemStepLeavesItsText) {
  settings_->Options.SetOnlyScan(0);
  settings_->Options.SetZone1WriteProtect(1);  // would ask for a copy after the reset
  Station& s = StartWithFileSystems(kMsgFilesVerifyError);
  auto drive = MakeDrive({});
  plugged_id_ = Plug(drive);
  Settle();
  Produce();
  EXPECT_EQ(fs_engine_->FileSystems, 1);
  EXPECT_EQ(build_result_, Status::Message(kMsgFilesVerifyError));
  EXPECT_EQ(s.BarText(0), "zone write failed");
  EXPECT_EQ(s.BarColour(0), TextColour::Red);
  // The run ends failed with the zone writer's status; no copy is awaited.
  EXPECT_EQ(s.Life(0).Stage, SlotStage::Ended);
  EXPECT_EQ(s.Life(0).Away, AwayReason::None);
  const RunOutcome run = LastRun(0);
  EXPECT_EQ(run.End, Verdict::Failed);
  EXPECT_EQ(run.Why, Status::Message(kMsgFilesVerifyError));
  EXPECT_EQ(fs_engine_->Copies, 0);
  EXPECT_EQ(drive->Mode(), sim::BootMode::Loader) << "not reset";
}

// A write-protected first zone or a bootable drive ends in the copy-pending phase: the drive
// is reset and the copy step runs when it is back, with the protection still off.
TEST_F(ProductionRunTest, CopyPendingEnding) {
  struct Case {
    bool Bootable;
    std::string Text;
  };
  const Case cases[] = {{false, " Copying secure files...... "},
                        {true, " Copying bootable files...... "}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Text);
    settings_->Options.SetOnlyScan(0);
    settings_->Options.SetFormatMode(2);
    // One volume: a second one would bind a second slot when the drive comes back.
    settings_->Options.SetZoneCount(1);
    settings_->Options.SetZone1WriteProtect(!k.Bootable);
    settings_->Options.SetBootable(k.Bootable);
    Station& s = StartWithFileSystems(0);
    auto drive = MakeDrive({7, 100});
    plugged_id_ = Plug(drive);
    Settle();
    std::atomic<bool> text_seen{false};
    view_.SetHook([&](const ViewUpdate& u) {
      if (auto* bar = std::get_if<BarTextUpdate>(&u); bar && bar->Text == k.Text) {
        text_seen = bar->Colour == TextColour::Blue;
      }
    });
    Produce();  // settles once the drive is back and its copy has run
    view_.SetHook(nullptr);
    EXPECT_EQ(fs_engine_->Copies, 1);
    // One end for the run, told after its copy.
    ASSERT_EQ(events_->RunsEnded(0).size(), 1u);
    EXPECT_EQ(events_->RunsEnded(0)[0].Outcome->End, Verdict::Finished);
    EXPECT_TRUE(text_seen);
    EXPECT_TRUE(fs_engine_->CopySawPending);
    EXPECT_EQ(s.Slot(0).StatusText, k.Text);
    EXPECT_EQ(build_result_, Status());
    // The drive came back from its reset with the new system data, the protection off
    // until the copy step sets it.
    EXPECT_EQ(drive->Mode(), sim::BootMode::Normal) << drive->BootMessage();
    EXPECT_EQ(ReadRaw(*drive, 0, 1)[17], 0x11);
    ExpectBootsWithZones(*drive, false, 1);
    world_.Unplug(plugged_id_);
    TearDown();
    SetUp();
  }
}

// A drive without a loader configuration gets the scan code in block 0, is reset and is
// identified again.
TEST_F(ProductionRunTest, LoaderPassEndsInResetAndRedetection) {
  settings_->Options.SetFormatMode(2);
  Station& s = Start();
  auto drive = MakeDrive({}, /*loader=*/false);
  ASSERT_EQ(drive->Mode(), sim::BootMode::Rom);
  auto recorder = std::make_shared<testing::RecordingDrive>(drive);
  std::atomic<bool> detecting_seen{false};
  const std::string detecting = s.Message(kMsgDetecting);  // "Detecting, plesae wait..."
  view_.SetHook([&](const ViewUpdate& u) {
    if (auto* bar = std::get_if<BarTextUpdate>(&u)) {
      if (bar->Text == detecting && bar->Colour == TextColour::Blue) detecting_seen = true;
    }
  });
  plugged_id_ = world_.Plug(recorder);
  Settle();  // through the loader pass, the reset and the identification after it
  view_.SetHook(nullptr);
  ASSERT_EQ(drive->Mode(), sim::BootMode::Loader) << s.BarText(0);
  EXPECT_EQ(s.Life(0).Identified, Identification::Found);
  EXPECT_EQ(s.Life(0).RunsStarted, 0u) << "the loader pass is no production run";
  EXPECT_TRUE(detecting_seen);
  EXPECT_EQ(s.BarText(0), "pcs = 1  Type = Small SLC  FlashID = 0xEC75A5BD");
  EXPECT_EQ(s.BarColour(0), TextColour::Blue);
  // Only block 0 was written.
  std::vector<FlashCommand> written;
  for (const FlashCommand& c : recorder->Take()) {
    if (c.Kind != 'R') written.push_back(c);
  }
  EXPECT_EQ(written, (std::vector<FlashCommand>{{'L', 0, 2}, {'W', 0, 64}}));
  std::vector<uint8_t> cfg = ReadRaw(*drive, 0, 1);
  EXPECT_EQ(cfg[30], 0x88);
  EXPECT_EQ(cfg[7], 0);
  EXPECT_EQ(drive->Identity().Serial, "2008010100000001");
  ASSERT_TRUE(drive->Firmware());
  EXPECT_EQ(drive->Firmware()->Kind, sim::FirmwareKind::Scan);
  EXPECT_EQ(drive->Firmware()->Speed, 0x11);
  // The slot now produces on the scan code.
  Produce();
  EXPECT_EQ(build_result_, Status()) << s.BarText(0);
  EXPECT_EQ(s.BarText(0).rfind("Finished.", 0), 0u) << s.BarText(0);
}

}  // namespace
}  // namespace tamblin
