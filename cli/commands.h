#pragma once

#include <CLI/CLI.hpp>

namespace tamblin::cli {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Each command group adds its subcommands to the app; the action of the chosen one runs
// after parsing and leaves its exit status in *status.
void AddSettingsCommands(CLI::App& app, int* status);
void AddLibraryCommands(CLI::App& app, int* status);
void AddFlashCommands(CLI::App& app, int* status);
void AddProduceCommand(CLI::App& app, int* status);
void AddMessageCommand(CLI::App& app, int* status);
void AddSimCommands(CLI::App& app, int* status);
void AddDosCommands(CLI::App& app, int* status);
void AddFatCommands(CLI::App& app, int* status);
void AddUdevCommands(CLI::App& app, int* status);
void AddRecordsCommands(CLI::App& app, int* status);
void AddSocketsCommands(CLI::App& app, int* status);

}  // namespace tamblin::cli
