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
#include "tests/support/ready_station.h"

namespace tamblin {
namespace {

namespace fs = std::filesystem;

using CliTest = testing::CliFixture;

TEST_F(CliTest, InitWritesANewStationsDefaults) {
  Result r = Run("settings init");
  ASSERT_EQ(r.Status, 0) << r.Err;
  fs::path file = dir_ / kSettingsFileName;
  // The file is the whole fixed-size record, not just the fields that were given a value.
  ASSERT_EQ(fs::file_size(file), ProductionSettings::kSize);
  auto s = ProductionSettings::Create();
  LoadSettings(*s, file);
  // 255 is the index that means no flash type.
  EXPECT_EQ(s->Options.FlashTypeIndex(), 255);
  EXPECT_EQ(s->Options.FlashCount(), 1);
  // The texts start as blanks over their full width, 8 and 16 characters, and not as empty
  // strings.
  EXPECT_EQ(s->Options.VendorText(), "        ");
  EXPECT_EQ(s->Options.ProductText(), std::string(16, ' '));

  // A second init does not wipe a station's file.
  EXPECT_EQ(Run("settings init").Status, 2);
  EXPECT_EQ(Run("settings init --force").Status, 0);
}

TEST_F(CliTest, SetGetAndShow) {
  // The file is named as the last argument here and in the commands that follow, in place of the
  // station's settings.dll.
  ASSERT_EQ(Run("settings init other.dll").Status, 0);
  EXPECT_EQ(Run("settings set FormatMode 2 other.dll").Status, 0);
  // Numbers may be typed in hex, but get prints them in decimal: 0x800 comes back as 2048. At 512
  // bytes a sector that is the 1 MB that show adds below.
  EXPECT_EQ(Run("settings set Zone1FixedSectors 0x800 other.dll").Status, 0);
  EXPECT_EQ(Run("settings set Zone1Label 'U盘' other.dll").Status, 0);
  EXPECT_EQ(Run("settings get FormatMode other.dll").Out, "2\n");
  EXPECT_EQ(Run("settings get Zone1FixedSectors other.dll").Out, "2048\n");
  EXPECT_EQ(Run("settings get Zone1Label other.dll").Out, "U盘\n");

  Result shown = Run("settings show other.dll --json");
  ASSERT_EQ(shown.Status, 0) << shown.Err;
  // JSON carries the bare number of a choice; the names in brackets belong to the text form.
  // Output that is not valid JSON makes parse throw, which fails the test.
  auto json = nlohmann::json::parse(shown.Out);
  EXPECT_EQ(json["options"]["FormatMode"], 2);
  EXPECT_EQ(json["options"]["VendorText"], "        ");
  EXPECT_EQ(json["options"]["Zone1Label"], "U盘");
  EXPECT_TRUE(json["flashTypes"].empty());

  Result text = Run("settings show other.dll");
  EXPECT_NE(text.Out.find("Zone1FixedSectors = 2048 (1 MB)\n"), std::string::npos);
  EXPECT_NE(text.Out.find("FormatMode = 2 (fast format)\n"), std::string::npos);
}

TEST_F(CliTest, ShowListsTheUsedLibraryRows) {
  auto s = ProductionSettings::Create();
  s->FlashTypes[0].SetFlashName("K9F1G08");
  s->FlashTypes[0].SetMainFlashId(0xECF10095);
  // Row 1 is unused, and the listing ends at the first unused row, so a row behind it does not
  // show although it has a name.
  s->FlashTypes[2].SetFlashName("after the gap");  // not listed
  s->CodeTypes[0].SetCodeName("scan");
  s->CodeTypes[0].SetCodeLength(12);
  ASSERT_TRUE(SaveSettings(*s, dir_ / kSettingsFileName));

  auto json = nlohmann::json::parse(Run("settings show --json").Out);
  ASSERT_EQ(json["flashTypes"].size(), 1u);
  EXPECT_EQ(json["flashTypes"][0]["FlashName"], "K9F1G08");
  // The ID has its top bit set, so output through a signed 32-bit number would turn it negative.
  EXPECT_EQ(json["flashTypes"][0]["MainFlashId"], 0xECF10095u);
  ASSERT_EQ(json["codeTypes"].size(), 1u);
  EXPECT_EQ(json["codeTypes"][0]["CodeLength"], 12);
  // The text shows IDs as they are typed: in hex.
  std::string text = Run("settings show").Out;
  EXPECT_NE(text.find("FlashName=K9F1G08 MainFlashId=ECF10095 ExtFlashId=00"), std::string::npos)
      << text;
}

TEST_F(CliTest, BadInputIsRefusedAndTheFileLeftUntouched) {
  ASSERT_EQ(Run("settings init").Status, 0);
  std::string before = Slurp(dir_ / kSettingsFileName);
  // Each of these is wrong in its own way: an unknown field or command, a number too large for its
  // field, a word for a number, a flag other than 0 or 1, a missing argument, a bad hex digit. All
  // end with status 2 and a message.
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
  // Status 1 is for a well-formed command that fails at its work, here on a file that is not
  // there; 2 is for input that is refused.
  EXPECT_EQ(Run("settings show missing.dll").Status, 1);
  EXPECT_EQ(Run("settings --help").Status, 0);
}

// What the settings page cannot hold the command refuses too: exit 2, a message naming the
// field, what was given and what is allowed, and the file byte for byte as it was.
TEST_F(CliTest, ValuesThePageCannotHoldAreRefused) {
  ASSERT_EQ(Run("settings init").Status, 0);
  // The library cases need a row 0 in both libraries, or they would be refused for the missing row
  // and not for the value.
  ASSERT_EQ(Run("library code add").Status, 0);
  ASSERT_EQ(Run("library flash add").Status, 0);
  // Sets up the conflict for the Zone1WriteProtect case: 1 is a legal value there until the zone
  // is bootable.
  ASSERT_EQ(Run("settings set Bootable 1").Status, 0);
  std::string before = Slurp(dir_ / kSettingsFileName);
  // Each row holds the command, the field with the value as it was typed, and a part of the
  // message that says what is allowed or what to do first.
  const char* cases[][3] = {
      {"settings set FormatMode 5", "FormatMode: '5'", "2 (fast format)"},
      {"settings set FlashCount 0", "FlashCount: '0'", "1 to 8"},
      {"settings set FlashCount 9", "FlashCount: '9'", "1 to 8"},
      {"settings set ZoneCount 7", "ZoneCount: '7'", "capacity percentages"},
      {"settings set Zone1Percent 150", "Zone1Percent: '150'", "0 to 100"},
      {"settings set Zone1WriteProtect 1", "Zone1WriteProtect: '1'", "set Bootable 0 first"},
      {"settings set VendorText 'longer than 8'", "VendorText: 'longer than 8'", "up to 8"},
      {"library flash set 0 MainFlashId ZZ", "MainFlashId: 'ZZ'", "up to 8 hex digits"},
      {"library flash set 0 FlashSpeed 0x3", "FlashSpeed: '0x3'", "1 to 44"},
      {"library code length 0 32", "KB: 32", "0 to 24 KB"},
  };
  for (const auto& [args, named, allowed] : cases) {
    Result r = Run(args);
    EXPECT_EQ(r.Status, 2) << args;
    EXPECT_NE(r.Err.find(named), std::string::npos) << args << ": " << r.Err;
    EXPECT_NE(r.Err.find(allowed), std::string::npos) << args << ": " << r.Err;
  }
  EXPECT_TRUE(Slurp(dir_ / kSettingsFileName) == before);
}

TEST_F(CliTest, NamedValuesDescribeAndCheck) {
  ASSERT_EQ(Run("settings init").Status, 0);
  // A choice can be given by its name as well as by its number: fast is 2, removable disk is 128
  // and 4Hz is 1.
  for (const char* args :
       {"settings set FormatMode fast", "settings set Zone1Type 'removable disk'",
        "settings set Zone1Percent 100", "settings set WorkLed 4Hz"}) {
    Result r = Run(args);
    ASSERT_EQ(r.Status, 0) << args << ": " << r.Err;
  }
  // Going from fast to low-level format also turns KeepOldBadBlocks off. The command reports such
  // a change to a second field on stderr, so that it does not pass unseen.
  Result set = Run("settings set FormatMode 1");
  EXPECT_NE(set.Err.find("KeepOldBadBlocks: 1 (yes) -> 0 (no)"), std::string::npos) << set.Err;
  std::string shown = Run("settings show").Out;
  // No command here sets ZoneCount; it follows from the capacity percentages, and 100 for zone 1
  // gives one zone. FlashTypeIndex still has its default.
  for (const char* line :
       {"FormatMode = 1 (low-level format)\n", "Zone1Type = 128 (removable disk)\n",
        "ZoneCount = 1 (user zone)\n", "WorkLed = 1 (4Hz)\n", "FlashTypeIndex = 255 (none)\n"}) {
    EXPECT_NE(shown.find(line), std::string::npos) << line << shown;
  }
  EXPECT_EQ(Run("settings get FormatMode").Out, "1\n");

  Result one = Run("settings describe Zone1Type");
  EXPECT_EQ(one.Status, 0);
  EXPECT_NE(one.Out.find("133 = CD-ROM"), std::string::npos) << one.Out;
  EXPECT_NE(one.Out.find("default: 0"), std::string::npos) << one.Out;
  Result all = Run("settings describe");
  for (const FieldInfo& f : OptionFields()) {
    // The line break in front and the blank behind tie the match to a whole name at the start of a
    // line, so a name inside another one or in a description does not count. The first line has no
    // break before it, hence the one added to the output.
    EXPECT_NE(("\n" + all.Out).find(std::string("\n") + f.Name + " "), std::string::npos) << f.Name;
  }
  EXPECT_EQ(Run("settings describe NoSuchField").Status, 2);

  // No libraries yet: production would fail, and says why.
  Result check = Run("settings check");
  // The check found errors, so it ends with 2; its findings are its result and go to stdout.
  EXPECT_EQ(check.Status, 2);
  EXPECT_NE(check.Out.find("error: the flash library is empty"), std::string::npos) << check.Out;
}

// Field names as an operator types them: any case is the field; a near miss is named.
TEST_F(CliTest, FieldNamesAreTakenAsTyped) {
  ASSERT_EQ(Run("settings init").Status, 0);
  // The value's name is matched in any case too, so LOW is taken as format mode 1.
  Result set = Run("settings set formatmode LOW");
  ASSERT_EQ(set.Status, 0) << set.Err;
  EXPECT_EQ(Run("settings get FORMATMODE").Out, "1\n");
  EXPECT_EQ(Run("settings describe zone1type").Status, 0);
  // Near misses are refused with a hint and never taken as the field meant. They cover a letter
  // left out and two letters swapped, the latter in lower case as well.
  const struct {
    const char* Args;
    const char* Hint;
  } misses[] = {
      {"settings set FormatMod 2", "did you mean 'FormatMode'?"},
      {"settings get zone1lable", "did you mean 'Zone1Label'?"},
      {"settings set Flashcont 2", "did you mean 'FlashCount'?"},
  };
  for (const auto& miss : misses) {
    Result r = Run(miss.Args);
    EXPECT_EQ(r.Status, 2) << miss.Args;
    EXPECT_NE(r.Err.find(miss.Hint), std::string::npos) << miss.Args << ": " << r.Err;
  }
  // No field is close to this name, and a far-fetched suggestion would mislead, so the refusal
  // comes without one.
  Result far = Run("settings set Colour 2");
  EXPECT_EQ(far.Status, 2);
  EXPECT_EQ(far.Err.find("did you mean"), std::string::npos) << far.Err;
}

TEST_F(CliTest, VersionIsTheProjects) {
  Result r = Run("--version");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, std::string("tamblin ") + TAMBLIN_VERSION + "\n");
}

// A station that is not there is no station: nothing is made and the way to make one named.
TEST_F(CliTest, ProduceWithoutAStationCreatesNothing) {
  // The bay is there, so the station is the one thing wrong in each command.
  fs::create_directory(dir_ / "bay");
  fs::create_directory(dir_ / "empty");
  for (const char* args : {"produce --station no-such --bay bay",
                           "produce --station empty --bay bay", "settings check --station empty"}) {
    Result r = Run(args);
    EXPECT_EQ(r.Status, 2) << args;
    // Both streams are searched because the check writes its findings to stdout, while refusals
    // come on stderr.
    EXPECT_NE((r.Err + r.Out).find("tamblin settings init"), std::string::npos) << args << r.Err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "no-such"));
  EXPECT_TRUE(fs::is_empty(dir_ / "empty"));
  EXPECT_TRUE(fs::is_empty(dir_ / "bay"));
}

TEST_F(CliTest, LibraryEditsAndRefusals) {
  ASSERT_EQ(Run("settings init").Status, 0);
  // An add prints the number of its new row, which the other library commands take to name it.
  EXPECT_EQ(Run("library code add").Out, "0\n");
  EXPECT_EQ(Run("library flash add").Out, "0\n");
  EXPECT_EQ(Run("library flash set 0 MainFlashId ECDA1095").Status, 0);
  EXPECT_EQ(Run("library flash set 0 FlashName K9K8G08").Status, 0);
  // Fields that nobody has set show as zeros. Both code indexes are 0, so this flash type uses
  // code type 0, which matters for the delete at the end.
  EXPECT_EQ(Run("library flash list").Out, "0  K9K8G08  ID ECDA1095  0x0x0  code 0  scan code 0\n");

  // A row is a whole decimal number of a used row: an empty one is not row 0, whose code
  // type would take flash type 0 with it.
  std::string before = Slurp(dir_ / kSettingsFileName);
  // Many of these would turn into row 0, a used row, if the number were read loosely: the empty
  // text, ' 0', +0 and 0x0. 4294967296 is 2 to the power of 32, which is 0 when cut to 32 bits,
  // and the number of twenty nines does not even fit in 64 bits.
  for (const char* bad :
       {"library flash set 0 BlocksPerChip 4k", "library flash set 3 Cache 1",
        "library code rename 5 x", "library flash set 0 NoSuchField 1", "library code delete ''",
        "library flash delete ''", "library flash set '' FlashName x", "library code rename '' x",
        "library code length '' 3", "library code length 0 ''", "library code length 0 0x10",
        "library code delete ' 0'", "library code delete 0x0", "library code delete +0",
        "library flash delete 1", "library code delete 4294967296",
        "library code delete 99999999999999999999"}) {
    Result r = Run(bad);
    EXPECT_EQ(r.Status, 2) << bad;
    EXPECT_FALSE(r.Err.empty()) << bad;
  }
  EXPECT_TRUE(Slurp(dir_ / kSettingsFileName) == before);

  // A delete asks first, as the window does; only "y" or "yes" deletes.
  auto answered = [&](const std::string& args, const std::string& answer) {
    // The unnamed stream closes at the end of the statement, so the answer is on disk before the
    // shell opens it as the command's input.
    std::ofstream(dir_ / "answer.txt") << answer;
    return Run(args + " < answer.txt");
  };
  // The last answer is an empty file: input that ends without an answer is a no as well, so a
  // script without a terminal deletes nothing.
  for (const char* answer : {"n\n", "\n", "no thanks\n", ""}) {
    Result r = answered("library code delete 0", answer);
    EXPECT_EQ(r.Status, 2) << answer;
    EXPECT_NE(r.Err.find("Delete selected code type? [y/N]"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("nothing deleted"), std::string::npos) << r.Err;
  }
  EXPECT_TRUE(Slurp(dir_ / kSettingsFileName) == before);
  EXPECT_NE(answered("library flash delete 0", "n\n").Err.find("Delete selected flash type?"),
            std::string::npos);
  // The answer is taken in any case. Flash type 0 points at the code type being deleted, so it
  // goes too, and the output tells the operator about the second row.
  EXPECT_EQ(answered("library code delete 0", "YES\n").Out,
            "flash type 0 used it and was deleted too\n");
  EXPECT_EQ(Run("library flash list").Out, "");
}

// An unreadable settings file is an error, not a station with empty settings. Mode 000
// stops anyone but root, so the commands run as an ordinary user.
TEST_F(CliTest, FlashWritesReadsBackAndErasesABlockOfABaysDrive) {
  // A page is 4 sectors of 512 bytes, so 2048, and a block is 64 pages, so 131,072 bytes. The
  // sizes expected below come from this.
  ASSERT_EQ(Run("sim create bay --drives 1 --blocks 1024 --pages 64 --sectors 4").Status, 0);
  // 3000 is not a multiple of the page size, so the data ends inside page 1.
  std::string data(3000, '\0');
  // Neighbouring bytes differ, so data that is shifted or swapped does not compare equal. The
  // first ones are 01, 0E, 1B and 28 in hex.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
  std::ofstream(dir_ / "in.bin", std::ios::binary) << data;

  // The file goes over the block's start; page 0 and 1 come back.
  Result r =
      Run("flash write --bay bay --drive 1 --chip 0 --block 5 --count 2 -i in.bin -o back.bin");
  ASSERT_EQ(r.Status, 0) << r.Err;
  std::string back = Slurp(dir_ / "back.bin");
  ASSERT_EQ(back.size(), 2u * 2048);
  EXPECT_EQ(back.substr(0, data.size()), data);
  // The data fills page 0 and 952 bytes of page 1. The other 1096 bytes of the two pages must read
  // as FF, the state of erased flash.
  EXPECT_EQ(back.substr(data.size()), std::string(back.size() - data.size(), '\xFF'));

  // Kept in the bay: a later read sees it, here as hex from its raw byte offset.
  r = Run("flash read --bay bay --drive 1 --block 5 --page 0 --count 1 --hex");
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The offset is counted from the start of the chip: block 5 times 64 pages times 2048 bytes is
  // 655,360, or A0000 in hex.
  EXPECT_EQ(r.Out.substr(0, 30), "000A0000  01 0E 1B 28 35 42 4F");

  ASSERT_EQ(Run("flash erase --bay bay --drive 1 --block 5").Status, 0);
  // 100 pages are more than the block has. The read goes on with 64, says so on stderr and still
  // ends with 0, so the file below is exactly one block long.
  r = Run("flash read --bay bay --drive 1 --block 5 --count 100 -o erased.bin");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("count clamped to a block's 64 pages"), std::string::npos);
  EXPECT_EQ(Slurp(dir_ / "erased.bin"), std::string(64 * 2048, '\xFF'));

  // Blocks count from 0, so 1023 is the last one and 1024 the first that is refused. That is a
  // failure at the work and gives 1, while a drive the bay does not have gives 2.
  r = Run("flash read --bay bay --drive 1 --block 1024");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("BlkNo 1024 is beyond the chip's 1024 blocks"), std::string::npos);
  EXPECT_EQ(Run("flash read --bay bay --drive 2").Status, 2);
}

TEST_F(CliTest, UnreadableSettingsAreAnError) {
  ASSERT_EQ(Run("settings init").Status, 0);
  fs::permissions(dir_ / kSettingsFileName, fs::perms::none);
  // The add is in the list because it would do the most harm: if it took the unreadable file for
  // an empty one, it could save that over the station's settings.
  for (const char* args : {"settings show", "settings show --json", "settings get FlashCount",
                           "library code list", "library flash list", "library code add"}) {
    Result r = RunUnprivileged(args);
    EXPECT_EQ(r.Status, 1) << args;
    // Nothing may go to stdout, or a script would take the failed read for an empty library or a
    // value.
    EXPECT_EQ(r.Out, "") << args;
    EXPECT_NE(r.Err.find("cannot read settings.dll: Permission denied"), std::string::npos)
        << args << ": " << r.Err;
  }
}

// A settings file the operator may read but not write would lose the serial counter: the
// check, and so produce, refuse before any drive is touched; once writable, it passes.
TEST_F(CliTest, UnwritableSettingsStopProductionBeforeItStarts) {
  // A complete station leaves the permissions as the only thing the check can object to.
  ASSERT_TRUE(testing::WriteReadyStation(dir_));
  fs::create_directory(dir_ / "bay");
  for (const char* args : {"settings check", "produce --bay bay"}) {
    Result r = RunUnprivileged(args);
    EXPECT_EQ(r.Status, 2) << args;
    EXPECT_NE((r.Out + r.Err).find("settings.dll cannot be written"), std::string::npos)
        << args << ": " << r.Out << r.Err;
  }
  // Nothing but the permissions changes here, so the pass that follows ties the refusals above to
  // them.
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(dir_ / kSettingsFileName, fs::perms::all);
  Result r = RunUnprivileged("settings check");
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
}

// Library names are typed as UTF-8 and stored in the record's code page, as option texts
// are, and cut on a character boundary with a note.
TEST_F(CliTest, LibraryNamesAreStoredAsGbk) {
  ASSERT_EQ(Run("settings init").Status, 0);
  ASSERT_EQ(Run("library code add").Status, 0);
  ASSERT_EQ(Run("library flash add").Status, 0);
  Result r = Run("library code rename 0 固件");
  ASSERT_EQ(r.Status, 0) << r.Err;
  // A name that fits is stored without a note, so the note means that something was lost.
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(Run("library code list").Out, "0  固件  4 KB\n");
  auto s = ProductionSettings::Create();
  ASSERT_TRUE(LoadSettings(*s, dir_ / kSettingsFileName));
  // Two characters make four bytes in GBK; in UTF-8 they would be six.
  EXPECT_EQ(s->CodeTypes[0].CodeName(), "\xB9\xCC\xBC\xFE");

  // In GBK this is 1 byte and 20 times 2, so 41 in all, too long for the field. The single byte in
  // front puts each character at an odd offset, so a cut at an even length would split one.
  std::string long_name = "a";
  for (int i = 0; i < 20; ++i) long_name += "闪";
  r = Run("library flash set 0 FlashName " + long_name);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("cut to 29 bytes"), std::string::npos) << r.Err;
  // The 29 bytes kept are the a and 14 whole characters. The list prints UTF-8, where each of
  // these takes three bytes, hence 1 + 14 * 3 here.
  EXPECT_EQ(Run("library flash list").Out, "0  " + long_name.substr(0, 1 + 14 * 3) +
                                               "  ID 00000000  0x0x0  code 0  scan code 0\n");

  std::string before = Slurp(dir_ / kSettingsFileName);
  // Two ways a name can have no GBK form: the byte FF, which the shell's printf makes, is not
  // valid UTF-8, and the emoji is valid but has no place in the code page.
  for (const char* bad :
       {"library code rename 0 \"$(printf '\\377')\"", "library code rename 0 😀"}) {
    r = Run(bad);
    EXPECT_EQ(r.Status, 2) << bad;
    EXPECT_NE(r.Err.find("GBK"), std::string::npos) << bad << ": " << r.Err;
  }
  EXPECT_TRUE(Slurp(dir_ / kSettingsFileName) == before);
}

// The library commands as the README writes them: --settings after the action.
TEST_F(CliTest, LibraryCommandsAsTheReadmeWritesThem) {
  ASSERT_EQ(Run("settings init f.dll").Status, 0);
  // The image is 20 KB, more than the 16 KB the row is set to before the load. Afterwards the row
  // still shows 16 KB, and its name is the file's without the extension, in place of boot.
  std::ofstream(dir_ / "FW_V1.img", std::ios::binary) << std::string(20 * 1024, 'F');
  const char* steps[][2] = {
      {"library code add --settings f.dll", "0\n"},
      {"library code rename 0 boot --settings f.dll", ""},
      {"library code length 0 16 --settings f.dll", ""},
      {"library code load 0 FW_V1.img --settings f.dll", ""},
      {"library code list --settings f.dll", "0  FW_V1  16 KB\n"},
      {"library flash add --settings f.dll", "0\n"},
      {"library flash set 0 MainFlashId ECDA1095 --settings f.dll", ""},
      {"library flash list --settings f.dll",
       "0  not_named_flash_type0  ID ECDA1095  0x0x0  code 0  scan code 0\n"},
      {"library flash delete 0 --yes --settings f.dll", ""},
      {"library code --settings f.dll list", "0  FW_V1  16 KB\n"},
      {"library code delete 0 -y --settings f.dll", ""},
      {"library code list --settings f.dll", ""},
  };
  // The steps share one file and build on each other, so their order matters. The flash type is
  // deleted before the code type it uses; the other way round the delete would print a line about
  // it.
  for (const auto& [args, out] : steps) {
    Result r = Run(args);
    EXPECT_EQ(r.Status, 0) << args << ": " << r.Err;
    EXPECT_EQ(r.Out, out) << args;
  }
  // Each step named its file, so the default one must not have appeared.
  EXPECT_FALSE(fs::exists(dir_ / kSettingsFileName));
}

TEST_F(CliTest, MessageByLocale) {
  // Without a setting the text is English. LANG chooses the language, and both --locale and
  // TAMBLIN_LCID win over it; 1028 is traditional Chinese and 1033 is US English.
  EXPECT_EQ(Run("message 0x8101").Out, "Cancel\n");
  EXPECT_EQ(Run("message 0x8101", "LANG=zh_CN.UTF-8").Out, "量产进程被用户终止\n");
  EXPECT_EQ(Run("message 0x8101 --locale 1028", "LANG=zh_CN.UTF-8").Out, "量產進程被用戶終止\n");
  EXPECT_EQ(Run("message 0x8101", "LANG=zh_CN.UTF-8 TAMBLIN_LCID=1033").Out, "Cancel\n");
  // Raw output is the table's own bytes without a line end: A3 AC is the full-width comma in GBK.
  // The normal output below has it as UTF-8 and ends the line.
  EXPECT_EQ(Run("message 0x801D --locale 1033 --raw").Out, "Detecting\xA3\xACplesae wait...");
  EXPECT_EQ(Run("message 0x801D --locale 1028").Out, "Detecting，plesae wait...\n");
  // 0 is a known number with an empty text, so it prints an empty line, unlike the unknown numbers
  // further down.
  EXPECT_EQ(Run("message 0").Out, "\n");
  // A small number is a system error, and its text comes from the C library.
  EXPECT_EQ(Run("message 2").Out, std::string(std::strerror(2)) + "\n");
  // A number no table holds is an error, not an empty line.
  for (const char* none : {"message 99999", "message 0x8000", "message 0xFFFFFFFF"}) {
    Result r = Run(none);
    EXPECT_EQ(r.Status, 2) << none;
    EXPECT_EQ(r.Out, "") << none;
    EXPECT_NE(r.Err.find("no table holds"), std::string::npos) << none << ": " << r.Err;
  }
}

TEST_F(CliTest, UdevRulesPrintedInstalledAndRefused) {
  // The ID is typed in capitals but must come out in lower case: the kernel shows these attributes
  // in lower case and udev compares them exactly.
  Result printed = Run("udev rules --group ops --usb-id ABCD:1234");
  EXPECT_EQ(printed.Status, 0) << printed.Err;
  EXPECT_NE(printed.Out.find("ATTRS{idVendor}==\"abcd\", ATTRS{idProduct}==\"1234\", "
                             "GROUP=\"ops\""),
            std::string::npos)
      << printed.Out;
  Result installed = Run("udev install --file rules.d/70-tamblin.rules");
  EXPECT_EQ(installed.Status, 1);  // its folder is missing: nothing written
  fs::create_directory(dir_ / "rules.d");
  installed = Run("udev install --file rules.d/70-tamblin.rules");
  EXPECT_EQ(installed.Status, 0) << installed.Err;
  // Installing writes the same text that the command prints, so an operator can read the rules
  // beforehand.
  EXPECT_EQ(Slurp(dir_ / "rules.d" / "70-tamblin.rules"), Run("udev rules").Out);
  // A quote in the group name would end the GROUP value and let the rest add a RUN key to the
  // rule. The last ID lacks the colon between vendor and product.
  for (const char* bad : {"--group disk", "--group 'a\" RUN+=\"x'", "--usb-id 12345678"}) {
    Result r = Run(std::string("udev install --file rules.d/x.rules ") + bad);
    EXPECT_EQ(r.Status, 2) << bad;
    EXPECT_FALSE(r.Err.empty()) << bad;
  }
  // The folder exists by now, so the file is absent because the input was refused before anything
  // was written.
  EXPECT_FALSE(fs::exists(dir_ / "rules.d" / "x.rules"));
}

}  // namespace
}  // namespace tamblin
