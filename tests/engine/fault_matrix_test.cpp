// The fault matrix: every command kind a production run sends fails at its first, middle
// and last use, as a sense error, a time-out or a drive that stops answering. The drive's
// slot ends red with a status, never "Finished"; the clean drive beside it finishes; nothing
// hangs; the settings file stays whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <set>

#include "engine/production_engine.h"
#include "settings/settings_file.h"
#include "tests/engine/system_area_fixture.h"
#include "zones/content_copy.h"
#include "zones/zone_writer.h"

namespace tamblin {
namespace {

using sim::CommandKind;

enum class Failure { Sense, TimeOut, Gone };

const char* Name(Failure f) {
  switch (f) {
    case Failure::Sense:
      return "sense";
    case Failure::TimeOut:
      return "time-out";
    case Failure::Gone:
      return "gone";
  }
  return "";
}

const char* Name(CommandKind k) {
  static const char* const kNames[] = {"R",
                                       "W",
                                       "L",
                                       "I",
                                       "M",
                                       "INQUIRY",
                                       "READ CAPACITY",
                                       "READ(10)",
                                       "WRITE(10)",
                                       "TEST UNIT READY",
                                       "MODE SENSE",
                                       "other"};
  return kNames[static_cast<int>(k)];
}

// A drive that stops answering (every command ENODEV, as a pulled drive) once its
// `nth` command of `kind` since arming has been sent, before that command is carried out.
class DyingDrive final : public platform::SimDrive {
 public:
  explicit DyingDrive(std::shared_ptr<sim::VirtualDrive> drive)
      : drive_(drive), inner_(std::move(drive)) {}
  void Arm(CommandKind kind, uint64_t nth) {
    kind_ = kind;
    dies_at_ = drive_->CallCount(kind) + nth;
  }
  Identity CurrentIdentity() override { return inner_.CurrentIdentity(); }
  std::vector<bool> Units() override { return inner_.Units(); }
  void PowerCycle() override { inner_.PowerCycle(); }
  platform::ScsiResult Execute(const platform::ScsiRequest& r) override {
    if (dies_at_ && drive_->CallCount(kind_) + 1 >= dies_at_) {
      // Whether this command is of the kind shows only once it has been counted: one that
      // is goes no further.
      const uint64_t before = drive_->CallCount(kind_);
      sim::CommandFault probe;
      probe.Kind = kind_;
      probe.Persistent = true;
      drive_->AddFault(probe);
      platform::ScsiResult result = inner_.Execute(r);
      drive_->ClearFaults();
      if (drive_->CallCount(kind_) > before) {
        drive_->SetPresent(false);
        died_ = true;
        return platform::ScsiResult::OsFailure(ENODEV);
      }
      return result;
    }
    return inner_.Execute(r);
  }
  bool Died() const { return died_; }

 private:
  std::shared_ptr<sim::VirtualDrive> drive_;
  platform::VirtualDriveAdapter inner_;
  CommandKind kind_ = CommandKind::Other;
  uint64_t dies_at_ = 0;
  std::atomic<bool> died_{false};
};

class FaultMatrixTest : public testing::SystemAreaTest {
 protected:
  void SetUp() override {
    SystemAreaTest::SetUp();
    steps_.WriteFileSystems = CreateFileSystems;
    steps_.CopyContent = CopyContent;
    ProductionOptions& o = settings_->Options;
    o.SetOnlyScan(0);
    o.SetFormatMode(2);  // fast format: erases, the system area, a file system, a copy
    o.SetZone1Label("TAMBLIN");
    o.SetZone1WriteProtect(1);  // the drive resets for its secure files and comes back
    std::filesystem::create_directories(folder_ / "login");
    std::ofstream(folder_ / "login" / "key.txt", std::ios::binary) << std::string(3000, 'k');
    system_.SetTempFolder(folder_);
  }

  // A drive of its own serial: two drives alike would share one device path.
  std::shared_ptr<sim::VirtualDrive> MakeDrive(std::vector<uint32_t> bad,
                                               const std::string& serial = "") {
    if (serial.empty()) return SystemAreaTest::MakeDrive(std::move(bad));
    sim::DriveDescription d = sim::testing::SmallDrive();
    d.FactoryBadBlocks = std::move(bad);
    d.Serial = serial;
    auto drive = std::make_shared<sim::VirtualDrive>(d);
    sim::testing::EnterLoader(*drive);
    return drive;
  }

  static bool Finished(const std::string& text) { return text.rfind("Finished.", 0) == 0; }

  // The outcome of the slot's first run, once it has ended (its copy too, where it had
  // one); null when that never came.
  std::shared_ptr<const RunOutcome> Ended(int slot) { return events_->WaitForRunEnd(slot); }
};

TEST_F(FaultMatrixTest, EveryCommandKindFailingAtEachPlaceEndsItsSlotRed) {
  // A clean run counts what production sends of each kind.
  std::map<CommandKind, uint64_t> sent;
  {
    Station& s = Start();
    auto drive = MakeDrive({});
    const int id = Plug(drive);
    Settle();
    std::map<CommandKind, uint64_t> before;
    for (int k = 0; k < static_cast<int>(CommandKind::Count); ++k) {
      before[CommandKind(k)] = drive->CallCount(CommandKind(k));
    }
    Produce();
    std::shared_ptr<const RunOutcome> run = Ended(0);
    ASSERT_TRUE(run);
    ASSERT_TRUE(Finished(s.BarText(0))) << s.BarText(0);
    ASSERT_EQ(run->End, Verdict::Finished) << s.BarText(0);
    for (auto& [kind, n] : before) {
      if (drive->CallCount(kind) > n) sent[kind] = drive->CallCount(kind) - n;
    }
    world_.Unplug(id);
    TearDown();
    SetUp();
  }
  ASSERT_GE(sent.size(), 5u) << "the run sends raw reads and writes, erases, READ/WRITE(10)";

  const std::string settings_before = [&] {
    std::ifstream in(folder_ / kSettingsFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  for (const auto& [kind, count] : sent) {
    for (uint64_t nth : std::set<uint64_t>{1, (count + 1) / 2, count}) {
      for (Failure failure : {Failure::Sense, Failure::TimeOut, Failure::Gone}) {
        SCOPED_TRACE(std::string(Name(kind)) + " #" + std::to_string(nth) + " of " +
                     std::to_string(count) + ", " + Name(failure));
        Station& s = Start();
        auto faulty = MakeDrive({});
        auto clean = MakeDrive({}, "SN-CLEAN");
        auto dying = std::make_shared<DyingDrive>(faulty);
        const int faulty_id = world_.Plug(dying);
        const int clean_id = Plug(clean);
        Settle();
        if (failure == Failure::Gone) {
          dying->Arm(kind, nth);
        } else {
          sim::CommandFault fault;
          fault.Kind = kind;
          fault.NthCall = nth;
          fault.Timeout = failure == Failure::TimeOut;
          fault.Persistent = true;
          faulty->AddFault(fault);
        }
        Produce();
        std::shared_ptr<const RunOutcome> faulty_run = Ended(0);
        std::shared_ptr<const RunOutcome> clean_run = Ended(1);
        ASSERT_TRUE(faulty_run) << s.BarText(0);
        ASSERT_TRUE(clean_run) << s.BarText(1);
        EXPECT_TRUE(Finished(s.BarText(1))) << "the clean drive: " << s.BarText(1);
        EXPECT_EQ(clean_run->End, Verdict::Finished) << s.BarText(1);
        EXPECT_FALSE(Finished(s.BarText(0))) << s.BarText(0);
        EXPECT_EQ(s.BarColour(0), TextColour::Red) << s.BarText(0);
        EXPECT_EQ(faulty_run->End, Verdict::Failed) << s.BarText(0);
        EXPECT_FALSE(faulty_run->Why.Ok()) << s.BarText(0);
        world_.Unplug(faulty_id);
        world_.Unplug(clean_id);
        TearDown();
        SetUp();
      }
    }
  }
  std::ifstream in(folder_ / kSettingsFileName, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).size(), settings_before.size());
}

}  // namespace
}  // namespace tamblin
