#pragma once

#include <string>

#include "sim/virtual_drive.h"

namespace tamblin::cli {

// `tamblin sim serve-usb`: serves the drive as a USB mass-storage device on a Unix socket
// (usbredir, one peer at a time) until SIGINT or SIGTERM. Returns the exit status.
int ServeUsb(sim::VirtualDrive& drive, const std::string& name, const std::string& socket_path);

}  // namespace tamblin::cli
