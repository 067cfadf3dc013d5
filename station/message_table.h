#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/system.h"
#include "station/message_numbers.h"  // generated: the numbers by name

// The station's texts, addressed by 16-bit message numbers from 0x8001, in three tables
// (simplified Chinese, traditional Chinese, English) of which one is chosen by locale at
// start-up. The rows are the program's constant data, generated at build time from
// station/message_texts.txt with the numbers' names.
namespace tamblin {

// One table row as the program holds it: the number, then the 8-bit text ended by zeros.
struct MessageRow {
  uint32_t Number;
  char Text[128];
};
static_assert(sizeof(MessageRow) == 132);
static_assert(std::endian::native == std::endian::little, "rows hold the number little-endian");

struct MessageTable {
  const char* Name;     // "zh_CN", "zh_TW", "en"
  const char* Charset;  // how its texts decode for display (see common/text_encoding.h)
  std::span<const MessageRow> Rows;
};

const MessageTable& SimplifiedChineseTable();
const MessageTable& TraditionalChineseTable();
const MessageTable& EnglishTable();

// 1028 chooses traditional Chinese, 2052 simplified Chinese, every other id English.
const MessageTable& SelectMessageTable(uint32_t lcid);

// Text for a status number, in the active table's bytes. Below 0x8000 it is an operating
// system error: 0 gives an empty text, the common errors (no device, I/O, time-out, no
// space, permission, busy) the station's own words in the table's language, any other code
// the system's own text in the table's character set (cut to 128 bytes). From 0x8000 the first row
// of that number in the active table, else in the English table, else an empty text. Thread-safe:
// it reads constant data only.
std::string MessageText(const MessageTable& active, uint32_t number,
                        const platform::System& system);

// A station text (from 0x8000) as UTF-8, as MessageTextUtf8 finds it; no system needed.
std::string StationTextUtf8(const MessageTable& active, uint32_t number);

// MessageText as UTF-8, each row decoded in the character set of the table it came from
// (an English fallback row under the Big5 table shows its full-width comma as such).
std::string MessageTextUtf8(const MessageTable& active, uint32_t number,
                            const platform::System& system);

// The table's 8-bit bytes (a message, or a status text formatted from one) as UTF-8.
std::string DisplayText(const MessageTable& table, std::string_view bytes);

}  // namespace tamblin
