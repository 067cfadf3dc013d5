/*
 * Prints the udev rule text or writes it to a file. The parser fills one UdevArgs shared by both
 * subcommands, and each callback passes it through Check before any rule text is built, so a
 * refused group or USB id ends in kExitUsage with nothing written. Installing only writes the
 * file; the group and reload commands are printed for the operator to run.
 */
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "backends/linux/udev_rules.h"
#include "cli/commands.h"
#include "platform/file.h"

namespace tamblin::cli {

namespace {

struct UdevArgs {
  std::string Group = "tamblin";
  std::vector<std::string> UsbIds;
  std::string File = platform::kUdevRulesFile;
};

// Stops at the first bad value and reports it; `command` only fills the message prefix. An empty
// id list passes.
bool Check(const char* command, const UdevArgs& args) {
  std::string why;
  if (!platform::UdevGroupAllowed(args.Group, &why)) {
    std::cerr << "tamblin udev " << command << ": --group " << args.Group << ": " << why << "\n";
    return false;
  }
  for (const std::string& id : args.UsbIds) {
    if (!platform::UsbIdValid(id)) {
      std::cerr << "tamblin udev " << command << ": --usb-id " << id
                << ": not a USB vendor and product id (VVVV:PPPP, hex)\n";
      return false;
    }
  }
  return true;
}

int Install(const UdevArgs& args) {
  if (!Check("install", args)) return kExitUsage;
  const std::string text = platform::UdevRules(args.Group, args.UsbIds);
  platform::AtomicFileWriter writer(args.File);
  writer.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  // Success is decided here: the next steps are printed only once the commit has gone through.
  if (!writer.Commit()) {
    std::cerr << "tamblin udev install: " << writer.Error() << "\n";
    return kExitFailure;
  }
  std::cout << "wrote " << args.File << "\n"
            << "next, as root: groupadd -f " << args.Group << "; usermod -aG " << args.Group
            << " OPERATOR; udevadm control --reload; udevadm trigger\n"
            << "(the operator logs in again to be in the group; plugged drives take the rule "
               "when they are plugged in again or triggered)\n";
  return kExitOk;
}

}  // namespace

void AddUdevCommands(CLI::App& app, int* status) {
  CLI::App* udev =
      app.add_subcommand("udev", "The udev rule that lets the station use USB drives without root");
  udev->require_subcommand(1);
  auto args = std::make_shared<UdevArgs>();
  // Adds the same two options to both subcommands, bound to the same fields, so that they accept
  // the same input.
  auto options = [args](CLI::App* cmd) {
    cmd->add_option("--group", args->Group, "the station's group (default: tamblin)");
    cmd->add_option("--usb-id", args->UsbIds,
                    "VVVV:PPPP: only the drives with this USB id (repeat for more; default: "
                    "every USB drive)");
  };
  CLI::App* rules = udev->add_subcommand("rules", "Print the rule");
  options(rules);
  rules->callback([args, status] {
    if (!Check("rules", *args)) {
      *status = kExitUsage;
      return;
    }
    // Only the rule goes to standard output, while complaints go to standard error, so the output
    // can be redirected into a file.
    std::cout << platform::UdevRules(args->Group, args->UsbIds);
    *status = kExitOk;
  });
  CLI::App* install = udev->add_subcommand(
      "install", std::string("Write the rule to ") + platform::kUdevRulesFile + " (as root)");
  options(install);
  install->add_option("--file", args->File, "write it here instead");
  install->callback([args, status] { *status = Install(*args); });
}

}  // namespace tamblin::cli
