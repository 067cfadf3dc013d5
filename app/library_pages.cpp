/*
 * Keeps the state shown by the code type and flash type library pages in step with the settings
 * record. Edits go through library rules such as RenameCodeType or SetFlashField, which work on
 * the record; the page then rebuilds the parts of its state that the edit can have changed.
 * Refresh has to run before Show, because Show relies on a selection that Refresh has brought
 * inside the list. The flash page holds its own copy of the code type names, so RowRemoved or
 * CodeListsChange must be called on it after the code library changes.
 */
#include "app/library_pages.h"

#include <algorithm>
#include <cstdio>

#include "settings/field_text.h"

namespace tamblin {

namespace {

// The name is read through the first entry of the field table, so the name field must stay first
// there; FlashName depends on its table in the same way.
std::string CodeName(const ProductionSettings& s, int row) {
  return FieldValueText(s.CodeTypes[row].Bytes, CodeTypeFields()[0]);
}
std::string FlashName(const ProductionSettings& s, int row) {
  return FieldValueText(s.FlashTypes[row].Bytes, FlashTypeFields()[0]);
}

std::vector<std::string> CodeNames(const ProductionSettings& s) {
  std::vector<std::string> names;
  for (int k = 0; k < s.UsedCodeTypes(); ++k) names.push_back(CodeName(s, k));
  return names;
}

// After a delete the selection stays at the row's place, or on the row before the last.
int SelectionAfterDelete(int k, int n) { return k < n - 1 ? k : k - 1; }

// Pads with zeros up to `digits` but never cuts: with 2 digits, 0xA gives "0A" and 0x1A2 still
// gives "1A2". Eight digits are the most a uint32_t needs, so the buffer is large enough for the
// widths used here.
std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

}  // namespace

// --- Code types

void CodeLibraryPage::Refresh(const ProductionSettings& s) {
  state_.Names = CodeNames(s);
  const int n = static_cast<int>(state_.Names.size());
  // With an empty list n - 1 is -1, which is also the mark for no selection.
  if (state_.Selection >= n) state_.Selection = n - 1;
  state_.AddEnabled = n < ProductionSettings::kCodeTypeRows;
  state_.DeleteEnabled = state_.LoadEnabled = state_.Selection >= 0;
}

void CodeLibraryPage::Show(const ProductionSettings& s) {
  if (state_.Selection < 0) {
    state_.Image.clear();
    return;
  }
  const CodeTypeEntry& row = s.CodeTypes[state_.Selection];
  state_.LengthText = std::to_string(row.CodeLength());
  // The length comes from the record, so it is capped before it sets the size of the copy. A
  // length of 4 copies 4096 bytes; one above the maximum copies kMaxCodeLength KB.
  const std::size_t bytes =
      std::min<std::size_t>(row.CodeLength(), CodeTypeEntry::kMaxCodeLength) * 1024;
  state_.Image.assign(row.CodeImage().begin(),
                      row.CodeImage().begin() + static_cast<std::ptrdiff_t>(bytes));
}

void CodeLibraryPage::Fill(const ProductionSettings& s) {
  state_ = {};
  state_.Selection = s.UsedCodeTypes() > 0 ? 0 : -1;
  Refresh(s);
  Select(s, state_.Selection);
}

// A row outside the used ones clears the selection. Error is cleared here and Show rewrites
// LengthText, so a caller that wants its own text in either must set it after this call.
void CodeLibraryPage::Select(const ProductionSettings& s, int row) {
  state_.Error.clear();
  state_.Selection = row >= 0 && row < s.UsedCodeTypes() ? row : -1;
  Refresh(s);
  if (state_.Selection >= 0)
    state_.NameText = state_.Names[static_cast<std::size_t>(state_.Selection)];
  Show(s);
}

// NameText keeps what was typed, even where the record gets another name, so the edit does not
// change under the user's hands. For the same reason this ends with Refresh and not Select, which
// would overwrite NameText and clear Error.
void CodeLibraryPage::NameChange(ProductionSettings& s, std::string_view text) {
  state_.NameText = text;
  state_.Error.clear();
  if (state_.Selection < 0) return;
  LibraryResult r = RenameCodeType(s, state_.Selection, text);
  state_.Error = r.Ok ? r.Note : r.Error;
  Refresh(s);
}

void CodeLibraryPage::NameExit(ProductionSettings& s) {
  if (state_.NameText.empty()) NameChange(s, kUnnamedCodeType);
}

void CodeLibraryPage::LengthChange(ProductionSettings& s, std::string_view text) {
  state_.Error.clear();
  state_.LengthText = text;
  // The limit of two digits also means std::stoi below cannot overflow or meet a character it does
  // not accept.
  if (text.empty() || text.size() > 2 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // The row keeps its length until the edit holds a number again.
    state_.Error = "Code Length(KB): '" + std::string(text) + "' is not a number";
    return;
  }
  int kb = std::stoi(std::string(text));
  // A typed "30" is stored as 24 and shown as "24". A text within the limit stays as typed, so
  // "07" remains while the row gets 7.
  if (kb > CodeTypeEntry::kMaxCodeLength) {
    kb = CodeTypeEntry::kMaxCodeLength;
    state_.LengthText = std::to_string(kb);
  }
  if (state_.Selection >= 0) SetCodeLength(s, state_.Selection, kb);
}

void CodeLibraryPage::Add(ProductionSettings& s) {
  LibraryResult r = AddCodeType(s);
  if (!r.Ok) {
    state_.Error = r.Error;
    return;
  }
  Select(s, r.Row);
  // Has to follow Select, whose Show puts the new row's length into the same text.
  state_.LengthText = "4";
}

LibraryResult CodeLibraryPage::Delete(ProductionSettings& s) {
  // Selection and row count are taken before the delete, since SelectionAfterDelete works with the
  // old count. With 5 rows, deleting row 2 keeps 2, deleting row 4 gives 3, and deleting a sole
  // row 0 gives -1.
  const int k = state_.Selection;
  const int n = s.UsedCodeTypes();
  LibraryResult r =
      k >= 0 ? DeleteCodeType(s, k) : LibraryResult{false, "no code type selected", -1, {}};
  if (!r.Ok) {
    state_.Error = r.Error;
    return r;
  }
  Select(s, SelectionAfterDelete(k, n));
  return r;
}

void CodeLibraryPage::Load(ProductionSettings& s, const std::filesystem::path& file) {
  if (state_.Selection < 0) return;
  LibraryResult r = LoadCodeImage(s, state_.Selection, file);
  if (!r.Ok) {
    state_.Error = r.Error;
    return;
  }
  const int row = state_.Selection;
  // Selecting the same row again reads the loaded image and its length from the record. It clears
  // Error, so the note is set afterwards.
  Select(s, row);
  state_.Error = r.Note;
}

// --- Flash types

const std::vector<std::string>& FlashLibraryPage::TextFields() {
  // The list is built once, on the first call. These names are also the keys that Show writes into
  // Texts, so both places must spell them alike.
  static const std::vector<std::string> kFields = [] {
    std::vector<std::string> f = {"FlashName",         "BlocksPerChip",  "PagesPerBlock",
                                  "SectorsPerPage",    "BlocksPerChip2", "PagesPerBlock2",
                                  "SectorsPerPage2",   "ColumnCycles",   "RowCycles",
                                  "MainFlashId",       "ExtFlashId",     "ReservedBlocks",
                                  "BlocksPerScanStep", "FlashSpeed"};
    // The order is by kind and then by chip: RangeStart0[0], RangeStart0[1] and so on, before the
    // first RangeEnd0.
    for (const char* kind : {"RangeStart0", "RangeEnd0", "RangeStart1", "RangeEnd1"}) {
      for (int chip = 0; chip < FlashTypeEntry::kRangeChips; ++chip) {
        f.push_back(std::string(kind) + "[" + std::to_string(chip) + "]");
      }
    }
    return f;
  }();
  return kFields;
}

const std::vector<std::string>& FlashLibraryPage::CheckFields() {
  static const std::vector<std::string> kFields = {
      "Flash2", "Fat2K", "IsSameFlashId", "DoubleDie", "DoubleDataPort", "Cache", "Copyback"};
  return kFields;
}

void FlashLibraryPage::Refresh(const ProductionSettings& s) {
  state_.Names.clear();
  for (int i = 0; i < s.UsedFlashTypes(); ++i) state_.Names.push_back(FlashName(s, i));
  const int n = static_cast<int>(state_.Names.size());
  if (state_.Selection >= n) state_.Selection = n - 1;
  state_.AddEnabled = n < ProductionSettings::kFlashTypeRows;
  state_.DeleteEnabled = n > 0;
}

void FlashLibraryPage::Show(const ProductionSettings& s) {
  if (state_.Selection < 0) return;  // the controls keep what they show
  const FlashTypeEntry& f = s.FlashTypes[state_.Selection];
  auto& t = state_.Texts;
  // Names must already match the record here, which is why Refresh comes first.
  t["FlashName"] = state_.Names[static_cast<std::size_t>(state_.Selection)];
  t["BlocksPerChip"] = std::to_string(f.BlocksPerChip());
  t["PagesPerBlock"] = std::to_string(f.PagesPerBlock());
  t["SectorsPerPage"] = std::to_string(f.SectorsPerPage());
  t["BlocksPerChip2"] = std::to_string(f.BlocksPerChip2());
  t["PagesPerBlock2"] = std::to_string(f.PagesPerBlock2());
  t["SectorsPerPage2"] = std::to_string(f.SectorsPerPage2());
  t["ColumnCycles"] = std::to_string(f.ColumnCycles());
  t["RowCycles"] = std::to_string(f.RowCycles());
  t["ReservedBlocks"] = std::to_string(f.ReservedBlocks());
  t["BlocksPerScanStep"] = std::to_string(f.BlocksPerScanStep());
  t["MainFlashId"] = Hex(f.MainFlashId(), 8);
  t["ExtFlashId"] = Hex(f.ExtFlashId(), 2);
  t["FlashSpeed"] = Hex(f.FlashSpeed(), 2);
  for (int chip = 0; chip < FlashTypeEntry::kRangeChips; ++chip) {
    const std::string c = "[" + std::to_string(chip) + "]";
    t["RangeStart0" + c] = std::to_string(f.RangeStart0(chip));
    t["RangeEnd0" + c] = std::to_string(f.RangeEnd0(chip));
    t["RangeStart1" + c] = std::to_string(f.RangeStart1(chip));
    t["RangeEnd1" + c] = std::to_string(f.RangeEnd1(chip));
  }
  auto& c = state_.Checks;
  c["Flash2"] = f.Flash2() != 0;
  c["Fat2K"] = f.Fat2K() != 0;
  c["IsSameFlashId"] = f.IsSameFlashId() != 0;
  c["DoubleDie"] = f.DoubleDie() != 0;
  c["DoubleDataPort"] = f.DoubleDataPort() != 0;
  c["Cache"] = f.Cache() != 0;
  c["Copyback"] = f.Copyback() != 0;
  const int codes = static_cast<int>(state_.CodeNames.size());
  // An index past the code names shows as no selection, while the record keeps its number. With 3
  // names, index 2 is shown and index 3 becomes -1.
  state_.CodeType = f.CodeTypeIndex() < codes ? f.CodeTypeIndex() : -1;
  state_.ScanCode = f.ScanCodeIndex() < codes ? f.ScanCodeIndex() : -1;
}

void FlashLibraryPage::Fill(const ProductionSettings& s) {
  state_ = {};
  // The code names must be in place before Select, because Show checks the row's code indexes
  // against their count.
  state_.CodeNames = CodeNames(s);
  Refresh(s);
  // Start-up leaves the last row selected, as each name added is selected in turn.
  Select(s, static_cast<int>(state_.Names.size()) - 1);
}

void FlashLibraryPage::Select(const ProductionSettings& s, int row) {
  state_.Error.clear();
  state_.Selection = row >= 0 && row < s.UsedFlashTypes() ? row : -1;
  Refresh(s);
  Show(s);
}

std::optional<std::string> FlashLibraryPage::SetText(ProductionSettings& s,
                                                     const std::string& field,
                                                     std::string_view text) {
  state_.Error.clear();
  state_.Texts[field] = text;
  std::optional<std::string> replaced;
  // Matches the four kinds of chip range by their common beginning, such as "RangeStart0[2]".
  if (text.empty() && field.starts_with("Range")) {
    replaced = "0";
    state_.Texts[field] = "0";
  }
  if (state_.Selection < 0) return replaced;
  // Passes the text from the state and not the parameter, so that a substituted "0" reaches the
  // record.
  LibraryResult r = SetFlashField(s, state_.Selection, field, state_.Texts[field]);
  state_.Error = r.Ok ? r.Note : r.Error;
  // The name is the one field here that the list displays.
  if (field == "FlashName") Refresh(s);
  return replaced;
}

void FlashLibraryPage::SetCheck(ProductionSettings& s, const std::string& field, bool checked) {
  state_.Checks[field] = checked;
  if (state_.Selection >= 0) SetFlashField(s, state_.Selection, field, checked ? "1" : "0");
}

void FlashLibraryPage::SetCodeType(ProductionSettings& s, int index) {
  state_.CodeType = index;
  // An index of -1 changes what the list shows but leaves the record's index alone; SetScanCode
  // does the same.
  if (state_.Selection >= 0 && index >= 0) {
    SetFlashField(s, state_.Selection, "CodeTypeIndex", std::to_string(index));
  }
}

void FlashLibraryPage::SetScanCode(ProductionSettings& s, int index) {
  state_.ScanCode = index;
  if (state_.Selection >= 0 && index >= 0) {
    SetFlashField(s, state_.Selection, "ScanCodeIndex", std::to_string(index));
  }
}

void FlashLibraryPage::Add(ProductionSettings& s) {
  LibraryResult r = AddFlashType(s);
  if (!r.Ok) {
    state_.Error = r.Error;
    return;
  }
  Select(s, r.Row);
}

void FlashLibraryPage::Delete(ProductionSettings& s) {
  const int k = state_.Selection;
  const int n = s.UsedFlashTypes();
  if (k < 0) return;
  LibraryResult r = DeleteFlashType(s, k);
  if (!r.Ok) {
    state_.Error = r.Error;
    return;
  }
  Select(s, SelectionAfterDelete(k, n));
}

// Call this after the row has gone and with a real row number. A `row` of -1, which a code type
// delete reports when no flash type went, would move a valid selection up by one.
void FlashLibraryPage::RowRemoved(const ProductionSettings& s, int row) {
  const int k = state_.Selection;
  const int n = s.UsedFlashTypes() + 1;  // rows before the delete
  int selection = k;
  if (k == row) selection = SelectionAfterDelete(k, n);
  // Rows behind the removed one have moved up, so selection 4 becomes 3 after row 2 goes and still
  // means the same flash type.
  if (k > row) selection = k - 1;
  state_.CodeNames = CodeNames(s);
  Select(s, selection);
}

void FlashLibraryPage::CodeListsChange(const ProductionSettings& s) {
  // The names come first, as Show uses their new count to decide which code indexes can be shown.
  // With a row selected, Show also rewrites the edits from the record, so a text that was refused
  // disappears.
  state_.CodeNames = CodeNames(s);
  Refresh(s);
  Show(s);
}

}  // namespace tamblin
