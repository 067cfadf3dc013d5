/*
 * Builds the text of a udev rules file from a group name and a list of USB ids, and holds the
 * checks for both inputs. UdevRules pastes its arguments in as they are, so callers run
 * UdevGroupAllowed and UsbIdValid first. It only returns the text and writes no file.
 */
#include "backends/linux/udev_rules.h"

#include <cctype>

namespace tamblin::platform {

namespace {

bool Hex4(std::string_view s) {
  if (s.size() != 4) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The accepted characters include no quote, space or line break, so an accepted name cannot end
// the GROUP value it is pasted into. `why` may be null and is left alone on success.
bool UdevGroupAllowed(std::string_view group, std::string* why) {
  auto fail = [why](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  if (group.empty() || group.size() > 32) return fail("a group name has 1 to 32 characters");
  for (std::size_t i = 0; i < group.size(); ++i) {
    const char c = group[i];
    const bool ok =
        (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && ((c >= '0' && c <= '9') || c == '-'));
    if (!ok) {
      return fail(
          "a group name is lower-case letters, digits, '_' and '-', not starting "
          "with a digit or '-'");
    }
  }
  if (group == "root" || group == "disk") {
    return fail("the station's drives need a group of their own: " + std::string(group) +
                " may use every disk of the system");
  }
  return true;
}

bool UsbIdValid(std::string_view id) {
  // The length is tested first, which keeps id[4] and both substr calls in range: "0abc:12EF" has
  // 9 characters and splits into "0abc" and "12EF".
  return id.size() == 9 && id[4] == ':' && Hex4(id.substr(0, 4)) && Hex4(id.substr(5));
}

std::string UdevRules(const std::string& group, const std::vector<std::string>& usb_ids) {
  std::string text =
      "# Tamblin production station (written by `tamblin udev install`).\n"
      "# Group " +
      group +
      " may send SCSI commands to the station's USB drives (their sg\n"
      "# nodes) and reset them (their USB device nodes); the kernel stops polling them; udisks\n"
      "# and the desktop neither mount them nor show them. Sorts after\n"
      "# 60-persistent-storage.rules, which sets ID_BUS.\n";
  // Each rule matches the drives of one id (or all USB drives): the usb_device carries the
  // ids itself (ATTR), its sg and block nodes have them on an ancestor (ATTRS).
  struct Match {
    std::string Heading, Ancestor, Own;
  };
  std::vector<Match> matches;
  // One Match with empty strings writes the set of rules once without id conditions, so it covers
  // every USB drive.
  if (usb_ids.empty()) matches.push_back({});
  for (const std::string& id : usb_ids) {
    // udev compares case-sensitively and sysfs shows these ids in lower case, so "0ABC" would
    // never match unless lowered.
    const std::string vendor = Lower(id.substr(0, 4));
    const std::string product = Lower(id.substr(5));
    matches.push_back(
        {"\n# Drives " + vendor + ":" + product + "\n",
         "ATTRS{idVendor}==\"" + vendor + "\", ATTRS{idProduct}==\"" + product + "\", ",
         "ATTR{idVendor}==\"" + vendor + "\", ATTR{idProduct}==\"" + product + "\", "});
  }
  // Owner and group may read and write; others get no access.
  const std::string access = "GROUP=\"" + group + "\", MODE=\"0660\"";
  for (const Match& m : matches) {
    text += m.Heading;
    // udev matches a rule's ancestor keys on one ancestor: the interface has the driver, the
    // device the ids.
    text += "SUBSYSTEM==\"scsi_generic\", SUBSYSTEMS==\"usb\", " +
            (m.Ancestor.empty() ? std::string("DRIVERS==\"usb-storage|uas\", ") : m.Ancestor) +
            access + "\n";
    text += "SUBSYSTEM==\"block\", ENV{ID_BUS}==\"usb\", " + m.Ancestor +
            "ENV{UDISKS_AUTO}=\"0\", ENV{UDISKS_IGNORE}=\"1\"\n";
    text += "SUBSYSTEM==\"block\", ENV{DEVTYPE}==\"disk\", ENV{ID_BUS}==\"usb\", " + m.Ancestor +
            "ATTR{events_poll_msecs}=\"0\"\n";
    text +=
        "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", "
        "ENV{ID_USB_INTERFACES}==\"*:0806??:*\", " +
        m.Own + access + "\n";
  }
  return text;
}

}  // namespace tamblin::platform
