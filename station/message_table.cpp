#include "station/message_table.h"

#include <cstring>

#include "common/text_encoding.h"

namespace tamblin {

// Generated from station/message_texts.txt.
extern const std::span<const MessageRow> kSimplifiedChineseRows;
extern const std::span<const MessageRow> kTraditionalChineseRows;
extern const std::span<const MessageRow> kEnglishRows;

namespace {

const MessageRow* FindRow(const MessageTable& table, uint32_t number) {
  for (const MessageRow& row : table.Rows) {
    if (row.Number == number) return &row;
  }
  return nullptr;
}

struct Found {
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
  return std::string(row.Text, strnlen(row.Text, sizeof row.Text));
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
  if (number < 0x8000) return number == 0 ? std::string() : system.ErrorText(number);
  Found found = FindMessage(active, number);
  return found.Row ? RowText(*found.Row) : std::string();
}

std::string MessageTextUtf8(const MessageTable& active, uint32_t number,
                            const platform::System& system) {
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
