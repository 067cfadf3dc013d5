/*
 * Writes the station's DOS files and three boot sectors into a folder as `dos files`. The parser
 * fills one shared argument struct, and the command's callback hands it to WriteDosFiles, whose
 * exit code becomes the program's status. That function gathers all contents into one list first,
 * then writes the list, then commits it and prints a line for each committed file.
 */
#include <filesystem>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "platform/file.h"
#include "volume/dos/dos_files.h"

namespace tamblin::cli {

namespace {

namespace fs = std::filesystem;

struct DosFilesArgs {
  std::string Folder;
  std::string Station;
};

int WriteDosFiles(const DosFilesArgs& args) {
  std::vector<DosFile> files;
  std::string error;
  // The station's files are gathered before the output folder is made, so a station that is
  // refused leaves no new folder behind.
  fs::path station = args.Station.empty() ? fs::current_path() : fs::path(args.Station);
  if (!StationDosFiles(station, &files, &error)) {
    std::cerr << "tamblin dos files: " << error << "\n";
    return kExitFailure;
  }
  fs::path folder(args.Folder);
  std::error_code ec;
  // A folder that already exists is no error: the call then returns false with `ec` clear, so `ec`
  // is tested and not the return value.
  fs::create_directories(folder, ec);
  if (ec) {
    std::cerr << "tamblin dos files: cannot create " << folder << ": " << ec.message() << "\n";
    return kExitFailure;
  }
  struct Output {
    std::string Name;
    // A view that owns nothing: the bytes behind it are needed until the last line is printed, so
    // `files` is left alone once the list is built.
    std::span<const uint8_t> Content;
    // Empty for the boot sectors, whose lines then end after the size; a DOS file without a source
    // path shows "built-in".
    std::string Source;
  };
  std::vector<Output> outputs;
  for (const auto& [name, kind] :
       {std::pair{"bootsect_fat12_16.bin", BootSectorKind::Fat12And16},
        std::pair{"bootsect_fat32.bin", BootSectorKind::Fat32},
        std::pair{"bootsect_fat32_second.bin", BootSectorKind::Fat32Second}}) {
    outputs.push_back({name, BootSectorTemplate(kind), ""});
  }
  for (const DosFile& f : files) {
    outputs.push_back(
        {f.Name, f.Content, f.Source.empty() ? std::string("built-in") : f.Source.string()});
  }
  // Every file is written in full before any replaces its namesake, so that a failure (a full
  // disk, a name that is a device or a folder) leaves the folder as it was. Only files are
  // written: a station copies these to drives.
  std::vector<std::unique_ptr<platform::AtomicFileWriter>> writers;
  for (const Output& o : outputs) {
    writers.push_back(std::make_unique<platform::AtomicFileWriter>(folder / o.Name));
    if (!writers.back()->Write(o.Content)) {
      std::cerr << "tamblin dos files: " << writers.back()->Error() << "\n";
      return kExitFailure;
    }
  }
  // The writers were added in the order of `outputs`, so index i means the same file in both.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (!writers[i]->Commit()) {
      std::cerr << "tamblin dos files: " << writers[i]->Error() << "\n";
      return kExitFailure;
    }
    std::cout << outputs[i].Name << "  " << outputs[i].Content.size() << " bytes";
    if (!outputs[i].Source.empty()) std::cout << "  " << outputs[i].Source;
    std::cout << "\n";
  }
  return kExitOk;
}

}  // namespace

void AddDosCommands(CLI::App& app, int* status) {
  CLI::App* dos = app.add_subcommand("dos", "The DOS boot files of bootable drives");
  dos->require_subcommand(1);
  // The callback runs during the parse, after this function has returned; its copy of the pointer
  // keeps the option targets alive until then.
  auto args = std::make_shared<DosFilesArgs>();
  CLI::App* files = dos->add_subcommand(
      "files", "Write the three boot sectors and the seven DOS files a station uses into DIR");
  files->add_option("DIR", args->Folder, "Folder to write into (created when missing)")->required();
  files->add_option("--station", args->Station,
                    "Station folder whose \"dos\" folder replaces built-in files "
                    "(default: the current folder)");
  files->callback([args, status] { *status = WriteDosFiles(*args); });
}

}  // namespace tamblin::cli
