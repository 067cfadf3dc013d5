// tamblin: the headless station and the engineering commands.
#include <cstring>
#include <iostream>
#include <string>

#include "cli/commands.h"

namespace {

struct CommandGroup {
  const char* Name;
  void (*Add)(CLI::App& app, int* status);
};

// In the order `tamblin --help` lists them.
constexpr CommandGroup kCommandGroups[] = {
    {"settings", tamblin::cli::AddSettingsCommands}, {"library", tamblin::cli::AddLibraryCommands},
    {"flash", tamblin::cli::AddFlashCommands},       {"produce", tamblin::cli::AddProduceCommand},
    {"message", tamblin::cli::AddMessageCommand},    {"sim", tamblin::cli::AddSimCommands},
    {"dos", tamblin::cli::AddDosCommands},           {"fat", tamblin::cli::AddFatCommands},
    {"udev", tamblin::cli::AddUdevCommands},         {"records", tamblin::cli::AddRecordsCommands},
    {"sockets", tamblin::cli::AddSocketsCommands},
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Tamblin USB flash drive production station"};
  app.set_version_flag("--version", std::string("tamblin ") + TAMBLIN_VERSION);
  app.require_subcommand(1);
  int status = tamblin::cli::kExitOk;
  // Only the command named is set up: a short command such as `fat build`, run once per
  // volume, does not pay for the options of all the others. Anything else (no command,
  // --help, a mistake) gets them all, so help and errors list every command.
  const CommandGroup* named = nullptr;
  for (const CommandGroup& group : kCommandGroups) {
    if (argc > 1 && std::strcmp(argv[1], group.Name) == 0) named = &group;
  }
  if (named) {
    named->Add(app, &status);
  } else {
    for (const CommandGroup& group : kCommandGroups) group.Add(app, &status);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? tamblin::cli::kExitOk : tamblin::cli::kExitUsage;
  }
  return status;
}
