#include "station/message_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace tamblin {
namespace {

using ::testing::Return;

class MockSystem : public platform::System {
 public:
  MOCK_METHOD(std::string, ErrorText, (uint32_t code), (const, override));
  MOCK_METHOD(uint32_t, UserDefaultLcid, (), (const, override));
  MOCK_METHOD(Version, OsVersion, (), (const, override));
  MOCK_METHOD(LocalTime, Now, (), (const, override));
  MOCK_METHOD(std::filesystem::path, TempFolder, (), (const, override));
  MOCK_METHOD(void, SetCurrentThreadPriority, (ThreadPriority), (override));
};

std::string RowBytes(const MessageTable& table, uint32_t number, int occurrence = 0) {
  for (const MessageRow& row : table.Rows) {
    if (row.Number == number && occurrence-- == 0)
      return std::string(row.Text, strnlen(row.Text, 128));
  }
  return "<no row>";
}

TEST(MessageTable, RowsAreFixedSizeZeroFilledAndCountedAsStationTablesAre) {
  EXPECT_EQ(SimplifiedChineseTable().Rows.size(), 50u);
  EXPECT_EQ(TraditionalChineseTable().Rows.size(), 49u);
  EXPECT_EQ(EnglishTable().Rows.size(), 50u);
  for (const MessageTable* t :
       {&SimplifiedChineseTable(), &TraditionalChineseTable(), &EnglishTable()}) {
    std::map<uint32_t, int> seen;
    for (const MessageRow& row : t->Rows) {
      std::size_t len = strnlen(row.Text, sizeof row.Text);
      ASSERT_LT(len, sizeof row.Text);
      for (std::size_t i = len; i < sizeof row.Text; ++i) ASSERT_EQ(row.Text[i], 0);
      ++seen[row.Number];
    }
    for (auto [number, count] : seen) EXPECT_EQ(count, number == 0x8221 ? 2 : 1) << t->Name;
  }
  const auto* first = reinterpret_cast<const uint8_t*>(EnglishTable().Rows.data());
  EXPECT_EQ(std::vector<uint8_t>(first, first + 4), (std::vector<uint8_t>{0x01, 0x80, 0, 0}));
}

TEST(MessageTable, QuirkyRowsKeepTheirBytes) {
  const std::string kRemovableDiskGbk = "\xBF\xC9\xD2\xC6\xB6\xAF\xB4\xC5\xC5\xCC";  // 可移动磁盘
  for (const MessageTable* t :
       {&SimplifiedChineseTable(), &TraditionalChineseTable(), &EnglishTable()}) {
    EXPECT_EQ(RowBytes(*t, 0x8008), kRemovableDiskGbk) << t->Name;
    EXPECT_EQ(RowBytes(*t, 0x8009), RowBytes(SimplifiedChineseTable(), 0x8009)) << t->Name;
  }
  // English 0x801D carries the GBK full-width comma; traditional Chinese has no such row.
  EXPECT_EQ(RowBytes(EnglishTable(), 0x801D), "Detecting\xA3\xACplesae wait...");
  EXPECT_EQ(RowBytes(TraditionalChineseTable(), 0x801D), "<no row>");
  // Traditional texts are Big5: 錯誤.
  EXPECT_EQ(RowBytes(TraditionalChineseTable(), 0x8003), "\xBF\xF9\xBB\x7E");
  // Trailing blanks are part of the text.
  EXPECT_EQ(RowBytes(EnglishTable(), 0x8207), "Error while erasing flash ");
  // 0x8221: the SYSINFO row comes first.
  EXPECT_EQ(RowBytes(EnglishTable(), 0x8221, 0), "verify error while writting SYSINFO to flash");
  EXPECT_EQ(RowBytes(EnglishTable(), 0x8221, 1), "Verify error while writting MPT to flash");
  EXPECT_EQ(DisplayText(SimplifiedChineseTable(), RowBytes(SimplifiedChineseTable(), 0x8221, 1)),
            "写映射表到闪存时发现校验错误");
  EXPECT_EQ(DisplayText(TraditionalChineseTable(), RowBytes(TraditionalChineseTable(), 0x8221, 0)),
            "寫系統塊資訊到快閃記憶體時發現校驗錯誤");
}

TEST(MessageTable, TableByLocale) {
  EXPECT_EQ(&SelectMessageTable(2052), &SimplifiedChineseTable());
  EXPECT_EQ(&SelectMessageTable(1028), &TraditionalChineseTable());
  for (uint32_t lcid : {1033u, 3076u, 4100u, 0u}) {
    EXPECT_EQ(&SelectMessageTable(lcid), &EnglishTable()) << lcid;
  }
}

TEST(MessageText, LooksUpTheActiveTableThenEnglish) {
  ::testing::NiceMock<MockSystem> system;
  struct Case {
    uint32_t Lcid;
    uint32_t Number;
    const char* Utf8;
  };
  const Case cases[] = {
      {1028, 0x801D, "Detecting，plesae wait..."},  // falls back to the English row
      {2052, 0x801D, "正在自动侦测，请稍候..."},
      {1033, 0x8221, "verify error while writting SYSINFO to flash"},
      {2052, 0x8221, "写系统块信息到闪存时发现校验错误"},
      {3076, 0x8101, "Cancel"},
      {1028, 0x8101, "量產進程被用戶終止"},
      {2052, 0x8016, "格式化完毕。总块数: %d  坏块数: %d  容量：%d MB"},
      {1033, 0x8000, ""},    // absent from every table
      {1033, 0x052400, ""},  // a sense status is no message
      {1033, 0xFFFFFFFF, ""},
  };
  for (const Case& c : cases) {
    const MessageTable& table = SelectMessageTable(c.Lcid);
    EXPECT_EQ(MessageTextUtf8(table, c.Number, system), c.Utf8)
        << c.Lcid << " " << std::hex << c.Number;
  }
}

TEST(MessageText, CodesBelow0x8000AreOperatingSystemErrors) {
  MockSystem system;
  EXPECT_CALL(system, ErrorText(0x7FFF)).WillOnce(Return("seven"));
  EXPECT_CALL(system, ErrorText(5)).WillOnce(Return("Input/output error"));
  EXPECT_EQ(MessageText(EnglishTable(), 0x7FFF, system), "seven");
  EXPECT_EQ(MessageText(SimplifiedChineseTable(), 5, system), "Input/output error");
  // 0 is success: no text, and the system is not asked.
  EXPECT_EQ(MessageText(EnglishTable(), 0, system), "");
}

TEST(MessageText, FallbackRowKeepsItsEnglishBytes) {
  ::testing::NiceMock<MockSystem> system;
  EXPECT_EQ(MessageText(TraditionalChineseTable(), 0x801D, system),
            "Detecting\xA3\xACplesae wait...");
}

TEST(DisplayText, DamagedBytesStillShow) {
  EXPECT_EQ(DisplayText(SimplifiedChineseTable(), "ok\xFF"), "ok\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tamblin
