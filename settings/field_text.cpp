/*
 * Turns single record fields into text and back, driven by the kind, offset and size in a
 * FieldInfo. SetFieldFromText handles text kinds first, through GBK; other kinds go through
 * ParseNumber and then RangeOf, and the record is written after those checks pass. FieldValueText
 * is the reading side and checks nothing, so a Flag byte of 7 is shown as 7.
 */
#include "settings/field_text.h"

#include <charconv>
#include <limits>

#include "common/text_encoding.h"

namespace tamblin {

namespace {

struct Range {
  int64_t Min;
  int64_t Max;
};

// Byte takes the default branch. Text kinds do not reach this from SetFieldFromText, which returns
// for them earlier.
Range RangeOf(FieldKind kind) {
  switch (kind) {
    case FieldKind::Flag:
      return {0, 1};
    case FieldKind::Int32:
      return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    case FieldKind::Uint32:
      return {0, std::numeric_limits<uint32_t>::max()};
    default:
      return {0, 255};
  }
}

}  // namespace

std::string FieldValueText(const uint8_t* record, const FieldInfo& f) {
  switch (f.Kind) {
    case FieldKind::Byte:
    case FieldKind::Flag:
      return std::to_string(record[f.Offset]);
    case FieldKind::Int32:
      return std::to_string(static_cast<int32_t>(LoadLe32(record + f.Offset)));
    case FieldKind::Uint32:
      return std::to_string(LoadLe32(record + f.Offset));
    case FieldKind::Text:
    case FieldKind::PaddedText:
      return ToUtf8(field::GetText(record, f.Offset, f.Size), kGbk);
  }
  return {};
}

std::optional<int64_t> ParseNumber(std::string_view text) {
  int base = 10;
  bool negative = false;
  // A sign and a hex prefix exclude each other: "-0x10" stays in base 10, stops at the 'x' and is
  // refused.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("-")) {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Keeps the magnitude within int64_t, so that the negation below cannot overflow.
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  auto signed_value = static_cast<int64_t>(value);
  return negative ? -signed_value : signed_value;
}

FieldSetResult SetFieldFromText(uint8_t* record, const FieldInfo& f, std::string_view text) {
  if (f.Kind == FieldKind::Text || f.Kind == FieldKind::PaddedText) {
    std::optional<std::string> bytes = FromUtf8(text, kGbk);
    if (!bytes) return {false, "the text has characters that the record cannot hold"};
    // One byte of the field is held back from the text: a field of size 7 takes at most 6 bytes.
    std::size_t limit = f.Size - 1;
    FieldSetResult result{true, {}};
    if (bytes->size() > limit) {
      bytes->resize(DoubleByteCutPoint(*bytes, limit));
      result.Message = "text cut to ";
      result.Message.append(std::to_string(bytes->size())).append(" bytes to fit");
    }
    field::SetText(record, f.Offset, f.Size, *bytes, f.Kind == FieldKind::PaddedText);
    return result;
  }
  std::optional<int64_t> value = ParseNumber(text);
  if (!value) {
    std::string why = "'";
    why.append(text).append("' is not a number");
    return {false, why};
  }
  Range range = RangeOf(f.Kind);
  if (*value < range.Min || *value > range.Max) {
    std::string why = std::to_string(*value);
    why.append(" does not fit (").append(std::to_string(range.Min));
    why.append(" to ").append(std::to_string(range.Max)).append(")");
    return {false, why};
  }
  if (f.Size == 1) {
    record[f.Offset] = static_cast<uint8_t>(*value);
  } else {
    // Negative values are stored as two's complement: -1 becomes 0xFFFFFFFF, which FieldValueText
    // casts back to -1.
    StoreLe32(record + f.Offset, static_cast<uint32_t>(*value));
  }
  return {true, {}};
}

}  // namespace tamblin
