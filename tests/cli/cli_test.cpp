// The tamblin command as a user runs it: exit statuses, output, and the files it leaves.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "settings/production_settings.h"
#include "settings/settings_file.h"
#include "tests/support/cli_fixture.h"

namespace tamblin {
namespace {

namespace fs = std::filesystem;

using CliTest = testing::CliFixture;

TEST_F(CliTest, InitWritesANewStationsDefaults) {
  Result r = Run("settings init");
  ASSERT_EQ(r.Status, 0) << r.Err;
  fs::path file = dir_ / kSettingsFileName;
  ASSERT_EQ(fs::file_size(file), ProductionSettings::kSize);
  auto s = ProductionSettings::Create();
  LoadSettings(*s, file);
  EXPECT_EQ(s->Options.FlashTypeIndex(), 255);
  EXPECT_EQ(s->Options.FlashCount(), 1);
  EXPECT_EQ(s->Options.VendorText(), "        ");
  EXPECT_EQ(s->Options.ProductText(), std::string(16, ' '));

  // A second init does not wipe a station's file.
  EXPECT_EQ(Run("settings init").Status, 2);
  EXPECT_EQ(Run("settings init --force").Status, 0);
}

TEST_F(CliTest, SetGetAndShow) {
  ASSERT_EQ(Run("settings init other.dll").Status, 0);
  EXPECT_EQ(Run("settings set FormatMode 2 other.dll").Status, 0);
  EXPECT_EQ(Run("settings set Zone1FixedSectors 0x800 other.dll").Status, 0);
  EXPECT_EQ(Run("settings set Zone1Label 'U盘' other.dll").Status, 0);
  EXPECT_EQ(Run("settings get FormatMode other.dll").Out, "2\n");
  EXPECT_EQ(Run("settings get Zone1FixedSectors other.dll").Out, "2048\n");
  EXPECT_EQ(Run("settings get Zone1Label other.dll").Out, "U盘\n");

  Result shown = Run("settings show other.dll --json");
  ASSERT_EQ(shown.Status, 0) << shown.Err;
  auto json = nlohmann::json::parse(shown.Out);
  EXPECT_EQ(json["options"]["FormatMode"], 2);
  EXPECT_EQ(json["options"]["VendorText"], "        ");
  EXPECT_EQ(json["options"]["Zone1Label"], "U盘");
  EXPECT_TRUE(json["flashTypes"].empty());

  Result text = Run("settings show other.dll");
  EXPECT_NE(text.Out.find("Zone1FixedSectors = 2048\n"), std::string::npos);
}

TEST_F(CliTest, ShowListsTheUsedLibraryRows) {
  auto s = ProductionSettings::Create();
  s->FlashTypes[0].SetFlashName("K9F1G08");
  s->FlashTypes[0].SetMainFlashId(0xECF10095);
  s->FlashTypes[2].SetFlashName("after the gap");  // not listed
  s->CodeTypes[0].SetCodeName("scan");
  s->CodeTypes[0].SetCodeLength(12);
  ASSERT_TRUE(SaveSettings(*s, dir_ / kSettingsFileName));

  auto json = nlohmann::json::parse(Run("settings show --json").Out);
  ASSERT_EQ(json["flashTypes"].size(), 1u);
  EXPECT_EQ(json["flashTypes"][0]["FlashName"], "K9F1G08");
  EXPECT_EQ(json["flashTypes"][0]["MainFlashId"], 0xECF10095u);
  ASSERT_EQ(json["codeTypes"].size(), 1u);
  EXPECT_EQ(json["codeTypes"][0]["CodeLength"], 12);
}

TEST_F(CliTest, BadInputIsRefusedAndTheFileLeftUntouched) {
  ASSERT_EQ(Run("settings init").Status, 0);
  std::string before = Slurp(dir_ / kSettingsFileName);
  const char* bad[] = {
      "settings set NoSuchField 1",
      "settings set FlashCount 256",
      "settings set FlashCount twelve",
      "settings set OnlyScan 2",
      "settings get NoSuchField",
      "settings",
      "settings set FlashCount",
      "message 0x1G",
      "frobnicate",
  };
  for (const char* args : bad) {
    Result r = Run(args);
    EXPECT_EQ(r.Status, 2) << args;
    EXPECT_FALSE(r.Err.empty()) << args;
  }
  EXPECT_EQ(Slurp(dir_ / kSettingsFileName), before);
  EXPECT_EQ(Run("settings show missing.dll").Status, 1);
  EXPECT_EQ(Run("settings --help").Status, 0);
}

TEST_F(CliTest, LibraryEditsAndRefusals) {
  ASSERT_EQ(Run("settings init").Status, 0);
  EXPECT_EQ(Run("library code add").Out, "0\n");
  EXPECT_EQ(Run("library flash add").Out, "0\n");
  EXPECT_EQ(Run("library flash set 0 MainFlashId ECDA1095").Status, 0);
  EXPECT_EQ(Run("library flash set 0 FlashName K9K8G08").Status, 0);
  EXPECT_EQ(Run("library flash list").Out, "0  K9K8G08  ID ECDA1095  0x0x0  code 0  scan code 0\n");

  std::string before = Slurp(dir_ / kSettingsFileName);
  for (const char* bad : {"library flash set 0 BlocksPerChip 4k", "library flash set 3 Cache 1",
                          "library code rename 5 x", "library flash set 0 NoSuchField 1"}) {
    Result r = Run(bad);
    EXPECT_EQ(r.Status, 2) << bad;
    EXPECT_FALSE(r.Err.empty()) << bad;
  }
  EXPECT_EQ(Slurp(dir_ / kSettingsFileName), before);

  EXPECT_EQ(Run("library code delete 0").Out, "flash type 0 used it and was deleted too\n");
  EXPECT_EQ(Run("library flash list").Out, "");
}

TEST_F(CliTest, MessageByLocale) {
  EXPECT_EQ(Run("message 0x8101").Out, "Cancel\n");
  EXPECT_EQ(Run("message 0x8101", "LANG=zh_CN.UTF-8").Out, "量产进程被用户终止\n");
  EXPECT_EQ(Run("message 0x8101 --locale 1028", "LANG=zh_CN.UTF-8").Out, "量產進程被用戶終止\n");
  EXPECT_EQ(Run("message 0x8101", "LANG=zh_CN.UTF-8 TAMBLIN_LCID=1033").Out, "Cancel\n");
  EXPECT_EQ(Run("message 0x801D --locale 1033 --raw").Out, "Detecting\xA3\xACplesae wait...");
  EXPECT_EQ(Run("message 0x801D --locale 1028").Out, "Detecting，plesae wait...\n");
  EXPECT_EQ(Run("message 0").Out, "\n");
  EXPECT_EQ(Run("message 2").Out, std::string(std::strerror(2)) + "\n");
}

}  // namespace
}  // namespace tamblin
