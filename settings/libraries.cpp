/*
 * Edits the two libraries in place inside the settings record. Edits that return a result check
 * their input before they write, so a refusal leaves the record as it was: names pass through
 * EncodeName, typed numbers through Decimal or ParseHex. Rows refer to each other by number: a
 * flash type holds code rows, and the options hold a flash row. Deleting a code type therefore
 * runs on into DeleteFlashType and DeleteFlashRow, and the stored numbers are shifted to match the
 * moved rows.
 */
#include "settings/libraries.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "common/text_encoding.h"
#include "settings/parse_hex.h"

namespace tamblin {

namespace {

LibraryResult Refuse(std::string why) { return {false, std::move(why), -1, {}}; }
LibraryResult Done(int row = -1) { return {true, {}, row, {}}; }

// Counts against the used rows, not the table size, so an edit cannot touch a row behind the end
// of the library.
bool ValidRow(int row, int used) { return row >= 0 && row < used; }

// A name typed as UTF-8, in the record's code page and cut on a character boundary to
// `limit` bytes (with a note saying so). Refused when GBK cannot hold it, or when it holds
// a zero byte: a name that starts with one would end the library at its row.
LibraryResult EncodeName(std::string_view name, std::size_t limit, std::string* bytes) {
  if (name.find('\0') != std::string_view::npos) return Refuse("a name cannot hold a zero byte");
  std::optional<std::string> encoded = FromUtf8(name, kGbk);
  if (!encoded) return Refuse("the name is not UTF-8 or has characters that GBK cannot hold");
  LibraryResult result = Done();
  if (encoded->size() > limit) {
    encoded->resize(DoubleByteCutPoint(*encoded, limit));
    result.Note = "name cut to " + std::to_string(encoded->size()) + " bytes to fit";
  }
  *bytes = std::move(*encoded);
  return result;
}

bool AllOf(std::string_view text, bool (*accepted)(char)) {
  return std::all_of(text.begin(), text.end(), accepted);
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A decimal number as the page's digit edits take it; nullopt when it is none.
std::optional<int64_t> Decimal(std::string_view text) {
  // from_chars would take a leading minus for a signed type, so the digit check has to refuse it
  // first.
  if (text.empty() || !AllOf(text, IsDigit)) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Keeps the number within what an Int32 field holds: 2147483647 passes, 2147483648 is refused.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return value;
}

}  // namespace

LibraryResult AddCodeType(ProductionSettings& s) {
  int n = s.UsedCodeTypes();
  if (n >= ProductionSettings::kCodeTypeRows) return Refuse("the code library holds 88 types");
  CodeTypeEntry& row = s.CodeTypes[n];
  // The row behind the last used one has an empty name but may hold other bytes from a loaded
  // file, so it is cleared before the name makes it a used row. With 3 rows in use, the new one is
  // row 3, named "not_named_code_type3".
  row = {};
  row.SetCodeName(std::string(kUnnamedCodeType) + std::to_string(n));
  row.SetCodeLength(4);
  return Done(n);
}

LibraryResult RenameCodeType(ProductionSettings& s, int row, std::string_view name) {
  if (!ValidRow(row, s.UsedCodeTypes())) return Refuse("no code type " + std::to_string(row));
  std::string bytes;
  // Encodes into a local string, so a refused name leaves the row's old one in place.
  LibraryResult r = EncodeName(name.empty() ? kUnnamedCodeType : name, kCodeNameBytes, &bytes);
  if (!r.Ok) return r;
  s.CodeTypes[row].SetCodeName(bytes);
  r.Row = row;
  return r;
}

LibraryResult SetCodeLength(ProductionSettings& s, int row, int kb) {
  if (!ValidRow(row, s.UsedCodeTypes())) return Refuse("no code type " + std::to_string(row));
  // The page turns a larger number into 24 where the operator sees it; a command that
  // stored 24 for 32 would do so without a word.
  if (kb < 0 || kb > CodeTypeEntry::kMaxCodeLength) {
    return Refuse("KB: " + std::to_string(kb) + " is refused: a code length is 0 to 24 KB");
  }
  s.CodeTypes[row].SetCodeLength(static_cast<uint8_t>(kb));
  return Done(row);
}

LibraryResult LoadCodeImage(ProductionSettings& s, int row, const std::filesystem::path& file) {
  if (!ValidRow(row, s.UsedCodeTypes())) return Refuse("no code type " + std::to_string(row));
  std::string name = file.filename().string();
  // Cuts at the first dot, not the last: "boot.v2.bin" gives "boot", and ".bin" gives an empty
  // name.
  name = name.substr(0, name.find('.'));
  // An empty name would end the library at this row.
  std::string bytes;
  LibraryResult r = EncodeName(name.empty() ? kUnnamedCodeType : name, kCodeNameBytes, &bytes);
  if (!r.Ok) return r;
  std::ifstream in(file, std::ios::binary);
  if (!in) return Refuse("cannot open " + file.string());
  CodeTypeEntry& entry = s.CodeTypes[row];
  // The length byte may come from a loaded file and exceed 24; the clamp keeps the copy below
  // inside the image. A length of 4 asks for 4096 bytes.
  std::size_t want =
      std::min<std::size_t>(entry.CodeLength(), CodeTypeEntry::kMaxCodeLength) * 1024;
  std::vector<char> image(want);
  in.read(image.data(), static_cast<std::streamsize>(want));
  // A file shorter than the row's length sets the end and fail bits but not the bad bit, so it is
  // accepted here, and gcount() tells how much arrived. Reading into a buffer first means that a
  // read error leaves the old image whole.
  if (in.bad()) return Refuse("cannot read " + file.string());
  std::memcpy(entry.CodeImage().data(), image.data(), static_cast<std::size_t>(in.gcount()));
  entry.SetCodeName(bytes);
  r.Row = row;
  return r;
}

LibraryResult DeleteCodeType(ProductionSettings& s, int row) {
  int n = s.UsedCodeTypes();
  if (!ValidRow(row, n)) return Refuse("no code type " + std::to_string(row));
  // Source and destination overlap, hence memmove. For the last row the count is 0 and nothing
  // moves.
  std::memmove(&s.CodeTypes[row], &s.CodeTypes[row + 1],
               static_cast<std::size_t>(n - row - 1) * sizeof(CodeTypeEntry));
  // The zeroed name ends the library one row earlier; without this the last row would appear
  // twice.
  s.CodeTypes[n - 1] = {};

  int flash_rows = s.UsedFlashTypes();
  int removed = -1;
  // This search must come before the indices are shifted: afterwards a flash type that used row +
  // 1 would hold the number of the deleted row and could be taken for its user.
  for (int i = 0; i < flash_rows; ++i) {
    if (s.FlashTypes[i].CodeTypeIndex() == row) {
      removed = i;
      break;
    }
  }
  if (removed >= 0) DeleteFlashType(s, removed);
  // The used count is read again because the deletion above may have shortened the flash library.
  // After deleting code row 2, an index of 5 becomes 4, while 0 to 2 stay.
  for (int i = 0; i < s.UsedFlashTypes(); ++i) {
    FlashTypeEntry& f = s.FlashTypes[i];
    if (f.CodeTypeIndex() > row) f.SetCodeTypeIndex(static_cast<uint8_t>(f.CodeTypeIndex() - 1));
    if (f.ScanCodeIndex() > row) f.SetScanCodeIndex(static_cast<uint8_t>(f.ScanCodeIndex() - 1));
  }
  return Done(removed);
}

LibraryResult AddFlashType(ProductionSettings& s) {
  int n = s.UsedFlashTypes();
  if (n >= ProductionSettings::kFlashTypeRows) return Refuse("the flash library holds 218 types");
  s.FlashTypes[n] = {};
  s.FlashTypes[n].SetFlashName(std::string(kUnnamedFlashType) + std::to_string(n));
  return Done(n);
}

LibraryResult RenameFlashType(ProductionSettings& s, int row, std::string_view name) {
  if (!ValidRow(row, s.UsedFlashTypes())) return Refuse("no flash type " + std::to_string(row));
  std::string bytes;
  LibraryResult r = EncodeName(name.empty() ? kUnnamedFlashType : name, kFlashNameBytes, &bytes);
  if (!r.Ok) return r;
  s.FlashTypes[row].SetFlashName(bytes);
  r.Row = row;
  return r;
}

void DeleteFlashRow(ProductionSettings& s, int k, int n) {
  if (k == -1 || n == 0 || k >= n) return;
  std::memmove(&s.FlashTypes[k], &s.FlashTypes[k + 1],
               static_cast<std::size_t>(n - k - 1) * sizeof(FlashTypeEntry));
  s.FlashTypes[n - 1] = {};
}

LibraryResult DeleteFlashType(ProductionSettings& s, int row) {
  int n = s.UsedFlashTypes();
  if (!ValidRow(row, n)) return Refuse("no flash type " + std::to_string(row));
  // n keeps the count from before the deletion, which the index test below needs.
  DeleteFlashRow(s, row, n);
  uint8_t index = s.Options.FlashTypeIndex();
  if (index == row) {
    s.Options.SetFlashTypeIndex(255);
  } else if (index > row && index < n) {
    s.Options.SetFlashTypeIndex(static_cast<uint8_t>(index - 1));
  }
  return Done(row);
}

LibraryResult SetFlashField(ProductionSettings& s, int row, std::string_view field,
                            std::string_view text) {
  if (!ValidRow(row, s.UsedFlashTypes())) return Refuse("no flash type " + std::to_string(row));
  FlashTypeEntry& f = s.FlashTypes[row];
  if (field == "FlashName") return RenameFlashType(s, row, text);

  // Separates an empty text, which yields the field's default, from one that is no number, which
  // yields nullopt and is refused by the callers.
  auto number = [&](int64_t empty_value) -> std::optional<int64_t> {
    if (text.empty()) return empty_value;
    return Decimal(text);
  };
  auto refused = [&](const std::string& allowed) {
    return Refuse(std::string(field) + ": '" + std::string(text) +
                  "' is refused; allowed: " + allowed);
  };
  auto bad_number = [&] { return refused("a decimal number of digits only"); };

  // The ID edits take hex digits only and as many as the ID has.
  if (field == "MainFlashId") {
    // The digit check also rules out a "0x" prefix and the characters for which ParseHex returns
    // -1. Eight digits fill the 32 bits exactly, so nothing wraps; the cast restores an ID with
    // the top bit set.
    if (text.size() > 8 || !AllOf(text, IsHexDigit)) return refused("up to 8 hex digits");
    f.SetMainFlashId(static_cast<uint32_t>(text.empty() ? 0 : ParseHex(text)));
    return Done(row);
  }
  if (field == "ExtFlashId") {
    if (text.size() > 2 || !AllOf(text, IsHexDigit)) return refused("up to 2 hex digits");
    f.SetExtFlashId(static_cast<uint8_t>(text.empty() ? 0 : ParseHex(text)));
    return Done(row);
  }
  if (field == "FlashSpeed") {
    if (text.empty()) return Done(row);
    // The page's spin edit holds 1 to 44; its text is then read as hex digits.
    const auto spin = number(0);
    // The limits apply to the text read as decimal, while the stored byte is the same text read as
    // hex: "44" passes as 44 and is stored as 0x44, which is 68.
    if (text.size() > 2 || !spin || *spin < 1 || *spin > 44) {
      return refused("1 to 44, as the page's spin edit takes it, read as hex (20 is 0x20)");
    }
    f.SetFlashSpeed(static_cast<uint8_t>(ParseHex(text)));
    return Done(row);
  }
  // Ranges: "RangeStart0[2]".
  for (const char* kind : {"RangeStart0", "RangeEnd0", "RangeStart1", "RangeEnd1"}) {
    std::string_view k(kind);
    if (field.size() == k.size() + 3 && field.starts_with(k) && field[k.size()] == '[' &&
        field.back() == ']' && field[k.size() + 1] >= '0' && field[k.size() + 1] <= '3') {
      int chip = field[k.size() + 1] - '0';
      auto v = number(0);
      if (!v) return bad_number();
      if (*v > UINT16_MAX) return refused("0 to 65535");
      auto value = static_cast<uint16_t>(*v);
      if (k == "RangeStart0") f.SetRangeStart0(chip, value);
      if (k == "RangeEnd0") f.SetRangeEnd0(chip, value);
      if (k == "RangeStart1") f.SetRangeStart1(chip, value);
      if (k == "RangeEnd1") f.SetRangeEnd1(chip, value);
      return Done(row);
    }
  }
  const FieldInfo* info = FindField(FlashTypeFields(), field);
  if (!info) return Refuse("unknown flash type field '" + std::string(field) + "'");
  int64_t empty_value = 0;
  if (field == "SectorsPerPage" || field == "SectorsPerPage2") empty_value = 4;
  if (field == "BlocksPerScanStep") empty_value = 1;
  auto v = number(empty_value);
  if (!v) return bad_number();
  if (info->Kind == FieldKind::Flag && *v != 0 && *v != 1) {
    return Refuse(std::string(field) + " is 0 or 1");
  }
  // A value the field cannot hold is refused rather than cut to its low bits.
  if ((field == "ColumnCycles" || field == "RowCycles") && *v > 9) return refused("0 to 9");
  if (info->Size == 1 && *v > UINT8_MAX) return refused("0 to 255");
  if (info->Size == 1) {
    f.Bytes[info->Offset] = static_cast<uint8_t>(*v);
  } else {
    // The four-byte fields that get this far are Int32, and Decimal has already held the number to
    // 0 to 2147483647.
    StoreLe32(f.Bytes + info->Offset, static_cast<uint32_t>(*v));
  }
  return Done(row);
}

}  // namespace tamblin
