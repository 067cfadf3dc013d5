// The settings page's rules without its widgets: what each control stores and shows, the
// rules that tie controls together, and the sizes it derives.
#include "app/settings_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "settings/production_settings.h"
#include "tests/support/files.h"
#include "volume/fat_fit.h"

namespace tamblin {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary folder and a newly created record. Tests edit page_ and read
// the result back from record_->Options; dir_ is the folder handed to Store, under which the tests
// put the image and login files.
class SettingsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tamblin-page-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    record_ = ProductionSettings::Create();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The page filled from the record and stored back into it.
  PageStoreResult ShowAndStore() {
    // Refills the page first, so edits made on page_ and not yet stored give way to the record.
    // Use it after changing record_->Options directly.
    page_.Show(*record_);
    return page_.Store(record_->Options, dir_);
  }
  // Stores without a Show, so the edits a test has just made on page_ are what reaches the record.
  PageStoreResult Store() { return page_.Store(record_->Options, dir_); }

  fs::path dir_;
  std::unique_ptr<ProductionSettings> record_;
  SettingsPage page_;
};

TEST_F(SettingsPageTest, ANewRecordShowsTheDesignStateAndStoresTheDefaults) {
  page_.Show(*record_);
  const SettingsPageState& s = page_.State();
  EXPECT_EQ(s.FlashCount, 1);
  EXPECT_EQ(s.FormatMode, 0);
  EXPECT_FALSE(s.OnlyScan);
  EXPECT_FALSE(s.OnlyScanEnabled);
  // The high-level format checks it, then the record's 0 is shown.
  EXPECT_FALSE(s.KeepOldBadBlocks);
  EXPECT_FALSE(s.KeepOldBadBlocksEnabled);
  EXPECT_EQ(s.VendorCode, "0x");
  EXPECT_EQ(s.ProductCode, "0x");
  EXPECT_EQ(s.VendorInfo, "");
  EXPECT_EQ(s.FixSize, (std::array<std::string, 4>{"0", "0", "0", "0"}));
  EXPECT_EQ(s.ZonePageVisible, (std::array<bool, 4>{true, false, false, false}));
  // No selection is -1 on the page and 255 in the stored index, as the check after the Store
  // shows.
  EXPECT_EQ(s.FlashTypeSelection, -1);

  ASSERT_TRUE(Store().Ok);
  const ProductionOptions& o = record_->Options;
  EXPECT_EQ(o.FlashCount(), 1);
  EXPECT_EQ(o.FlashTypeIndex(), 255);
  // Empty texts are stored as blanks over the full field width, 8 for the vendor and 16 for the
  // product.
  EXPECT_EQ(o.VendorText(), std::string(8, ' '));
  EXPECT_EQ(o.ProductText(), std::string(16, ' '));
  EXPECT_EQ(o.Zone1Type(), 0);
  EXPECT_EQ(o.ZoneCount(), 0);
  // What the page stores for a new record is what a new station's file holds.
  auto fresh = ProductionSettings::Create();
  fresh->ApplyNewStationDefaults();
  // Compares the whole option block, so a byte that Store writes differently from the new-station
  // defaults fails here even if no accessor above reads it.
  EXPECT_TRUE(std::equal(o.Bytes, o.Bytes + ProductionOptions::kSize, fresh->Options.Bytes));
}

TEST(SettingsPageRules, ZoneCountFromTheBars) {
  struct Case {
    int P0, P1, P2, P3, Count;
  };
  // The counts fit a walk from bar 1 that stops at a zero bar and after a full one: 0, 50, 0, 50
  // gives 1 because bar 2 is empty, and 10, 50, 100, 0 gives 2. A full bar 0 leaves no zones at
  // all.
  for (const Case& c : {Case{10, 50, 100, 0, 2}, Case{100, 50, 50, 50, 0}, Case{0, 100, 50, 50, 1},
                        Case{0, 40, 30, 0, 2}, Case{0, 40, 30, 20, 3}, Case{0, 0, 50, 50, 0},
                        Case{0, 50, 0, 50, 1}}) {
    EXPECT_EQ(ZoneCountOfBars(c.P0, c.P1, c.P2, c.P3), c.Count)
        << c.P0 << " " << c.P1 << " " << c.P2 << " " << c.P3;
  }
}

TEST(SettingsPageRules, BarWidthsAndPercentages) {
  EXPECT_EQ(BarPercentOfWidth(263), 50);
  EXPECT_EQ(BarWidthOfPercent(50), 263);
  EXPECT_EQ(BarWidthOfPercent(100), kBarFullWidth);
  EXPECT_EQ(BarPercentOfWidth(kBarFullWidth), 100);
  // Going from percentage to width and back must be exact for every whole percentage, or a bar set
  // from a percentage would read back as another one.
  for (int p = 0; p <= 100; ++p) EXPECT_EQ(BarPercentOfWidth(BarWidthOfPercent(p)), p) << p;
}

TEST(SettingsPageRules, ContentSizes) {
  // Sectors are 512 bytes and a partial one counts: 1,000,000 / 512 = 1,953.1, so 1,954. The
  // second argument is a minimum in sectors: 2,048 wins over 1,954 but not over 3,907.
  EXPECT_EQ(CdromContentSectors(1'000'000, 0), 1954u);
  EXPECT_EQ(CdromContentSectors(1'000'000, 2048), 2048u);
  EXPECT_EQ(CdromContentSectors(2'000'000, 2048), 3907u);
  // Here the result is the whole sectors plus 2: 1,048,576 bytes are 2,048 sectors, giving 2,050,
  // and 2,500 bytes fill 4 whole sectors, giving 6.
  EXPECT_EQ(SecureContentSectors(1'048'576), 2050u);
  EXPECT_EQ(SecureContentSectors(2'500), 6u);
}

TEST(SettingsPageRules, InputFiltersAndTheChord) {
  EXPECT_TRUE(HexCodeKeyAccepted("0x1", 'a'));
  EXPECT_TRUE(HexCodeKeyAccepted("0x1", 'F'));
  EXPECT_FALSE(HexCodeKeyAccepted("0x1", 'g'));
  EXPECT_FALSE(HexCodeKeyAccepted("0x1", 'x'));
  // Backspace depends on the text already there: it is refused when nothing but the prefix is left
  // and accepted once a digit follows it.
  EXPECT_FALSE(HexCodeKeyAccepted("0x", kBackspaceKey)) << "the prefix stays";
  EXPECT_TRUE(HexCodeKeyAccepted("0x1", kBackspaceKey));
  // Serial keys are stricter than code keys: hex letters count in upper case alone.
  EXPECT_TRUE(SerialKeyAccepted('A'));
  EXPECT_FALSE(SerialKeyAccepted('a'));
  EXPECT_FALSE(SerialKeyAccepted('G'));
  EXPECT_TRUE(DigitKeyAccepted('7'));
  EXPECT_FALSE(DigitKeyAccepted('-'));

  // The letter matches in either case, but both flags must be true; one of them alone gives None
  // even with a valid letter.
  EXPECT_EQ(PasswordChord(true, true, 'e'), ChordAction::ShowEngineering);
  EXPECT_EQ(PasswordChord(true, true, 'Q'), ChordAction::HideEngineering);
  EXPECT_EQ(PasswordChord(true, false, 'E'), ChordAction::None);
  EXPECT_EQ(PasswordChord(false, true, 'E'), ChordAction::None);
  EXPECT_EQ(PasswordChord(true, true, 'X'), ChordAction::None);
}

TEST_F(SettingsPageTest, FormatModeRule) {
  struct Row {
    int Mode;
    bool Keep, KeepEnabled, ScanLevelEnabled, OnlyScanEnabled;
  };
  page_.Show(*record_);
  // Mode 0 checks the keep box and locks it, mode 1 clears and locks it and opens the scan
  // controls, and mode 2 checks it but leaves it editable. The rows share one page, so each mode
  // is also tested as a change from the one before.
  for (const Row& r : {Row{0, true, false, false, false}, Row{1, false, false, true, true},
                       Row{2, true, true, false, false}}) {
    // Set again before each mode, so that the last check of the loop shows the mode change
    // clearing it rather than finding it already false.
    page_.SetOnlyScan(true);
    page_.ChooseFormatMode(r.Mode);
    const SettingsPageState& s = page_.State();
    EXPECT_EQ(s.KeepOldBadBlocks, r.Keep) << r.Mode;
    EXPECT_EQ(s.KeepOldBadBlocksEnabled, r.KeepEnabled) << r.Mode;
    EXPECT_EQ(s.ScanLevelEnabled, r.ScanLevelEnabled) << r.Mode;
    EXPECT_EQ(s.OnlyScanEnabled, r.OnlyScanEnabled) << r.Mode;
    EXPECT_FALSE(s.OnlyScan) << r.Mode;
  }
}

TEST_F(SettingsPageTest, BootableAndWriteProtectExcludeEachOther) {
  page_.Show(*record_);
  page_.SetBootable(true);
  EXPECT_FALSE(page_.State().Zone1WriteProtect);
  EXPECT_FALSE(page_.State().Zone1WriteProtectEnabled);
  EXPECT_TRUE(page_.State().BootTypesEnabled);
  page_.ChooseBootType(2);  // HDD checks the local disk
  EXPECT_EQ(page_.State().ZoneType[1], kZoneLocalDisk);
  page_.ChooseBootType(1);  // ZIP the removable disk
  EXPECT_EQ(page_.State().ZoneType[1], kZoneRemovableDisk);
  page_.SetBootable(false);
  EXPECT_TRUE(page_.State().Zone1WriteProtectEnabled);
  EXPECT_FALSE(page_.State().BootTypesEnabled);

  // The same exclusion from the other side: checking write protection clears and locks the
  // bootable box, and unchecking it unlocks that box.
  page_.SetZone1WriteProtect(true);
  EXPECT_FALSE(page_.State().Bootable);
  EXPECT_FALSE(page_.State().BootableEnabled);
  page_.SetZone1WriteProtect(false);
  EXPECT_TRUE(page_.State().BootableEnabled);

  // A file that holds both (written by hand) is shown bootable and stored so.
  record_->Options.SetBootable(1);
  record_->Options.SetZone1WriteProtect(1);
  // A separate page, so the result comes from the record's two conflicting flags and not from the
  // clicks made on page_ above.
  SettingsPage fresh;
  fresh.Show(*record_);
  EXPECT_TRUE(fresh.State().Bootable);
  EXPECT_FALSE(fresh.State().Zone1WriteProtect);
  ASSERT_TRUE(fresh.Store(record_->Options, dir_).Ok);
  EXPECT_EQ(record_->Options.Zone1WriteProtect(), 0);
}

TEST_F(SettingsPageTest, BarsShowAndHideTheZonePages) {
  page_.Show(*record_);
  // A part-filled bar 1 opens the page of zone 2. Zone 3 stays hidden until bar 2 is part-filled
  // too.
  page_.SetBarWidth(1, BarWidthOfPercent(50));
  EXPECT_EQ(page_.State().Percent[1], 50);
  EXPECT_TRUE(page_.State().ZonePageVisible[2]);
  EXPECT_FALSE(page_.State().ZonePageVisible[3]);
  page_.SetBarWidth(2, 263);
  EXPECT_TRUE(page_.State().ZonePageVisible[3]);
  // A full bar 0 hides the other pages although bars 1 and 2 were set to 50 before, in line with
  // the count of 0 for 100, 50, 50, 50.
  page_.SetBarWidth(0, kBarFullWidth);
  EXPECT_EQ(page_.State().ZonePageVisible, (std::array<bool, 4>{true, false, false, false}));

  // Shown from a record, the pages follow the zone count and the bars.
  record_->Options.SetZone1Percent(40);
  record_->Options.SetZone2Percent(30);
  record_->Options.SetZone3Percent(20);
  ASSERT_TRUE(ShowAndStore().Ok);
  // The test sets just the percentages; Store derives the count, 3 for bars of 40, 30 and 20. The
  // second page then shows page 0 and the three zone pages.
  EXPECT_EQ(record_->Options.ZoneCount(), 3);
  SettingsPage again;
  again.Show(*record_);
  EXPECT_EQ(again.State().ZonePageVisible, (std::array<bool, 4>{true, true, true, true}));
  EXPECT_EQ(again.State().BarWidth[1], BarWidthOfPercent(40));
}

TEST_F(SettingsPageTest, SizesTextsAndCodes) {
  record_->Options.SetVendorIdText("0x1E3D");
  page_.Show(*record_);
  page_.SetFixSize(0, "1024");
  page_.SetFixSize(1, "16");
  page_.SetVendorInfo("AB");
  page_.SetVendorCode("");  // cleared: the edit shows "0x" and the stored code stays
  EXPECT_EQ(page_.State().VendorCode, "0x");
  ASSERT_TRUE(Store().Ok);
  const ProductionOptions& o = record_->Options;
  // The size fields differ in unit. Field 0 is in KiB, so 1024 becomes 1024 * 2 = 2,048 sectors;
  // field 1 is in MiB, so 16 becomes 16 * 2,048 = 32,768.
  EXPECT_EQ(o.PrivateZoneSectors(), 2048u);
  EXPECT_EQ(o.Zone1FixedSectors(), 32768u);
  EXPECT_EQ(o.VendorText(), "AB      ");
  EXPECT_EQ(o.VendorIdText(), "0x1E3D");
  SettingsPage again;
  again.Show(*record_);
  // The blanks that pad the stored text to 8 characters are dropped again when it is shown.
  EXPECT_EQ(again.State().VendorInfo, "AB");
  EXPECT_EQ(again.State().FixSize[0], "1024");
  EXPECT_EQ(again.State().FixSize[1], "16");

  // A size the field cannot hold stores nothing at all.
  const ProductionOptions before = record_->Options;
  // 2,097,152 MiB * 2,048 is exactly 2^32 sectors, one more than 32 bits can hold. The other two
  // are a far larger number and a text that is not all digits.
  for (const char* bad : {"2097152", "99999999999", "12a"}) {
    again.SetFixSize(2, bad);
    // A valid edit waits beside the bad size. If Store wrote fields as it went instead of checking
    // first, this text could reach the record and the byte comparison would fail.
    again.SetVendorInfo("changed");
    PageStoreResult r = again.Store(record_->Options, dir_);
    EXPECT_FALSE(r.Ok) << bad;
    EXPECT_NE(r.Error.find("Zone2FixedSectors"), std::string::npos) << r.Error;
    EXPECT_TRUE(
        std::equal(before.Bytes, before.Bytes + ProductionOptions::kSize, record_->Options.Bytes))
        << bad;
  }
  // The largest size that fits, 4,294,965,248 sectors. The same page stores normally once the bad
  // field is corrected.
  again.SetFixSize(2, "2097151");
  ASSERT_TRUE(again.Store(record_->Options, dir_).Ok);
  EXPECT_EQ(record_->Options.Zone2FixedSectors(), 2097151u * 2048u);
}

TEST_F(SettingsPageTest, ZoneOneContentFromTheImageOrTheLoginFolder) {
  fs::create_directories(dir_ / "autoplay");
  testing::WriteAll(dir_ / "autoplay" / "cd.iso", std::vector<uint8_t>(1'000'000, 1));
  page_.Show(*record_);
  page_.ChooseZoneType(1, kZoneCdrom);
  EXPECT_TRUE(page_.State().IsoEnabled);
  // The path mixes both separators and is relative to dir_. Store has to find the file from it,
  // yet the record keeps the text exactly as entered.
  page_.SetIsoFile(".\\autoplay\\cd.iso");
  ASSERT_TRUE(Store().Ok);
  EXPECT_EQ(record_->Options.Zone1ContentSectors(), 1954u);
  EXPECT_EQ(record_->Options.IsoPath(), ".\\autoplay\\cd.iso");
  // A fixed size of 1 MiB is 2,048 sectors, more than the image's 1,954, so the fixed size becomes
  // the content size.
  page_.SetFixSize(1, "1");
  ASSERT_TRUE(Store().Ok);
  EXPECT_EQ(record_->Options.Zone1ContentSectors(), 2048u);

  // A missing image does not fail the Store: it is reported through IsoMissing, and the content
  // size drops to 0 although the fixed size of 1 MiB is still set.
  page_.SetIsoFile("missing.iso");
  PageStoreResult missing = Store();
  ASSERT_TRUE(missing.Ok);
  EXPECT_TRUE(missing.IsoMissing);
  EXPECT_EQ(record_->Options.Zone1ContentSectors(), 0u);
  EXPECT_EQ(record_->Options.IsoPath(), "missing.iso");

  // Write-protected: the login folder's size with its allowance, or what a FAT volume
  // needs to hold it when that is more; none gives 6.
  page_.ChooseZoneType(1, kZoneRemovableDisk);
  page_.SetZone1WriteProtect(true);
  ASSERT_TRUE(Store().Ok);
  EXPECT_EQ(record_->Options.Zone1ContentSectors(), 6u);
  EXPECT_EQ(record_->Options.IsoPath(), "missing.iso") << "not changed";
  fs::create_directories(dir_ / "login" / "a");
  // Two files of 524,288 bytes make 1,048,576 in all, 2,048 sectors of data. One lies in a
  // subfolder, so the folder has to be measured recursively.
  testing::WriteAll(dir_ / "login" / "a" / "b.bin", std::vector<uint8_t>(524'288, 2));
  testing::WriteAll(dir_ / "login" / "c.bin", std::vector<uint8_t>(524'288, 3));
  ASSERT_TRUE(Store().Ok);
  // The allowance (2,050 sectors) leaves no room for the FATs and the root directory.
  const uint32_t sectors = record_->Options.Zone1ContentSectors();
  EXPECT_GT(sectors, 2050u);
  std::optional<fat::FolderNeeds> needs = fat::NeedsOfFolder(dir_ / "login");
  ASSERT_TRUE(needs);
  // Checks that the stored size really holds the folder, label included, instead of fixing an
  // exact number that would depend on the FAT layout.
  EXPECT_TRUE(fat::VolumeHolds(sectors, record_->Options.Zone1Label().c_str(), *needs));
}

}  // namespace
}  // namespace tamblin
