// tamblin flash: the flash browser on one drive of a bay, for engineers without a window.
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/flash_browser.h"
#include "backends/sim/bay_world.h"
#include "backends/sim/sim_world.h"
#include "cli/commands.h"
#include "platform/file.h"
#include "sim/bay.h"

namespace tamblin::cli {

namespace {

// One struct serves all three subcommands. Each registers only the options it uses, so the others
// keep these defaults: an erase, for example, runs with an empty Output and Hex false.
struct Args {
  std::string Bay;
  int Drive = 0;
  FlashBrowserEdits Edits;
  std::string Output;
  std::string Input;
  bool Hex = false;
  bool WholeChip = false;
};

enum class Action { Read, Write, Erase };

// What was read goes to the file, or as a hex dump to standard output.
int Show(const char* what, const FlashBrowser& browser, const FlashBrowserResult& r,
         const Args& args) {
  const uint8_t* data = browser.Buffer().data();
  if (!args.Output.empty()) {
    // Nothing is committed after a failed write, since the || stops there, and a failure also
    // skips the hex dump.
    platform::AtomicFileWriter out(args.Output, {.StreamsInPlace = true});
    if (!out.Write({data, r.Shown}) || !out.Commit()) {
      std::cerr << "tamblin flash " << what << ": " << out.Error() << "\n";
      return kExitFailure;
    }
  }
  // With both -o and --hex the pages go to the file and to the dump; without -o the dump is made
  // even when --hex was not given.
  if (args.Hex || args.Output.empty()) {
    // The address counts 512-byte units and the dump wants a byte offset, so 8 becomes 4096. It is
    // widened before the multiplication because 8388608 times 512 is 4294967296, one more than 32
    // bits hold.
    std::cout << HexDumpText(data, r.Shown, uint64_t{r.Address} * 512);
  }
  return kExitOk;
}

// Does one action from start to end: attach the bay, find the drive, run the browser, report. A
// drive that is not there or an input too long for a block returns kExitUsage; a bay, file or
// browser error returns kExitFailure.
int Run(Action action, const Args& args) {
  const char* what = action == Action::Read ? "read" : action == Action::Write ? "write" : "erase";
  const std::string name = sim::Bay::DriveName(args.Drive);
  // The bay is taken as a station takes it: a station running on it keeps the flash to
  // itself, and the flash is written back when this ends.
  platform::SimWorld world;
  // The bay is built on `world`, so it is declared second and destroyed first.
  platform::BayWorld bay(world, args.Bay);
  std::string error;
  if (!bay.Attach(&error)) {
    std::cerr << "tamblin flash " << what << ": " << error << "\n";
    return kExitFailure;
  }
  // Held until the function ends, because the target made below works on this drive.
  std::shared_ptr<sim::VirtualDrive> drive = bay.Drive(name);
  if (!drive) {
    std::cerr << "tamblin flash " << what << ": no drive " << args.Drive << " in " << args.Bay
              << "\n";
    return kExitUsage;
  }
  std::unique_ptr<FlashBrowserTarget> target = VirtualDriveTarget(*drive);
  FlashBrowser browser;
  FlashBrowserResult r;
  if (action == Action::Read) {
    r = browser.Read(*target, args.Edits);
  } else if (action == Action::Erase) {
    r = args.WholeChip ? browser.EraseChip(*target, args.Edits)
                       : browser.EraseBlock(*target, args.Edits);
  } else {
    // The block as it is, then the file over its start: bytes the file does not reach keep
    // what the flash holds.
    std::ifstream in(args.Input, std::ios::binary);
    if (!in) {
      std::cerr << "tamblin flash write: cannot read " << args.Input << "\n";
      return kExitFailure;
    }
    // The extra parentheses around the first argument keep this from being read as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    const FlashBrowserGeometry g = target->Geometry();
    // The first factor is widened so that the product is computed as size_t. With 256 pages of 16
    // sectors it is 2097152 bytes, and an input of exactly that size still fits.
    const std::size_t block_bytes = std::size_t{g.PagesPerBlock} * g.SectorsPerPage * 512;
    if (bytes.size() > block_bytes) {
      std::cerr << "tamblin flash write: " << args.Input << " holds " << bytes.size()
                << " bytes, more than a block's " << block_bytes << "\n";
      return kExitUsage;
    }
    // A copy that keeps the chip and block but covers every page, so the buffer holds the complete
    // block before the file is laid over it. The page and count as typed stay in args.Edits for
    // the write call.
    FlashBrowserEdits whole = args.Edits;
    whole.Page = "0";
    whole.Count = std::to_string(g.PagesPerBlock);
    r = browser.Read(*target, whole);
    // If the read fails, nothing is written to the flash and `r` keeps the read's error for the
    // common check below. The copy needs no bounds test of its own, as the input was held to one
    // block above.
    if (r.Ok) {
      std::copy(bytes.begin(), bytes.end(), browser.Buffer().begin());
      r = browser.Write(*target, args.Edits);
    }
  }
  // Said before the error check, so the note appears even when the action then failed.
  if (r.ClampedCount) {
    std::cerr << "tamblin flash " << what << ": count clamped to a block's " << *r.ClampedCount
              << " pages\n";
  }
  if (!r.Ok) {
    std::cerr << "tamblin flash " << what << ": " << r.Error << "\n";
    return kExitFailure;
  }
  // With -o naming standard output, these status lines go to standard error so that they do not
  // mix with the page bytes.
  std::ostream& text = platform::IsStandardOutput(args.Output) ? std::cerr : std::cout;
  if (action == Action::Erase) {
    text << "erased " << r.Erased << (r.Erased == 1 ? " block" : " blocks") << "\n";
    return kExitOk;
  }
  if (action == Action::Write) {
    text << "wrote chip " << args.Edits.Chip << " block " << args.Edits.Block << "\n";
    // A write shows the pages read back only when -o or --hex asks for them; a read goes on to
    // Show every time.
    if (args.Output.empty() && !args.Hex) return kExitOk;
  }
  return Show(what, browser, r, args);
}

}  // namespace

void AddFlashCommands(CLI::App& app, int* status) {
  CLI::App* flash = app.add_subcommand(
      "flash", "Read, write and erase raw flash pages of one drive of a bay (the flash browser)");
  flash->require_subcommand(1);
  // Sharing one struct is sound because require_subcommand(1) lets just one of the three run. The
  // callbacks hold it by shared pointer, as they run after this function has returned.
  auto args = std::make_shared<Args>();
  for (Action action : {Action::Read, Action::Write, Action::Erase}) {
    const char* name = action == Action::Read    ? "read"
                       : action == Action::Write ? "write"
                                                 : "erase";
    const char* help = action == Action::Read ? "Read pages of a block (at most a block's)"
                       : action == Action::Write
                           ? "Erase a block and write it whole: its bytes as they are, "
                             "the input file over its start; then read the pages back"
                           : "Erase a block, or every block of a chip";
    CLI::App* cmd = flash->add_subcommand(name, help);
    cmd->add_option("--bay", args->Bay, "bay folder of virtual drives")->required();
    cmd->add_option("--drive", args->Drive, "drive number")->required()->check(CLI::Range(1, 99));
    cmd->add_option("--chip", args->Edits.Chip, "chip (decimal)");
    cmd->add_option("--block", args->Edits.Block, "block within the chip (decimal)");
    if (action != Action::Erase) {
      cmd->add_option("--page", args->Edits.Page, "first page (decimal)");
      cmd->add_option("--count", args->Edits.Count, "pages to read (decimal)");
      cmd->add_option("-o,--output", args->Output, "write the pages read to this file");
      cmd->add_flag("--hex", args->Hex, "print the pages read as hex (the default without -o)");
    }
    if (action == Action::Write) {
      cmd->add_option("-i,--input", args->Input, "the bytes to write from the block's start")
          ->required();
    }
    if (action == Action::Erase) {
      cmd->add_flag("--whole-chip", args->WholeChip, "erase every block of the chip");
    }
    // `action` is captured by value: the loop variable is gone by the time the callback runs.
    cmd->callback([args, status, action] { *status = Run(action, *args); });
  }
}

}  // namespace tamblin::cli
