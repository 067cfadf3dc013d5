#include "settings/production_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tamblin {
namespace {

// The option fields' places in the file, as existing stations wrote them.
TEST(ProductionSettings, OptionFieldsSitWhereStationFilesHaveThem) {
  struct Place {
    const char* Name;
    uint32_t Offset;
    uint32_t Size;
  };
  const Place expected[] = {
      {"FlashTypeIndex", 0, 1},
      {"OnlyScan", 1, 1},
      {"EccOpen", 2, 1},
      {"DisableAutoSelect", 4, 1},
      {"FlashCount", 5, 1},
      {"FormatMode", 6, 1},
      {"ScanLevel", 7, 1},
      {"KeepOldBadBlocks", 8, 1},
      {"VendorIdText", 9, 7},
      {"ProductIdText", 16, 7},
      {"VendorText", 23, 9},
      {"ProductText", 32, 17},
      {"LedStatus", 49, 1},
      {"WorkLed", 50, 1},
      {"SerialMode", 51, 1},
      {"SerialTextSetting", 52, 25},
      {"SerialCounter", 77, 4},
      {"ZoneCount", 81, 1},
      {"PrivateZoneSectors", 82, 4},
      {"PrivateZonePercent", 86, 1},
      {"PrivateZonePassword", 87, 25},
      {"Zone1FixedSectors", 112, 4},
      {"Zone1Percent", 116, 1},
      {"Zone1Type", 117, 1},
      {"Zone1Label", 118, 12},
      {"Bootable", 130, 1},
      {"BootType", 131, 1},
      {"Zone1ReadProtect", 132, 1},
      {"Zone1WriteProtect", 133, 1},
      {"IsoPath", 134, 260},
      {"Zone1ContentSectors", 394, 4},
      {"Zone2FixedSectors", 398, 4},
      {"Zone2Percent", 402, 1},
      {"Zone2Type", 403, 1},
      {"Zone2Label", 404, 12},
      {"Zone2ReadProtect", 416, 1},
      {"Zone2WriteProtect", 417, 1},
      {"Zone2Hidden", 418, 1},
      {"Zone2Password", 419, 25},
      {"Zone3FixedSectors", 444, 4},
      {"Zone3Percent", 448, 1},
      {"Zone3Type", 449, 1},
      {"Zone3Label", 450, 12},
      {"Zone3ReadProtect", 462, 1},
      {"Zone3WriteProtect", 463, 1},
  };
  ASSERT_EQ(OptionFields().size(), std::size(expected));
  for (const Place& p : expected) {
    const FieldInfo* f = FindField(OptionFields(), p.Name);
    ASSERT_NE(f, nullptr) << p.Name;
    EXPECT_EQ(f->Offset, p.Offset) << p.Name;
    EXPECT_EQ(f->Size, p.Size) << p.Name;
  }
}

TEST(ProductionSettings, FlashRowFieldsSitWhereStationFilesHaveThem) {
  struct Place {
    const char* Name;
    uint32_t Offset;
  };
  const Place expected[] = {
      {"FlashName", 0},
      {"MainFlashId", 31},
      {"ExtFlashId", 35},
      {"BlocksPerChip", 36},
      {"PagesPerBlock", 40},
      {"SectorsPerPage", 41},
      {"ColumnCycles", 42},
      {"RowCycles", 43},
      {"DoubleDie", 44},
      {"DoubleDataPort", 45},
      {"Cache", 46},
      {"Copyback", 47},
      {"CodeTypeIndex", 48},
      {"FlashSpeed", 52},
      {"ScanCodeIndex", 53},
      {"ReservedBlocks", 54},
      {"BlocksPerScanStep", 58},
      {"IsSameFlashId", 59},
      {"BlocksPerChip2", 60},
      {"PagesPerBlock2", 64},
      {"SectorsPerPage2", 65},
      {"Flash2", 66},
      {"Fat2K", 67},
  };
  ASSERT_EQ(FlashTypeFields().size(), std::size(expected));
  for (const Place& p : expected) {
    const FieldInfo* f = FindField(FlashTypeFields(), p.Name);
    ASSERT_NE(f, nullptr) << p.Name;
    EXPECT_EQ(f->Offset, p.Offset) << p.Name;
  }
}

// Values written through the accessors land little-endian at their (unaligned) offsets in
// the record's image, in the right row.
TEST(ProductionSettings, AccessorsWriteTheFileImage) {
  auto s = ProductionSettings::Create();
  const uint8_t* image = s->AsBytes().data();

  s->Options.SetSerialCounter(0x01020304);
  EXPECT_EQ(std::vector<uint8_t>(image + 77, image + 81), (std::vector<uint8_t>{4, 3, 2, 1}));
  s->Options.SetZone1ContentSectors(0xA1B2C3D4);
  EXPECT_EQ(image[394], 0xD4);
  EXPECT_EQ(image[397], 0xA1);

  s->FlashTypes[5].SetMainFlashId(0xECDA1095);
  const uint8_t* row5 = image + 2'168'608 + 5 * 132;
  EXPECT_EQ(std::vector<uint8_t>(row5 + 31, row5 + 35),
            (std::vector<uint8_t>{0x95, 0x10, 0xDA, 0xEC}));
  s->FlashTypes[217].SetRangeEnd1(3, 0xBEEF);
  const uint8_t* last = image + 2'168'608 + 217 * 132;
  EXPECT_EQ(last[98], 0xEF);
  EXPECT_EQ(last[99], 0xBE);
  EXPECT_EQ(image + ProductionSettings::kSize, last + 132);

  s->CodeTypes[3].SetCodeLength(24);
  s->CodeTypes[3].CodeImage()[0] = 0x90;
  const uint8_t* code3 = image + 464 + 3 * 24'638;
  EXPECT_EQ(code3[61], 24);
  EXPECT_EQ(code3[62], 0x90);
}

TEST(ProductionSettings, TextFieldsEndInsideTheirField) {
  auto s = ProductionSettings::Create();
  std::memset(s->Options.Bytes, 'x', sizeof s->Options.Bytes);

  s->Options.SetVendorText("ACME");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s->Options.Bytes + 23), 9),
            std::string("ACME    \0", 9));
  s->Options.SetZone1Label("A label longer than eleven");
  EXPECT_EQ(s->Options.Zone1Label(), "A label lon");
  EXPECT_EQ(s->Options.Bytes[129], 0);
  EXPECT_EQ(s->Options.Bytes[130], 'x');  // the next field is untouched

  // A damaged field without its zero is read to the field's end, never beyond.
  std::memset(s->Options.Bytes + 9, 'A', 7);
  EXPECT_EQ(s->Options.VendorIdText(), "AAAAAAA");
}

TEST(ProductionSettings, NewStationDefaults) {
  auto s = ProductionSettings::Create();
  std::memset(s->Options.Bytes, 0x5A, sizeof s->Options.Bytes);
  s->ApplyNewStationDefaults();
  ProductionOptions expected{};
  expected.Bytes[0] = 255;
  expected.Bytes[5] = 1;
  std::memset(expected.Bytes + 23, ' ', 8);
  std::memset(expected.Bytes + 32, ' ', 16);
  EXPECT_EQ(std::memcmp(s->Options.Bytes, expected.Bytes, sizeof expected.Bytes), 0);
}

TEST(ProductionSettings, LibrariesEndAtTheFirstEmptyName) {
  auto s = ProductionSettings::Create();
  EXPECT_EQ(s->UsedCodeTypes(), 0);
  for (int k : {0, 1, 2, 4, 5}) s->CodeTypes[k].SetCodeName("code" + std::to_string(k));
  EXPECT_EQ(s->UsedCodeTypes(), 3);
  for (int i = 0; i < ProductionSettings::kFlashTypeRows; ++i) s->FlashTypes[i].SetFlashName("f");
  EXPECT_EQ(s->UsedFlashTypes(), 218);
}

TEST(ProductionSettings, UsedImageIsClampedToTheImage) {
  auto s = ProductionSettings::Create();
  s->CodeTypes[0].SetCodeLength(3);
  EXPECT_EQ(s->CodeTypes[0].UsedImage().size(), 3u * 1024);
  s->CodeTypes[0].SetCodeLength(200);  // as a damaged file may hold
  EXPECT_EQ(s->CodeTypes[0].UsedImage().size(), 24u * 1024);
}

}  // namespace
}  // namespace tamblin
