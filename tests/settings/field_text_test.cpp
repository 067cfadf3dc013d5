#include "settings/field_text.h"

#include <gtest/gtest.h>

#include "settings/production_settings.h"

namespace tamblin {
namespace {

TEST(FieldText, NumbersAreCheckedAgainstTheirField) {
  struct Case {
    const char* Field;
    const char* Value;
    bool Ok;
    const char* Shown;  // the value read back when stored
  };
  const Case cases[] = {
      {"FlashCount", "8", true, "8"},
      {"FlashCount", "0xff", true, "255"},
      {"FlashCount", "256", false, ""},
      {"FlashCount", "-1", false, ""},
      {"OnlyScan", "1", true, "1"},
      {"OnlyScan", "2", false, ""},
      {"SerialCounter", "-5", true, "-5"},
      {"SerialCounter", "2147483648", false, ""},
      {"PrivateZoneSectors", "4294967295", true, "4294967295"},
      {"PrivateZoneSectors", "4294967296", false, ""},
      {"PrivateZoneSectors", "0x", false, ""},
      {"ZoneCount", "3x", false, ""},
      {"ZoneCount", "", false, ""},
  };
  for (const Case& c : cases) {
    ProductionOptions o{};
    const FieldInfo* f = FindField(OptionFields(), c.Field);
    ASSERT_NE(f, nullptr);
    FieldSetResult r = SetFieldFromText(o.Bytes, *f, c.Value);
    EXPECT_EQ(r.Ok, c.Ok) << c.Field << "=" << c.Value;
    if (c.Ok) {
      EXPECT_EQ(FieldValueText(o.Bytes, *f), c.Shown) << c.Field;
    } else {
      EXPECT_FALSE(r.Message.empty());
      EXPECT_EQ(FieldValueText(o.Bytes, *f), "0") << "refused value changed " << c.Field;
    }
  }
}

TEST(FieldText, TextsArePaddedOrCutAndStoredAsGbk) {
  ProductionOptions o{};
  const FieldInfo& vendor = *FindField(OptionFields(), "VendorText");
  ASSERT_TRUE(SetFieldFromText(o.Bytes, vendor, "Tam").Ok);
  EXPECT_EQ(o.VendorText(), "Tam     ");

  const FieldInfo& label = *FindField(OptionFields(), "Zone1Label");
  FieldSetResult cut = SetFieldFromText(o.Bytes, label, "ABCDEFGHIJKLMN");
  EXPECT_TRUE(cut.Ok);
  EXPECT_FALSE(cut.Message.empty());
  EXPECT_EQ(o.Zone1Label(), "ABCDEFGHIJK");

  // "优盘" is two GBK characters of two bytes; a cut never splits one.
  ASSERT_TRUE(SetFieldFromText(o.Bytes, label, "1234567890优盘").Ok);
  EXPECT_EQ(o.Zone1Label(), "1234567890");
  ASSERT_TRUE(SetFieldFromText(o.Bytes, label, "优盘").Ok);
  EXPECT_EQ(o.Zone1Label(), "\xD3\xC5\xC5\xCC");
  EXPECT_EQ(FieldValueText(o.Bytes, label), "优盘");

  EXPECT_FALSE(SetFieldFromText(o.Bytes, label, "\xF0\x9F\x98\x80").Ok);  // no GBK form
  EXPECT_EQ(o.Zone1Label(), "\xD3\xC5\xC5\xCC");
}

}  // namespace
}  // namespace tamblin
