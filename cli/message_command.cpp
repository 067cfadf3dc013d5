/*
 * Looks up the text for one status number and prints it, as UTF-8 or as the table's own bytes. All
 * the work happens in the callback, which checks the number, picks a table by locale and then
 * looks up the text, setting the status on every way out.
 */
#include <iostream>
#include <optional>
#include <string>

#include "backends/linux/linux_system.h"
#include "cli/commands.h"
#include "settings/field_text.h"
#include "station/message_table.h"

namespace tamblin::cli {

void AddMessageCommand(CLI::App& app, int* status) {
  struct Options {
    std::string Number;
    // Optional so that any id given, even 0, overrides the environment's locale.
    std::optional<uint32_t> Locale;
    bool Raw = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand("message", "Print the station's text for a status number");
  cmd->add_option("NUMBER", options->Number, "status or message number, decimal or 0x-hex")
      ->required();
  cmd->add_option("--locale", options->Locale,
                  "locale id choosing the table (2052, 1028, else English); default from "
                  "TAMBLIN_LCID, LC_ALL, LC_MESSAGES or LANG");
  cmd->add_flag("--raw", options->Raw, "print the table's exact bytes instead of UTF-8");
  cmd->callback([options, status] {
    // Parsed as 64 bits so that 4294967296 is refused by the range test instead of wrapping to 0;
    // 4294967295 is the largest number accepted.
    std::optional<int64_t> number = ParseNumber(options->Number);
    if (!number || *number < 0 || *number > 0xFFFFFFFF) {
      std::cerr << "tamblin message: '" << options->Number << "' is not a 32-bit number\n";
      *status = kExitUsage;
      return;
    }
    platform::LinuxSystem system;
    const MessageTable& table =
        SelectMessageTable(options->Locale ? *options->Locale : system.UserDefaultLcid());
    auto n = static_cast<uint32_t>(*number);
    // Below 0x8000 a number is a system error code, which the system names; above, only
    // the tables do.
    if (n >= 0x8000 && MessageText(table, n, system).empty()) {
      std::cerr << "tamblin message: no table holds a message " << options->Number << "\n";
      *status = kExitUsage;
      return;
    }
    if (options->Raw) {
      // No line end is added here, so the output holds the message's bytes and nothing else.
      std::cout << MessageText(table, n, system);
    } else {
      std::cout << MessageTextUtf8(table, n, system) << "\n";
    }
    *status = kExitOk;
  });
}

}  // namespace tamblin::cli
