// One option set by name as the command line does it, through the settings page: what is
// stored, what is refused and why, and what the page changes with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/settings_page.h"
#include "settings/production_settings.h"

namespace tamblin {
namespace {

namespace fs = std::filesystem;

// An empty Reason asks for nothing, because a search for an empty string succeeds in any text.
struct Step {
  const char* Field;
  const char* Value;
  const char* Stored;  // the field's value text afterwards; nullptr: refused
  const char* Reason;  // part of the refusal, or a note the change gives
};

// Each table starts from a new station's record and runs its steps in order.
struct Table {
  const char* Name;
  // A refused step must leave the options as they were, so the next one continues from the last
  // accepted step.
  std::vector<Step> Steps;
};

// Sizes are counted in sectors of 512 bytes: 16MB is 32768 sectors, 1024KB is 2048. 2097152MB
// would be 2^32 sectors, one more than 32 bits can count, so 2097151MB is the limit named. In
// "Zones" the count follows the percentages: 40, 30 and 20 give three user zones, and 100 for the
// private zone brings the count back to 0. Names and numbers can differ by one, as MODE_5 is
// stored as 4.
const Table kTables[] = {
    {"Ranges",
     {{"FormatMode", "5", nullptr, "allowed: 0 (high-level format), 1 (low-level format), 2 (fast"},
      {"FormatMode", "fast", "2", "KeepOldBadBlocks: 0 (no) -> 1 (yes)"},
      {"FormatMode", "Low-Level Format", "1", ""},
      {"FormatMode", "high", "0", ""},
      {"FormatMode", "LOW", "1", ""},
      {"FormatMode", "slow", nullptr, "by number or name"},
      {"FlashCount", "0", nullptr, "allowed: 1 to 8"},
      {"FlashCount", "9", nullptr, "allowed: 1 to 8"},
      {"FlashCount", "8", "8", ""},
      {"ScanLevel", "MODE_5", "4", ""},
      {"ScanLevel", "5", nullptr, "MODE_5"},
      {"WorkLed", "12Hz", "5", ""},
      {"LedStatus", "on", "1", ""},
      {"SerialMode", "incrementing", "2", ""},
      {"EccOpen", "2", nullptr, "Ecc_Open_1Byte"},
      {"Zone1Type", "CD-ROM", "133", ""},
      {"Zone2Type", "133", nullptr, "allowed: 128 (removable disk), 0 (local disk)"},
      {"Zone2Type", "removable", "128", ""},
      {"SerialCounter", "-5", "-5", ""}}},
    {"Zones",
     {{"ZoneCount", "7", nullptr, "percentages, which give 0"},
      {"Zone1Percent", "150", nullptr, "allowed: 0 to 100"},
      {"Zone1Percent", "100", "100", "ZoneCount: 0 (user zones) -> 1 (user zone)"},
      {"ZoneCount", "1", "1", ""},
      {"Zone1Percent", "40", "40", ""},
      {"Zone2Percent", "30", "30", "ZoneCount: 1 (user zone) -> 2 (user zones)"},
      {"Zone3Percent", "20", "20", "ZoneCount: 2 (user zones) -> 3 (user zones)"},
      {"PrivateZonePercent", "100", "100", "ZoneCount: 3 (user zones) -> 0 (user zones)"},
      {"Zone1FixedSectors", "16MB", "32768", ""},
      {"Zone1FixedSectors", "0x800", "2048", ""},
      {"Zone1FixedSectors", "1000", nullptr, "multiple of 2048 sectors"},
      {"Zone2FixedSectors", "2097152MB", nullptr, "up to 2097151MB"},
      {"PrivateZoneSectors", "1024KB", "2048", ""},
      {"PrivateZoneSectors", "3", nullptr, "even number of sectors"},
      {"Zone1ContentSectors", "100", nullptr, "which give 0"}}},
    {"ExclusiveOptions",
     {{"OnlyScan", "1", nullptr, "set FormatMode 1 first"},
      {"ScanLevel", "2", nullptr, "set FormatMode 1 first"},
      {"KeepOldBadBlocks", "1", nullptr, "only the fast format"},
      {"KeepOldBadBlocks", "0x0", "0", ""},  // unchanged values pass a disabled control
      {"FormatMode", "1", "1", ""},
      {"OnlyScan", "yes", "1", ""},
      {"FormatMode", "0", "0", "OnlyScan: 1 (yes) -> 0 (no)"},
      {"BootType", "2", nullptr, "set Bootable 1 first"},
      {"Bootable", "1", "1", ""},
      {"Zone1WriteProtect", "1", nullptr, "set Bootable 0 first"},
      {"BootType", "hdd", "2", ""},
      {"BootType", "zip63", "1", "Zone1Type: 0 (local disk) -> 128 (removable disk)"},
      {"BootType", "3", nullptr, "allowed: 0 (ZIP, 32"},
      {"Bootable", "0", "0", ""},
      {"Zone1WriteProtect", "1", "1", "Zone1ContentSectors: 0 (sectors) -> 6 (sectors)"},
      {"Bootable", "1", nullptr, "set Zone1WriteProtect 0 first"},
      {"IsoPath", "cd.iso", nullptr, "set Zone1Type 133 first"},
      {"FlashTypeIndex", "0", nullptr, "the flash library is empty"},
      {"FlashTypeIndex", "none", "255", ""},
      {"Zone2ReadProtect", "1", nullptr, "no control"},
      {"Zone2ReadProtect", "0", "0", ""}}},
    {"Texts",
     {{"VendorIdText", "1e3d", "0x1e3d", ""},
      {"VendorIdText", "0xZZ", nullptr, "hex digits"},
      {"VendorIdText", "0x12345", nullptr, "hex digits"},
      {"VendorIdText", "0x", "0x1e3d", ""},  // the page keeps the stored code
      {"ProductIdText", "0X0001", "0x0001", ""},
      {"VendorText", "Tamblin", "Tamblin ", ""},
      {"VendorText", "Tamblin AG", nullptr, "up to 8 characters"},
      {"ProductText", "闪存盘", "闪存盘          ", ""},
      {"SerialTextSetting", "1E3D0000", "1E3D0000", ""},
      {"SerialTextSetting", "TAMBLIN0", nullptr, "0-9 A-F"},
      {"SerialTextSetting", "1e3d", nullptr, "0-9 A-F"},
      {"Zone1Label", "TAMBLIN", "TAMBLIN", ""},
      {"Zone1Label", "TWELVE CHARS", nullptr, "up to 11"},
      {"PrivateZonePassword", "😀", nullptr, "cannot hold"},
      {"PrivateZonePassword", "secret", "secret", ""}}},
};

class OptionFieldTable : public ::testing::TestWithParam<Table> {};

// Runs one table against a single record. A refusal is checked for its wording and for unchanged
// option bytes, an accepted value for its stored text and for the notes about other fields it
// changed.
TEST_P(OptionFieldTable, StoredOrRefusedWithItsReason) {
  auto record = ProductionSettings::Create();
  record->ApplyNewStationDefaults();
  // The tables name one file, cd.iso, and that step is refused because of Zone1Type.
  const fs::path folder = "/nonexistent-station";
  for (const Step& step : GetParam().Steps) {
    // Adds the field and value to any failure message below, since all steps share the same lines.
    SCOPED_TRACE(std::string(step.Field) + " " + step.Value);
    const FieldInfo* field = FindField(OptionFields(), step.Field);
    // A misspelt field name ends the table here, before the pointer is dereferenced further down.
    ASSERT_NE(field, nullptr);
    // A copy taken before the edit, to compare with if the step is refused.
    const ProductionOptions before = record->Options;
    OptionEditResult r = SetOptionField(*record, folder, step.Field, step.Value);
    std::string notes;
    for (const std::string& n : r.Notes) notes += n + "\n";
    if (step.Stored == nullptr) {
      EXPECT_FALSE(r.Ok);
      // The refusal has to repeat the field and the text as typed, for example "FlashCount: '9' is
      // refused".
      EXPECT_NE(r.Error.find(std::string(step.Field) + ": '" + step.Value + "' is refused"),
                std::string::npos)
          << r.Error;
      EXPECT_NE(r.Error.find(step.Reason), std::string::npos) << r.Error;
      EXPECT_TRUE(
          std::equal(before.Bytes, before.Bytes + ProductionOptions::kSize, record->Options.Bytes));
      // The checks below need a Stored text and must not be reached with a null one.
      continue;
    }
    // Stops the table at the first wrongly refused step, because later steps build on its value.
    ASSERT_TRUE(r.Ok) << r.Error;
    // Without reveal the password would come back as asterisks and could not be compared with
    // "secret".
    std::string stored = OptionValueText(*record, *field, /*reveal=*/true);
    // Keeps what stands between the first and the last quote, including padding: "Tamblin" is
    // stored with a trailing space to fill 8 characters. The value text must not be empty, as
    // front() needs a character.
    if (stored.front() == '"') stored = stored.substr(1, stored.rfind('"') - 1);
    // Drops the explanation after the value, so "2 (fast format)" is compared as "2". Without " ("
    // the search gives npos and the whole text is kept.
    EXPECT_EQ(stored.substr(0, stored.find(" (")), step.Stored);
    EXPECT_NE(notes.find(step.Reason), std::string::npos) << notes;
  }
}

// The table's name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Page, OptionFieldTable, ::testing::ValuesIn(kTables),
                         [](const auto& p) { return std::string(p.param.Name); });

TEST(OptionFields, NamedValuesAndMaskedPasswords) {
  auto s = ProductionSettings::Create();
  s->ApplyNewStationDefaults();
  s->FlashTypes[0].SetFlashName("K9F1G08");
  s->Options.SetFlashTypeIndex(0);
  s->Options.SetFormatMode(2);
  s->Options.SetZone1Type(128);
  s->Options.SetZone1FixedSectors(32768);
  s->Options.SetPrivateZonePassword("secret");
  // Set directly on the record and not through SetOptionField, so a value that the page does not
  // offer can be stored and shown.
  s->Options.SetScanLevel(9);
  auto text = [&](const char* name) {
    // The result of FindField is dereferenced unchecked, so the names used below must be existing
    // option fields.
    return OptionValueText(*s, *FindField(OptionFields(), name));
  };
  EXPECT_EQ(text("FormatMode"), "2 (fast format)");
  EXPECT_EQ(text("Zone1Type"), "128 (removable disk)");
  EXPECT_EQ(text("FlashTypeIndex"), "0 (K9F1G08)");
  EXPECT_EQ(text("Zone1FixedSectors"), "32768 (16 MB)");
  // With the reveal argument left out the password is masked, and the text gives away neither its
  // characters nor its length of 6.
  EXPECT_EQ(text("PrivateZonePassword"), "******** (hidden)");
  EXPECT_EQ(text("ScanLevel"), "9 (not a value the page offers)");
  EXPECT_EQ(text("VendorIdText"), "\"\" (not set: 0000)");

  // Every option field is described.
  for (const FieldInfo& f : OptionFields()) EXPECT_NE(DescribeOption(f.Name), nullptr) << f.Name;
  // Together with the loop above, equal counts also catch a description left behind for a field
  // that does not exist.
  EXPECT_EQ(OptionDescriptions().size(), OptionFields().size());
}

}  // namespace
}  // namespace tamblin
