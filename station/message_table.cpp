/*
 * Turns a status number into text. Numbers below 0x8000 go by the operating system's error kinds
 * and come out encoded for the active table; the others are looked up in the active table and then
 * in the English one. The UTF-8 functions decode the resulting bytes, which needs the character
 * set of the table the row came from, so a lookup hands back the table together with the row. The
 * tables are constant and exist once each, and OwnWords relies on that when it picks a language by
 * address.
 */
#include "station/message_table.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "common/text_encoding.h"

namespace tamblin {

// Generated from station/message_texts.txt.
extern const std::span<const MessageRow> kSimplifiedChineseRows;
extern const std::span<const MessageRow> kTraditionalChineseRows;
extern const std::span<const MessageRow> kEnglishRows;

namespace {

// Scans in row order, so a number that occurs twice gives its first row. The result points into
// the table's constant rows; null means the number is absent.
const MessageRow* FindRow(const MessageTable& table, uint32_t number) {
  for (const MessageRow& row : table.Rows) {
    if (row.Number == number) return &row;
  }
  return nullptr;
}

struct Found {
  // The owner of Row, whose Charset decodes it. Both stay null when neither table has the number.
  const MessageTable* Table = nullptr;
  const MessageRow* Row = nullptr;
};

// The first row of the number in the active table, else in the English table.
Found FindMessage(const MessageTable& active, uint32_t number) {
  if (const MessageRow* row = FindRow(active, number)) return {&active, row};
  if (const MessageRow* row = FindRow(EnglishTable(), number)) return {&EnglishTable(), row};
  return {};
}

std::string RowText(const MessageRow& row) {
  // strnlen stops at the 128 bytes of Text, so a text that fills the array without an ending zero
  // is not read past its row.
  return std::string(row.Text, strnlen(row.Text, sizeof row.Text));
}

using ErrorKind = platform::System::ErrorKind;

// The common system errors in the station's own words, so that a Chinese text does not end
// in English. UTF-8 here; encoded for the table when used.
std::string_view OwnWords(const MessageTable& table, ErrorKind kind) {
  struct Words {
    ErrorKind Kind;
    std::string_view Simplified, Traditional, English;
  };
  static constexpr Words kWords[] = {
      {ErrorKind::NoDevice, "没有此设备", "沒有此裝置", "No such device"},
      {ErrorKind::Io, "输入/输出错误", "輸入/輸出錯誤", "Input/output error"},
      {ErrorKind::TimedOut, "操作超时", "操作逾時", "Timed out"},
      {ErrorKind::NoSpace, "空间不足", "空間不足", "No space left"},
      {ErrorKind::Permission, "权限不够", "權限不足", "Permission denied"},
      {ErrorKind::Busy, "设备或资源忙", "裝置或資源忙碌", "Device or resource busy"},
  };
  for (const Words& w : kWords) {
    if (w.Kind != kind) continue;
    // Compared by address: a copy of a Chinese table would get the English words.
    if (&table == &SimplifiedChineseTable()) return w.Simplified;
    if (&table == &TraditionalChineseTable()) return w.Traditional;
    return w.English;
  }
  // An empty result sends MessageText to the system's own text.
  return {};
}

// UTF-8 in the table's character set; a character it cannot hold becomes '?'.
std::string InCharset(std::string_view utf8, const char* charset) {
  // Only when the whole text does not convert is it converted again one character at a time, so
  // that a single missing character costs one '?' and not the message.
  if (auto whole = FromUtf8(utf8, charset)) return *whole;
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    // Counts the lead byte and then the continuation bytes (10xxxxxx) after it: E6 B2 A1 gives 3.
    // Starting from 1 keeps the outer loop advancing even on a stray continuation byte.
    std::size_t n = 1;
    while (i + n < utf8.size() && (static_cast<unsigned char>(utf8[i + n]) & 0xC0) == 0x80) ++n;
    std::optional<std::string> one = FromUtf8(utf8.substr(i, n), charset);
    out += one ? *one : std::string("?");
    i += n;
  }
  return out;
}

}  // namespace

const MessageTable& SimplifiedChineseTable() {
  static const MessageTable kTable{"zh_CN", kGbk, kSimplifiedChineseRows};
  return kTable;
}

const MessageTable& TraditionalChineseTable() {
  static const MessageTable kTable{"zh_TW", kBig5, kTraditionalChineseRows};
  return kTable;
}

const MessageTable& EnglishTable() {
  // ASCII but for a few GBK rows, so GBK decodes all of it.
  static const MessageTable kTable{"en", kGbk, kEnglishRows};
  return kTable;
}

const MessageTable& SelectMessageTable(uint32_t lcid) {
  if (lcid == 1028) return TraditionalChineseTable();
  if (lcid == 2052) return SimplifiedChineseTable();
  return EnglishTable();
}

std::string MessageText(const MessageTable& active, uint32_t number,
                        const platform::System& system) {
  if (number < 0x8000) {
    if (number == 0) return {};
    const std::string_view own = OwnWords(active, system.KindOfError(number));
    std::string text = InCharset(
        own.empty() ? std::string(system.ErrorText(number)) : std::string(own), active.Charset);
    // Cut after the conversion, because the limit counts bytes in the table's character set, where
    // a Chinese character takes two and must not be split.
    text.resize(DoubleByteCutPoint(text, platform::kMaxErrorTextBytes));
    return text;
  }
  Found found = FindMessage(active, number);
  return found.Row ? RowText(*found.Row) : std::string();
}

std::string MessageTextUtf8(const MessageTable& active, uint32_t number,
                            const platform::System& system) {
  // A system error's text is already encoded for the active table, whichever language it is in; a
  // station text may be an English fallback row and so needs its own table's character set.
  if (number < 0x8000) return DisplayText(active, MessageText(active, number, system));
  return StationTextUtf8(active, number);
}

std::string StationTextUtf8(const MessageTable& active, uint32_t number) {
  Found found = FindMessage(active, number);
  return found.Row ? DisplayText(*found.Table, RowText(*found.Row)) : std::string();
}

std::string DisplayText(const MessageTable& table, std::string_view bytes) {
  return ToUtf8(bytes, table.Charset);
}

}  // namespace tamblin
