#include <gtest/gtest.h>

#include "devices/device_arrival.h"
#include "tests/support/station_fixture.h"

namespace tamblin {
namespace {

using platform::DeviceEventKind;
using testing::Eventually;
using testing::StationTest;

TEST(UnitMaskToLetter, Cases) {
  struct Case {
    uint32_t Mask;
    DeviceEventKind Kind;
    std::optional<char> Letter;
  };
  const Case cases[] = {
      {1u << 3, DeviceEventKind::Arrival, 'D'},
      {1u << 3, DeviceEventKind::Removal, 'D'},
      {(1u << 3) | (1u << 4), DeviceEventKind::Arrival, 'E'},  // highest on arrival
      {(1u << 3) | (1u << 4), DeviceEventKind::Removal, 'D'},  // lowest on removal
      {1u << 25, DeviceEventKind::Arrival, 'Z'},
      {0, DeviceEventKind::Arrival, std::nullopt},
      {0x80000000u | (1u << 4), DeviceEventKind::Arrival, std::nullopt},
      {0x80000000u, DeviceEventKind::Removal, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnitMaskToLetter(c.Mask, c.Kind), c.Letter) << std::hex << c.Mask;
  }
}

TEST(InstanceKey, Cases) {
  EXPECT_EQ(InstanceKey("\\\\?\\usbstor#disk&ven_a&prod_b&rev_1.0a#SN1&0#{53f56307-b6bf}"),
            "disk&ven_a&prod_b&rev_1.0a#SN1&0");
  EXPECT_EQ(InstanceKey("\\\\?\\usbstor#cdrom&ven_a#7&2&1#{x}"), "cdrom&ven_a#7&2&1");
  EXPECT_EQ(InstanceKey("\\\\?\\usbstor#disk&ven_a#noampersand#"), std::nullopt);
  EXPECT_EQ(InstanceKey("\\\\?\\usbstor#disk"), std::nullopt);
  EXPECT_EQ(InstanceKey(""), std::nullopt);
}

// A device manager with scripted interfaces and device numbers, for the path rules.
class ScriptedDevices : public platform::DeviceManager {
 public:
  struct Entry {
    std::string Path;
    platform::StorageDeviceNumber Number;
  };
  std::vector<Entry> Disks, CdRoms;
  platform::StorageDeviceNumber Volume{platform::kDeviceTypeDisk, 3, 1};

  uint32_t GetLogicalDrives() override { return 0; }
  platform::DeviceHandle OpenVolume(char, uint32_t*) override { return 1; }
  platform::DeviceHandle OpenPath(const std::string& path, uint32_t*) override {
    for (std::size_t i = 0; i < All().size(); ++i) {
      if (All()[i].Path == path) return static_cast<platform::DeviceHandle>(i + 10);
    }
    return -1;
  }
  void Close(platform::DeviceHandle) override {}
  std::optional<std::string> QueryProductRevision(platform::DeviceHandle) override {
    return std::nullopt;
  }
  std::optional<platform::StorageDeviceNumber> QueryDeviceNumber(
      platform::DeviceHandle h) override {
    if (h == 1) return Volume;
    return All()[static_cast<std::size_t>(h - 10)].Number;
  }
  std::vector<std::string> EnumerateInterfaces(platform::InterfaceClass cls) override {
    std::vector<std::string> out;
    for (const Entry& e : cls == platform::InterfaceClass::Disk ? Disks : CdRoms) {
      out.push_back(e.Path);
    }
    return out;
  }
  void SetListener(Listener) override {}
  platform::ScsiResult Execute(platform::DeviceHandle, const platform::ScsiRequest&) override {
    return {};
  }

 private:
  std::vector<Entry> All() const {
    std::vector<Entry> all = Disks;
    all.insert(all.end(), CdRoms.begin(), CdRoms.end());
    return all;
  }
};

TEST(FindDevicePath, MatchesByDeviceNumberAndRefusesDuplicates) {
  const std::string a = "\\\\?\\usbstor#disk&ven_t&prod_f&rev_1.0a#AAA&0#{53f56307}";
  const std::string b = "\\\\?\\usbstor#disk&ven_t&prod_f&rev_1.0a#BBB&0#{53f56307}";
  const std::string ide = "\\\\?\\ide#disk&ven_x#BBB&0#{53f56307}";
  const std::string b_cd = "\\\\?\\usbstor#cdrom&ven_t&prod_f&rev_1.0a#BBB&0#{53f56308}";
  using N = platform::StorageDeviceNumber;
  const N disk3{platform::kDeviceTypeDisk, 3, 0};
  const N disk4{platform::kDeviceTypeDisk, 4, 0};
  const N cd3{platform::kDeviceTypeCdRom, 3, 0};

  ScriptedDevices d;
  d.Disks = {{ide, disk3}, {a, disk4}, {b, disk3}};
  EXPECT_EQ(FindDevicePath(d, 'E'), b) << "a non-USB disk of the same number is not kept";

  d.Disks = {{b, disk4}, {a, disk4}, {b, disk3}};
  EXPECT_EQ(FindDevicePath(d, 'E'), std::nullopt)
      << "the matched path's instance key is in an earlier path: a duplicate";

  d.Volume = {platform::kDeviceTypeCdRom, 3, 1};
  d.Disks = {{a, disk4}, {b, disk3}};
  d.CdRoms = {{b_cd, cd3}};
  EXPECT_EQ(FindDevicePath(d, 'E'), b_cd) << "a disk and a CD-ROM interface never share a key";

  d.Volume = {platform::kDeviceTypeDisk, 9, 1};
  EXPECT_EQ(FindDevicePath(d, 'E'), std::nullopt) << "no path of the volume's number";

  d.Disks = {{ide, disk3}};
  d.CdRoms = {};
  d.Volume = {platform::kDeviceTypeDisk, 3, 1};
  EXPECT_EQ(FindDevicePath(d, 'E'), std::nullopt) << "no USB storage path at all";

  // Paths beyond a slot's field are left out; a path without an instance key is taken.
  const std::string long_path = "\\\\?\\usbstor#disk&" + std::string(200, 'x') + "#S&0#{}";
  const std::string keyless = "\\\\?\\usbstor#nokey";
  d.Disks = {{long_path, disk3}, {keyless, disk3}};
  EXPECT_EQ(FindDevicePath(d, 'E'), keyless);
}

TEST_F(StationTest, DrivesGetLettersFromDAndSlotsInArrivalOrder) {
  Station& s = StartStation();
  int d1 = world_.Plug(NewDrive("S1"));
  int d2 = world_.Plug(NewDrive("S2"));
  Settle();
  EXPECT_EQ(world_.LettersOf(d1), std::vector<char>{'D'});
  EXPECT_EQ(world_.LettersOf(d2), std::vector<char>{'E'});
  EXPECT_EQ(world_.GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4));
  EXPECT_EQ(SlotOfLetter('D'), 0);
  EXPECT_EQ(SlotOfLetter('E'), 1);
  EXPECT_TRUE(s.ButtonEnabled(0));
  EXPECT_EQ(std::string(s.Slot(1).DriveLetter), "E");
  EXPECT_NE(std::string(s.Slot(1).DevicePath).find("usbstor#disk&ven_tamblin&prod_flash_disk"),
            std::string::npos);
  EXPECT_EQ(engine_.Identifies, 2);
  EXPECT_TRUE(engine_.IdentifyOnStationThread);
  // Identification closes the device again.
  EXPECT_EQ(s.Slot(0).DeviceHandle, -1);

  world_.Unplug(d1);
  Settle();
  EXPECT_EQ(SlotOfLetter('D'), -1);
  EXPECT_EQ(s.BarText(0), "");
  int d3 = world_.Plug(NewDrive("S3"));  // takes the free letter and the free slot
  Settle();
  EXPECT_EQ(world_.LettersOf(d3), std::vector<char>{'D'});
  EXPECT_EQ(SlotOfLetter('D'), 0);
}

// A volume back from a reset or re-plugged gets its last letter while it is free, also when
// a lower one is free; a taken letter makes it take the lowest free one. Each of a drive's
// units keeps its own.
TEST(SimWorldLetters, AVolumeGetsItsLastLetterBackWhileItIsFree) {
  platform::SimWorld world;
  world.SetResetDelay(std::chrono::milliseconds(1));
  auto two_units = std::make_shared<testing::FakeDrive>("A");
  two_units->SetUnits(2);
  int a = world.Plug(two_units);
  int b = world.Plug(std::make_shared<testing::FakeDrive>("B"));
  ASSERT_EQ(world.LettersOf(a), (std::vector<char>{'D', 'E'}));
  ASSERT_EQ(world.LettersOf(b), std::vector<char>{'F'});

  world.Unplug(a);
  world.Unplug(b);
  world.Replug(b);  // D: and E: are free, yet F: is its letter
  EXPECT_EQ(world.LettersOf(b), std::vector<char>{'F'});
  ASSERT_TRUE(world.ResetDrive('F'));
  ASSERT_TRUE(testing::Eventually([&] { return world.ResetsPending() == 0; }));
  EXPECT_EQ(world.LettersOf(b), std::vector<char>{'F'});

  int c = world.Plug(std::make_shared<testing::FakeDrive>("C"));  // a new drive: lowest free
  EXPECT_EQ(world.LettersOf(c), std::vector<char>{'D'});
  world.Replug(a);  // D: is taken, E: is not
  EXPECT_EQ(world.LettersOf(a), (std::vector<char>{'G', 'E'}));

  world.SetLetterMemory(false);
  world.Unplug(b);
  world.Unplug(c);
  world.Replug(b);
  EXPECT_EQ(world.LettersOf(b), std::vector<char>{'D'});
}

// Drives after a loader pass all report one serial number; like Windows, the world tells
// them apart by port, so each still gets its own slot.
TEST_F(StationTest, DrivesWithTheSameSerialAreEachBound) {
  Station& s = StartStation();
  world_.Plug(NewDrive("2008010100000001"));
  world_.Plug(NewDrive("2008010100000001"));
  Settle();
  EXPECT_EQ(SlotOfLetter('D'), 0);
  EXPECT_EQ(SlotOfLetter('E'), 1);
  EXPECT_NE(std::string(s.Slot(0).DevicePath), std::string(s.Slot(1).DevicePath));
}

// A produced drive with several zones comes back with a volume per zone; only its first
// unit binds a slot, so no second slot identifies (and loader-passes) the same drive.
TEST_F(StationTest, OnlyTheFirstUnitOfADriveIsBound) {
  Station& s = StartStation();
  auto drive = NewDrive("S1");
  drive->SetUnits(2);
  int id = world_.Plug(drive);
  Settle();
  EXPECT_EQ(world_.LettersOf(id), (std::vector<char>{'D', 'E'}));
  EXPECT_EQ(SlotOfLetter('D'), 0);
  EXPECT_EQ(SlotOfLetter('E'), -1);
  EXPECT_EQ(engine_.Identifies, 1);
  EXPECT_TRUE(s.ButtonCaption(1).empty());
  EXPECT_EQ(UnitOfPath("\\\\?\\usbstor#disk&ven_a#SN&1#{x}"), 1);
  EXPECT_EQ(UnitOfPath("\\\\?\\usbstor#disk&ven_a#SN&0#{x}"), 0);
  EXPECT_EQ(UnitOfPath("\\\\?\\usbstor#disk&ven_a#SN&255#{x}"), 255);
  // A number no logical unit has (found by fuzzing: it overflowed).
  EXPECT_EQ(UnitOfPath("\\\\?\\usbstor#disk&ven_a#SN&21222222222#{x}"), 0);
}

TEST_F(StationTest, DrivesPresentAtStartUpAreBoundInLetterOrder) {
  world_.Plug(NewDrive("S1"));
  world_.Plug(NewDrive("S2"));
  Station& s = StartStation();
  Settle();
  EXPECT_EQ(SlotOfLetter('D'), 0);
  EXPECT_EQ(SlotOfLetter('E'), 1);
  EXPECT_EQ(world_.UsbStarts(), 1);
  EXPECT_TRUE(std::filesystem::exists(s.SettingsFile()));
  EXPECT_EQ(std::filesystem::file_size(s.SettingsFile()), ProductionSettings::kSize);
}

TEST_F(StationTest, OnlySupportedRevisionsAreBound) {
  StartStation();
  struct Case {
    const char* Revision;
    bool Bound;
  };
  const Case cases[] = {{"1.0A", true},  {"1.1A", true},  {"x1.1Ay", true},
                        {"1.2A", false}, {"1.0a", false}, {"", false}};
  for (const Case& c : cases) {
    int id = world_.Plug(NewDrive("S", c.Revision), "port3");
    Settle();
    char letter = world_.LettersOf(id).at(0);
    EXPECT_EQ(SlotOfLetter(letter) >= 0, c.Bound) << c.Revision;
    // A refused drive is named with its revision and where it sits; a bound one takes back
    // the note an earlier refusal of it left.
    std::vector<DriveNoteUpdate> notes = station_->DriveNotes();
    if (c.Bound) {
      EXPECT_TRUE(notes.empty()) << c.Revision;
    } else if (notes.size() != 1) {
      ADD_FAILURE() << c.Revision << ": " << notes.size() << " notes";
    } else {
      EXPECT_EQ(notes[0].Reason, DriveNoteReason::UnsupportedRevision);
      EXPECT_EQ(notes[0].Detail, c.Revision);
      EXPECT_EQ(notes[0].Letter, letter);
      EXPECT_EQ(notes[0].Drive.Port, "port3");
      EXPECT_EQ(notes[0].Drive.Serial, "S");
    }
    world_.Unplug(id);
    Settle();
  }
}

TEST_F(StationTest, FifteenthDriveIsIgnored) {
  Station& s = StartStation();
  for (int i = 0; i < 15; ++i) world_.Plug(NewDrive("S" + std::to_string(i)));
  Settle();
  for (int i = 0; i < kSlotCount; ++i) EXPECT_FALSE(s.ButtonCaption(i).empty()) << i;
  EXPECT_EQ(SlotOfLetter(static_cast<char>('D' + 14)), -1);
  EXPECT_EQ(engine_.Identifies, 14);
  std::vector<DriveNoteUpdate> notes = s.DriveNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Reason, DriveNoteReason::NoFreeSlot);
  EXPECT_EQ(notes[0].Drive.Serial, "S14");
}

// With a socket map a drive's slot is its port's, whatever the order of arrival; a drive on
// a port the map does not name gets no slot and a note why.
TEST_F(StationTest, ASocketMapBindsEachPortToItsSlot) {
  Station& s = StartStation({{"1-1.4", 8}, {"1-1.2", 2}});
  const int first = world_.Plug(NewDrive("S1"), "1-1.4");
  const int second = world_.Plug(NewDrive("S2"), "1-1.2");
  world_.Plug(NewDrive("S3"), "2-1");
  Settle();
  EXPECT_EQ(SlotOfLetter(world_.LettersOf(first).at(0)), 8);
  EXPECT_EQ(SlotOfLetter(world_.LettersOf(second).at(0)), 2);
  for (int i = 0; i < kSlotCount; ++i) {
    if (i != 8 && i != 2) {
      EXPECT_FALSE(s.Life(i).Bound()) << i;
    }
  }
  std::vector<DriveNoteUpdate> notes = s.DriveNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Reason, DriveNoteReason::UnmappedSocket);
  EXPECT_EQ(notes[0].Detail, "2-1");

  // Pulled and plugged into the same socket, a drive comes back to the same slot.
  world_.Unplug(first);
  Settle();
  const int again = world_.Plug(NewDrive("S4"), "1-1.4");
  Settle();
  EXPECT_EQ(SlotOfLetter(world_.LettersOf(again).at(0)), 8);
}

// A repeated arrival does not identify again a drive whose identification is on show
// (its type found, or its flash unknown: "FlashID" on the bar); one whose identification
// failed is identified again.
TEST_F(StationTest, RepeatedArrivalOfAnIdentifiedDriveIsIgnored) {
  struct Case {
    IdentifyEnd First;
    int Identifies;
  };
  for (const Case& c :
       {Case{IdentifyEnd::Found, 1}, Case{IdentifyEnd::Unknown, 1}, Case{IdentifyEnd::Failed, 2}}) {
    SCOPED_TRACE(static_cast<int>(c.First));
    engine_.Identifies = 0;
    engine_.OnIdentify = [&c](Station& s, int slot) {
      s.SetBarText(slot, "identified", TextColour::Blue);
      return c.First;
    };
    Station& s = StartStation();
    int id = world_.Plug(NewDrive("S1"));
    Settle();
    ASSERT_EQ(engine_.Identifies, 1);
    s.Post([&] { HandleDeviceChange(s, {DeviceEventKind::Arrival, 1u << 3}); });
    Settle();
    EXPECT_EQ(engine_.Identifies, c.Identifies);
    world_.Unplug(id);
    station_.reset();
  }
}

TEST_F(StationTest, VanishedDriveIsReleasedWhenAnotherArrives) {
  Station& s = StartStation();
  world_.SetListener(nullptr);  // the removal is never announced
  int d1 = world_.Plug(NewDrive("S1"));
  s.Post([&] { HandleDeviceChange(s, {DeviceEventKind::Arrival, 1u << 3}); });
  Settle();
  ASSERT_EQ(SlotOfLetter('D'), 0);
  world_.Unplug(d1);
  world_.Plug(NewDrive("S2"));  // gets D: again
  s.Post([&] { HandleDeviceChange(s, {DeviceEventKind::Arrival, 1u << 3}); });
  Settle();
  // The probe freed slot 0 before the new drive was placed; it is the lowest free slot.
  EXPECT_EQ(SlotOfLetter('D'), 0);
  EXPECT_NE(std::string(s.Slot(0).DevicePath).find("S2&0"), std::string::npos);
}

// A removal frees an idle slot (also one whose device a tool holds open, which the probe
// passes over); a slot that waits for its drive's return keeps waiting, its letter gone; a
// running slot keeps its drive until its run has ended.
TEST_F(StationTest, ARemovalFreesOnlyAnIdleSlot) {
  engine_.OnProduction = [](RunContext& run) {
    if (run.SlotIndex() == 1) {
      run.ResetDrive(AwayReason::Copy);
      return Status();
    }
    return testing::ScriptedEngine::RunUntilStopped(run);
  };
  Station& s = StartStation();
  world_.Plug(NewDrive("A"));                // D: runs
  world_.Plug(NewDrive("B"));                // E: resets for its copy
  const int c = world_.Plug(NewDrive("C"));  // F: identified, its device held open
  Settle();
  world_.HoldReturns(true);
  s.RunSynchronized([&] {
    DiskClick(s, 0);
    DiskClick(s, 1);
  });
  ASSERT_TRUE(s.WaitForLives(
      [](const std::array<SlotLife, kSlotCount>& lives) {
        return lives[1].Stage == SlotStage::AwayForReset && lives[1].Letter == 0;
      },
      std::chrono::seconds(10)));
  s.RunSynchronized(
      [&] { s.Slot(2).DeviceHandle = s.Devices().OpenPath(s.Slot(2).DevicePath, nullptr); });
  world_.SetListener(nullptr);  // the removals come from here
  world_.Unplug(c);
  for (char letter : {'D', 'E', 'F'}) {
    s.Post([&s, letter] { ReleaseSlot(s, letter); });
  }
  s.WaitIdle();
  EXPECT_EQ(s.Life(0).Stage, SlotStage::Running);
  EXPECT_EQ(s.Life(0).Letter, 'D') << "a running slot keeps its drive until its run ends";
  EXPECT_EQ(s.Life(1).Stage, SlotStage::AwayForReset);
  EXPECT_EQ(s.Life(1).Away, AwayReason::Copy);
  EXPECT_EQ(s.Life(2).Stage, SlotStage::Free);
  EXPECT_TRUE(s.ButtonCaption(2).empty());
  s.RunSynchronized([&] {
    s.Devices().Close(s.Slot(2).DeviceHandle);
    s.Slot(2).DeviceHandle = -1;
  });
  s.Slot(0).RunFlag = 0;
  RunsEnded();
  EXPECT_EQ(s.Life(0).Stage, SlotStage::Free) << "its drive was announced gone during the run";
}

// The slot of a drive away for its loader pass is kept for it: a drive plugged meanwhile
// takes another, and the drive comes back to its own.
TEST_F(StationTest, LoaderPassDriveComesBackToItsSlot) {
  // Identification starts a loader pass and resets the drive, as the engine does.
  engine_.OnIdentify = [this](Station& s, int slot) {
    if (engine_.Identifies == 1) return testing::ScriptedEngine::LoaderPass(s, slot);
    std::snprintf(s.Slot(slot).StatusText, SlotContext::kStatusTextSize, "FlashID: ok");
    s.ShowStatus(slot, TextColour::Blue);
    return IdentifyEnd::Found;
  };
  Station& s = StartStation();
  world_.HoldReturns(true);
  int id = world_.Plug(NewDrive("S0"), "port0");
  ASSERT_TRUE(s.WaitForLives(
      [](const std::array<SlotLife, kSlotCount>& lives) {
        return lives[0].Stage == SlotStage::AwayForReset && lives[0].Letter == 0;
      },
      std::chrono::seconds(10)));
  EXPECT_FALSE(s.Settled()) << "a drive away for its reset is waited for";
  world_.Plug(NewDrive("S1"), "port1");
  ASSERT_TRUE(s.WaitForLives(
      [](const std::array<SlotLife, kSlotCount>& lives) {
        return lives[1].Stage == SlotStage::Identified;
      },
      std::chrono::seconds(10)));
  ASSERT_TRUE(Eventually([&] { return world_.HeldReturns().size() == 1; }));
  world_.ReleaseReturn(id);
  Settle();
  EXPECT_EQ(std::static_pointer_cast<testing::FakeDrive>(world_.Drive(id))->PowerCycles, 1);
  EXPECT_EQ(SlotOfLetter(world_.LettersOf(id).at(0)), 0);
  EXPECT_EQ(s.Life(0).Stage, SlotStage::Identified);
  EXPECT_EQ(s.Life(0).Identified, Identification::Found);
  EXPECT_EQ(engine_.Identifies, 3);
}

}  // namespace
}  // namespace tamblin
