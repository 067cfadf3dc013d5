/*
 * Drives the code library page and the flash library page through their public calls and checks
 * what they show and store. Each test fills a page from a settings record, makes the calls that
 * stand for clicks and typing, then compares the state from Get() and, in places, the record. The
 * record is what the two pages have in common. After a code type is deleted the test itself passes
 * the removed flash row on to the flash page, and after a rename it tells that page to take up the
 * code names again.
 */
#include "app/library_pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamblin {
namespace {

namespace fs = std::filesystem;

class LibraryPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name in the path keeps the tests of this fixture out of each other's directories,
    // which matters because TearDown removes the whole tree.
    dir_ = fs::temp_directory_path() /
           ("tamblin-library-pages-" +
            std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Fills the file with bytes that count up from first and wrap at 256, so a test can work out the
  // byte at an offset: with first 1, offset 4095 holds 4096 mod 256, which is 0.
  fs::path File(const std::string& name, std::size_t size, uint8_t first) {
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + i);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a page opens the path.
    std::ofstream(dir_ / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(size));
    return dir_ / name;
  }

  // GoogleTest builds a new fixture object for every test, so rows added in one test do not reach
  // another.
  std::unique_ptr<ProductionSettings> s_ = ProductionSettings::Create();
  CodeLibraryPage code_;
  FlashLibraryPage flash_;
  fs::path dir_;
};

TEST_F(LibraryPagesTest, CodeAddOnAnEmptyLibraryAndTheRowLimit) {
  code_.Fill(*s_);
  EXPECT_EQ(code_.Get().Selection, -1);
  EXPECT_FALSE(code_.Get().DeleteEnabled);
  EXPECT_FALSE(code_.Get().LoadEnabled);
  code_.Add(*s_);
  // The reference is read again after later Add and Delete calls and must then show the new
  // values, so Get() has to hand out the page's live state and not a copy.
  const auto& st = code_.Get();
  EXPECT_EQ(st.Names, std::vector<std::string>{"not_named_code_type0"});
  EXPECT_EQ(st.Selection, 0);
  EXPECT_EQ(st.NameText, "not_named_code_type0");
  EXPECT_EQ(st.LengthText, "4");
  EXPECT_EQ(s_->CodeTypes[0].CodeLength(), 4);
  // A length of 4 goes with 4096 image bytes, so one unit of length is 1024 bytes.
  EXPECT_EQ(st.Image, std::vector<uint8_t>(4096, 0));
  EXPECT_TRUE(st.DeleteEnabled && st.LoadEnabled && st.AddEnabled);

  // Row 0 exists already, so 87 more make 88, the count at which adding is switched off.
  for (int i = 1; i < 88; ++i) code_.Add(*s_);
  EXPECT_EQ(st.Names.size(), 88u);
  EXPECT_FALSE(st.AddEnabled);
  code_.Delete(*s_);
  EXPECT_TRUE(st.AddEnabled);
  EXPECT_EQ(st.Selection, 86);  // the last deleted: the one before it
}

TEST_F(LibraryPagesTest, CodeLengthAndNameRules) {
  code_.Fill(*s_);
  code_.Add(*s_);
  struct Case {
    const char* Typed;
    const char* Shown;
    int Stored;
    bool Error;
  };
  // The cases run in order on one row. "30" and "99" are cut to 24, and the blank text is an error
  // that leaves the 0 stored by the case before it. The accepted "99" must also clear that error.
  for (const Case& c : std::vector<Case>{{"30", "24", 24, false},
                                         {"24", "24", 24, false},
                                         {"7", "7", 7, false},
                                         {"0", "0", 0, false},
                                         {"", "", 0, true},  // the row keeps its length
                                         {"99", "24", 24, false}}) {
    code_.LengthChange(*s_, c.Typed);
    EXPECT_EQ(code_.Get().LengthText, c.Shown) << c.Typed;
    EXPECT_EQ(s_->CodeTypes[0].CodeLength(), c.Stored) << c.Typed;
    EXPECT_EQ(!code_.Get().Error.empty(), c.Error) << c.Typed;
  }

  code_.NameChange(*s_, "FW one");
  EXPECT_EQ(code_.Get().Names[0], "FW one");
  // While the user is still typing, the text box may stay blank although the record already holds
  // the fallback name, here without a row number. Leaving the box, in NameExit, puts the stored
  // name into it.
  code_.NameChange(*s_, "");
  EXPECT_EQ(code_.Get().NameText, "");
  EXPECT_EQ(code_.Get().Names[0], "not_named_code_type");  // never empty in the record
  code_.NameExit(*s_);
  EXPECT_EQ(code_.Get().NameText, "not_named_code_type");
}

TEST_F(LibraryPagesTest, CodeLoadReadsUpToTheRowsLengthAndNamesTheRow) {
  code_.Fill(*s_);
  code_.Add(*s_);
  // The row's length of 4 allows 4096 bytes, so the rest of the 10240 is not taken. The row name
  // is the file name up to its first dot, hence "FW_V1" and not "FW_V1.2".
  code_.Load(*s_, File("FW_V1.2.img", 10240, 1));
  const auto& st = code_.Get();
  EXPECT_EQ(st.Names[0], "FW_V1");
  ASSERT_EQ(st.Image.size(), 4096u);
  EXPECT_EQ(st.Image[0], 1);
  EXPECT_EQ(st.Image[4095], static_cast<uint8_t>(1 + 4095));
  // A short file replaces its own bytes only.
  code_.Load(*s_, File("short.img", 1000, 100));
  // Offset 999 comes from the short file, 1099 mod 256 = 75, while offset 1000 is left from the
  // first one, 1001 mod 256 = 233.
  EXPECT_EQ(st.Image[999], static_cast<uint8_t>(100 + 999));
  EXPECT_EQ(st.Image[1000], static_cast<uint8_t>(1 + 1000));
  // A file that cannot be opened changes nothing.
  code_.Load(*s_, dir_ / "missing.img");
  EXPECT_FALSE(st.Error.empty());
  EXPECT_EQ(st.Names[0], "short");
}

TEST_F(LibraryPagesTest, CodeDeleteTakesTheFirstFlashTypeThatUsesItAndTheFlashPageFollows) {
  code_.Fill(*s_);
  for (int i = 0; i < 4; ++i) code_.Add(*s_);
  flash_.Fill(*s_);
  for (int i = 0; i < 9; ++i) flash_.Add(*s_);
  // Two flash types use code type 2, so the test can tell that only the first of them, row 5, goes
  // with it.
  for (int row : {5, 7}) {
    flash_.Select(*s_, row);
    flash_.SetCodeType(*s_, 2);
  }
  flash_.Select(*s_, 7);
  code_.Select(*s_, 2);
  LibraryResult r = code_.Delete(*s_);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Row, 5);
  // The flash page learns of the removal only through this call. Its selection was row 7, above
  // the removed row 5, so it has to move to 6 to stay on the same flash type.
  flash_.RowRemoved(*s_, r.Row);
  EXPECT_EQ(flash_.Get().Names.size(), 8u);
  EXPECT_EQ(flash_.Get().Selection, 6);  // the same flash type, one row up
  EXPECT_EQ(flash_.Get().Texts.at("FlashName"), "not_named_flash_type7");
  EXPECT_EQ(s_->FlashTypes[6].CodeTypeIndex(), 2);
  EXPECT_EQ(flash_.Get().CodeNames.size(), 3u);
  // Three code types are left, rows 0 to 2, so the selection can stay at 2, now on the former row
  // 3.
  EXPECT_EQ(code_.Get().Selection, 2);

  // The last one deleted selects the one before; the only one empties the page.
  code_.Select(*s_, 2);
  code_.Delete(*s_);
  EXPECT_EQ(code_.Get().Selection, 1);
  code_.Delete(*s_);
  code_.Delete(*s_);
  EXPECT_TRUE(code_.Get().Names.empty());
  EXPECT_EQ(code_.Get().Selection, -1);
  EXPECT_FALSE(code_.Get().DeleteEnabled || code_.Get().LoadEnabled);
  EXPECT_TRUE(code_.Get().Image.empty());
}

TEST_F(LibraryPagesTest, FlashFieldRules) {
  flash_.Fill(*s_);
  flash_.Add(*s_);
  // A reference into the record, so the Stored functions below read the value as it is after each
  // edit.
  const FlashTypeEntry& f = s_->FlashTypes[0];
  struct Case {
    const char* Field;
    const char* Typed;
    std::optional<std::string> Replaced;
    // The result is 64 bits wide because an ID such as 0xECDA1095 does not fit a signed 32-bit
    // integer.
    std::function<int64_t()> Stored;
    int64_t Expected;
    bool Error;
  };
  // Order matters, since a refused or blank entry can keep what an earlier case stored. FlashSpeed
  // takes decimal digits but stores them as hex digits, so "20" becomes 0x20, and the blank after
  // it leaves 0x20 in place.
  const std::vector<Case> cases = {
      {"SectorsPerPage", "", {}, [&] { return f.SectorsPerPage(); }, 4, false},
      {"BlocksPerScanStep", "", {}, [&] { return f.BlocksPerScanStep(); }, 1, false},
      {"PagePerBlock", "", {}, [] { return 0; }, 0, true},  // no such field
      {"PagesPerBlock", "", {}, [&] { return f.PagesPerBlock(); }, 0, false},
      {"PagesPerBlock", "64", {}, [&] { return f.PagesPerBlock(); }, 64, false},
      // Cut to 8 bits by the original; refused here, the field keeps 64.
      {"PagesPerBlock", "256", {}, [&] { return f.PagesPerBlock(); }, 64, true},
      {"MainFlashId", "ECDA1095", {}, [&] { return f.MainFlashId(); }, 0xECDA1095, false},
      {"FlashSpeed", "20", {}, [&] { return f.FlashSpeed(); }, 0x20, false},
      {"FlashSpeed", "", {}, [&] { return f.FlashSpeed(); }, 0x20, false},
      // The page's spin holds 1 to 44 only, in digits.
      {"FlashSpeed", "45", {}, [&] { return f.FlashSpeed(); }, 0x20, true},
      {"FlashSpeed", "1A", {}, [&] { return f.FlashSpeed(); }, 0x20, true},
      {"FlashSpeed", "0", {}, [&] { return f.FlashSpeed(); }, 0x20, true},
      {"FlashSpeed", "44", {}, [&] { return f.FlashSpeed(); }, 0x44, false},
      {"RangeEnd1[2]", "", std::string("0"), [&] { return f.RangeEnd1(2); }, 0, false},
      {"RangeStart0[1]", "300", {}, [&] { return f.RangeStart0(1); }, 300, false},
      {"ReservedBlocks", "1A", {}, [&] { return f.ReservedBlocks(); }, 0, true},
  };
  for (const Case& c : cases) {
    std::optional<std::string> replaced = flash_.SetText(*s_, c.Field, c.Typed);
    EXPECT_EQ(replaced, c.Replaced) << c.Field << " '" << c.Typed << "'";
    EXPECT_EQ(c.Stored(), c.Expected) << c.Field << " '" << c.Typed << "'";
    EXPECT_EQ(!flash_.Get().Error.empty(), c.Error) << c.Field << " '" << c.Typed << "'";
  }
  // The ID lies in the record with its lowest byte first, from byte 31 on.
  const uint8_t id_bytes[4] = {0x95, 0x10, 0xDA, 0xEC};
  EXPECT_EQ(0, std::memcmp(f.Bytes + 31, id_bytes, 4));

  // Shown again as the page writes them: 8, 2 and 2 hex digits, the rest in decimal.
  flash_.SetText(*s_, "ExtFlashId", "4");
  flash_.SetText(*s_, "FlashSpeed", "3");
  flash_.SetText(*s_, "BlocksPerChip", "4096");
  flash_.SetCheck(*s_, "DoubleDie", true);
  // Selecting the row again rewrites the texts from the record, which turns the typed "4" and "3"
  // into "04" and "03".
  flash_.Select(*s_, 0);
  const auto& t = flash_.Get().Texts;
  EXPECT_EQ(t.at("MainFlashId"), "ECDA1095");
  EXPECT_EQ(t.at("ExtFlashId"), "04");
  EXPECT_EQ(t.at("FlashSpeed"), "03");
  EXPECT_EQ(t.at("BlocksPerChip"), "4096");
  EXPECT_EQ(t.at("RangeStart0[1]"), "300");
  EXPECT_TRUE(flash_.Get().Checks.at("DoubleDie"));

  flash_.SetText(*s_, "FlashName", "");
  EXPECT_EQ(flash_.Get().Names[0], "not_named_flash_type");
}

TEST_F(LibraryPagesTest, FlashListSelectionAndButtons) {
  flash_.Fill(*s_);
  EXPECT_FALSE(flash_.Get().DeleteEnabled);
  for (int i = 0; i < 218; ++i) flash_.Add(*s_);
  EXPECT_FALSE(flash_.Get().AddEnabled);
  EXPECT_EQ(flash_.Get().Names[217], "not_named_flash_type217");
  flash_.Select(*s_, 3);
  flash_.SetText(*s_, "RangeEnd0[3]", "77");
  flash_.Select(*s_, 4);
  // Row 4 must show its own 0, not the 77 just typed for row 3.
  EXPECT_EQ(flash_.Get().Texts.at("RangeEnd0[3]"), "0");
  flash_.Select(*s_, 3);
  EXPECT_EQ(flash_.Get().Texts.at("RangeEnd0[3]"), "77");

  flash_.Select(*s_, 217);
  flash_.Delete(*s_);
  EXPECT_TRUE(flash_.Get().AddEnabled);
  EXPECT_EQ(flash_.Get().Selection, 216);
  while (!flash_.Get().Names.empty()) flash_.Delete(*s_);
  EXPECT_EQ(flash_.Get().Selection, -1);
  EXPECT_FALSE(flash_.Get().DeleteEnabled);
}

TEST_F(LibraryPagesTest, CodeListsFollowTheCodeLibraryOnSubPageChange) {
  code_.Fill(*s_);
  code_.Add(*s_);
  code_.Add(*s_);
  flash_.Fill(*s_);
  flash_.Add(*s_);
  flash_.SetScanCode(*s_, 1);
  code_.Select(*s_, 1);
  code_.NameChange(*s_, "scan");
  // The rename came after the flash page was filled. The refreshed list must carry the new name
  // and leave the chosen rows, 1 for the scan code and 0 for the code type, as they were.
  flash_.CodeListsChange(*s_);
  EXPECT_EQ(flash_.Get().CodeNames, (std::vector<std::string>{"not_named_code_type0", "scan"}));
  EXPECT_EQ(flash_.Get().ScanCode, 1);
  EXPECT_EQ(flash_.Get().CodeType, 0);
}

}  // namespace
}  // namespace tamblin
