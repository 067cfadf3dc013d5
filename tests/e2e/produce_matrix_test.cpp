// One produce run per case of the table: the station made with the command, a bay of two
// virtual drives with factory and grown bad blocks, and every produced drive read back from
// the outside (its boot, its zones with fsck.fat or xorriso, its files, its bad blocks),
// with the report, the production record and the printed lines agreeing. The station's own
// verify step reads each drive back too, and must agree that it is what the run made.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "tests/e2e/e2e_fixture.h"
#include "zones/content_copy.h"

namespace tamblin::testing {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* Name;
  Settings Options;
  int Zones;        // zones the drive presents
  bool BadBlocks;   // the drives carry bad blocks (a high-level format cannot find them)
  bool LoaderPass;  // the drives get a loader pass and are identified again
  bool Listed;      // the run scans, so its bad blocks are listed
  bool CdRom = false;
  bool Secure = false;
  bool Boot = false;
  bool FileSystems = true;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

const Case kCases[] = {
    {"FastOneZone", {{"FormatMode", "2"}}, 1, true, true, true},
    {"FastTwoZones",
     {{"FormatMode", "2"}, {"Zone1Percent", "50"}, {"Zone2Percent", "100"}, {"Zone2Type", "128"}},
     2,
     true,
     true,
     true},
    {"FastThreeZones",
     {{"FormatMode", "2"},
      {"Zone1Percent", "30"},
      {"Zone2Percent", "50"},
      {"Zone3Percent", "100"},
      {"Zone2Type", "128"},
      {"Zone3Type", "0"}},
     3,
     true,
     true,
     true},
    {"LowLevelMode1", {{"FormatMode", "1"}, {"ScanLevel", "0"}}, 1, true, true, true},
    {"LowLevelMode3TwoZones",
     {{"FormatMode", "1"},
      {"ScanLevel", "2"},
      {"Zone1Percent", "40"},
      {"Zone2Percent", "100"},
      {"Zone2Type", "128"}},
     2,
     true,
     true,
     true},
    {"LowLevelMode5", {{"FormatMode", "1"}, {"ScanLevel", "4"}}, 1, true, true, true},
    {"HighLevel", {{"FormatMode", "0"}}, 1, false, false, false},
    {"CdRomFirstZone",
     {{"FormatMode", "2"},
      {"Zone1Type", "133"},
      {"Zone1Percent", "50"},
      {"Zone2Percent", "100"},
      {"Zone2Type", "128"}},
     2,
     true,
     true,
     true,
     /*CdRom=*/true},
    {"SecureFolder",
     {{"FormatMode", "2"}, {"Zone1WriteProtect", "1"}},
     1,
     true,
     true,
     true,
     false,
     /*Secure=*/true},
    {"Bootable",
     {{"FormatMode", "2"}, {"Bootable", "1"}, {"BootType", "2"}},
     1,
     true,
     true,
     true,
     false,
     false,
     /*Boot=*/true},
    {"ScanOnly",
     {{"FormatMode", "1"}, {"ScanLevel", "0"}, {"OnlyScan", "1"}},
     1,
     true,
     true,
     true,
     false,
     false,
     false,
     /*FileSystems=*/false},
};

class ProduceMatrix : public E2eTest, public ::testing::WithParamInterface<Case> {
 protected:
  // The CD-ROM image and the file it carries.
  void MakeIso(Settings* options) {
    fs::create_directories(dir_ / "cd");
    std::ofstream(dir_ / "cd" / "hello.txt", std::ios::binary) << "from the CD-ROM zone\r\n";
    fs::path iso = dir_ / "autorun.iso";
    ASSERT_EQ(Tool({"xorriso", "-as", "mkisofs", "-V", "TAMBLINCD", "-o", iso.string(),
                    (dir_ / "cd").string()}),
              0);
    // The store measures the image for Zone1ContentSectors.
    options->push_back({"IsoPath", iso.string()});
  }

  // The secure folder: a nested file and one larger than a copy piece.
  void MakeLogin() {
    fs::create_directories(dir_ / "login" / "a");
    std::ofstream(dir_ / "login" / "a" / "b.txt", std::ios::binary) << "secure\r\n";
    std::vector<uint8_t> big(300'000);
    std::mt19937 random(5);
    for (uint8_t& b : big) b = static_cast<uint8_t>(random());
    WriteAll(dir_ / "login" / "c.bin", big);
  }

  // Copies `names` off a FAT image and compares each with the file of the same name in
  // `expected`.
  void ExpectFiles(const fs::path& image, const fs::path& expected,
                   const std::vector<std::string>& names) {
    fs::path out = dir_ / "copied";
    fs::remove_all(out);
    fs::create_directories(out);
    std::vector<std::string> argv = {"mcopy", "-n", "-i", image.string()};
    for (const std::string& n : names) argv.push_back("::/" + n);
    argv.push_back(out.string());
    std::string log;
    ASSERT_EQ(Tool(argv, &log), 0) << log;
    for (const std::string& n : names) {
      std::string leaf = fs::path(n).filename().string();
      std::vector<uint8_t> want = ReadAll(expected / n);
      ASSERT_FALSE(want.empty()) << n;
      EXPECT_EQ(ReadAll(out / leaf), want) << n;
    }
  }

  void CheckZones(const Case& c, const std::string& drive) {
    const char* labels[] = {"TAMBLIN", "DATA", "THIRD"};
    for (int zone = 1; zone <= c.Zones; ++zone) {
      SCOPED_TRACE("zone " + std::to_string(zone));
      fs::path image = ExportZone(drive, zone);
      if (image.empty()) continue;
      std::string output;
      if (zone == 1 && c.CdRom) {
        fs::path out = dir_ / "hello.out";
        fs::remove(out);
        ASSERT_EQ(Tool({"xorriso", "-osirrox", "on", "-indev", image.string(), "-extract",
                        "/hello.txt", out.string()},
                       &output),
                  0)
            << output;
        EXPECT_EQ(ReadText(out), "from the CD-ROM zone\r\n");
        continue;
      }
      EXPECT_EQ(Tool({"fsck.fat", "-n", image.string()}, &output), 0) << output;
      EXPECT_EQ(Tool({"mdir", "-i", image.string(), "::"}, &output), 0) << output;
      EXPECT_NE(output.find(std::string("Volume in drive : is ") + labels[zone - 1]),
                std::string::npos)
          << output;
      if (zone == 1 && c.Secure) ExpectFiles(image, dir_ / "login", {"a/b.txt", "c.bin"});
      if (zone == 1 && c.Boot) {
        std::string log;
        ASSERT_EQ(Run("dos files dosref --station .").Status, 0);
        const std::string autoexec = kAutoexecBat, config = kConfigSys;
        WriteAll(dir_ / "dosref" / "autoexec.bat", {autoexec.begin(), autoexec.end()});
        WriteAll(dir_ / "dosref" / "config.sys", {config.begin(), config.end()});
        ExpectFiles(image, dir_ / "dosref",
                    {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "FDISK.EXE", "HIMEM.SYS", "MSCDEX.EXE",
                     "OAKCDROM.SYS", "autoexec.bat", "config.sys"});
      }
    }
    // No zone beyond the zone count is presented.
    if (c.Zones < 3) {
      Result r = Run("sim export bay " + drive + " --zone " + std::to_string(c.Zones + 1) +
                     " -o beyond.img");
      EXPECT_NE(r.Status, 0) << "zone " << c.Zones + 1 << " presented";
    }
  }
};

TEST_P(ProduceMatrix, ProducesEveryDriveOfTheBay) {
  const Case& c = GetParam();
  Settings options = c.Options;
  if (c.CdRom) MakeIso(&options);
  if (c.Secure) MakeLogin();
  MakeStation(options);
  if (HasFatalFailure()) return;
  CreateDrives(c.BadBlocks ? "--drives 2 --bad-blocks 9,77,200" : "--drives 2");
  if (c.BadBlocks) GrowBadBlock("drive02", 130);
  if (HasFatalFailure()) return;
  for (const DriveState& d : ListDrives()) EXPECT_EQ(d.Mode, "rom") << d.Name;

  Result r = Produce("--verify");
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  std::map<int, SlotOutcome> slots = Outcomes(r.Out);
  ASSERT_EQ(slots.size(), 2u) << r.Out;
  std::set<std::string> drives_seen;
  for (const auto& [number, o] : slots) {
    SCOPED_TRACE("slot " + std::to_string(number));
    ExpectAgreement(o);
    EXPECT_TRUE(o.Row["finished"].get<bool>());
    EXPECT_EQ(o.Row["colour"], "blue");
    EXPECT_EQ(o.Row["status"], 0);
    EXPECT_EQ(o.Row["result"].get<std::string>().rfind("Finished. Total blocks 256 ", 0), 0u)
        << o.Row["result"];
    // A scan-only drive too has the capacity its system area gives.
    EXPECT_GT(o.Row["sizeMB"].get<int>(), 20) << o.Row["result"];
    EXPECT_EQ(o.Row["totalBlocks"], kBlocks);
    EXPECT_EQ(o.Row["flashId"], "ECDA1095");
    EXPECT_EQ(o.Row["flashType"], "Virtual SLC 32MB");
    EXPECT_EQ(o.Row["verify"]["result"], "verified") << o.Row["verify"].dump();
    EXPECT_EQ(o.Row["verify"], (*o.Record)["verify"]);

    // The drive that carries the slot's serial boots from its flash as a product.
    std::optional<DriveState> drive = DriveOfSlot(o);
    ASSERT_TRUE(drive.has_value()) << "no drive carries serial " << o.Row["serial"];
    EXPECT_TRUE(drives_seen.insert(drive->Name).second) << drive->Name;
    EXPECT_EQ(drive->Mode, "normal") << drive->Name;
    EXPECT_EQ(drive->Luns, c.Zones) << drive->Name;
    // A drive that had a loader pass came back under the loader's identity and was bound
    // again; one without keeps its ROM's serial in its path.
    const std::string rom_serial = "00000000000000" + drive->Name.substr(5);
    EXPECT_EQ(o.Row["devicePath"].get<std::string>().find(rom_serial) == std::string::npos,
              c.LoaderPass)
        << o.Row["devicePath"];

    ExpectBadBlocksOfDrive(o, drive->Name, c.Listed);
    if (c.FileSystems) {
      CheckZones(c, drive->Name);
    } else {
      // The zone is there, but the run made no file system on it.
      std::filesystem::path zone = ExportZone(drive->Name, 1);
      if (!zone.empty()) {
        EXPECT_NE(Tool({"fsck.fat", "-n", zone.string()}), 0);
      }
    }
    if (c.Secure) {
      std::string error;
      auto opened = sim::Bay(Bay()).Open(drive->Name, &error);
      ASSERT_TRUE(opened) << error;
      ASSERT_FALSE(opened->Luns().empty());
      EXPECT_TRUE(opened->Luns()[0].WriteProtected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProduceMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.Name);
                         });

}  // namespace
}  // namespace tamblin::testing
