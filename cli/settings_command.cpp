/*
 * Builds the `settings` command tree on CLI11 and runs its subcommands, which print, edit,
 * describe and check a station's settings. Those that work on an existing file load it through
 * LoadExisting and act on the record in memory; the ones that change it write it back through Save
 * as their last step, so a refused edit leaves the file as it was. The helpers report a failure on
 * standard error and set the exit status through a shared pointer, so a callback just returns when
 * one yields null or false. One argument block serves all the callbacks and is filled by the
 * parser before the chosen one runs.
 */
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/settings_page.h"
#include "app/station_check.h"
#include "cli/commands.h"
#include "settings/field_text.h"
#include "settings/production_settings.h"
#include "settings/settings_file.h"

namespace tamblin::cli {

namespace {

namespace fs = std::filesystem;

// Loads an existing settings file; a missing or unreadable one is an error here, unlike at
// station start-up, because the user named a file to look at.
std::unique_ptr<ProductionSettings> LoadExisting(const fs::path& file, int* status) {
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a missing path, a folder and a
  // failed lookup all end here with the same message.
  if (!fs::is_regular_file(file, ec)) {
    std::cerr << "tamblin settings: no settings file " << file << "\n";
    *status = kExitFailure;
    return nullptr;
  }
  auto record = ProductionSettings::Create();
  std::string error;
  // A record that fails to load is destroyed on return, so no caller sees a half-filled one.
  if (!LoadSettings(*record, file, &error)) {
    std::cerr << "tamblin settings: " << error << "\n";
    *status = kExitFailure;
    return nullptr;
  }
  return record;
}

// Touches *status only on failure; a caller sets kExitOk itself once this returns true.
bool Save(const ProductionSettings& record, const fs::path& file, int* status) {
  std::string error;
  if (SaveSettings(record, file, &error)) return true;
  std::cerr << "tamblin settings: " << error << "\n";
  *status = kExitFailure;
  return false;
}

// Gives a JSON string for the two text kinds and a number for the other kinds, both made from the
// text of FieldValueText.
nlohmann::json FieldJson(const uint8_t* bytes, const FieldInfo& f) {
  std::string text = FieldValueText(bytes, f);
  // Passwords are masked as on the page; 'settings get' prints one when asked for it.
  if (std::string_view(f.Name).ends_with("Password") && !text.empty()) return "********";
  if (f.Kind == FieldKind::Text || f.Kind == FieldKind::PaddedText) return text;
  // stoll reads base 10 and throws on text that has no leading number, so FieldValueText has to
  // give plain decimal for each kind that gets this far.
  return std::stoll(text);
}

nlohmann::json RowJson(const uint8_t* bytes, std::span<const FieldInfo> fields) {
  // Started as an object so that a row without fields prints as {} and not null. nlohmann::json
  // sorts object keys, so the output follows the alphabet, not the field table.
  nlohmann::json row = nlohmann::json::object();
  for (const FieldInfo& f : fields) row[f.Name] = FieldJson(bytes, f);
  return row;
}

// One array of four numbers per chip: start 0, end 0, start 1, end 1. All kRangeChips positions
// are written, so a chip's place in the outer array is its number.
nlohmann::json RangesJson(const FlashTypeEntry& e) {
  nlohmann::json ranges = nlohmann::json::array();
  for (int chip = 0; chip < FlashTypeEntry::kRangeChips; ++chip) {
    ranges.push_back(
        {e.RangeStart0(chip), e.RangeEnd0(chip), e.RangeStart1(chip), e.RangeEnd1(chip)});
  }
  return ranges;
}

nlohmann::json SettingsJson(const ProductionSettings& s) {
  nlohmann::json out;
  out["options"] = RowJson(s.Options.Bytes, OptionFields());
  // Made an array before the loop, so a station with no used rows gives [] instead of null; the
  // same holds for flashTypes below.
  out["codeTypes"] = nlohmann::json::array();
  for (int k = 0; k < s.UsedCodeTypes(); ++k) {
    nlohmann::json row = RowJson(s.CodeTypes[k].Bytes, CodeTypeFields());
    // The position in the table, the same number PrintSettings shows in brackets.
    row["index"] = k;
    out["codeTypes"].push_back(row);
  }
  out["flashTypes"] = nlohmann::json::array();
  for (int i = 0; i < s.UsedFlashTypes(); ++i) {
    nlohmann::json row = RowJson(s.FlashTypes[i].Bytes, FlashTypeFields());
    row["index"] = i;
    row["ranges"] = RangesJson(s.FlashTypes[i]);
    out["flashTypes"].push_back(row);
  }
  return out;
}

// Flash IDs and the speed byte in hex, as they are typed on the flash page.
std::string LibraryValueText(const uint8_t* bytes, const FieldInfo& f) {
  const std::string_view name(f.Name);
  // The count of hex digits to print; 0 marks a field that is printed the ordinary way.
  int digits = name == "MainFlashId" ? 8 : (name == "ExtFlashId" || name == "FlashSpeed") ? 2 : 0;
  if (digits == 0) return FieldValueText(bytes, f);
  std::ostringstream hex;
  // The four ID bytes are read little-endian, so EC DA 10 95 in the record prints as 9510DAEC. A
  // single byte is widened to uint32_t because a stream would print a uint8_t as a character. setw
  // lasts for one insertion only, the number that follows.
  hex << std::uppercase << std::hex << std::setw(digits) << std::setfill('0')
      << (digits == 8 ? LoadLe32(bytes + f.Offset) : uint32_t{bytes[f.Offset]});
  return hex.str();
}

void PrintRow(const uint8_t* bytes, std::span<const FieldInfo> fields) {
  // Empty for the first field and a space afterwards, so the row has no space at either end.
  const char* sep = "";
  for (const FieldInfo& f : fields) {
    std::cout << sep << f.Name << "=" << LibraryValueText(bytes, f);
    sep = " ";
  }
}

void PrintSettings(const ProductionSettings& s) {
  for (const FieldInfo& f : OptionFields()) {
    std::cout << f.Name << " = " << OptionValueText(s, f) << "\n";
  }
  std::cout << "code types: " << s.UsedCodeTypes() << "\n";
  for (int k = 0; k < s.UsedCodeTypes(); ++k) {
    std::cout << "  [" << k << "] ";
    PrintRow(s.CodeTypes[k].Bytes, CodeTypeFields());
    std::cout << "\n";
  }
  std::cout << "flash types: " << s.UsedFlashTypes() << "\n";
  for (int i = 0; i < s.UsedFlashTypes(); ++i) {
    const FlashTypeEntry& e = s.FlashTypes[i];
    std::cout << "  [" << i << "] ";
    PrintRow(e.Bytes, FlashTypeFields());
    std::cout << " Ranges=" << RangesJson(e).dump() << "\n";
  }
}

// Looks a typed name up for get, set and describe. On null the message is already printed and
// *status is kExitUsage. Callers run it before loading the file, so a mistyped name counts as bad
// usage even when the file is missing too.
const FieldInfo* OptionField(const std::string& name, int* status) {
  const FieldInfo* f = FindTypedField(OptionFields(), name);
  if (!f) {
    std::cerr << "tamblin settings: unknown field '" << name << "'";
    if (const FieldInfo* near = NearestField(OptionFields(), name)) {
      std::cerr << "; did you mean '" << near->Name << "'?";
    }
    std::cerr << " (see 'tamblin settings describe' for the names)\n";
    *status = kExitUsage;
  }
  return f;
}

}  // namespace

// The callbacks keep the raw status pointer and run during CLI11's parse, after this function has
// returned, so the pointer must stay valid until then.
void AddSettingsCommands(CLI::App& app, int* status) {
  CLI::App* settings =
      app.add_subcommand("settings", "Show, change, describe and check a station's settings");
  settings->require_subcommand(1);

  struct Args {
    std::string File = kSettingsFileName;
    std::string Field;
    std::string Value;
    std::string Station = ".";
    bool Json = false;
    bool Force = false;
  };
  // The options write into this block by reference and the callbacks read it later. Each callback
  // holds a copy of the shared_ptr, which keeps the block alive after this function returns.
  auto args = std::make_shared<Args>();
  const char* file_help = "settings file (default settings.dll in the current folder)";

  CLI::App* init = settings->add_subcommand("init", "Write a new settings file with the defaults");
  init->add_option("FILE", args->File, file_help);
  init->add_flag("--force", args->Force, "replace an existing file's record");
  init->callback([args, status] {
    std::error_code ec;
    // Anything at the path counts, a folder included, not just a readable settings file.
    if (fs::exists(args->File, ec) && !args->Force) {
      std::cerr << "tamblin settings init: " << args->File
                << " exists; use --force to replace its record\n";
      *status = kExitUsage;
      return;
    }
    // Even with --force the old record is not read: the values come from Create and
    // ApplyNewStationDefaults alone.
    auto record = ProductionSettings::Create();
    record->ApplyNewStationDefaults();
    if (Save(*record, args->File, status)) *status = kExitOk;
  });

  CLI::App* show = settings->add_subcommand("show", "Print every option and the used library rows");
  show->add_option("FILE", args->File, file_help);
  show->add_flag("--json", args->Json, "print JSON");
  show->callback([args, status] {
    auto record = LoadExisting(args->File, status);
    if (!record) return;
    if (args->Json) {
      // By default dump throws on a string that is not valid UTF-8. The replace handler prints the
      // replacement character for the bad bytes, so one damaged text field does not stop the whole
      // listing.
      std::cout << SettingsJson(*record).dump(2, ' ', false,
                                              nlohmann::json::error_handler_t::replace)
                << "\n";
    } else {
      PrintSettings(*record);
    }
    *status = kExitOk;
  });

  CLI::App* get = settings->add_subcommand("get", "Print one option field");
  get->add_option("FIELD", args->Field, "option field name, as in 'show'")->required();
  get->add_option("FILE", args->File, file_help);
  get->callback([args, status] {
    const FieldInfo* f = OptionField(args->Field, status);
    if (!f) return;
    auto record = LoadExisting(args->File, status);
    if (!record) return;
    std::cout << FieldValueText(record->Options.Bytes, *f) << "\n";
    *status = kExitOk;
  });

  CLI::App* set = settings->add_subcommand("set", "Change one option field");
  set->add_option("FIELD", args->Field, "option field name, as in 'show'")->required();
  set->add_option("VALUE", args->Value, "number (decimal or 0x-hex) or text")->required();
  set->add_option("FILE", args->File, file_help);
  set->callback([args, status] {
    const FieldInfo* f = OptionField(args->Field, status);
    if (!f) return;
    auto record = LoadExisting(args->File, status);
    if (!record) return;
    // Relative content paths (".\\login", the image) are the station folder's: the file's own.
    const fs::path station = fs::absolute(args->File).parent_path();
    // The file path is made absolute before its parent is taken, because a bare name has an empty
    // parent: settings.dll run from /srv/a gives /srv/a. f->Name is passed, not the typed text, so
    // the edit applies to the field that OptionField found.
    OptionEditResult result = SetOptionField(*record, station, f->Name, args->Value);
    if (!result.Ok) {
      std::cerr << "tamblin settings set: " << result.Error << "\n";
      *status = kExitUsage;
      return;
    }
    // Notes do not stop the save. They go to standard error here, while `store` prints its notes
    // as its normal output.
    for (const std::string& note : result.Notes)
      std::cerr << "tamblin settings set: " << note << "\n";
    if (Save(*record, args->File, status)) *status = kExitOk;
  });

  CLI::App* store = settings->add_subcommand(
      "store", "Store the file as leaving the settings page does: derived fields measured again");
  store->add_option("FILE", args->File, file_help);
  store->callback([args, status] {
    auto record = LoadExisting(args->File, status);
    if (!record) return;
    // Takes the station folder from the file's absolute path, as `set` does, so the result does
    // not depend on the folder the command is run from.
    OptionEditResult result = StoreThroughPage(*record, fs::absolute(args->File).parent_path());
    if (!result.Ok) {
      std::cerr << "tamblin settings store: " << result.Error << "\n";
      *status = kExitUsage;
      return;
    }
    for (const std::string& note : result.Notes) std::cout << note << "\n";
    if (Save(*record, args->File, status)) *status = kExitOk;
  });

  CLI::App* describe = settings->add_subcommand(
      "describe", "Document every option field, or one: range, default, effect");
  describe->add_option("FIELD", args->Field, "option field name");
  describe->callback([args, status] {
    if (!args->Field.empty()) {
      const FieldInfo* f = OptionField(args->Field, status);
      // When the name is unknown, OptionField has already reported it and set kExitUsage; the test
      // keeps the null f from being dereferenced.
      const OptionDescription* d = f ? DescribeOption(f->Name) : nullptr;
      if (!d) return;
      std::cout << d->Field << "\n  set by:  " << d->Control << "\n  allowed: " << d->Allowed
                << "\n";
      for (const NamedValue& v : d->Values) {
        std::cout << "           " << v.Value << " = " << v.Name << "\n";
      }
      std::cout << "  default: " << d->Default << "\n  effect:  " << d->Effect << "\n";
      *status = kExitOk;
      return;
    }
    for (const OptionDescription& d : OptionDescriptions()) {
      // A 20-column name and one space make 21, the indent of the effect line. A longer name is
      // not cut; it pushes its own text to the right.
      std::cout << std::left << std::setw(20) << d.Field << " " << d.Allowed << "; default "
                << d.Default << "\n"
                << std::string(21, ' ') << d.Effect << "\n";
    }
    *status = kExitOk;
  });

  CLI::App* check = settings->add_subcommand(
      "check", "Check a station as production will use it, before any drive is touched");
  check->add_option("--station", args->Station, "station folder (default: the current folder)");
  check->callback([args, status] {
    StationCheck result = CheckStation(args->Station);
    int errors = 0;
    for (const CheckFinding& f : result.Findings) {
      // Only errors decide the verdict and the exit status: a station with two warnings and no
      // error is reported ready and exits with kExitOk.
      errors += f.Error ? 1 : 0;
      std::cout << (f.Error ? "error: " : "warning: ") << f.Text << "\n";
    }
    std::cout << (errors == 0 ? "the station is ready for production\n"
                              : std::to_string(errors) + " error(s): production would fail\n");
    *status = errors == 0 ? kExitOk : kExitUsage;
  });
}

}  // namespace tamblin::cli
