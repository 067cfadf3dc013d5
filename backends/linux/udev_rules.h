#pragma once

#include <string>
#include <string_view>
#include <vector>

// The udev rule a station PC needs: the station's group may use the USB drives' sg nodes and
// reset their USB devices, the kernel stops polling them, and udisks and the desktop leave
// them alone, so the station runs without root and no window opens for a drive.
namespace tamblin::platform {

inline constexpr const char* kUdevRulesFile = "/etc/udev/rules.d/70-tamblin.rules";

// A group name udev and the system accept: a lower-case letter or '_', then lower-case
// letters, digits, '_' or '-', 32 characters at most. "root" and "disk" are refused: the
// station's drives get a group of their own (group disk may use every disk of the system).
bool UdevGroupAllowed(std::string_view group, std::string* why);

// A USB vendor and product id as "VVVV:PPPP" (four hex digits each); false otherwise.
bool UsbIdValid(std::string_view id);

// The rules for `group`; for the drives with one of `usb_ids` alone ("VVVV:PPPP", checked
// with UsbIdValid), or every USB drive when none is given.
std::string UdevRules(const std::string& group, const std::vector<std::string>& usb_ids);

}  // namespace tamblin::platform
