// The check before any drive is touched: what would fail every drive is an error, what is
// probably not meant a warning, and a missing station creates nothing.
#include "app/station_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "settings/settings_file.h"
#include "tests/support/files.h"
#include "tests/support/ready_station.h"

namespace tamblin {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder and a set of ready settings that exist only in memory. Nothing
// reaches the folder until Check saves them, so a test changes settings_ first and calls Check
// afterwards.
class StationCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tamblin-check-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    settings_ = ProductionSettings::Create();
    testing::MakeReadySettings(*settings_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Saves the settings as they are now and then judges the folder, so that the check reads them
  // back from the file as it would at a real station.
  StationCheck Check() {
    EXPECT_TRUE(SaveSettings(*settings_, dir_ / kSettingsFileName));
    return CheckStation(dir_);
  }

  // Joins the texts of the errors alone. A text found in here was therefore reported as an error
  // and not as a warning.
  static std::string Errors(const StationCheck& c) {
    std::string out;
    for (const CheckFinding& f : c.Findings) {
      if (f.Error) out += f.Text + "\n";
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<ProductionSettings> settings_;
};

TEST_F(StationCheckTest, AReadyStationPasses) {
  StationCheck c = Check();
  EXPECT_TRUE(c.Passed()) << Errors(c);
  // No warnings either: whatever the cases below report comes from the one thing they break.
  EXPECT_TRUE(c.Findings.empty());
}

TEST_F(StationCheckTest, NoStationFolderOrNoSettingsCreatesNothing) {
  StationCheck missing = CheckStation(dir_ / "no-such");
  EXPECT_FALSE(missing.Passed());
  EXPECT_NE(Errors(missing).find("tamblin settings init"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "no-such"));

  // SetUp leaves the folder empty, and CheckStation is called directly because Check would first
  // write the very file that has to be absent.
  StationCheck empty = CheckStation(dir_);
  EXPECT_FALSE(empty.Passed());
  EXPECT_NE(Errors(empty).find("has no settings.dll; 'tamblin settings init'"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Each case breaks one thing of a ready station and names what the error must say.
TEST_F(StationCheckTest, WhatWouldFailEveryDriveIsAnError) {
  struct Case {
    const char* Name;
    // Gets the folder as well as the settings, since some cases need files in the station: an
    // image, login files or an IO.SYS.
    std::function<void(ProductionSettings&, const fs::path&)> Break;
    const char* Says;
  };
  const Case cases[] = {
      {"FormatMode", [](ProductionSettings& s, auto&) { s.Options.SetFormatMode(5); },
       "FormatMode holds 5"},
      {"FlashCount", [](ProductionSettings& s, auto&) { s.Options.SetFlashCount(9); },
       "FlashCount holds 9"},
      {"ZoneType", [](ProductionSettings& s, auto&) { s.Options.SetZone2Type(133); },
       "Zone2Type holds 133"},
      {"Percent", [](ProductionSettings& s, auto&) { s.Options.SetZone1Percent(150); },
       "Zone1Percent holds 150"},
      {"BootAndProtect",
       [](ProductionSettings& s, auto&) {
         // Each value is allowed alone; it is the pair that is refused.
         s.Options.SetBootable(1);
         s.Options.SetZone1WriteProtect(1);
       },
       "Bootable and Zone1WriteProtect are both 1"},
      {"ChosenFlashType",
       [](ProductionSettings& s, auto&) {
         // With automatic selection off the type is the one chosen by index, and row 3 of the
         // ready library holds none.
         s.Options.SetDisableAutoSelect(1);
         s.Options.SetFlashTypeIndex(3);
       },
       "FlashTypeIndex 3 names no flash type"},
      {"NoFlashTypes", [](ProductionSettings& s, auto&) { s.FlashTypes[0] = {}; },
       "the flash library is empty"},
      {"CodeIndex", [](ProductionSettings& s, auto&) { s.FlashTypes[0].SetScanCodeIndex(7); },
       "ScanCodeIndex 7 names no code type"},
      {"NoImage",
       [](ProductionSettings& s, auto&) {
         // 133 is the CD-ROM zone type, which needs an image. The folder is made anew for each
         // case, so there is none at this path.
         s.Options.SetZone1Type(133);
         s.Options.SetIsoPath(".\\autoplay\\cd.iso");
       },
       "Autoplay file not exists"},
      {"ImageGrew",
       [](ProductionSettings& s, const fs::path& dir) {
         fs::create_directories(dir / "autoplay");
         // 1,000,000 bytes are 1953.125 sectors of 512, rounded up to 1954, against the 1000 that
         // the settings still hold. The path is written with backslashes and must find this file
         // all the same.
         testing::WriteAll(dir / "autoplay" / "cd.iso", std::vector<uint8_t>(1'000'000));
         s.Options.SetZone1Type(133);
         s.Options.SetIsoPath(".\\autoplay\\cd.iso");
         s.Options.SetZone1ContentSectors(1000);
       },
       "the CD-ROM image needs 1954 sectors but Zone1ContentSectors is 1000"},
      // Limits of the flash row that production stops on, named before any drive.
      {"ScanStep",
       [](ProductionSettings& s, auto&) {
         s.Options.SetFormatMode(1);
         s.FlashTypes[0].SetBlocksPerScanStep(0);
       },
       "BlocksPerScanStep 0 of this flash type is outside 1 to 16"},
      {"MappingTable",
       [](ProductionSettings& s, auto&) {
         // The error's 256 sectors are 131,072 bytes, which is two bytes for each of the 65,536
         // blocks.
         s.FlashTypes[0].SetBlocksPerChip(65'536);  // 8 GiB of 128 KB blocks
         s.FlashTypes[0].SetPagesPerBlock(64);
         s.FlashTypes[0].SetSectorsPerPage(4);
       },
       "The mapping table (256 sectors) would reach the empty-block table"},
      {"ReservedBlocks",
       [](ProductionSettings& s, auto&) { s.FlashTypes[0].SetReservedBlocks(5000); },
       "Reserved blocks (5000)"},
      {"SecureFilesGrew",
       [](ProductionSettings& s, const fs::path& dir) {
         fs::create_directories(dir / "login");
         testing::WriteAll(dir / "login" / "big.bin", std::vector<uint8_t>(100'000));
         s.Options.SetZone1WriteProtect(1);
         // 100,000 bytes fill 196 sectors, so 197 would hold the file's data. The check must still
         // refuse it, which shows that it does not count the bytes alone.
         s.Options.SetZone1ContentSectors(197);  // the files' bytes with the allowance alone
       },
       "the login folder needs"},
      // An empty replacement IO.SYS would fail every drive at the very end of its run.
      {"EmptyIoSys",
       [](ProductionSettings& s, const fs::path& dir) {
         fs::create_directories(dir / "dos");
         // The file exists but has no bytes, so looking for its presence would not be enough.
         testing::WriteAll(dir / "dos" / "IO.SYS", {});
         s.Options.SetBootable(1);
       },
       "IO.SYS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Files and settings are both put back first. Otherwise the image of one case or the zone type
    // of another would still be there in the next and could raise an error of its own.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    testing::MakeReadySettings(*settings_);
    // Has to come before Check, which writes the settings to the file that is judged.
    c.Break(*settings_, dir_);
    StationCheck check = Check();
    EXPECT_FALSE(check.Passed());
    EXPECT_NE(Errors(check).find(c.Says), std::string::npos) << Errors(check);
  }
}

TEST_F(StationCheckTest, WhatIsProbablyNotMeantIsAWarning) {
  // ZoneCount stays at 1 while no zone gets any capacity, so the two disagree.
  settings_->Options.SetZone1Percent(0);
  settings_->Options.SetVendorIdText("");
  // A copy of row 0 makes row 1 a used row whose code type index is its one difference. A bad
  // index here is a warning, while the bad ScanCodeIndex in row 0 above is an error.
  settings_->FlashTypes[1] = settings_->FlashTypes[0];
  settings_->FlashTypes[1].SetCodeTypeIndex(9);
  StationCheck c = Check();
  // Warnings alone do not fail the check.
  EXPECT_TRUE(c.Passed()) << Errors(c);
  // Takes every finding, because Errors would leave out the warnings looked for here.
  std::string all;
  for (const CheckFinding& f : c.Findings) all += f.Text + "\n";
  EXPECT_NE(all.find("ZoneCount is 1 but the capacity percentages give 0"), std::string::npos)
      << all;
  EXPECT_NE(all.find("VendorIdText is not set"), std::string::npos) << all;
  EXPECT_NE(all.find("flash type 1 (Virtual SLC): CodeTypeIndex 9 names no code type"),
            std::string::npos)
      << all;
}

}  // namespace
}  // namespace tamblin
