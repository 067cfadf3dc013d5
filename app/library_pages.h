#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/libraries.h"
#include "settings/production_settings.h"

// The engineering page's code type and flash type library pages without their widgets: the
// lists, the selection, the buttons' states and what each control shows, over the
// library rules that the command line uses too. Texts are UTF-8. Every operation edits the
// record in memory only; the window saves it at its next page change.
namespace tamblin {

class CodeLibraryPage {
 public:
  struct State {
    std::vector<std::string> Names;  // list position k is row k
    int Selection = -1;
    std::string NameText;          // CodeTypeEdit
    std::string LengthText = "0";  // CodeLength
    bool AddEnabled = true;
    bool DeleteEnabled = false;
    bool LoadEnabled = false;
    std::vector<uint8_t> Image;  // what the hex view shows: a copy of the row's first KBs
    std::string Error;           // why the last edit changed nothing
  };

  // Start-up: the used rows, row 0 selected.
  void Fill(const ProductionSettings& s);
  void Select(const ProductionSettings& s, int row);
  // The name edit as typed; an empty text names the row "not_named_code_type" in the record.
  void NameChange(ProductionSettings& s, std::string_view text);
  // Leaving the name edit empty puts the default name into it.
  void NameExit(ProductionSettings& s);
  // The length edit as typed (digits, two at most): above 24 the text becomes "24".
  void LengthChange(ProductionSettings& s, std::string_view text);
  void Add(ProductionSettings& s);
  // Deletes the selected row (after the question was answered OK). The result's Row is the
  // flash type that went with it, -1 when none did.
  LibraryResult Delete(ProductionSettings& s);
  void Load(ProductionSettings& s, const std::filesystem::path& file);

  const State& Get() const { return state_; }

 private:
  void Show(const ProductionSettings& s);
  void Refresh(const ProductionSettings& s);

  State state_;
};

class FlashLibraryPage {
 public:
  struct State {
    std::vector<std::string> Names;  // list position i is row i
    int Selection = -1;
    bool AddEnabled = true;
    bool DeleteEnabled = false;
    // The edits by field name ("BlocksPerChip", "RangeStart0[2]", ...), as ShowFlashType
    // writes them: IDs and speed in hex (8, 2 and 2 digits), the rest in decimal.
    std::map<std::string, std::string> Texts;
    std::map<std::string, bool> Checks;  // Flash2, Fat2K, IsSameFlashId, DoubleDie, ...
    std::vector<std::string> CodeNames;  // the CodeType and ScanCode lists' items
    int CodeType = -1;                   // their selected items (-1: none)
    int ScanCode = -1;
    std::string Error;  // why the last edit changed nothing
  };

  static const std::vector<std::string>& TextFields();
  static const std::vector<std::string>& CheckFields();

  void Fill(const ProductionSettings& s);
  void Select(const ProductionSettings& s, int row);
  // An edit as typed. Returns the text the edit must show instead, when the rule replaces
  // it (an empty chip range becomes "0"). A text the field cannot take changes nothing and
  // sets Error.
  std::optional<std::string> SetText(ProductionSettings& s, const std::string& field,
                                     std::string_view text);
  void SetCheck(ProductionSettings& s, const std::string& field, bool checked);
  void SetCodeType(ProductionSettings& s, int index);
  void SetScanCode(ProductionSettings& s, int index);
  void Add(ProductionSettings& s);
  void Delete(ProductionSettings& s);  // the selected row, after the question
  // A code type delete took flash type `row` with it: the list and selection follow.
  void RowRemoved(const ProductionSettings& s, int row);
  // Another sub-page was chosen: the code lists take the code library's names again.
  void CodeListsChange(const ProductionSettings& s);

  const State& Get() const { return state_; }

 private:
  void Show(const ProductionSettings& s);
  void Refresh(const ProductionSettings& s);

  State state_;
};

}  // namespace tamblin
