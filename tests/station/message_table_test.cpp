#include "station/message_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace tamblin {
namespace {

using ::testing::Return;

class MockSystem : public platform::System {
 public:
  MOCK_METHOD(std::string, ErrorText, (uint32_t code), (const, override));
  MOCK_METHOD(ErrorKind, KindOfError, (uint32_t code), (const, override));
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

// The one row a table lacks on purpose: traditional Chinese shows the English "Detecting".
bool LacksOnPurpose(const MessageTable& table, uint32_t number) {
  return &table == &TraditionalChineseTable() && number == kMsgDetecting;
}

// The placeholders FormatText fills, in order: "%d %s" from "Total %d, file %s".
std::string Placeholders(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    std::size_t j = i + 1;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j < text.size() && (text[j] == 'd' || text[j] == 's' || text[j] == 'X')) {
      out += text.substr(i, j + 1 - i);
      out += ' ';
      i = j;
    }
  }
  return out;
}

TEST(MessageTable, RowsAreFixedSizeZeroFilledAndCountedAsStationTablesAre) {
  // The station's own statuses and their reasons start at kMsgUnusableFlashType.
  const std::pair<const MessageTable*, int> counts[] = {
      {&SimplifiedChineseTable(), 50}, {&TraditionalChineseTable(), 49}, {&EnglishTable(), 50}};
  for (auto [table, rows] : counts) {
    int before_own = 0;
    for (const MessageRow& row : table->Rows) before_own += row.Number < kMsgUnusableFlashType;
    EXPECT_EQ(before_own, rows) << table->Name;
  }
  for (const MessageTable* t :
       {&SimplifiedChineseTable(), &TraditionalChineseTable(), &EnglishTable()}) {
    std::map<uint32_t, int> seen;
    for (const MessageRow& row : t->Rows) {
      std::size_t len = strnlen(row.Text, sizeof row.Text);
      ASSERT_LT(len, sizeof row.Text);
      for (std::size_t i = len; i < sizeof row.Text; ++i) ASSERT_EQ(row.Text[i], 0);
      ++seen[row.Number];
    }
    for (auto [number, count] : seen) {
      EXPECT_EQ(count, number == kMsgSysInfoVerifyError ? 2 : 1) << t->Name;
    }
  }
  const auto* first = reinterpret_cast<const uint8_t*>(EnglishTable().Rows.data());
  EXPECT_EQ(std::vector<uint8_t>(first, first + 4), (std::vector<uint8_t>{0x01, 0x80, 0, 0}));
}

TEST(MessageTable, QuirkyRowsKeepTheirBytes) {
  const std::string k_removable_disk_gbk =
      "\xBF\xC9\xD2\xC6\xB6\xAF\xB4\xC5\xC5\xCC";  // 可移动磁盘
  for (const MessageTable* t :
       {&SimplifiedChineseTable(), &TraditionalChineseTable(), &EnglishTable()}) {
    EXPECT_EQ(RowBytes(*t, kMsgRemovableDisk), k_removable_disk_gbk) << t->Name;
    EXPECT_EQ(RowBytes(*t, kMsgExplorer), RowBytes(SimplifiedChineseTable(), kMsgExplorer))
        << t->Name;
  }
  // English kMsgDetecting carries the GBK full-width comma; traditional Chinese has no such row.
  EXPECT_EQ(RowBytes(EnglishTable(), kMsgDetecting), "Detecting\xA3\xACplesae wait...");
  EXPECT_EQ(RowBytes(TraditionalChineseTable(), kMsgDetecting), "<no row>");
  // Traditional texts are Big5: 錯誤.
  EXPECT_EQ(RowBytes(TraditionalChineseTable(), kMsgError), "\xBF\xF9\xBB\x7E");
  // Trailing blanks are part of the text.
  EXPECT_EQ(RowBytes(EnglishTable(), kMsgEraseError), "Error while erasing flash ");
  // kMsgSysInfoVerifyError: the SYSINFO row comes first.
  EXPECT_EQ(RowBytes(EnglishTable(), kMsgSysInfoVerifyError, 0),
            "verify error while writting SYSINFO to flash");
  EXPECT_EQ(RowBytes(EnglishTable(), kMsgSysInfoVerifyError, 1),
            "Verify error while writting MPT to flash");
  EXPECT_EQ(DisplayText(SimplifiedChineseTable(),
                        RowBytes(SimplifiedChineseTable(), kMsgSysInfoVerifyError, 1)),
            "写映射表到闪存时发现校验错误");
  EXPECT_EQ(DisplayText(TraditionalChineseTable(),
                        RowBytes(TraditionalChineseTable(), kMsgSysInfoVerifyError, 0)),
            "寫系統塊資訊到快閃記憶體時發現校驗錯誤");
}

TEST(MessageTable, EveryNamedMessageHasATextInEveryTable) {
  std::set<uint32_t> named;
  for (const MessageName& m : kMessageNames) {
    SCOPED_TRACE(m.Name);
    EXPECT_TRUE(named.insert(m.Number).second) << "named twice";
    for (const MessageTable* t :
         {&SimplifiedChineseTable(), &TraditionalChineseTable(), &EnglishTable()}) {
      if (LacksOnPurpose(*t, m.Number)) {
        EXPECT_EQ(RowBytes(*t, m.Number), "<no row>") << t->Name;
      } else {
        EXPECT_NE(RowBytes(*t, m.Number), "<no row>") << t->Name;
      }
    }
  }
  // No row without a name, so no table has a text the others lack.
  for (const MessageTable* t :
       {&SimplifiedChineseTable(), &TraditionalChineseTable(), &EnglishTable()}) {
    for (const MessageRow& row : t->Rows) {
      EXPECT_TRUE(named.count(row.Number)) << t->Name << " " << std::hex << row.Number;
    }
  }
}

TEST(MessageTable, TranslationsTakeTheSamePlaceholders) {
  for (const MessageName& m : kMessageNames) {
    const std::string english = Placeholders(RowBytes(EnglishTable(), m.Number));
    for (const MessageTable* t : {&SimplifiedChineseTable(), &TraditionalChineseTable()}) {
      if (LacksOnPurpose(*t, m.Number)) continue;
      EXPECT_EQ(Placeholders(RowBytes(*t, m.Number)), english) << m.Name << " in " << t->Name;
    }
  }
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
      {1028, kMsgDetecting, "Detecting，plesae wait..."},  // falls back to the English row
      {2052, kMsgDetecting, "正在自动侦测，请稍候..."},
      {1033, kMsgSysInfoVerifyError, "verify error while writting SYSINFO to flash"},
      {2052, kMsgSysInfoVerifyError, "写系统块信息到闪存时发现校验错误"},
      {3076, kMsgCancel, "Cancel"},
      {1028, kMsgCancel, "量產進程被用戶終止"},
      {2052, kMsgFinished, "格式化完毕。总块数: %d  坏块数: %d  容量：%d MB"},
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

// Below 0x8000 a code is the system's: the common ones in the station's own words in the
// table's language, any other in the system's words, re-encoded for the table (a character
// it cannot hold as '?'), never cut inside a character.
TEST(MessageText, CodesBelow0x8000AreOperatingSystemErrors) {
  using Kind = platform::System::ErrorKind;
  ::testing::NiceMock<MockSystem> system;
  ON_CALL(system, KindOfError(::testing::_)).WillByDefault(Return(Kind::Other));
  ON_CALL(system, KindOfError(19)).WillByDefault(Return(Kind::NoDevice));
  ON_CALL(system, KindOfError(16)).WillByDefault(Return(Kind::Busy));
  ON_CALL(system, ErrorText(19)).WillByDefault(Return("No such device"));
  ON_CALL(system, ErrorText(0x7FFF)).WillByDefault(Return("seven"));
  // The system's Chinese (UTF-8, as under zh_CN.UTF-8): "没有那个设备", then a Korean
  // syllable no GBK or Big5 byte holds.
  ON_CALL(system, ErrorText(7)).WillByDefault(Return("没有那个设备 \xEA\xB0\x80"));
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "设";  // 200 bytes in GBK
  ON_CALL(system, ErrorText(8)).WillByDefault(Return(long_text));
  const struct {
    uint32_t Lcid;
    uint32_t Code;
    const char* Utf8;
  } cases[] = {
      {2052, 19, "没有此设备"},    {1028, 19, "沒有此裝置"}, {1033, 19, "No such device"},
      {2052, 16, "设备或资源忙"},  {1033, 0x7FFF, "seven"},  {2052, 7, "没有那个设备 ?"},
      {1028, 7, "?有那??? ?"},      // simplified characters Big5 lacks
      {1033, 7, "没有那个设备 ?"},  // the English table is GBK: the system's Chinese shows
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageTextUtf8(SelectMessageTable(c.Lcid), c.Code, system), c.Utf8)
        << c.Lcid << " " << c.Code;
  }
  // 128 bytes: 64 whole characters, none cut in two.
  std::string cut;
  for (int i = 0; i < 64; ++i) cut += "设";
  EXPECT_EQ(MessageTextUtf8(SimplifiedChineseTable(), 8, system), cut);
  // 0 is success: no text, and the system is not asked.
  EXPECT_CALL(system, ErrorText(0)).Times(0);
  EXPECT_EQ(MessageText(EnglishTable(), 0, system), "");
}

TEST(MessageText, FallbackRowKeepsItsEnglishBytes) {
  ::testing::NiceMock<MockSystem> system;
  EXPECT_EQ(MessageText(TraditionalChineseTable(), kMsgDetecting, system),
            "Detecting\xA3\xACplesae wait...");
}

TEST(DisplayText, DamagedBytesStillShow) {
  EXPECT_EQ(DisplayText(SimplifiedChineseTable(), "ok\xFF"), "ok\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tamblin
