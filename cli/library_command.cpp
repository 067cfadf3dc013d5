#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "cli/commands.h"
#include "settings/field_text.h"
#include "settings/libraries.h"
#include "settings/settings_file.h"

namespace tamblin::cli {

namespace {

namespace fs = std::filesystem;

struct Args {
  std::string File = kSettingsFileName;
  int Row = -1;
  std::string Text;
  std::string Field;
  std::string Path;
  int Kb = 0;
};

// Loads the settings file, applies an edit, and saves only when the edit succeeded.
// `report` says what to print of the result's row: the row added, or the flash type a code
// delete took with it.
enum class Report { None, Added, FlashRemoved };

int Edit(const Args& args, const char* what,
         const std::function<LibraryResult(ProductionSettings&)>& edit,
         Report report = Report::None) {
  std::error_code ec;
  if (!fs::is_regular_file(args.File, ec)) {
    std::cerr << "tamblin library " << what << ": no settings file " << args.File << "\n";
    return kExitFailure;
  }
  auto record = ProductionSettings::Create();
  LoadSettings(*record, args.File);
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
  if (report == Report::Added) std::cout << r.Row << "\n";
  if (report == Report::FlashRemoved && r.Row >= 0) {
    std::cout << "flash type " << r.Row << " used it and was deleted too\n";
  }
  return kExitOk;
}

int List(const Args& args, bool code) {
  std::error_code ec;
  if (!fs::is_regular_file(args.File, ec)) {
    std::cerr << "tamblin library: no settings file " << args.File << "\n";
    return kExitFailure;
  }
  auto s = ProductionSettings::Create();
  LoadSettings(*s, args.File);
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
  for (CLI::App* group : {code, flash}) {
    group->add_option("--settings", args->File, file_help);
  }

  code->add_subcommand("list", "Rows: number, name, length")->callback([args, status] {
    *status = List(*args, true);
  });
  code->add_subcommand("add", "Add a code type; prints its row")->callback([args, status] {
    *status = Edit(
        *args, "code add", [](ProductionSettings& s) { return AddCodeType(s); }, Report::Added);
  });
  CLI::App* rename = code->add_subcommand("rename", "Rename a code type");
  rename->add_option("ROW", args->Row)->required();
  rename->add_option("NAME", args->Text)->required();
  rename->callback([args, status] {
    *status = Edit(*args, "code rename",
                   [&](ProductionSettings& s) { return RenameCodeType(s, args->Row, args->Text); });
  });
  CLI::App* length = code->add_subcommand("length", "Set a code type's length in KB (0 to 24)");
  length->add_option("ROW", args->Row)->required();
  length->add_option("KB", args->Kb)->required();
  length->callback([args, status] {
    *status = Edit(*args, "code length",
                   [&](ProductionSettings& s) { return SetCodeLength(s, args->Row, args->Kb); });
  });
  CLI::App* load = code->add_subcommand(
      "load", "Read a code type's image from an .img file (up to its length) and name it after it");
  load->add_option("ROW", args->Row)->required();
  load->add_option("FILE", args->Path)->required();
  load->callback([args, status] {
    *status = Edit(*args, "code load",
                   [&](ProductionSettings& s) { return LoadCodeImage(s, args->Row, args->Path); });
  });
  CLI::App* code_delete = code->add_subcommand(
      "delete", "Delete a code type and the first flash type whose production code it is");
  code_delete->add_option("ROW", args->Row)->required();
  code_delete->callback([args, status] {
    *status = Edit(
        *args, "code delete", [&](ProductionSettings& s) { return DeleteCodeType(s, args->Row); },
        Report::FlashRemoved);
  });

  flash->add_subcommand("list", "Rows: number, name, ID, geometry, code types")
      ->callback([args, status] { *status = List(*args, false); });
  flash->add_subcommand("add", "Add a flash type; prints its row")->callback([args, status] {
    *status = Edit(
        *args, "flash add", [](ProductionSettings& s) { return AddFlashType(s); }, Report::Added);
  });
  CLI::App* set = flash->add_subcommand(
      "set", "Set a field of a flash type as typed on the flash page (IDs in hex)");
  set->add_option("ROW", args->Row)->required();
  set->add_option("FIELD", args->Field, "a field name, or RangeStart0[chip] and the like")
      ->required();
  set->add_option("VALUE", args->Text, "the text; an empty text gives the page's default")
      ->required();
  set->callback([args, status] {
    *status = Edit(*args, "flash set", [&](ProductionSettings& s) {
      return SetFlashField(s, args->Row, args->Field, args->Text);
    });
  });
  CLI::App* flash_delete = flash->add_subcommand("delete", "Delete a flash type");
  flash_delete->add_option("ROW", args->Row)->required();
  flash_delete->callback([args, status] {
    *status = Edit(*args, "flash delete",
                   [&](ProductionSettings& s) { return DeleteFlashType(s, args->Row); });
  });
}

}  // namespace tamblin::cli
