#pragma once

#include <string>

#include "sim/usbredir_device.h"
#include "sim/virtual_drive.h"

namespace tamblin::cli {

// Keeps the drive's flash to this process for its life: the bay's lock shared (a station on
// the bay holds it alone) and the drive's own lock alone (one server per drive). False with
// *error when a station or another server has it.
bool HoldDriveForServing(const std::string& bay, const std::string& drive_name, std::string* error);

// `tamblin sim serve-usb`: serves the drive as a USB mass-storage device on a Unix socket
// (usbredir, one peer at a time) until SIGINT or SIGTERM; a reset of its port plays out with
// `delays`. Returns the exit status.
int ServeUsb(sim::VirtualDrive& drive, const std::string& name, const std::string& socket_path,
             sim::UsbRedirDevice::ResetDelays delays = {});

}  // namespace tamblin::cli
