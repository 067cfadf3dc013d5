// tamblin: the headless station and the engineering commands.
#include <iostream>

#include "cli/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"Tamblin USB flash drive production station"};
  app.require_subcommand(1);
  int status = tamblin::cli::kExitOk;
  tamblin::cli::AddSettingsCommands(app, &status);
  tamblin::cli::AddLibraryCommands(app, &status);
  tamblin::cli::AddFlashCommands(app, &status);
  tamblin::cli::AddProduceCommand(app, &status);
  tamblin::cli::AddMessageCommand(app, &status);
  tamblin::cli::AddSimCommands(app, &status);
  tamblin::cli::AddDosCommands(app, &status);
  tamblin::cli::AddFatCommands(app, &status);
  tamblin::cli::AddUdevCommands(app, &status);
  tamblin::cli::AddRecordsCommands(app, &status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? tamblin::cli::kExitOk : tamblin::cli::kExitUsage;
  }
  return status;
}
