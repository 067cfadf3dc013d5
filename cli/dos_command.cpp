#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "volume/dos/dos_files.h"

namespace tamblin::cli {

namespace {

namespace fs = std::filesystem;

struct DosFilesArgs {
  std::string Folder;
  std::string Station;
};

bool WriteFile(const fs::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) {
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  if (out) out.close();
  if (!out) {
    std::cerr << "tamblin dos files: cannot write " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  return true;
}

int WriteDosFiles(const DosFilesArgs& args) {
  std::vector<DosFile> files;
  std::string error;
  fs::path station = args.Station.empty() ? fs::current_path() : fs::path(args.Station);
  if (!StationDosFiles(station, &files, &error)) {
    std::cerr << "tamblin dos files: " << error << "\n";
    return kExitFailure;
  }
  fs::path folder(args.Folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    std::cerr << "tamblin dos files: cannot create " << folder << ": " << ec.message() << "\n";
    return kExitFailure;
  }
  const struct {
    const char* Name;
    BootSectorKind Kind;
  } sectors[] = {{"bootsect_fat12_16.bin", BootSectorKind::Fat12And16},
                 {"bootsect_fat32.bin", BootSectorKind::Fat32},
                 {"bootsect_fat32_second.bin", BootSectorKind::Fat32Second}};
  for (const auto& s : sectors) {
    if (!WriteFile(folder / s.Name, BootSectorTemplate(s.Kind))) return kExitFailure;
    std::cout << s.Name << "  " << kBootSectorSize << " bytes\n";
  }
  for (const DosFile& f : files) {
    if (!WriteFile(folder / f.Name, f.Content)) return kExitFailure;
    std::cout << f.Name << "  " << f.Content.size() << " bytes  "
              << (f.Source.empty() ? std::string("built-in") : f.Source.string()) << "\n";
  }
  return kExitOk;
}

}  // namespace

void AddDosCommands(CLI::App& app, int* status) {
  CLI::App* dos = app.add_subcommand("dos", "The DOS boot files of bootable drives");
  dos->require_subcommand(1);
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
