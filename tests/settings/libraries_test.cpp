#include "settings/libraries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace tamblin {
namespace {

TEST(CodeLibrary, AddRenameLengthAndLimits) {
  auto s = ProductionSettings::Create();
  LibraryResult r = AddCodeType(*s);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Row, 0);
  EXPECT_EQ(s->CodeTypes[0].CodeName(), "not_named_code_type0");
  EXPECT_EQ(s->CodeTypes[0].CodeLength(), 4);
  EXPECT_TRUE(SetCodeLength(*s, 0, 24).Ok);
  EXPECT_EQ(s->CodeTypes[0].CodeLength(), 24);
  EXPECT_FALSE(SetCodeLength(*s, 0, 32).Ok) << "refused, not cut to 24 without a word";
  EXPECT_EQ(s->CodeTypes[0].CodeLength(), 24);
  EXPECT_TRUE(RenameCodeType(*s, 0, "").Ok);
  EXPECT_EQ(s->CodeTypes[0].CodeName(), "not_named_code_type");
  EXPECT_TRUE(RenameCodeType(*s, 0, std::string(70, 'x')).Ok);
  EXPECT_EQ(s->CodeTypes[0].CodeName(), std::string(60, 'x'));
  EXPECT_FALSE(RenameCodeType(*s, 1, "beyond the used rows").Ok);

  for (int i = 1; i < 88; ++i) ASSERT_TRUE(AddCodeType(*s).Ok) << i;
  EXPECT_EQ(s->CodeTypes[87].CodeName(), "not_named_code_type87");
  EXPECT_FALSE(AddCodeType(*s).Ok);
  EXPECT_TRUE(DeleteCodeType(*s, 0).Ok);
  EXPECT_TRUE(AddCodeType(*s).Ok);
}

// Names are typed as UTF-8 and kept in the record's code page, cut on a character boundary.
TEST(Libraries, NamesAreStoredAsGbk) {
  auto s = ProductionSettings::Create();
  AddCodeType(*s);
  AddFlashType(*s);
  std::string wide, gu40;  // 40 characters of two bytes each in GBK
  for (int i = 0; i < 40; ++i) {
    wide += "固";
    gu40 += "\xB9\xCC";
  }
  struct Case {
    bool Code;
    std::string Name;
    bool Ok;
    std::string Stored;
    bool Cut;
  };
  const Case cases[] = {
      {true, "固件", true, "\xB9\xCC\xBC\xFE", false},
      {true, wide, true, gu40.substr(0, 60), true},
      {true, "a" + wide, true, "a" + gu40.substr(0, 58), true},
      {false, "a" + wide, true, "a" + gu40.substr(0, 28), true},
      {false, std::string(30, 'x'), true, std::string(30, 'x'), false},
      {true, "\xFF", false, "", false},
      {true, "😀", false, "", false},
      {false, std::string("\0x", 2), false, "", false},
  };
  for (const Case& c : cases) {
    std::string before = c.Code ? s->CodeTypes[0].CodeName() : s->FlashTypes[0].FlashName();
    LibraryResult r = c.Code ? RenameCodeType(*s, 0, c.Name) : RenameFlashType(*s, 0, c.Name);
    std::string after = c.Code ? s->CodeTypes[0].CodeName() : s->FlashTypes[0].FlashName();
    EXPECT_EQ(r.Ok, c.Ok) << c.Name;
    EXPECT_EQ(after, c.Ok ? c.Stored : before) << c.Name;
    EXPECT_EQ(!r.Note.empty(), c.Cut) << c.Name;
  }
}

TEST(CodeLibrary, LoadReadsUpToTheRowsLengthAndNamesTheRow) {
  char tmpl[] = "/tmp/tamblin-code-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  auto write = [&](const char* name, std::size_t n, char value) {
    std::ofstream(dir / name, std::ios::binary) << std::string(n, value);
    return dir / name;
  };
  auto s = ProductionSettings::Create();
  AddCodeType(*s);  // 4 KB
  ASSERT_TRUE(LoadCodeImage(*s, 0, write("FW_V1.2.img", 10240, 'A')).Ok);
  EXPECT_EQ(s->CodeTypes[0].CodeName(), "FW_V1");
  EXPECT_EQ(s->CodeTypes[0].CodeImage()[4095], 'A');
  EXPECT_EQ(s->CodeTypes[0].CodeImage()[4096], 0);

  ASSERT_TRUE(LoadCodeImage(*s, 0, write(".img", 1000, 'B')).Ok);
  EXPECT_EQ(s->CodeTypes[0].CodeName(), "not_named_code_type") << "never an empty name";
  EXPECT_EQ(s->CodeTypes[0].CodeImage()[999], 'B');
  EXPECT_EQ(s->CodeTypes[0].CodeImage()[1000], 'A') << "the rest keeps its bytes";

  EXPECT_FALSE(LoadCodeImage(*s, 0, dir / "missing.img").Ok);
  EXPECT_EQ(s->CodeTypes[0].CodeName(), "not_named_code_type");

  ASSERT_TRUE(LoadCodeImage(*s, 0, write("固件.img", 10, 'C')).Ok);
  EXPECT_EQ(s->CodeTypes[0].CodeName(), "\xB9\xCC\xBC\xFE");
  LibraryResult r = LoadCodeImage(*s, 0, write("😀.img", 10, 'D'));
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(s->CodeTypes[0].CodeImage()[0], 'C') << "a name it cannot hold loads nothing";
  std::filesystem::remove_all(dir);
}

TEST(CodeLibrary, DeleteRemovesTheFirstFlashTypeUsingIt) {
  auto s = ProductionSettings::Create();
  for (int i = 0; i < 4; ++i) AddCodeType(*s);
  for (int i = 0; i < 9; ++i) {
    AddFlashType(*s);
    s->FlashTypes[i].SetCodeTypeIndex(i == 5 || i == 7 ? 2 : 3);
    s->FlashTypes[i].SetScanCodeIndex(1);
  }
  LibraryResult r = DeleteCodeType(*s, 2);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Row, 5);
  EXPECT_EQ(s->UsedCodeTypes(), 3);
  EXPECT_EQ(s->CodeTypes[2].CodeName(), "not_named_code_type3");
  ASSERT_EQ(s->UsedFlashTypes(), 8);
  EXPECT_EQ(s->FlashTypes[6].FlashName(), "not_named_flash_type7");
  EXPECT_EQ(s->FlashTypes[6].CodeTypeIndex(), 2) << "the second user keeps its index";
  EXPECT_EQ(s->FlashTypes[0].CodeTypeIndex(), 2) << "code 3 moved up to row 2";
  EXPECT_EQ(s->FlashTypes[0].ScanCodeIndex(), 1);
}

TEST(FlashLibrary, AddDeleteAndTheSettingsSelection) {
  auto s = ProductionSettings::Create();
  for (int i = 0; i < 218; ++i) ASSERT_TRUE(AddFlashType(*s).Ok);
  EXPECT_FALSE(AddFlashType(*s).Ok);
  s->Options.SetFlashTypeIndex(10);
  ASSERT_TRUE(DeleteFlashType(*s, 3).Ok);
  EXPECT_EQ(s->Options.FlashTypeIndex(), 9) << "follows its row";
  EXPECT_EQ(s->FlashTypes[3].FlashName(), "not_named_flash_type4");
  EXPECT_FALSE(s->FlashTypes[217].IsUsed());
  ASSERT_TRUE(DeleteFlashType(*s, 9).Ok);
  EXPECT_EQ(s->Options.FlashTypeIndex(), 255) << "its row is gone";
}

TEST(FlashLibrary, FieldRules) {
  auto s = ProductionSettings::Create();
  AddFlashType(*s);
  FlashTypeEntry& f = s->FlashTypes[0];
  f.SetFlashSpeed(0x07);
  struct Case {
    const char* Field;
    const char* Text;
    bool Ok;
    std::function<int64_t()> Read;
    int64_t Expected;
  };
  const Case cases[] = {
      {"SectorsPerPage", "", true, [&] { return f.SectorsPerPage(); }, 4},
      {"BlocksPerScanStep", "", true, [&] { return f.BlocksPerScanStep(); }, 1},
      {"PagesPerBlock", "", true, [&] { return f.PagesPerBlock(); }, 0},
      {"PagesPerBlock", "64", true, [&] { return f.PagesPerBlock(); }, 64},
      {"PagesPerBlock", "256", false, [&] { return f.PagesPerBlock(); }, 64},
      {"PagesPerBlock", "-1", false, [&] { return f.PagesPerBlock(); }, 64},
      {"ColumnCycles", "10", false, [&] { return f.ColumnCycles(); }, 0},
      {"BlocksPerChip", "4096", true, [&] { return f.BlocksPerChip(); }, 4096},
      {"BlocksPerChip", "4k", false, [&] { return f.BlocksPerChip(); }, 4096},
      {"MainFlashId", "ECDA1095", true, [&] { return f.MainFlashId(); }, 0xECDA1095},
      {"MainFlashId", "12G4", false, [&] { return f.MainFlashId(); }, 0xECDA1095},
      {"MainFlashId", "ZZ", false, [&] { return f.MainFlashId(); }, 0xECDA1095},
      {"MainFlashId", "0xECDA10", false, [&] { return f.MainFlashId(); }, 0xECDA1095},
      {"MainFlashId", "ECDA109500", false, [&] { return f.MainFlashId(); }, 0xECDA1095},
      {"ExtFlashId", "144", false, [&] { return f.ExtFlashId(); }, 0},
      {"ExtFlashId", "44", true, [&] { return f.ExtFlashId(); }, 0x44},
      {"FlashSpeed", "", true, [&] { return f.FlashSpeed(); }, 0x07},
      {"FlashSpeed", "20", true, [&] { return f.FlashSpeed(); }, 0x20},
      {"FlashSpeed", "0x3", false, [&] { return f.FlashSpeed(); }, 0x20},
      {"FlashSpeed", "0", false, [&] { return f.FlashSpeed(); }, 0x20},
      {"FlashSpeed", "3", true, [&] { return f.FlashSpeed(); }, 0x03},
      {"RangeEnd1[3]", "70000", false, [&] { return f.RangeEnd1(3); }, 0},
      {"RangeEnd1[3]", "65535", true, [&] { return f.RangeEnd1(3); }, 65535},
      {"RangeStart0[1]", "", true, [&] { return f.RangeStart0(1); }, 0},
      {"DoubleDie", "2", false, [&] { return f.DoubleDie(); }, 0},
      {"NoSuchField", "1", false, [&] { return 0; }, 0},
  };
  for (const Case& c : cases) {
    LibraryResult r = SetFlashField(*s, 0, c.Field, c.Text);
    EXPECT_EQ(r.Ok, c.Ok) << c.Field << "=" << c.Text << " " << r.Error;
    EXPECT_EQ(c.Read(), c.Expected) << c.Field << "=" << c.Text;
  }
  const uint8_t* id = f.Bytes + 31;
  EXPECT_EQ(std::vector<uint8_t>(id, id + 4), (std::vector<uint8_t>{0x95, 0x10, 0xDA, 0xEC}));
}

}  // namespace
}  // namespace tamblin
