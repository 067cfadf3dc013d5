#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "settings/record_fields.h"

// Fields as text, for tools that show and change a record by field name. Numbers are
// decimal; texts are the record's GBK bytes shown as UTF-8.
namespace tamblin {

std::string FieldValueText(const uint8_t* record, const FieldInfo& field);

// A number as the tools take it: decimal (with a sign for signed fields) or 0x-hex.
std::optional<int64_t> ParseNumber(std::string_view text);

struct FieldSetResult {
  bool Ok = false;
  std::string Message;  // why it was refused, or a note (a text cut to fit)
};

// Stores `text` (UTF-8 for text fields) into the field. Refuses, leaving the record as it
// was, a number that is not a number or does not fit the field, and a text with characters
// that GBK cannot hold. A text longer than its field is cut to fit, with a note.
FieldSetResult SetFieldFromText(uint8_t* record, const FieldInfo& field, std::string_view text);

}  // namespace tamblin
