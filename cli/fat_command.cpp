/*
 * Builds the metadata image of a FAT volume from command-line values. The parser checks the
 * numeric ranges, BuildFat then converts and checks the label, and only after that does TFAT get
 * to write the output. The geometry printed at the end is read back from the same TFAT object once
 * the image exists.
 */
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "common/text_encoding.h"
#include "platform/file.h"
#include "volume/tfat.h"

namespace tamblin::cli {

namespace {

struct FatBuildArgs {
  uint32_t Sectors = 0;
  // Wider than the uint8_t that TFAT takes; the parser's range check lets only values below
  // kBootModeCount reach the cast.
  unsigned BootMode = kBootModeNone;
  std::string Label;
  std::string Output;
};

int BuildFat(const FatBuildArgs& args) {
  // The station keeps labels as GBK bytes (11 at most, as a directory entry holds).
  std::optional<std::string> label = FromUtf8(args.Label, kGbk);
  if (!label) {
    std::cerr << "tamblin fat build: the label has a character GBK cannot encode\n";
    return kExitUsage;
  }
  // The limit counts GBK bytes, not characters: five Chinese characters and one ASCII letter take
  // 11 bytes and pass, six Chinese characters take 12 and are refused.
  if (label->size() > 11) {
    std::cerr << "tamblin fat build: the label takes " << label->size()
              << " bytes; a volume label holds 11\n";
    return kExitUsage;
  }
  // The label is handed on as a C string, which ends at its first NUL, so whatever followed one
  // would be lost without a word.
  if (label->find('\0') != std::string::npos) {
    std::cerr << "tamblin fat build: the label holds a NUL character\n";
    return kExitUsage;
  }
  TFAT fat(args.Sectors, args.Output, static_cast<uint8_t>(args.BootMode),
           label->empty() ? nullptr : label->c_str(), 512);
  // With the image on standard output (-o /dev/stdout) the geometry goes to stderr.
  std::ostream& text = platform::IsStandardOutput(args.Output) ? std::cerr : std::cout;
  // A terminal or a pipe is written through; a file is replaced only by a complete image.
  uint32_t bytes = fat.CreateImage({.StreamsInPlace = true});
  // A byte count of 0 stands for failure, so the geometry below is printed only for an image that
  // was made.
  if (bytes == 0) {
    std::cerr << "tamblin fat build: " << fat.Error() << "\n";
    return kExitFailure;
  }
  text << "FAT type: " << FatTypeName(fat.FatType()) << "\n"
       << "Sectors per cluster: " << unsigned{fat.SectorsPerCluster()} << "\n"
       << "FAT size: " << fat.FatSectors() << " sectors\n"
       << "Image size: " << bytes << " bytes\n";
  return kExitOk;
}

}  // namespace

void AddFatCommands(CLI::App& app, int* status) {
  CLI::App* fat = app.add_subcommand("fat", "FAT volumes as the station makes them");
  fat->require_subcommand(1);
  auto args = std::make_shared<FatBuildArgs>();
  CLI::App* build = fat->add_subcommand(
      "build", "Write the metadata image (boot area, FATs, root directory) of a FAT volume");
  // A count below 4 fails in the parser and ends as a usage error before BuildFat runs.
  build->add_option("--sectors", args->Sectors, "Volume size in 512-byte sectors (4 at least)")
      ->required()
      ->check(CLI::Range(uint32_t{4}, UINT32_MAX));
  build
      ->add_option("--boot-mode", args->BootMode,
                   "0 ZIP (32 sectors per track), 1 ZIP (63), 2 HDD, 3 CD boot, "
                   "4 not bootable (default)")
      ->check(CLI::Range(0u, unsigned{kBootModeCount} - 1));
  build->add_option("--label", args->Label, "Volume label (up to 11 characters; none by default)");
  build
      ->add_option("-o,--output", args->Output,
                   "Image file to write (a terminal, a pipe or /dev/null is written in place)")
      ->required();
  build->callback([args, status] { *status = BuildFat(*args); });
}

}  // namespace tamblin::cli
