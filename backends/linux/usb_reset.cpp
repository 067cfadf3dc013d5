/*
 * Resets one USB device through libusb, which is loaded at run time. UsbResetter takes its lock,
 * starts libusb on the first call, lists the devices and looks for the plug's bus and address.
 * Only if port and ids agree too does it ask LibusbCalls to open and reset the device, and it
 * turns the libusb code into a ResetOutcome. RealLibusb is the implementation over the loaded
 * functions; its Init has to succeed before its other calls, because they use the function table
 * without a check.
 */
#include "backends/linux/usb_reset.h"

#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <mutex>

#include "platform/shared_library.h"

namespace tamblin::platform {

namespace {

// libusb's calls, loaded at the first reset rather than at the start of every command.
struct Libusb {
  // The pointers below lead into this library, so it has to stay loaded for as long as one of them
  // may be called.
  std::unique_ptr<SharedLibrary> Library;
  decltype(&libusb_init) Init = nullptr;
  decltype(&libusb_exit) Exit = nullptr;
  decltype(&libusb_get_device_list) GetDeviceList = nullptr;
  decltype(&libusb_free_device_list) FreeDeviceList = nullptr;
  decltype(&libusb_open) Open = nullptr;
  decltype(&libusb_reset_device) ResetDevice = nullptr;
  decltype(&libusb_close) Close = nullptr;
  decltype(&libusb_get_bus_number) GetBusNumber = nullptr;
  decltype(&libusb_get_device_address) GetDeviceAddress = nullptr;
  decltype(&libusb_get_port_numbers) GetPortNumbers = nullptr;
  decltype(&libusb_get_device_descriptor) GetDeviceDescriptor = nullptr;
};

// libusb's names for its error codes, without loading it for them.
std::string ErrorName(int code) {
  switch (code) {
    case LIBUSB_SUCCESS:
      return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO:
      return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
      return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
      return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
      return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
      return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
      return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
      return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
      return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
      return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
      return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
      return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
      return "LIBUSB_ERROR_OTHER";
    default:
      return "**UNKNOWN**";
  }
}

// The && chain stops at the first failure, a missing library included, as lib is tested before its
// first use. On false some pointers may still be null, so the table must not be used.
bool LoadLibusbCalls(Libusb& usb, std::string* error) {
  usb.Library = SharedLibrary::Open("libusb-1.0.so.0", error);
  const SharedLibrary* lib = usb.Library.get();
  return lib && lib->Resolve("libusb_init", &usb.Init, error) &&
         lib->Resolve("libusb_exit", &usb.Exit, error) &&
         lib->Resolve("libusb_get_device_list", &usb.GetDeviceList, error) &&
         lib->Resolve("libusb_free_device_list", &usb.FreeDeviceList, error) &&
         lib->Resolve("libusb_open", &usb.Open, error) &&
         lib->Resolve("libusb_reset_device", &usb.ResetDevice, error) &&
         lib->Resolve("libusb_close", &usb.Close, error) &&
         lib->Resolve("libusb_get_bus_number", &usb.GetBusNumber, error) &&
         lib->Resolve("libusb_get_device_address", &usb.GetDeviceAddress, error) &&
         lib->Resolve("libusb_get_port_numbers", &usb.GetPortNumbers, error) &&
         lib->Resolve("libusb_get_device_descriptor", &usb.GetDeviceDescriptor, error);
}

const Libusb* LoadLibusb(std::string* error) {
  // The function-local static holds the table, so RealLibusb objects share it and keep only a
  // pointer to it.
  static LoadedOnce<Libusb> loaded;
  return loaded.Get(LoadLibusbCalls, error);
}

class RealLibusb final : public LibusbCalls {
 public:
  ~RealLibusb() override {
    // A context exists only after the library's own init ran, so usb_ is set whenever context_ is.
    if (context_) usb_->Exit(context_);
  }
  int Init(std::string* why) override {
    std::string error;
    usb_ = LoadLibusb(&error);
    if (!usb_) {
      // A library that could not be loaded has no libusb code of its own; NOT_SUPPORTED stands in
      // for it, and the message names the package to install.
      if (why) *why = error + " (Debian package libusb-1.0-0)";
      return LIBUSB_ERROR_NOT_SUPPORTED;
    }
    const int e = usb_->Init(&context_);
    if (e != 0 && why) *why = "libusb: " + ErrorName(e);
    return e;
  }

  std::vector<LibusbDevice> List() override {
    std::vector<LibusbDevice> out;
    libusb_device** list = nullptr;
    // A negative count is an error: the loop is skipped, list stays null and the result is empty.
    const ssize_t n = usb_->GetDeviceList(context_, &list);
    for (ssize_t i = 0; i < n; ++i) out.push_back(Describe(list[i]));
    // The 1 also drops the reference held on each device. The entries of `out` are plain copies
    // without libusb pointers, so they outlive the list.
    if (list) usb_->FreeDeviceList(list, 1);
    return out;
  }

  // List has released its device pointers, so the device is looked up again in a fresh list by
  // bus, address and port chain. NOT_FOUND stands when no entry matches.
  int OpenAndReset(const LibusbDevice& wanted) override {
    libusb_device** list = nullptr;
    const ssize_t n = usb_->GetDeviceList(context_, &list);
    int result = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < n; ++i) {
      const LibusbDevice d = Describe(list[i]);
      if (d.Bus != wanted.Bus || d.Address != wanted.Address || d.Ports != wanted.Ports) continue;
      libusb_device_handle* handle = nullptr;
      result = usb_->Open(list[i], &handle);
      if (result == 0) {
        // The kernel's driver stays bound: usb-storage carries its disk over the reset.
        result = usb_->ResetDevice(handle);
        // Runs after a failed reset as well, since the handle came from a successful open.
        usb_->Close(handle);
      }
      break;
    }
    if (list) usb_->FreeDeviceList(list, 1);
    return result;
  }

 private:
  // Copies what identifies a device. The ids stay 0 when the descriptor cannot be read, and Ports
  // stays empty when libusb reports no port numbers, as for a root hub, or an error.
  LibusbDevice Describe(libusb_device* device) {
    LibusbDevice d;
    d.Bus = usb_->GetBusNumber(device);
    d.Address = usb_->GetDeviceAddress(device);
    // USB allows at most seven tiers, so eight entries hold the longest port chain.
    uint8_t ports[8] = {};
    const int count = usb_->GetPortNumbers(device, ports, sizeof ports);
    if (count > 0) d.Ports.assign(ports, ports + count);
    libusb_device_descriptor descriptor = {};
    if (usb_->GetDeviceDescriptor(device, &descriptor) == 0) {
      d.VendorId = descriptor.idVendor;
      d.ProductId = descriptor.idProduct;
    }
    return d;
  }

  const Libusb* usb_ = nullptr;
  libusb_context* context_ = nullptr;
};

}  // namespace

std::unique_ptr<LibusbCalls> MakeLibusbCalls() { return std::make_unique<RealLibusb>(); }

// Gives the same form as UsbPlug::Port, which lets Reset compare the two as strings.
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

// The caller holds mutex_. Start and Reset both come through here, because std::mutex must not be
// locked twice by one thread.
bool UsbResetter::StartLocked(std::string* why) {
  if (!started_) {
    // Set before the result is known: a failed start is not tried again, and later calls hand out
    // the stored init_error_.
    started_ = true;
    usable_ = calls_->Init(&init_error_) == 0;
  }
  if (!usable_ && why) *why = init_error_;
  return usable_;
}

ResetOutcome UsbResetter::Reset(const UsbPlug& plug, std::string* why) {
  auto say = [why](std::string text) {
    if (why) *why = std::move(text);
  };
  std::lock_guard lock(mutex_);
  if (!StartLocked(why)) return ResetOutcome::Failed;
  char address[16];
  // Padded to three digits like the paths under /dev/bus/usb: bus 1, address 7 gives "001/007".
  // Both numbers are 8-bit, so the text takes seven characters and fits.
  std::snprintf(address, sizeof address, "%03u/%03u", plug.Bus, plug.Address);
  for (const LibusbDevice& d : calls_->List()) {
    if (d.Bus != plug.Bus || d.Address != plug.Address) continue;
    // An address can be given to another device after a replug. If 001/007 was the drive at
    // "1-1.4" and now sits at "1-2", the port differs and nothing is reset.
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
        say("reset of USB device " + std::string(address) + ": " + ErrorName(e));
        return ResetOutcome::Failed;
    }
  }
  say("no USB device " + std::string(address) + " at port " + plug.Port);
  return ResetOutcome::NotFound;
}

}  // namespace tamblin::platform
