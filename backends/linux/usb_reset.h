#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The USB reset of a drive through libusb-1.0, matched by its identity and its port so that
// a device number reused by another device is never reset by mistake.
namespace tamblin::platform {

// The USB device behind a drive, as sysfs describes it.
struct UsbPlug {
  std::string Port;  // the usb_device's name: bus, '-', hub ports joined by '.' ("1-1.4")
  uint8_t Bus = 0;
  uint8_t Address = 0;  // the device number on its bus
  uint16_t VendorId = 0;
  uint16_t ProductId = 0;
};

// A device as libusb lists it.
struct LibusbDevice {
  uint8_t Bus = 0;
  uint8_t Address = 0;
  std::vector<uint8_t> Ports;  // libusb_get_port_numbers
  uint16_t VendorId = 0;
  uint16_t ProductId = 0;
};

// The libusb calls the reset makes; tests put a stand-in here.
class LibusbCalls {
 public:
  virtual ~LibusbCalls() = default;
  // 0, or a libusb error code with the reason in *why (libusb missing, or its own error).
  virtual int Init(std::string* why) = 0;
  virtual std::vector<LibusbDevice> List() = 0;
  // Opens the listed device, resets it and closes it: 0 or a libusb error code.
  virtual int OpenAndReset(const LibusbDevice& device) = 0;
};
std::unique_ptr<LibusbCalls> MakeLibusbCalls();

// "1-1.4" for bus 1, ports {1, 4}; "usb1" (the root hub's name) for no ports.
std::string PortPath(uint8_t bus, const std::vector<uint8_t>& ports);

enum class ResetOutcome : uint8_t {
  Done,           // the device was reset and stays as it was (no re-enumeration)
  Reenumerating,  // the device left on the reset and comes back as a new device
  NotFound,       // no device at that address with that identity and port
  Failed,
};

// Resets the device of `plug`. Why a reset did not happen goes to *why. Thread-safe: resets
// run one at a time.
class UsbResetter {
 public:
  explicit UsbResetter(std::unique_ptr<LibusbCalls> calls) : calls_(std::move(calls)) {}
  // Initialises libusb once; later calls do nothing. False when libusb cannot start.
  bool Start(std::string* why);
  ResetOutcome Reset(const UsbPlug& plug, std::string* why);

 private:
  bool StartLocked(std::string* why);

  std::mutex mutex_;
  std::unique_ptr<LibusbCalls> calls_;
  bool started_ = false;
  bool usable_ = false;
  std::string init_error_;
};

}  // namespace tamblin::platform
