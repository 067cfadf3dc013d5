#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "sim/usb_mass_storage.h"

struct usbredirparser;
struct usb_redir_hello_header;
struct usb_redir_set_configuration_header;
struct usb_redir_set_alt_setting_header;
struct usb_redir_get_alt_setting_header;
struct usb_redir_control_packet_header;
struct usb_redir_bulk_packet_header;

namespace tamblin::sim {

// Serves a UsbMassStorage over one usbredir connection (the protocol QEMU's usb-redir device
// speaks): it is the "USB host" side, announcing the device at the peer's hello and
// answering its control, bulk, configuration and reset packets.
//
// The socket is the caller's; it is made non-blocking here. One thread only.
class UsbRedirDevice {
 public:
  // libusbredirparser is loaded at the first device; without it Pump and Serve fail and
  // say so. LoadLibrary loads it ahead (false, with *error naming it, when it cannot).
  UsbRedirDevice(UsbMassStorage& device, int socket_fd);
  static bool LoadLibrary(std::string* error);
  ~UsbRedirDevice();
  UsbRedirDevice(const UsbRedirDevice&) = delete;
  UsbRedirDevice& operator=(const UsbRedirDevice&) = delete;

  // Serves until the peer closes the connection (true) or `stop` is set (true), or the
  // socket fails (false, *error says why).
  bool Serve(const std::atomic<bool>& stop, std::string* error);
  // One round: waits up to `timeout_ms` for the peer, handles what came and sends the
  // answers. False when the connection has ended (*error empty when the peer closed it).
  bool Pump(int timeout_ms, std::string* error);
  // Tells the peer the device is gone (an unplug).
  void SendDisconnect();

  // How a reset that changes what the drive presents plays out. Both zero (the default): the
  // peer reads the new descriptors at once. Otherwise, as a real drive re-enumerates after
  // its firmware changed: it keeps its old descriptors and answers no bulk transfer for
  // `BeforeDetach`, then leaves the bus, and comes back as it now is `BeforeAttach` later. A
  // reset that changes nothing (the host's own, at enumeration) is over at once.
  struct ResetDelays {
    std::chrono::milliseconds BeforeDetach{0};
    std::chrono::milliseconds BeforeAttach{0};
  };
  void SetResetDelays(ResetDelays delays) { delays_ = delays; }

 private:
  struct PendingIn {
    uint64_t Id;
    uint8_t Endpoint;
    uint32_t Length;
  };
  static int Read(void* priv, uint8_t* data, int count);
  static int Write(void* priv, uint8_t* data, int count);
  static void Log(void* priv, int level, const char* message);
  static void Hello(void* priv, struct usb_redir_hello_header* hello);
  static void Reset(void* priv);
  static void SetConfiguration(void* priv, uint64_t id,
                               struct usb_redir_set_configuration_header* header);
  static void GetConfiguration(void* priv, uint64_t id);
  static void SetAltSetting(void* priv, uint64_t id, struct usb_redir_set_alt_setting_header* h);
  static void GetAltSetting(void* priv, uint64_t id, struct usb_redir_get_alt_setting_header* h);
  static void CancelDataPacket(void* priv, uint64_t id);
  static void ControlPacket(void* priv, uint64_t id, struct usb_redir_control_packet_header* h,
                            uint8_t* data, int data_len);
  static void BulkPacket(void* priv, uint64_t id, struct usb_redir_bulk_packet_header* h,
                         uint8_t* data, int data_len);

  void Announce();
  // The next step of a slow reset that is due now; the time to wait for the one after.
  std::chrono::milliseconds AdvanceReattach();
  void AnswerPendingIns();
  bool AnswerIn(const PendingIn& in);
  bool Flush(std::string* error);

  UsbMassStorage& device_;
  int fd_;
  struct usbredirparser* parser_ = nullptr;
  bool peer_closed_ = false;
  int io_error_ = 0;
  std::deque<PendingIn> pending_ins_;
  std::string load_error_;

  enum class Reattach : uint8_t { None, Detaching, Detached };
  using Clock = std::chrono::steady_clock;
  ResetDelays delays_;
  Reattach reattach_ = Reattach::None;
  Clock::time_point reattach_at_;
};

}  // namespace tamblin::sim
