#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

#include "engine/production_engine.h"
#include "tests/engine/system_area_fixture.h"
#include "tests/support/process.h"
#include "volume/dos/dos_files.h"
#include "zones/content_copy.h"
#include "zones/zone_writer.h"

namespace tamblin {
namespace {

using testing::SystemAreaTest;

// Production with the real zone writer: the drive boots with its zones, and each zone, read
// back through the drive, is a file system that fsck.fat and mtools accept.
class FileSystemsTest : public SystemAreaTest {
 protected:
  void SetUp() override {
    SystemAreaTest::SetUp();
    steps_.WriteFileSystems = CreateFileSystems;
    steps_.CopyContent = CopyContent;
    ProductionOptions& o = settings_->Options;
    o.SetOnlyScan(0);
    o.SetZoneCount(2);
    o.SetZone1Percent(50);
    o.SetZone2Percent(100);
    o.SetZone1Label("TAMBLIN");
    o.SetZone2Label("DATA");
    system_.SetTempFolder(folder_);
  }

  // Zone `lun` as a host reads it, into a file.
  std::filesystem::path ExportLun(sim::VirtualDrive& drive, uint8_t lun) {
    sim::LunInfo info = drive.Luns().at(lun);
    std::filesystem::path out = folder_ / ("zone" + std::to_string(lun) + ".img");
    std::ofstream file(out, std::ios::binary);
    sim::testing::Host host(drive);
    std::vector<uint8_t> buffer(64 * 1024);
    for (uint64_t at = 0; at < info.Sectors; at += 128) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(128, info.Sectors - at));
      std::vector<uint8_t> cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      StoreBe32(&cdb[2], static_cast<uint32_t>(at));
      StoreBe16(&cdb[7], static_cast<uint16_t>(n));
      EXPECT_EQ(host.In(cdb, buffer.data(), n * 512, lun), 0u);
      file.write(reinterpret_cast<const char*>(buffer.data()), n * 512);
    }
    return out;
  }

  // Produces one drive without bad blocks to its end, file copy included, and powers it on
  // as the product it now is; null when the slot did not finish.
  std::shared_ptr<sim::VirtualDrive> ProduceWithCopy() {
    Station& s = Start();
    auto drive = MakeDrive({});
    Plug(drive);
    Settle();
    Produce();  // settles once the drive is back and its files are on
    std::shared_ptr<const RunOutcome> run = events_->WaitForRunEnd(0);
    if (!run || run->End != Verdict::Finished || s.BarText(0).rfind("Finished.", 0) != 0) {
      ADD_FAILURE() << s.BarText(0) << " (" << (run ? VerdictName(run->End) : "no run end") << ")";
      return nullptr;
    }
    drive->Reset();
    return drive;
  }

  static int Tool(const std::string& command) {
    int raw = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
};

TEST_F(FileSystemsTest, ZonesPassTheOutsideChecks) {
  Station& s = Start();
  auto drive = MakeDrive({17, 130});
  Plug(drive);
  Settle();
  Produce();
  ASSERT_EQ(s.BarText(0).rfind("Finished.", 0), 0u) << s.BarText(0);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "FS0000.fat"));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "FS0001.fat"));

  drive->Reset();
  ASSERT_EQ(drive->Mode(), sim::BootMode::Normal) << drive->BootMessage();
  ASSERT_EQ(drive->LunCount(), 2);
  const char* labels[] = {"TAMBLIN", "DATA"};
  for (uint8_t lun = 0; lun < 2; ++lun) {
    std::filesystem::path image = ExportLun(*drive, lun);
    EXPECT_EQ(Tool("fsck.fat -n '" + image.string() + "'"), 0) << "zone " << int{lun};
    EXPECT_EQ(Tool("mdir -i '" + image.string() + "' :: | grep -q 'Volume in drive : is " +
                   labels[lun] + "'"),
              0)
        << "zone " << int{lun};
  }
}

TEST_F(FileSystemsTest, OneAndThreeZones) {
  struct Case {
    int Zones;
    int Percents[3];
  };
  for (const Case& c : {Case{1, {100, 0, 0}}, Case{3, {30, 50, 100}}}) {
    SCOPED_TRACE(c.Zones);
    ProductionOptions& o = settings_->Options;
    o.SetZoneCount(static_cast<uint8_t>(c.Zones));
    o.SetZone1Percent(static_cast<uint8_t>(c.Percents[0]));
    o.SetZone2Percent(static_cast<uint8_t>(c.Percents[1]));
    o.SetZone3Percent(static_cast<uint8_t>(c.Percents[2]));
    o.SetZone3Label("THIRD");
    Station& s = Start();
    auto drive = MakeDrive({40});
    int id = Plug(drive);
    Settle();
    Produce();
    ASSERT_EQ(s.BarText(0).rfind("Finished.", 0), 0u) << s.BarText(0);
    drive->Reset();
    ASSERT_EQ(drive->LunCount(), c.Zones) << drive->BootMessage();
    for (uint8_t lun = 0; lun < c.Zones; ++lun) {
      std::filesystem::path image = ExportLun(*drive, lun);
      EXPECT_EQ(Tool("fsck.fat -n '" + image.string() + "'"), 0) << "zone " << int{lun};
    }
    world_.Unplug(id);
    station_.reset();
  }
}

// A CD-ROM first zone carries the ISO image as it is; the FAT zone after it is unaffected.
// The image's path may be written as the settings page stores it, with backslashes and
// relative to the station folder (the tests run elsewhere), or be absolute. A path to
// nothing or to a folder, or no path at all, fails the slot with the open error.
TEST_F(FileSystemsTest, CdRomFirstZoneHoldsTheImageItsPathNames) {
  std::filesystem::path content = folder_ / "cd";
  std::filesystem::create_directories(content);
  std::ofstream(content / "hello.txt") << "from the CD-ROM zone\n";
  std::filesystem::path iso = folder_ / "autoplay" / "autorun.iso";
  std::filesystem::create_directories(iso.parent_path());
  ASSERT_EQ(
      Tool("xorriso -as mkisofs -V TAMBLINCD -o '" + iso.string() + "' '" + content.string() + "'"),
      0);
  ASSERT_NE(std::filesystem::current_path(), folder_);
  ProductionOptions& o = settings_->Options;
  o.SetZone1Type(133);
  o.SetZone1ContentSectors(static_cast<uint32_t>((std::filesystem::file_size(iso) + 511) / 512));
  struct Case {
    std::string Path;
    bool Found;
  };
  const Case cases[] = {
      {".\\autoplay\\autorun.iso", true},
      {"autoplay\\autorun.iso", true},
      {"./autoplay/autorun.iso", true},
      {iso.string(), true},
      {".\\autoplay\\missing.iso", false},
      {".\\autoplay", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    o.SetIsoPath(c.Path);
    Station& s = Start();
    auto drive = MakeDrive({});
    int id = Plug(drive);
    Settle();
    Produce();
    if (c.Found) {
      ASSERT_EQ(s.BarText(0).rfind("Finished.", 0), 0u) << s.BarText(0);
      drive->Reset();
      ASSERT_EQ(drive->Luns().at(0).ZoneType, 133);
      std::filesystem::path cd = ExportLun(*drive, 0);
      std::filesystem::path out = folder_ / "hello.out";
      std::filesystem::remove(out);
      ASSERT_EQ(Tool("xorriso -osirrox on -indev '" + cd.string() + "' -extract /hello.txt '" +
                     out.string() + "'"),
                0);
      std::ifstream in(out);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "from the CD-ROM zone\n");
      EXPECT_EQ(Tool("fsck.fat -n '" + ExportLun(*drive, 1).string() + "'"), 0);
    } else {
      EXPECT_EQ(s.BarText(0), s.Message(kMsgOpenFileError));
      EXPECT_EQ(s.BarColour(0), TextColour::Red);
    }
    world_.Unplug(id);
    station_.reset();
  }
}

TEST_F(FileSystemsTest, AnImageLargerThanItsZoneIsRefused) {
  std::filesystem::path iso = folder_ / "big.iso";
  std::ofstream(iso, std::ios::binary) << std::string(4 * 1024 * 1024, 'I');
  ProductionOptions& o = settings_->Options;
  o.SetZoneCount(1);
  o.SetZone1Type(133);
  o.SetIsoPath(iso.string());
  o.SetZone1ContentSectors(64);  // what the page would say for a small image
  Station& s = Start();
  Plug(MakeDrive({}));
  Settle();
  Produce();
  EXPECT_NE(s.BarText(0).find("does not fit"), std::string::npos) << s.BarText(0);
  EXPECT_EQ(s.BarColour(0), TextColour::Red);
}

// The secure files of a write-protected first zone are copied when the drive comes back,
// then the protection is switched on: the drive boots write-protected, holding the files.
TEST_F(FileSystemsTest, SecureFilesAreCopiedThenProtected) {
  std::filesystem::create_directories(folder_ / "login" / "a");
  std::ofstream(folder_ / "login" / "a" / "b.txt", std::ios::binary) << "secure\r\n";
  std::string big(100'000, 'x');
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>('a' + k % 26);
  std::ofstream(folder_ / "login" / "c.bin", std::ios::binary) << big;
  settings_->Options.SetZone1WriteProtect(1);
  auto drive = ProduceWithCopy();
  ASSERT_TRUE(drive);
  // The copy ended the run: nothing is awaited any more.
  EXPECT_EQ(station_->Life(0).Stage, SlotStage::Ended);
  EXPECT_EQ(station_->Life(0).Away, AwayReason::None);
  EXPECT_EQ(events_->RunsEnded(0).size(), 1u);
  ASSERT_EQ(drive->Mode(), sim::BootMode::Normal) << drive->BootMessage();
  EXPECT_TRUE(drive->Luns().at(0).WriteProtected);
  std::filesystem::path image = ExportLun(*drive, 0);
  EXPECT_EQ(Tool("fsck.fat -n '" + image.string() + "'"), 0);
  std::filesystem::path out = folder_ / "copied";
  std::filesystem::create_directories(out);
  ASSERT_EQ(Tool("mcopy -n -i '" + image.string() + "' ::/a/b.txt ::/c.bin '" + out.string() + "'"),
            0);
  std::ifstream b(out / "b.txt", std::ios::binary), c(out / "c.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), "secure\r\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(c), {}), big);
}

// Setting the protection flags rewrites block 0; when that fails the drive is not what the
// operator asked for, and its slot must not read "Finished".
TEST_F(FileSystemsTest, FailedProtectionIsShownNotCoveredByFinished) {
  settings_->Options.SetZone1WriteProtect(1);
  auto drive = MakeDrive({});
  steps_.CopyContent = [drive](RunContext& run) {
    drive->AddFault({.Kind = sim::CommandKind::Erase, .Address = 0});
    return CopyContent(run);
  };
  Station& s = Start();
  Plug(drive);
  Settle();
  Produce();  // settles once the drive is back and its copy has run
  ASSERT_EQ(s.BarColour(0), TextColour::Red) << s.BarText(0);
  EXPECT_EQ(s.BarText(0).rfind("Finished.", 0), std::string::npos) << s.BarText(0);
  // The run is told failed with the erase's own status, never as produced.
  const RunOutcome run = LastRun(0);
  EXPECT_EQ(run.End, Verdict::Failed);
  EXPECT_EQ(run.Why, Status::Of(0x031100));
  // The run has ended, failed: its drive is no longer waited for.
  EXPECT_EQ(s.Life(0).Stage, SlotStage::Ended);
  EXPECT_EQ(s.Life(0).Away, AwayReason::None);
}

// A secure file that does not reach the drive fails the copy, however deep it lies: the
// slot shows the copy error and its run ends failed, never "Finished".
TEST_F(FileSystemsTest, SecureFileThatIsNotCopiedFailsTheCopy) {
  struct Case {
    const char* What;
    std::function<void(const std::filesystem::path& login)> Make;
  };
  const Case cases[] = {
      {"too large for the zone, in a subfolder",
       [](const std::filesystem::path& login) {
         std::filesystem::create_directories(login / "sub");
         std::ofstream(login / "sub" / "huge.bin", std::ios::binary) << std::string(6 << 20, 'x');
       }},
      {"unreadable source (a dangling link)",
       [](const std::filesystem::path& login) {
         std::filesystem::create_directories(login);
         std::filesystem::create_symlink(login / "missing.txt", login / "gone.txt");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    settings_->Options.SetZone1WriteProtect(1);
    c.Make(folder_ / "login");
    Station& s = Start();
    auto drive = MakeDrive({});
    int id = Plug(drive);
    Settle();
    Produce();  // settles once the drive is back and its copy has run
    ASSERT_EQ(s.BarColour(0), TextColour::Red) << s.BarText(0);
    EXPECT_EQ(s.BarText(0), " " + s.Message(kMsgCopyFileError));
    const RunOutcome run = LastRun(0);
    EXPECT_EQ(run.End, Verdict::Failed);
    EXPECT_EQ(run.Why, Status::Message(kMsgCopyFileError));
    EXPECT_EQ(s.Life(0).Stage, SlotStage::Ended);
    EXPECT_EQ(s.Life(0).Away, AwayReason::None);
    // The drive does not pass for a product: a host finds no file system on its zone.
    EXPECT_NE(Tool("fsck.fat -n '" + ExportLun(*drive, 0).string() + "'"), 0);
    world_.Unplug(id);
    TearDown();
    SetUp();
  }
}

// Drives of two geometries all reset for their secure files, and come back in the reverse
// order on a system that hands out the lowest free letter: each returns with the letter of
// another drive's slot, of the other geometry for half of them. Each must still get its
// copy step in its own slot.
TEST_F(FileSystemsTest, DrivesBackInCrossingOrderEachFinishInTheirOwnSlot) {
  std::filesystem::create_directories(folder_ / "login" / "a");
  const std::string secure(70'000, 's');
  std::ofstream(folder_ / "login" / "a" / "s.bin", std::ios::binary) << secure;
  settings_->Options.SetZone1WriteProtect(1);
  // A second flash type: more blocks of twice the sectors.
  sim::DriveDescription large = sim::testing::SmallDrive();
  large.ChipIds = {{0xEC, 0x76, 0xA5, 0xBD, 0x11, 0x22, 0x33, 0x44}};
  large.BlocksPerChip = 384;
  large.SectorsPerPage = 8;
  FlashTypeEntry& row = settings_->FlashTypes[1];
  row = settings_->FlashTypes[0];
  row.SetFlashName("Large SLC");
  row.SetMainFlashId(0xEC76A5BD);
  row.SetBlocksPerChip(384);
  row.SetSectorsPerPage(8);

  world_.SetLetterMemory(false);
  world_.HoldReturns(true);
  Station& s = Start();
  auto slot_of_letter = [&s](char letter) {
    for (int i = 0; i < kSlotCount; ++i) {
      if (s.ButtonCaption(i) == std::string(1, letter)) return i;
    }
    return -1;
  };
  std::vector<std::shared_ptr<sim::VirtualDrive>> drives;
  std::vector<int> ids;
  for (int k = 0; k < 4; ++k) {
    auto drive = k % 2 ? std::make_shared<sim::VirtualDrive>(large) : MakeDrive({});
    if (k % 2) sim::testing::EnterLoader(*drive);
    drives.push_back(drive);
    ids.push_back(Plug(drive));
    Settle();
    ASSERT_EQ(slot_of_letter(static_cast<char>('D' + k)), k) << s.BarText(k);
  }
  s.RunSynchronized([&] { StartAllClick(s); });
  RunsEnded();  // each run has reset its drive, which is held away
  ASSERT_TRUE(testing::Eventually([&] { return world_.HeldReturns().size() == drives.size(); }))
      << s.BarText(0) << " | " << s.BarText(1) << " | " << s.BarText(2) << " | " << s.BarText(3);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(s.Life(k).Stage, SlotStage::AwayForReset) << k;
    EXPECT_EQ(s.Life(k).Away, AwayReason::Copy) << k;
  }
  // A new drive plugged meanwhile is no slot's returning drive: it takes the first free
  // slot and is identified, while the waiting slots keep their text on show.
  auto newcomer = MakeDrive({});
  Plug(newcomer);
  ASSERT_TRUE(station_->WaitForLives(
      [](const std::array<SlotLife, kSlotCount>& lives) {
        return lives[4].Stage == SlotStage::Identified;
      },
      std::chrono::seconds(10)))
      << s.BarText(4);
  EXPECT_NE(s.BarText(4).find("FlashID"), std::string::npos) << s.BarText(4);
  for (int k = 0; k < 4; ++k) {
    EXPECT_NE(s.BarText(k).find("Copying secure files"), std::string::npos) << s.BarText(k);
    EXPECT_EQ(s.Life(k).Stage, SlotStage::AwayForReset) << k;
  }
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) world_.ReleaseReturn(*it);
  Settle();  // every drive is back and has its files
  for (int k = 0; k < 4; ++k) {
    std::shared_ptr<const RunOutcome> run = events_->WaitForRunEnd(k);
    ASSERT_TRUE(run) << k;
    EXPECT_EQ(run->End, Verdict::Finished) << k << ": " << s.BarText(k);
    EXPECT_EQ(s.BarText(k).rfind("Finished.", 0), 0u) << k << ": " << s.BarText(k);
  }

  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE("drive of slot " + std::to_string(k));
    // Its own slot holds it: the slot's letter and path are the drive's, and the serial the
    // drive presents carries the slot's digit.
    const std::vector<char> letters = world_.LettersOf(ids[static_cast<std::size_t>(k)]);
    ASSERT_FALSE(letters.empty());
    EXPECT_EQ(slot_of_letter(letters[0]), k);
    const std::string serial = drives[static_cast<std::size_t>(k)]->Identity().Serial;
    EXPECT_EQ(serial.back(), "0123"[k]) << serial;
    EXPECT_NE(std::string(s.Slot(k).DevicePath).find(serial), std::string::npos)
        << s.Slot(k).DevicePath;
    EXPECT_EQ(s.Slot(k).TotalBlocks, k % 2 ? 384u : 256u);

    sim::VirtualDrive& drive = *drives[static_cast<std::size_t>(k)];
    drive.Reset();
    ASSERT_EQ(drive.Mode(), sim::BootMode::Normal) << drive.BootMessage();
    EXPECT_TRUE(drive.Luns().at(0).WriteProtected);
    std::filesystem::path image = ExportLun(drive, 0);
    EXPECT_EQ(Tool("fsck.fat -n '" + image.string() + "'"), 0);
    std::filesystem::path out = folder_ / ("copied" + std::to_string(k));
    std::filesystem::create_directories(out);
    ASSERT_EQ(Tool("mcopy -n -i '" + image.string() + "' ::/a/s.bin '" + out.string() + "'"), 0);
    EXPECT_EQ(testing::ReadText(out / "s.bin"), secure);
  }
}

// The slots write their system areas and zones side by side. Each drive must come out byte
// for byte as it does when the slots take those steps one at a time.
TEST_F(FileSystemsTest, SlotsWritingSideBySideMakeTheDrivesOneAtATimeMakes) {
  constexpr int kDrives = 4;
  const std::vector<uint32_t> bad[kDrives] = {{}, {17}, {40, 41}, {130, 200}};
  auto produce = [&](const std::string& run, bool one_at_a_time, int* most_at_once) {
    std::mutex one;
    std::mutex count_mutex;
    std::condition_variable all_in;
    int inside = 0, arrived = 0;
    *most_at_once = 0;
    auto build = steps_.BuildSystemArea;
    steps_.BuildSystemArea = [&, build](RunContext& job, std::vector<uint32_t>& bitmap) {
      std::unique_lock lock(one, std::defer_lock);
      if (one_at_a_time && !job.OnStationThread()) lock.lock();
      return build(job, bitmap);
    };
    steps_.WriteFileSystems = [&](RunContext& job) {
      {
        std::unique_lock lock(count_mutex);
        *most_at_once = std::max(*most_at_once, ++inside);
        ++arrived;
        all_in.notify_all();
        // Side by side, every slot's zone writer waits for the others before it writes.
        if (!one_at_a_time) {
          all_in.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == kDrives; });
        }
      }
      const Status status = CreateFileSystems(job);
      std::lock_guard lock(count_mutex);
      --inside;
      return status;
    };
    Station& s = Start();
    std::vector<std::shared_ptr<sim::VirtualDrive>> drives;
    std::vector<int> ids;
    for (int k = 0; k < kDrives; ++k) {
      sim::DriveDescription d = sim::testing::SmallDrive();
      d.FactoryBadBlocks = bad[k];
      std::string error;
      std::shared_ptr<sim::VirtualDrive> drive =
          sim::VirtualDrive::Create(folder_ / run / std::to_string(k), d, &error);
      EXPECT_TRUE(drive) << error;
      if (!drive) return;
      sim::testing::EnterLoader(*drive);
      drives.push_back(drive);
      ids.push_back(Plug(drive));
      Settle();
    }
    Produce();
    for (int k = 0; k < kDrives; ++k) {
      EXPECT_EQ(s.BarText(k).rfind("Finished.", 0), 0u)
          << run << " slot " << k << ": " << s.BarText(k);
    }
    for (int id : ids) world_.Unplug(id);
    station_.reset();
    steps_.BuildSystemArea = build;
    for (auto& drive : drives) {
      std::string error;
      EXPECT_TRUE(drive->Flush(&error)) << error;
    }
  };
  int serial_most = 0, overlapped_most = 0;
  produce("one-at-a-time", true, &serial_most);
  produce("side-by-side", false, &overlapped_most);
  EXPECT_EQ(serial_most, 1);
  EXPECT_EQ(overlapped_most, kDrives);

  for (int k = 0; k < kDrives; ++k) {
    const std::filesystem::path a = folder_ / "one-at-a-time" / std::to_string(k);
    const std::filesystem::path b = folder_ / "side-by-side" / std::to_string(k);
    for (const auto& entry : std::filesystem::directory_iterator(a)) {
      const std::filesystem::path name = entry.path().filename();
      EXPECT_TRUE(testing::ReadText(a / name) == testing::ReadText(b / name))
          << "drive " << k << ": " << name << " differs";
    }
  }
}

TEST_F(FileSystemsTest, BootableDriveGetsTheDosFiles) {
  settings_->Options.SetBootable(1);
  settings_->Options.SetBootType(2);
  auto drive = ProduceWithCopy();
  ASSERT_TRUE(drive);
  std::filesystem::path image = ExportLun(*drive, 0);
  EXPECT_EQ(Tool("fsck.fat -n '" + image.string() + "'"), 0);
  std::filesystem::path out = folder_ / "boot";
  std::filesystem::create_directories(out);
  ASSERT_EQ(Tool("mcopy -n -i '" + image.string() +
                 "' ::/IO.SYS ::/COMMAND.COM "
                 "::/autoexec.bat ::/config.sys '" +
                 out.string() + "'"),
            0);
  EXPECT_EQ(std::filesystem::file_size(out / "autoexec.bat"), 40u);
  EXPECT_EQ(std::filesystem::file_size(out / "config.sys"), 88u);
  EXPECT_EQ(testing::ReadText(out / "autoexec.bat"), kAutoexecBat);
  EXPECT_EQ(testing::ReadText(out / "config.sys"), kConfigSys);
  std::vector<DosFile> dos;
  std::string error;
  ASSERT_TRUE(StationDosFiles(folder_, &dos, &error)) << error;
  for (const DosFile& f : dos) {
    if (f.Name != "IO.SYS" && f.Name != "COMMAND.COM") continue;
    EXPECT_EQ(testing::ReadAll(out / f.Name), f.Content) << f.Name;
  }

  // The produced zone boots on a PC: our DOS starts, runs the station's CONFIG.SYS and
  // AUTOEXEC.BAT, and gives its prompt.
  std::string com1 = testing::BootInQemu(folder_, image, false, [](const std::string& text) {
    return text.find("C:\\>") != std::string::npos;
  });
  SCOPED_TRACE("COM1:\n" + com1);
  EXPECT_NE(com1.find("Tamblin DOS 1.0"), std::string::npos);
  EXPECT_NE(com1.find("CONFIG.SYS: device=a:\\oakcdrom.sys /d:mscd000"), std::string::npos);
  EXPECT_NE(com1.find("MSCDEX: CD-ROM device driver mscd000 is loaded."), std::string::npos);
  EXPECT_NE(com1.find("C:\\>"), std::string::npos);
}

TEST(IsoImagePath, RelativePathsAreTheStationFolders) {
  struct Case {
    const char* Setting;
    const char* Path;
  };
  const Case cases[] = {
      {".\\autoplay\\x.iso", "/station/autoplay/x.iso"},
      {"autoplay\\x.iso", "/station/autoplay/x.iso"},
      {"x.iso", "/station/x.iso"},
      {"..\\shared\\x.iso", "/station/../shared/x.iso"},
      {"/images/x.iso", "/images/x.iso"},
      {"/images/odd\\name.iso", "/images/odd\\name.iso"},  // a Linux name may hold a backslash
      {"\\images\\x.iso", "/images/x.iso"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsoImagePath("/station", c.Setting), std::filesystem::path(c.Path)) << c.Setting;
  }
}

TEST(ZoneImagePath, NamesBySlotAndZone) {
  EXPECT_EQ(ZoneImagePath("/tmp", 12, 2), std::filesystem::path("/tmp/FS0121.fat"));
  EXPECT_EQ(ZoneImagePath("/t", 0, 1), std::filesystem::path("/t/FS0000.fat"));
}

// The engine with a hook that runs once the drive is back for its check, just before it:
// what a test spoils there is what the check must find.
class SpoilingEngine : public ProductionEngine {
 public:
  using ProductionEngine::ProductionEngine;
  DriveVerification VerifyProduct(RunContext& run, const RunOutcome& produced) override {
    if (BeforeCheck) BeforeCheck();
    return ProductionEngine::VerifyProduct(run, produced);
  }
  std::function<void()> BeforeCheck;
};

// The verify step reads each product back as a host reads it: a drive as the run made it is
// verified, in every kind of zone; each fault put on the drive (or a file of the station
// changed behind the copy) fails the run with the first difference on its bar.
TEST_F(FileSystemsTest, TheVerifyStepFindsWhatDiffersFromTheRun) {
  const std::string image(100'000, 'C');
  struct Case {
    const char* What;
    std::function<void(ProductionOptions&, const std::filesystem::path& folder)> Make;
    // Run on the drive back for its check; none: the drive stays as the run made it.
    std::function<void(sim::VirtualDrive&, const std::filesystem::path& folder)> Spoil;
    const char* Finding;  // the first difference; empty: verified
  };
  auto secure = [](ProductionOptions& o, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "login" / "a");
    std::ofstream(folder / "login" / "a" / "b.txt", std::ios::binary) << "secure\r\n";
    std::ofstream(folder / "login" / "c.bin", std::ios::binary) << std::string(70'000, 's');
    o.SetZone1WriteProtect(1);
  };
  auto cd = [&image](ProductionOptions& o, const std::filesystem::path& folder) {
    std::ofstream(folder / "disc.iso", std::ios::binary) << image;
    o.SetZone1Type(133);
    o.SetIsoPath("disc.iso");
    o.SetZone1ContentSectors(static_cast<uint32_t>((image.size() + 511) / 512));
  };
  auto two_zones = [](ProductionOptions&, const std::filesystem::path&) {};
  // A sector of a unit, rewritten through the drive as a host would.
  auto rewrite = [](sim::VirtualDrive& drive, uint8_t lun, uint32_t sector,
                    const std::function<void(std::vector<uint8_t>&)>& change) {
    sim::testing::Host host(drive);
    std::vector<uint8_t> bytes(512);
    ASSERT_EQ(host.Read10(lun, sector, bytes), 0u);
    change(bytes);
    ASSERT_EQ(host.Write10(lun, sector, bytes), 0u);
  };
  const Case cases[] = {
      {"two FAT zones", two_zones, nullptr, ""},
      {"secure files", secure, nullptr, ""},
      {"bootable", [](ProductionOptions& o, const std::filesystem::path&) { o.SetBootable(1); },
       nullptr, ""},
      {"CD-ROM image", cd, nullptr, ""},
      {"second FAT of zone 2 changed", two_zones,
       [&](sim::VirtualDrive& drive, const std::filesystem::path&) {
         std::vector<uint8_t> boot(512);
         ASSERT_EQ(sim::testing::Host(drive).Read10(1, 0, boot), 0u);
         const uint32_t second_fat = LoadLe16(&boot[14]) + LoadLe16(&boot[22]);
         rewrite(drive, 1, second_fat, [](std::vector<uint8_t>& b) { b[3] ^= 0xFF; });
       },
       "unit 1 (zone 2): FAT 2 differs from FAT 1 at byte 3"},
      {"boot sector of zone 1 wiped", two_zones,
       [&](sim::VirtualDrive& drive, const std::filesystem::path&) {
         rewrite(drive, 0, 0, [](std::vector<uint8_t>& b) { std::fill(b.begin(), b.end(), 0); });
       },
       "unit 0 (zone 1): no FAT file system"},
      {"secure file differs", secure,
       [](sim::VirtualDrive&, const std::filesystem::path& folder) {
         std::ofstream(folder / "login" / "a" / "b.txt", std::ios::binary) << "sEcure\r\n";
       },
       "unit 0 (zone 1): \\a\\b.txt differs at byte 1"},
      {"secure file missing", secure,
       [](sim::VirtualDrive&, const std::filesystem::path& folder) {
         std::ofstream(folder / "login" / "d.txt", std::ios::binary) << "late";
       },
       "unit 0 (zone 1): \\d.txt is missing"},
      {"CD-ROM image differs", cd,
       [](sim::VirtualDrive&, const std::filesystem::path& folder) {
         std::fstream iso(folder / "disc.iso", std::ios::binary | std::ios::in | std::ios::out);
         iso.seekp(70'001);
         iso.put('X');
       },
       "unit 0 (zone 1): the image differs at byte 70001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ProductionOptions& o = settings_->Options;
    o.SetZone1WriteProtect(0);
    o.SetBootable(0);
    o.SetZone1Type(128);
    o.SetIsoPath("");
    o.SetZone1ContentSectors(0);
    std::filesystem::remove_all(folder_ / "login");
    c.Make(o, folder_);
    auto engine = std::make_unique<SpoilingEngine>(steps_);
    SpoilingEngine* spoiling = engine.get();
    Station& s = StartWith(std::move(engine), &files_);
    s.SetVerifyDrives(true);
    auto drive = MakeDrive({});
    const int id = Plug(drive);
    Settle();
    if (c.Spoil) spoiling->BeforeCheck = [&] { c.Spoil(*drive, folder_); };
    Produce();
    std::shared_ptr<const RunOutcome> run = events_->WaitForRunEnd(0);
    ASSERT_TRUE(run);
    const std::string finding = c.Finding;
    if (finding.empty()) {
      EXPECT_EQ(run->End, Verdict::Finished) << s.BarText(0);
      EXPECT_EQ(run->Verified.End, VerifyEnd::Verified);
      EXPECT_TRUE(run->Verified.Differences.empty())
          << ::testing::PrintToString(run->Verified.Differences);
      EXPECT_EQ(s.BarText(0).rfind("Finished.", 0), 0u) << s.BarText(0);
      EXPECT_NE(s.BarText(0).find(" Verified"), std::string::npos) << s.BarText(0);
    } else {
      EXPECT_EQ(run->End, Verdict::Failed);
      EXPECT_EQ(run->Verified.End, VerifyEnd::Differs);
      const std::string first =
          run->Verified.Differences.empty() ? "" : run->Verified.Differences.front();
      EXPECT_EQ(first.rfind(finding, 0), 0u) << ::testing::PrintToString(run->Verified.Differences);
      EXPECT_EQ(s.BarText(0).rfind("Verify failed: " + finding, 0), 0u) << s.BarText(0);
      EXPECT_EQ(s.BarColour(0), TextColour::Red);
    }
    world_.Unplug(id);
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace tamblin
