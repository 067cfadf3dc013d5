/*
 * Lists and edits the code-type and flash-type rows of a settings file. The parser fills one
 * shared Args, and the callback of the chosen action goes either to List, which only reads, or to
 * Edit, which loads the record, runs the action's lambda on it and writes the file back if that
 * lambda succeeds. Actions on a row go through OnRow, which turns the typed row into a number
 * first, and the deletes also ask for confirmation. Typed numbers stay text until the edit runs,
 * so a settings file that cannot be loaded is reported before a bad number.
 */
#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "backends/linux/linux_system.h"
#include "cli/commands.h"
#include "settings/field_text.h"
#include "settings/libraries.h"
#include "settings/settings_file.h"
#include "station/message_numbers.h"
#include "station/message_table.h"

namespace tamblin::cli {

namespace {

namespace fs = std::filesystem;

// Filled by whichever action was named; fields that action has no option for keep these defaults.
// Row and Kb are text so that WholeNumber decides what counts as a number.
struct Args {
  std::string File = kSettingsFileName;
  std::string Row;
  std::string Text;
  std::string Field;
  std::string Path;
  std::string Kb;
  bool Yes = false;
};

// The window's question before a delete, in the station's language; only "y" or "yes"
// deletes. Without an answer (standard input closed) nothing is deleted.
bool Confirm(uint32_t question) {
  platform::LinuxSystem system;
  const MessageTable& table = SelectMessageTable(system.UserDefaultLcid());
  // The question goes to standard error, which leaves standard output to results such as the row
  // that an add prints. The flush makes it visible before the wait for an answer.
  std::cerr << MessageTextUtf8(table, question, system) << " [y/N] " << std::flush;
  std::string answer;
  // Only an end of input with nothing typed fails here; a "y" without a line end is still an
  // answer. The newline ends the line the question was left on.
  if (!std::getline(std::cin, answer)) {
    std::cerr << "\n";
    return false;
  }
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 127 would be where char is signed. "YES" matches below, but " y" with its space does not
  // and counts as no.
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return answer == "y" || answer == "yes";
}

// A refusal is an ordinary failed result, so Edit prints this text, leaves the file unsaved and
// returns kExitUsage.
LibraryResult NotConfirmed() {
  return {false, "nothing deleted (not confirmed; --yes deletes without asking)", -1, {}};
}

// Rows and lengths are whole decimal numbers as typed. Taken as numbers by the parser, an
// empty text would read as 0, and row 0 is a real row.
std::optional<int> WholeNumber(const std::string& text) {
  // from_chars alone would accept "-1" and would stop quietly at the "x" of "5x". With digits
  // required throughout, both are refused, as are "+5" and " 5", while "007" gives 7.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits can still be too many: 2147483648 does not fit a 32-bit int, from_chars reports it as
  // out of range, and the caller gets no value instead of a wrapped one.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Serves both cases WholeNumber refuses, text that is not all digits and a number too large, hence
// "in range" in the message.
LibraryResult NotANumber(const char* what, const std::string& text) {
  return {false,
          std::string(what) + " must be a whole decimal number in range, not '" + text + "'",
          -1,
          {}};
}

// Runs `edit` on the row that args.Row names, or refuses a row that is not a number.
LibraryResult OnRow(const Args& args, const std::function<LibraryResult(int)>& edit) {
  std::optional<int> row = WholeNumber(args.Row);
  if (!row) return NotANumber("ROW", args.Row);
  // Only the form of the number is settled here; whether such a row exists is left to `edit`.
  return edit(*row);
}

bool Load(ProductionSettings& record, const Args& args, const char* what) {
  std::error_code ec;
  // Tested ahead of LoadSettings so that a missing file or a folder gets a message naming the
  // path. With `ec` passed, a path that cannot be examined gives false instead of an exception.
  if (!fs::is_regular_file(args.File, ec)) {
    std::cerr << "tamblin library " << what << ": no settings file " << args.File << "\n";
    return false;
  }
  std::string error;
  if (!LoadSettings(record, args.File, &error)) {
    std::cerr << "tamblin library " << what << ": " << error << "\n";
    return false;
  }
  return true;
}

// Loads the settings file, applies an edit, and saves only when the edit succeeded.
// `report` says what to print of the result's row: the row added, or the flash type a code
// delete took with it.
enum class Report { None, Added, FlashRemoved };

// A refused edit returns kExitUsage and a file that cannot be loaded or saved returns
// kExitFailure, so a script can tell the two apart.
int Edit(const Args& args, const char* what,
         const std::function<LibraryResult(ProductionSettings&)>& edit,
         Report report = Report::None) {
  auto record = ProductionSettings::Create();
  if (!Load(*record, args, what)) return kExitFailure;
  // The edit changes only the record in memory; when it fails, the record is dropped with whatever
  // was changed and the file stays as it was.
  LibraryResult r = edit(*record);
  if (!r.Ok) {
    std::cerr << "tamblin library " << what << ": " << r.Error << "\n";
    return kExitUsage;
  }
  std::string error;
  if (!SaveSettings(*record, args.File, &error)) {
    std::cerr << "tamblin library " << what << ": " << error << "\n";
    return kExitFailure;
  }
  // Notes and results are printed only after the save, so a row number on standard output means
  // that the row is in the file. The note goes to standard error to keep that output to the number
  // alone.
  if (!r.Note.empty()) std::cerr << "tamblin library " << what << ": " << r.Note << "\n";
  if (report == Report::Added) std::cout << r.Row << "\n";
  // A negative row means that no flash type went with the code type. Row 0 is a real row, so the
  // test includes it.
  if (report == Report::FlashRemoved && r.Row >= 0) {
    std::cout << "flash type " << r.Row << " used it and was deleted too\n";
  }
  return kExitOk;
}

// Never saves. The numbers printed start at 0 and are the ones the other actions take as ROW.
int List(const Args& args, bool code) {
  auto s = ProductionSettings::Create();
  if (!Load(*s, args, code ? "code list" : "flash list")) return kExitFailure;
  if (code) {
    for (int k = 0; k < s->UsedCodeTypes(); ++k) {
      std::cout << k << "  " << FieldValueText(s->CodeTypes[k].Bytes, CodeTypeFields()[0]) << "  "
                << int{s->CodeTypes[k].CodeLength()} << " KB\n";
    }
    return kExitOk;
  }
  for (int i = 0; i < s->UsedFlashTypes(); ++i) {
    const FlashTypeEntry& f = s->FlashTypes[i];
    std::ostringstream id;
    // Formatted in a stream of its own because hex and the fill character would stick to std::cout
    // and turn the decimal counts after it into hex. An ID of 0x2CD7 comes out as 00002CD7.
    id << std::uppercase << std::hex << std::setw(8) << std::setfill('0') << f.MainFlashId();
    std::cout << i << "  " << FieldValueText(f.Bytes, FlashTypeFields()[0]) << "  ID " << id.str()
              << "  " << f.BlocksPerChip() << "x" << int{f.PagesPerBlock()} << "x"
              << int{f.SectorsPerPage()} << (f.DoubleDie() ? "  double die" : "") << "  code "
              << int{f.CodeTypeIndex()} << "  scan code " << int{f.ScanCodeIndex()} << "\n";
  }
  return kExitOk;
}

}  // namespace

void AddLibraryCommands(CLI::App& app, int* status) {
  CLI::App* library = app.add_subcommand(
      "library", "Edit the code-type and flash-type libraries of a settings file");
  library->require_subcommand(1);
  auto args = std::make_shared<Args>();
  const char* file_help = "settings file (default settings.dll in the current folder)";

  CLI::App* code = library->add_subcommand("code", "The code-type library (firmware images)");
  code->require_subcommand(1);
  CLI::App* flash = library->add_subcommand("flash", "The flash-type library");
  flash->require_subcommand(1);
  // --settings goes before the action or after it, as the help and the README write it.
  for (CLI::App* group : {code, flash}) {
    group->add_option("--settings", args->File, file_help);
  }
  // Captures this function's locals by reference, so it is for use during setup only; the
  // callbacks, which run later, capture `args` by value.
  auto action = [&](CLI::App* group, const char* name, const char* help) {
    CLI::App* cmd = group->add_subcommand(name, help);
    cmd->add_option("--settings", args->File, file_help);
    return cmd;
  };

  action(code, "list", "Rows: number, name, length")->callback([args, status] {
    *status = List(*args, true);
  });
  action(code, "add", "Add a code type; prints its row")->callback([args, status] {
    *status = Edit(
        *args, "code add", [](ProductionSettings& s) { return AddCodeType(s); }, Report::Added);
  });
  CLI::App* rename = action(code, "rename", "Rename a code type (cut to 60 bytes as GBK)");
  rename->add_option("ROW", args->Row)->required();
  rename->add_option("NAME", args->Text)->required();
  // The inner lambdas may capture by reference, since Edit and OnRow call them before this
  // callback returns.
  rename->callback([args, status] {
    *status = Edit(*args, "code rename", [&](ProductionSettings& s) {
      return OnRow(*args, [&](int row) { return RenameCodeType(s, row, args->Text); });
    });
  });
  CLI::App* length = action(code, "length", "Set a code type's length in KB (0 to 24)");
  length->add_option("ROW", args->Row)->required();
  length->add_option("KB", args->Kb)->required();
  length->callback([args, status] {
    *status = Edit(*args, "code length", [&](ProductionSettings& s) {
      // The row is looked at first, so with two bad numbers the error names ROW. The length is
      // only turned into a number here; its limits are left to SetCodeLength.
      return OnRow(*args, [&](int row) {
        std::optional<int> kb = WholeNumber(args->Kb);
        if (!kb) return NotANumber("KB", args->Kb);
        return SetCodeLength(s, row, *kb);
      });
    });
  });
  CLI::App* load =
      action(code, "load",
             "Read a code type's image from an .img file (up to its length) and name it after it");
  load->add_option("ROW", args->Row)->required();
  load->add_option("FILE", args->Path)->required();
  load->callback([args, status] {
    *status = Edit(*args, "code load", [&](ProductionSettings& s) {
      return OnRow(*args, [&](int row) { return LoadCodeImage(s, row, args->Path); });
    });
  });
  CLI::App* code_delete = action(
      code, "delete", "Delete a code type and the first flash type whose production code it is");
  code_delete->add_option("ROW", args->Row)->required();
  code_delete->add_flag("-y,--yes", args->Yes, "delete without asking");
  code_delete->callback([args, status] {
    *status = Edit(
        *args, "code delete",
        [&](ProductionSettings& s) {
          return OnRow(*args, [&](int row) {
            // The question is put only for a row in use: with three code types, rows 0 to 2 ask
            // and row 3 goes straight to DeleteCodeType for its verdict. --yes is tested before
            // Confirm, so nothing is printed or read when it is given.
            if (row >= 0 && row < s.UsedCodeTypes() && !args->Yes && !Confirm(kMsgDeleteCodeType)) {
              return NotConfirmed();
            }
            return DeleteCodeType(s, row);
          });
        },
        Report::FlashRemoved);
  });

  action(flash, "list", "Rows: number, name, ID, geometry, code types")->callback([args, status] {
    *status = List(*args, false);
  });
  action(flash, "add", "Add a flash type; prints its row")->callback([args, status] {
    *status = Edit(
        *args, "flash add", [](ProductionSettings& s) { return AddFlashType(s); }, Report::Added);
  });
  CLI::App* set =
      action(flash, "set", "Set a field of a flash type as typed on the flash page (IDs in hex)");
  set->add_option("ROW", args->Row)->required();
  set->add_option("FIELD", args->Field, "a field name, or RangeStart0[chip] and the like")
      ->required();
  set->add_option("VALUE", args->Text, "the text; an empty text gives the page's default")
      ->required();
  // Field name and value are handed on as typed; only the row is checked on the way.
  set->callback([args, status] {
    *status = Edit(*args, "flash set", [&](ProductionSettings& s) {
      return OnRow(*args, [&](int row) { return SetFlashField(s, row, args->Field, args->Text); });
    });
  });
  CLI::App* flash_delete = action(flash, "delete", "Delete a flash type");
  flash_delete->add_option("ROW", args->Row)->required();
  flash_delete->add_flag("-y,--yes", args->Yes, "delete without asking");
  flash_delete->callback([args, status] {
    *status = Edit(*args, "flash delete", [&](ProductionSettings& s) {
      return OnRow(*args, [&](int row) {
        // The same guard as for code types, against the flash library's own count. A successful
        // delete here prints no row, as Edit is given no report kind.
        if (row >= 0 && row < s.UsedFlashTypes() && !args->Yes && !Confirm(kMsgDeleteFlashType)) {
          return NotConfirmed();
        }
        return DeleteFlashType(s, row);
      });
    });
  });
}

}  // namespace tamblin::cli
