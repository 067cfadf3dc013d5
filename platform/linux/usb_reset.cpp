/*
 * Resets one USB device through libusb, after checking that it is still the expected one.
 * UsbResetter looks the plug up by bus and address, compares port path and ids, and only then asks
 * LibusbCalls for the reset, whose error code becomes a ResetOutcome. libusb is initialised on
 * first use, and the mutex is held over the start, the search and the reset, so calls on one
 * resetter run one after another.
 */
#include "platform/linux/usb_reset.h"

#include <libusb-1.0/libusb.h>

#include <cstdio>

namespace tamblin::platform {

namespace {

class RealLibusb final : public LibusbCalls {
 public:
  ~RealLibusb() override {
    // libusb_exit with a null context would act on the library's default context, which this
    // object does not own.
    if (context_) libusb_exit(context_);
  }
  int Init() override { return libusb_init(&context_); }

  std::vector<LibusbDevice> List() override {
    std::vector<LibusbDevice> out;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context_, &list);
    for (ssize_t i = 0; i < n; ++i) out.push_back(Describe(list[i]));
    // The 1 also drops the list's reference on each device. The entries in `out` are plain
    // numbers, so they outlive the list.
    if (list) libusb_free_device_list(list, 1);
    return out;
  }

  // Lists the devices afresh, as a LibusbDevice carries numbers and no libusb pointer. Bus,
  // address and ports must all match; without a match the result stays LIBUSB_ERROR_NOT_FOUND.
  int OpenAndReset(const LibusbDevice& wanted) override {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context_, &list);
    int result = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < n; ++i) {
      const LibusbDevice d = Describe(list[i]);
      if (d.Bus != wanted.Bus || d.Address != wanted.Address || d.Ports != wanted.Ports) continue;
      libusb_device_handle* handle = nullptr;
      result = libusb_open(list[i], &handle);
      if (result == 0) {
        // The kernel's driver stays bound: usb-storage carries its disk over the reset.
        result = libusb_reset_device(handle);
        libusb_close(handle);
      }
      break;
    }
    if (list) libusb_free_device_list(list, 1);
    return result;
  }

 private:
  static LibusbDevice Describe(libusb_device* device) {
    LibusbDevice d;
    d.Bus = libusb_get_bus_number(device);
    d.Address = libusb_get_device_address(device);
    uint8_t ports[8] = {};
    const int count = libusb_get_port_numbers(device, ports, sizeof ports);
    // A root hub has no port numbers and an error gives a negative count; both leave Ports empty.
    if (count > 0) d.Ports.assign(ports, ports + count);
    libusb_device_descriptor descriptor = {};
    if (libusb_get_device_descriptor(device, &descriptor) == 0) {
      d.VendorId = descriptor.idVendor;
      d.ProductId = descriptor.idProduct;
    }
    return d;
  }

  libusb_context* context_ = nullptr;
};

}  // namespace

std::unique_ptr<LibusbCalls> MakeLibusbCalls() { return std::make_unique<RealLibusb>(); }

// Builds names as the kernel's sysfs does: bus 1 with ports 2 and 4 gives "1-2.4", and bus 1
// without ports gives "usb1".
std::string PortPath(uint8_t bus, const std::vector<uint8_t>& ports) {
  if (ports.empty()) return "usb" + std::to_string(bus);
  std::string path = std::to_string(bus) + "-";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i) path += '.';
    path += std::to_string(ports[i]);
  }
  return path;
}

bool UsbResetter::Start(std::string* why) {
  std::lock_guard lock(mutex_);
  return StartLocked(why);
}

bool UsbResetter::StartLocked(std::string* why) {
  if (!started_) {
    // Set before the attempt, so a failed Init is not tried again and later calls get the
    // remembered result.
    started_ = true;
    const int e = calls_->Init();
    usable_ = e == 0;
    if (!usable_ && why) *why = std::string("libusb: ") + libusb_error_name(e);
  }
  return usable_;
}

ResetOutcome UsbResetter::Reset(const UsbPlug& plug, std::string* why) {
  auto say = [why](std::string text) {
    if (why) *why = std::move(text);
  };
  std::lock_guard lock(mutex_);
  if (!StartLocked(why)) return ResetOutcome::Failed;
  char address[16];
  std::snprintf(address, sizeof address, "%03u/%03u", plug.Bus, plug.Address);
  for (const LibusbDevice& d : calls_->List()) {
    // Bus and address pick the candidate, but the kernel hands addresses out again after a replug,
    // hence the second check on port and ids.
    if (d.Bus != plug.Bus || d.Address != plug.Address) continue;
    if (PortPath(d.Bus, d.Ports) != plug.Port || d.VendorId != plug.VendorId ||
        d.ProductId != plug.ProductId) {
      // The number is another device's now: ours has gone.
      say("USB device " + std::string(address) + " is no longer the drive at port " + plug.Port);
      return ResetOutcome::NotFound;
    }
    switch (const int e = calls_->OpenAndReset(d)) {
      case LIBUSB_SUCCESS:
        return ResetOutcome::Done;
      case LIBUSB_ERROR_NOT_FOUND:
      case LIBUSB_ERROR_NO_DEVICE:
        // The device came back with other descriptors: the kernel enumerates it anew.
        return ResetOutcome::Reenumerating;
      case LIBUSB_ERROR_ACCESS:
        say("no access to /dev/bus/usb/" + std::string(address) +
            " (is the station's udev rule installed?)");
        return ResetOutcome::Failed;
      default:
        say("reset of USB device " + std::string(address) + ": " + libusb_error_name(e));
        return ResetOutcome::Failed;
    }
  }
  say("no USB device " + std::string(address) + " at port " + plug.Port);
  return ResetOutcome::NotFound;
}

}  // namespace tamblin::platform
