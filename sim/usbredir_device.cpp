/*
 * Puts a simulated mass-storage device at the host end of a usbredir connection. Serve repeats
 * rounds of Pump: queued packets are flushed, the socket is polled, and the parser reads what came
 * and calls the static callbacks, which find their object through priv. A callback asks the device
 * for its answer and queues a reply in the parser for the next Flush. Bulk IN requests that the
 * device cannot answer yet wait in pending_ins_ until a bulk OUT or control packet may have
 * produced data. A reset with delays is played out by Serve through AdvanceReattach, between
 * rounds.
 */
#include "sim/usbredir_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/shared_library.h"

namespace tamblin::sim {

namespace {

constexpr const char* kVersion = "tamblin virtual drive";

// The parser's calls, loaded when a drive is first served over usbredir: no other command
// loads the library at start.
struct Usbredir {
  // Kept beside the pointers resolved from it: they point into the loaded library, so it has to
  // stay loaded as long as they are called.
  std::unique_ptr<platform::SharedLibrary> Library;
  // The types are taken from the library's own header, so a changed signature fails at compile
  // time. decltype does not evaluate its operand, so naming the functions here creates no
  // link-time dependency.
  decltype(&usbredirparser_caps_set_cap) CapsSetCap = nullptr;
  decltype(&usbredirparser_create) Create = nullptr;
  decltype(&usbredirparser_destroy) Destroy = nullptr;
  decltype(&usbredirparser_do_read) DoRead = nullptr;
  decltype(&usbredirparser_do_write) DoWrite = nullptr;
  decltype(&usbredirparser_free_packet_data) FreePacketData = nullptr;
  decltype(&usbredirparser_has_data_to_write) HasDataToWrite = nullptr;
  decltype(&usbredirparser_have_peer_caps) HavePeerCaps = nullptr;
  decltype(&usbredirparser_init) Init = nullptr;
  decltype(&usbredirparser_send_alt_setting_status) SendAltSettingStatus = nullptr;
  decltype(&usbredirparser_send_bulk_packet) SendBulkPacket = nullptr;
  decltype(&usbredirparser_send_configuration_status) SendConfigurationStatus = nullptr;
  decltype(&usbredirparser_send_control_packet) SendControlPacket = nullptr;
  decltype(&usbredirparser_send_device_connect) SendDeviceConnect = nullptr;
  decltype(&usbredirparser_send_device_disconnect) SendDeviceDisconnect = nullptr;
  decltype(&usbredirparser_send_ep_info) SendEpInfo = nullptr;
  decltype(&usbredirparser_send_interface_info) SendInterfaceInfo = nullptr;
};

// One table for the whole process, shared by the drives served from it.
platform::LoadedOnce<Usbredir> g_usbredir;

// The && chain stops at the first name that does not resolve, and a library that did not open
// skips the chain altogether. True means that every pointer in the table has been filled in.
bool LoadUsbredirCalls(Usbredir& calls, std::string* error) {
  Usbredir* redir = &calls;
  redir->Library = platform::SharedLibrary::Open("libusbredirparser.so.1", error);
  const platform::SharedLibrary* lib = redir->Library.get();
  if (!lib ||
      !(lib->Resolve("usbredirparser_caps_set_cap", &redir->CapsSetCap, error) &&
        lib->Resolve("usbredirparser_create", &redir->Create, error) &&
        lib->Resolve("usbredirparser_destroy", &redir->Destroy, error) &&
        lib->Resolve("usbredirparser_do_read", &redir->DoRead, error) &&
        lib->Resolve("usbredirparser_do_write", &redir->DoWrite, error) &&
        lib->Resolve("usbredirparser_free_packet_data", &redir->FreePacketData, error) &&
        lib->Resolve("usbredirparser_has_data_to_write", &redir->HasDataToWrite, error) &&
        lib->Resolve("usbredirparser_have_peer_caps", &redir->HavePeerCaps, error) &&
        lib->Resolve("usbredirparser_init", &redir->Init, error) &&
        lib->Resolve("usbredirparser_send_alt_setting_status", &redir->SendAltSettingStatus,
                     error) &&
        lib->Resolve("usbredirparser_send_bulk_packet", &redir->SendBulkPacket, error) &&
        lib->Resolve("usbredirparser_send_configuration_status", &redir->SendConfigurationStatus,
                     error) &&
        lib->Resolve("usbredirparser_send_control_packet", &redir->SendControlPacket, error) &&
        lib->Resolve("usbredirparser_send_device_connect", &redir->SendDeviceConnect, error) &&
        lib->Resolve("usbredirparser_send_device_disconnect", &redir->SendDeviceDisconnect,
                     error) &&
        lib->Resolve("usbredirparser_send_ep_info", &redir->SendEpInfo, error) &&
        lib->Resolve("usbredirparser_send_interface_info", &redir->SendInterfaceInfo, error))) {
    // Added to the text that Open or Resolve left, so the user sees both what failed and which
    // package to install.
    if (error) *error += " (Debian package libusbredirparser1)";
    return false;
  }
  return true;
}

const Usbredir* LoadUsbredir(std::string* error) {
  return g_usbredir.Get(LoadUsbredirCalls, error);
}

// Only where a parser exists, which the library's loading came before.
const Usbredir& Redir() { return *g_usbredir.Loaded(); }

// Splits a length over the two 16-bit header fields: 70000 is 0x11170, so length becomes 0x1170
// and length_high 1. The high half counts for the peer only when both sides have the 32-bit bulk
// length capability, which the constructor announces. Fields not set here stay zero.
usb_redir_bulk_packet_header BulkHeader(uint8_t endpoint, uint8_t status, uint32_t length) {
  usb_redir_bulk_packet_header h{};
  h.endpoint = endpoint;
  h.status = status;
  h.length = static_cast<uint16_t>(length & 0xFFFF);
  h.length_high = static_cast<uint16_t>(length >> 16);
  return h;
}

// Everything but Stall becomes success, Nak included, so a Nak must be dealt with before its
// status gets here; AnswerIn does so by leaving the request queued.
uint8_t RedirStatus(UsbStatus s) {
  return s == UsbStatus::Stall ? usb_redir_stall : usb_redir_success;
}

}  // namespace

UsbRedirDevice::UsbRedirDevice(UsbMassStorage& device, int socket_fd)
    : device_(device), fd_(socket_fd) {
  // The existing flags are read first so that setting O_NONBLOCK keeps the others. Read and Write
  // rely on it: they report "nothing now" as 0 instead of holding up the thread.
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  // Leaves parser_ null, which is the mark that Redir() may not be used; the destructor,
  // SendDisconnect and Pump test it first.
  if (!LoadUsbredir(&load_error_)) return;  // Pump and Serve say why
  parser_ = Redir().Create();
  // The parser hands this pointer to the callbacks as their first argument, which is how the
  // static functions get back to their object.
  parser_->priv = this;
  parser_->log_func = &UsbRedirDevice::Log;
  parser_->read_func = &UsbRedirDevice::Read;
  parser_->write_func = &UsbRedirDevice::Write;
  parser_->hello_func = &UsbRedirDevice::Hello;
  parser_->reset_func = &UsbRedirDevice::Reset;
  parser_->set_configuration_func = &UsbRedirDevice::SetConfiguration;
  parser_->get_configuration_func = &UsbRedirDevice::GetConfiguration;
  parser_->set_alt_setting_func = &UsbRedirDevice::SetAltSetting;
  parser_->get_alt_setting_func = &UsbRedirDevice::GetAltSetting;
  parser_->cancel_data_packet_func = &UsbRedirDevice::CancelDataPacket;
  parser_->control_packet_func = &UsbRedirDevice::ControlPacket;
  parser_->bulk_packet_func = &UsbRedirDevice::BulkPacket;
  // The parser calls every callback of a packet it accepts: what the device has no use for
  // (isochronous and interrupt endpoints, streams, filters) is ignored.
  parser_->start_iso_stream_func = [](void*, uint64_t, usb_redir_start_iso_stream_header*) {};
  parser_->stop_iso_stream_func = [](void*, uint64_t, usb_redir_stop_iso_stream_header*) {};
  parser_->start_interrupt_receiving_func = [](void*, uint64_t,
                                               usb_redir_start_interrupt_receiving_header*) {};
  parser_->stop_interrupt_receiving_func = [](void*, uint64_t,
                                              usb_redir_stop_interrupt_receiving_header*) {};
  parser_->alloc_bulk_streams_func = [](void*, uint64_t, usb_redir_alloc_bulk_streams_header*) {};
  parser_->free_bulk_streams_func = [](void*, uint64_t, usb_redir_free_bulk_streams_header*) {};
  parser_->start_bulk_receiving_func = [](void*, uint64_t, usb_redir_start_bulk_receiving_header*) {
  };
  parser_->stop_bulk_receiving_func = [](void*, uint64_t, usb_redir_stop_bulk_receiving_header*) {};
  parser_->filter_reject_func = [](void*) {};
  // The parser passes ownership of the rules array to this callback, so ignoring the filter still
  // means freeing it.
  parser_->filter_filter_func = [](void*, usbredirfilter_rule* rules, int) { free(rules); };
  parser_->device_disconnect_ack_func = [](void*) {};
  // Packet data belongs to the callback that receives it. Even an ignored packet has to be given
  // back through the parser, or its buffer leaks.
  parser_->iso_packet_func = [](void* priv, uint64_t, usb_redir_iso_packet_header*, uint8_t* data,
                                int) {
    Redir().FreePacketData(static_cast<UsbRedirDevice*>(priv)->parser_, data);
  };
  parser_->interrupt_packet_func = [](void* priv, uint64_t, usb_redir_interrupt_packet_header*,
                                      uint8_t* data, int) {
    Redir().FreePacketData(static_cast<UsbRedirDevice*>(priv)->parser_, data);
  };
  // The capabilities must be complete before Init, which puts them into the hello it queues. That
  // hello leaves with the first Flush.
  uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
  Redir().CapsSetCap(caps, usb_redir_cap_connect_device_version);
  Redir().CapsSetCap(caps, usb_redir_cap_ep_info_max_packet_size);
  Redir().CapsSetCap(caps, usb_redir_cap_64bits_ids);
  Redir().CapsSetCap(caps, usb_redir_cap_32bits_bulk_length);
  Redir().Init(parser_, kVersion, caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
}

// The null test also covers a library that never loaded. The socket is left open, since it belongs
// to the caller.
UsbRedirDevice::~UsbRedirDevice() {
  if (parser_) Redir().Destroy(parser_);
}

bool UsbRedirDevice::LoadLibrary(std::string* error) { return LoadUsbredir(error) != nullptr; }

// Follows the parser's convention: a positive count for bytes read, 0 for "try again later", -1
// for the end. A read() result of 0 means end of stream, so it has to become -1; passed on as it
// is, the parser would take a closed connection for an idle one.
int UsbRedirDevice::Read(void* priv, uint8_t* data, int count) {
  auto* self = static_cast<UsbRedirDevice*>(priv);
  ssize_t n = ::read(self->fd_, data, static_cast<size_t>(count));
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    self->peer_closed_ = true;
    return -1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  if (errno == ECONNRESET) {
    self->peer_closed_ = true;  // a peer that went away without closing
  } else {
    // Saved because Pump builds its message after the parser has returned, when errno may have
    // changed.
    self->io_error_ = errno;
  }
  return -1;
}

// MSG_NOSIGNAL turns a write to a closed peer into EPIPE; with a plain write the process would get
// SIGPIPE. A short count is fine: the parser keeps the unsent rest, and Flush comes back for it.
int UsbRedirDevice::Write(void* priv, uint8_t* data, int count) {
  auto* self = static_cast<UsbRedirDevice*>(priv);
  ssize_t n = ::send(self->fd_, data, static_cast<size_t>(count), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  if (errno == EPIPE || errno == ECONNRESET) {
    self->peer_closed_ = true;
  } else {
    self->io_error_ = errno;
  }
  return -1;
}

// Levels grow with verbosity, so this comparison lets errors through and drops warnings, info and
// debug output.
void UsbRedirDevice::Log(void* /*priv*/, int level, const char* message) {
  if (level <= usbredirparser_error) std::fprintf(stderr, "usbredir: %s\n", message);
}

void UsbRedirDevice::Hello(void* priv, struct usb_redir_hello_header* /*hello*/) {
  static_cast<UsbRedirDevice*>(priv)->Announce();
}

// The order matters: the protocol wants the interface and endpoint descriptions before the device
// connect, because the peer attaches the device on that last packet. Runs at the peer's hello and
// again after a slow reset, reading the identity afresh each time so that a changed one is seen.
void UsbRedirDevice::Announce() {
  usb_redir_interface_info_header interfaces{};
  interfaces.interface_count = 1;
  interfaces.interface_class[0] = 0x08;
  interfaces.interface_subclass[0] = 0x06;
  interfaces.interface_protocol[0] = 0x50;
  Redir().SendInterfaceInfo(parser_, &interfaces);

  usb_redir_ep_info_header endpoints{};
  // A zeroed slot would read as a control endpoint, whose type value is 0, so unused slots must be
  // marked invalid explicitly.
  for (int i = 0; i < 32; ++i) endpoints.type[i] = usb_redir_type_invalid;
  // Index: the endpoint number, plus 16 for an IN endpoint.
  endpoints.type[0] = endpoints.type[16] = usb_redir_type_control;
  endpoints.max_packet_size[0] = endpoints.max_packet_size[16] = 64;
  // The mask drops the direction bit: an address of 0x81 would land in slot 17, and 0x02 in slot
  // 2.
  const int in = 16 + (kBulkInEndpoint & 0x0F), out = kBulkOutEndpoint & 0x0F;
  endpoints.type[in] = endpoints.type[out] = usb_redir_type_bulk;
  endpoints.max_packet_size[in] = endpoints.max_packet_size[out] = kBulkMaxPacket;
  Redir().SendEpInfo(parser_, &endpoints);

  usb_redir_device_connect_header connect{};
  connect.speed = usb_redir_speed_high;
  connect.vendor_id = device_.Identity().VendorId;
  connect.product_id = device_.Identity().ProductId;
  connect.device_version_bcd = 0x0100;
  Redir().SendDeviceConnect(parser_, &connect);
}

// Waiting INs are dropped without an answer, as they belong to the device before the reset. With
// both delays zero the reset is finished here; otherwise only a state and a deadline are set, and
// AdvanceReattach does the rest from Serve.
void UsbRedirDevice::Reset(void* priv) {
  auto* self = static_cast<UsbRedirDevice*>(priv);
  self->pending_ins_.clear();
  if (self->delays_.BeforeDetach.count() == 0 && self->delays_.BeforeAttach.count() == 0) {
    self->device_.PortReset();
    return;
  }
  // The device call stands first in the condition so that it runs on each delayed reset, even
  // while an earlier one is still in progress.
  if (!self->device_.RebootBehindTheBus() && self->reattach_ == Reattach::None) return;
  // A reset while the last one still plays out starts it over.
  self->reattach_ = Reattach::Detaching;
  self->reattach_at_ = Clock::now() + self->delays_.BeforeDetach;
}

// Does at most one step per call and returns how long Serve may wait for the next. With
// BeforeDetach 500 ms and BeforeAttach 300 ms, the disconnect goes out at 500 ms and returns 300;
// at 800 ms the drive is announced again and max() says that nothing is scheduled.
std::chrono::milliseconds UsbRedirDevice::AdvanceReattach() {
  using std::chrono::milliseconds;
  if (reattach_ == Reattach::None) return milliseconds::max();
  const Clock::time_point now = Clock::now();
  if (now < reattach_at_) return std::chrono::duration_cast<milliseconds>(reattach_at_ - now);
  if (reattach_ == Reattach::Detaching) {
    // INs that came while detaching were queued, because AnswerIn refuses them then. They must not
    // survive into the device that comes back.
    pending_ins_.clear();
    SendDisconnect();
    reattach_ = Reattach::Detached;
    // Counted from now and not from the old deadline, so a late wake-up does not shorten the time
    // off the bus.
    reattach_at_ = now + delays_.BeforeAttach;
    return delays_.BeforeAttach;
  }
  // The state is cleared so that AnswerIn serves bulk INs again, and Present comes before
  // Announce, which reads the identity from the device.
  reattach_ = Reattach::None;
  device_.Present();
  Announce();
  return milliseconds::max();
}

void UsbRedirDevice::SetConfiguration(void* priv, uint64_t id,
                                      struct usb_redir_set_configuration_header* header) {
  auto* self = static_cast<UsbRedirDevice*>(priv);
  usb_redir_configuration_status_header status{};
  status.status =
      self->device_.SetConfiguration(header->configuration) ? usb_redir_success : usb_redir_stall;
  // Read back after the attempt, so a refused request reports the configuration still in force.
  status.configuration = self->device_.Configuration();
  self->pending_ins_.clear();
  Redir().SendConfigurationStatus(self->parser_, id, &status);
}

void UsbRedirDevice::GetConfiguration(void* priv, uint64_t id) {
  auto* self = static_cast<UsbRedirDevice*>(priv);
  usb_redir_configuration_status_header status{};
  status.status = usb_redir_success;
  status.configuration = self->device_.Configuration();
  Redir().SendConfigurationStatus(self->parser_, id, &status);
}

// Alternate setting 0 of interface 0 is the one accepted combination; others get usb_redir_inval.
// The reply names alt 0 in both cases, as the device never leaves it.
void UsbRedirDevice::SetAltSetting(void* priv, uint64_t id,
                                   struct usb_redir_set_alt_setting_header* h) {
  auto* self = static_cast<UsbRedirDevice*>(priv);
  usb_redir_alt_setting_status_header status{};
  status.status = h->interface == 0 && h->alt == 0 ? usb_redir_success : usb_redir_inval;
  status.interface = h->interface;
  status.alt = 0;
  Redir().SendAltSettingStatus(self->parser_, id, &status);
}

void UsbRedirDevice::GetAltSetting(void* priv, uint64_t id,
                                   struct usb_redir_get_alt_setting_header* h) {
  auto* self = static_cast<UsbRedirDevice*>(priv);
  usb_redir_alt_setting_status_header status{};
  status.status = h->interface == 0 ? usb_redir_success : usb_redir_inval;
  status.interface = h->interface;
  Redir().SendAltSettingStatus(self->parser_, id, &status);
}

// A waiting IN is answered with a cancelled status and no data, then removed. An id that is not in
// the queue gets no reply here: it was answered or dropped earlier.
void UsbRedirDevice::CancelDataPacket(void* priv, uint64_t id) {
  auto* self = static_cast<UsbRedirDevice*>(priv);
  for (auto it = self->pending_ins_.begin(); it != self->pending_ins_.end(); ++it) {
    if (it->Id != id) continue;
    auto h = BulkHeader(it->Endpoint, usb_redir_cancelled, 0);
    Redir().SendBulkPacket(self->parser_, id, &h, nullptr, 0);
    self->pending_ins_.erase(it);
    return;
  }
}

// The reply starts as a copy of the request header, so the peer gets its own request fields back.
// Bit 7 of requesttype gives the direction: an IN reports the bytes really returned, so a request
// for 255 that yields 18 says 18, while a successful OUT repeats the requested length.
void UsbRedirDevice::ControlPacket(void* priv, uint64_t id,
                                   struct usb_redir_control_packet_header* h, uint8_t* data,
                                   int data_len) {
  auto* self = static_cast<UsbRedirDevice*>(priv);
  UsbSetup setup{h->requesttype, h->request, h->value, h->index, h->length};
  std::span<const uint8_t> out;
  if (data && data_len > 0) out = {data, static_cast<size_t>(data_len)};
  UsbReply reply = self->device_.Control(setup, out);
  // Freed only after Control has returned, because `out` points into this buffer.
  Redir().FreePacketData(self->parser_, data);
  usb_redir_control_packet_header answer = *h;
  answer.status = RedirStatus(reply.Status);
  const bool in = (h->requesttype & 0x80) != 0;
  answer.length = in ? static_cast<uint16_t>(reply.Data.size()) : h->length;
  if (reply.Status != UsbStatus::Ok) answer.length = 0;
  Redir().SendControlPacket(self->parser_, id, &answer,
                            in && !reply.Data.empty() ? reply.Data.data() : nullptr,
                            in ? static_cast<int>(reply.Data.size()) : 0);
  // A cleared halt or a reset recovery may free what a waiting IN asked for.
  self->AnswerPendingIns();
}

void UsbRedirDevice::BulkPacket(void* priv, uint64_t id, struct usb_redir_bulk_packet_header* h,
                                uint8_t* data, int data_len) {
  auto* self = static_cast<UsbRedirDevice*>(priv);
  const uint32_t length = uint32_t{h->length} | uint32_t{h->length_high} << 16;
  if (h->endpoint & 0x80) {
    Redir().FreePacketData(self->parser_, data);
    PendingIn in{id, h->endpoint, length};
    // A new IN is tried at once only when no other is waiting; otherwise it joins the end, so that
    // replies keep the order of the requests.
    if (!self->pending_ins_.empty() || !self->AnswerIn(in)) self->pending_ins_.push_back(in);
    return;
  }
  // Stall is the answer for an OUT to an endpoint other than the bulk one.
  UsbStatus status = UsbStatus::Stall;
  if (h->endpoint == kBulkOutEndpoint) {
    status = self->device_.BulkOut({data, data ? static_cast<size_t>(data_len) : 0});
  }
  Redir().FreePacketData(self->parser_, data);
  auto answer = BulkHeader(h->endpoint, RedirStatus(status), length);
  Redir().SendBulkPacket(self->parser_, id, &answer, nullptr, 0);
  // The OUT may have carried a command whose data or status a queued IN is waiting for.
  self->AnswerPendingIns();
}

// False means "not yet", and the caller keeps the request; true means a reply was queued. An IN to
// another endpoint is answered with a stall, so it cannot block the queue.
bool UsbRedirDevice::AnswerIn(const PendingIn& in) {
  // Rebooting behind the bus: nothing comes until the drive is back.
  if (reattach_ != Reattach::None) return false;
  UsbReply reply;
  if (in.Endpoint == kBulkInEndpoint) {
    reply = device_.BulkIn(in.Length);
    if (reply.Status == UsbStatus::Nak) return false;
  } else {
    reply.Status = UsbStatus::Stall;
  }
  auto h =
      BulkHeader(in.Endpoint, RedirStatus(reply.Status), static_cast<uint32_t>(reply.Data.size()));
  Redir().SendBulkPacket(parser_, in.Id, &h, reply.Data.empty() ? nullptr : reply.Data.data(),
                         static_cast<int>(reply.Data.size()));
  return true;
}

// Stops at the first request that must go on waiting, since answering a later one would break the
// order.
void UsbRedirDevice::AnswerPendingIns() {
  while (!pending_ins_.empty() && AnswerIn(pending_ins_.front())) pending_ins_.pop_front();
}

void UsbRedirDevice::SendDisconnect() {
  // Nothing may go before the peer's hello.
  if (parser_ && Redir().HavePeerCaps(parser_)) Redir().SendDeviceDisconnect(parser_);
}

// Writes until the parser's queue is empty, waiting for room in the socket in slices of a second;
// a slice that runs out just leads to another try. When the peer has closed, it returns false
// without touching *error, which Pump cleared beforehand.
bool UsbRedirDevice::Flush(std::string* error) {
  while (Redir().HasDataToWrite(parser_)) {
    if (Redir().DoWrite(parser_) < 0) {
      if (peer_closed_) return false;
      *error = std::string("usbredir write: ") + std::strerror(io_error_ ? io_error_ : EIO);
      return false;
    }
    if (!Redir().HasDataToWrite(parser_)) break;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) {
      *error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

bool UsbRedirDevice::Pump(int timeout_ms, std::string* error) {
  if (!parser_) {
    *error = load_error_;
    return false;
  }
  error->clear();
  // Sends what was queued outside the last round, such as the hello from Init or an announcement
  // from AdvanceReattach, before waiting for the peer.
  if (!Flush(error)) return false;
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, timeout_ms);
  if (n < 0 && errno != EINTR) {
    *error = std::string("poll: ") + std::strerror(errno);
    return false;
  }
  if (n > 0) {
    // An interrupted poll skips this with n below 0 and counts as a round in which nothing came.
    // After a close by the peer, the last line returns false with *error still empty.
    int r = Redir().DoRead(parser_);
    if (r == usbredirparser_read_io_error && !peer_closed_) {
      *error = std::string("usbredir read: ") + std::strerror(io_error_ ? io_error_ : EIO);
      return false;
    }
  }
  if (!Flush(error)) return false;
  return !peer_closed_;
}

bool UsbRedirDevice::Serve(const std::atomic<bool>& stop, std::string* error) {
  // Bounds how late a set `stop` is noticed, and cuts AdvanceReattach's max() down to something
  // that fits poll's int.
  constexpr std::chrono::milliseconds kRound{200};
  while (!stop.load()) {
    const std::chrono::milliseconds next = std::min(kRound, AdvanceReattach());
    // At least 1 ms: a remainder of 0.4 ms is truncated to 0, and a zero timeout would make the
    // loop spin until the deadline.
    if (!Pump(static_cast<int>(std::max<int64_t>(next.count(), 1)), error)) {
      return error->empty();
    }
  }
  return true;
}

}  // namespace tamblin::sim
