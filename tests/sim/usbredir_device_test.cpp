// The usbredir side of a virtual drive, against a peer that speaks the protocol with
// usbredirparser as QEMU's usb-redir does, over a socket pair.
#include "sim/usbredir_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "tests/sim/sim_fixture.h"

namespace tamblin::sim::testing {
namespace {

// One reply as the peer stored it. Status starts at 0xFF, which is not usb_redir_success (0), so
// an entry that was never filled cannot pass for a good answer.
struct Answer {
  uint8_t Status = 0xFF;
  std::vector<uint8_t> Data;
};

// The guest side: QEMU's part of the conversation.
class Peer {
 public:
  // Borrows the descriptor and makes it non-blocking, so that reads and writes on the test's own
  // thread cannot hang it. The callbacks are set before usbredirparser_init, which queues the
  // hello with the capabilities; the first Until call sends it.
  explicit Peer(int fd) : Fd(fd) {
    ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
    Parser = usbredirparser_create();
    Parser->priv = this;
    // The parser takes 0 as "nothing now, try later" and -1 as an error. read() itself returns 0
    // at end of stream, so that case has to become -1 and only EAGAIN becomes 0.
    Parser->read_func = [](void* p, uint8_t* d, int n) {
      ssize_t r = ::read(static_cast<Peer*>(p)->Fd, d, static_cast<size_t>(n));
      return r > 0 ? static_cast<int>(r) : (r < 0 && errno == EAGAIN ? 0 : -1);
    };
    Parser->write_func = [](void* p, uint8_t* d, int n) {
      ssize_t r = ::write(static_cast<Peer*>(p)->Fd, d, static_cast<size_t>(n));
      return r >= 0 ? static_cast<int>(r) : (errno == EAGAIN ? 0 : -1);
    };
    Parser->log_func = [](void*, int, const char*) {};
    Parser->hello_func = [](void*, usb_redir_hello_header*) {};
    Parser->device_connect_func = [](void* p, usb_redir_device_connect_header* h) {
      auto* self = static_cast<Peer*>(p);
      self->Connect = *h;
      self->Events += 'C';
    };
    // Emptying Connect means that a value found there later comes from a new connect, not from the
    // one before the disconnect.
    Parser->device_disconnect_func = [](void* p) {
      auto* self = static_cast<Peer*>(p);
      self->Connect.reset();
      self->Events += 'D';
    };
    Parser->interface_info_func = [](void* p, usb_redir_interface_info_header* h) {
      static_cast<Peer*>(p)->Interfaces = *h;
    };
    Parser->ep_info_func = [](void* p, usb_redir_ep_info_header* h) {
      static_cast<Peer*>(p)->Endpoints = *h;
    };
    // A configuration status goes into the same map as the other replies, with the configuration
    // number as its one data byte, so Await serves for it too.
    Parser->configuration_status_func = [](void* p, uint64_t id,
                                           usb_redir_configuration_status_header* h) {
      static_cast<Peer*>(p)->Answers[id] = {h->status, {h->configuration}};
    };
    // The parser hands over ownership of data: the bytes are copied into the answer first, then
    // the buffer is freed with the parser's own function.
    Parser->control_packet_func = [](void* p, uint64_t id, usb_redir_control_packet_header* h,
                                     uint8_t* data, int len) {
      auto* self = static_cast<Peer*>(p);
      self->Answers[id] = {h->status, std::vector<uint8_t>(data, data + len)};
      usbredirparser_free_packet_data(self->Parser, data);
    };
    Parser->bulk_packet_func = [](void* p, uint64_t id, usb_redir_bulk_packet_header* h,
                                  uint8_t* data, int len) {
      auto* self = static_cast<Peer*>(p);
      self->Answers[id] = {h->status, std::vector<uint8_t>(data, data + len)};
      usbredirparser_free_packet_data(self->Parser, data);
    };
    // A capability counts only when both sides announce it. The endpoint packet sizes checked
    // below and the upper half of a bulk length in BulkIn depend on these bits.
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    usbredirparser_init(Parser, "peer", caps, USB_REDIR_CAPS_SIZE, 0);
  }
  // Frees the parser only; the descriptor stays open for the fixture to close.
  ~Peer() { usbredirparser_destroy(Parser); }

  // Sends what is queued and reads until `done` holds (or two seconds pass).
  bool Until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      while (usbredirparser_has_data_to_write(Parser)) usbredirparser_do_write(Parser);
      // Tested after the queue is flushed and before any wait, so a condition that already holds
      // still gets the queued packets sent and returns without polling.
      if (done()) return true;
      pollfd p{Fd, POLLIN, 0};
      // The wait is cut into 20 ms slices so that the deadline is checked even when nothing
      // arrives.
      if (::poll(&p, 1, 20) > 0) usbredirparser_do_read(Parser);
    }
    // One last look, for an answer that came with the final read before the deadline.
    return done();
  }
  // Gives nullopt when no answer comes in time. Answers stay in the map, so every request needs a
  // fresh id: a reused one would return the old answer at once.
  std::optional<Answer> Await(uint64_t id) {
    if (!Until([&] { return Answers.count(id) > 0; })) return std::nullopt;
    return Answers[id];
  }
  bool Answered(uint64_t id) const { return Answers.count(id) > 0; }

  // Only queues the request; it leaves when Until or Await next runs. The endpoint is just the
  // direction bit of the type: 0x80 gives 0x80 (IN), 0x02 gives 0.
  void Control(uint64_t id, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
               uint16_t length) {
    usb_redir_control_packet_header h{};
    h.endpoint = type & 0x80;
    h.requesttype = type;
    h.request = request;
    h.value = value;
    h.index = index;
    h.length = length;
    usbredirparser_send_control_packet(Parser, id, &h, nullptr, 0);
  }
  // The length must fit 16 bits, as length_high stays 0 here. The parser copies the bytes into its
  // queue, so data may go away on return.
  void BulkOut(uint64_t id, std::vector<uint8_t> data) {
    usb_redir_bulk_packet_header h{};
    h.endpoint = kBulkOutEndpoint;
    h.length = static_cast<uint16_t>(data.size());
    usbredirparser_send_bulk_packet(Parser, id, &h, data.data(), static_cast<int>(data.size()));
  }
  // An IN request carries no data, only the length wanted, split in two halves: 0x10000 becomes
  // length 0 and length_high 1.
  void BulkIn(uint64_t id, uint32_t length) {
    usb_redir_bulk_packet_header h{};
    h.endpoint = kBulkInEndpoint;
    h.length = static_cast<uint16_t>(length);
    h.length_high = static_cast<uint16_t>(length >> 16);
    usbredirparser_send_bulk_packet(Parser, id, &h, nullptr, 0);
  }

  usbredirparser* Parser;
  int Fd;
  std::optional<usb_redir_device_connect_header> Connect;
  std::optional<usb_redir_interface_info_header> Interfaces;
  std::optional<usb_redir_ep_info_header> Endpoints;
  std::map<uint64_t, Answer> Answers;
  std::string Events;  // 'C' a connect, 'D' a disconnect, in the order they came
};

// Builds the 31-byte command wrapper: 15 bytes of header, then the command padded with zeros, so
// cdb may have at most 16 bytes. Numbers go low byte first: a length of 36 is 24 00 00 00 in hex.
// The LUN is always 0.
std::vector<uint8_t> Cbw(uint32_t tag, uint32_t length, bool in, std::vector<uint8_t> cdb) {
  std::vector<uint8_t> c = {0x55, 0x53, 0x42, 0x43};
  for (uint32_t v : {tag, length})
    for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(v >> (8 * i)));
  c.push_back(in ? 0x80 : 0);
  c.push_back(0);
  c.push_back(static_cast<uint8_t>(cdb.size()));
  c.insert(c.end(), cdb.begin(), cdb.end());
  c.resize(31, 0);
  return c;
}

// Runs the device's Serve loop on a thread of its own while the test thread plays the peer over
// the other end of the socket pair. Each test starts with the device already connected.
class UsbRedirTest : public ::testing::Test {
 protected:
  explicit UsbRedirTest(UsbRedirDevice::ResetDelays delays = {})
      : drive_(SmallDrive()), usb_(drive_) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    device_fd_ = fds[0];
    peer_fd_ = fds[1];
    // Started in the constructor body, when the members the thread uses are all built. The delays
    // are captured by value because the parameter is gone once the constructor returns.
    server_ = std::thread([this, delays] {
      UsbRedirDevice redir(usb_, device_fd_);
      redir.SetResetDelays(delays);
      std::string error;
      served_ = redir.Serve(stop_, &error);
    });
    peer_ = std::make_unique<Peer>(peer_fd_);
    // Nothing but the hello may go before the peers know each other's capabilities.
    EXPECT_TRUE(peer_->Until([&] { return peer_->Connect.has_value(); }));
  }
  ~UsbRedirTest() override {
    // The peer goes first, since its parser still refers to the descriptor closed next.
    peer_.reset();
    ::close(peer_fd_);  // the device sees its peer go and ends
    // The join comes before the device's descriptor is closed and before usb_ and drive_ are
    // destroyed, because the thread uses all three until Serve returns.
    server_.join();
    ::close(device_fd_);
  }

  // Declared before usb_, which is constructed from it.
  VirtualDrive drive_;
  UsbMassStorage usb_;
  int device_fd_ = -1, peer_fd_ = -1;
  std::atomic<bool> stop_{false};
  // Holds what Serve returned. It starts false, so true shows that Serve has both ended and
  // reported success.
  std::atomic<bool> served_{false};
  std::thread server_;
  std::unique_ptr<Peer> peer_;
};

TEST_F(UsbRedirTest, AnnouncesAHighSpeedMassStorageDevice) {
  ASSERT_TRUE(peer_->Connect.has_value());
  EXPECT_EQ(peer_->Connect->speed, usb_redir_speed_high);
  EXPECT_EQ(peer_->Connect->vendor_id, drive_.Identity().VendorId);
  ASSERT_TRUE(peer_->Interfaces.has_value());
  EXPECT_EQ(peer_->Interfaces->interface_count, 1u);
  EXPECT_EQ(peer_->Interfaces->interface_class[0], 0x08);
  EXPECT_EQ(peer_->Interfaces->interface_protocol[0], 0x50);
  ASSERT_TRUE(peer_->Endpoints.has_value());
  // The endpoint arrays have 32 entries, OUT endpoints at their number and IN endpoints at 16 plus
  // their number: 0x81 is entry 17, 0x02 is entry 2.
  EXPECT_EQ(peer_->Endpoints->type[16 + 1], usb_redir_type_bulk);  // 0x81
  EXPECT_EQ(peer_->Endpoints->type[2], usb_redir_type_bulk);       // 0x02
  EXPECT_EQ(peer_->Endpoints->max_packet_size[2], 512);
  EXPECT_EQ(peer_->Endpoints->type[3], usb_redir_type_invalid);

  peer_->Control(1, 0x80, 6, 0x0100, 0, 18);
  std::optional<Answer> device = peer_->Await(1);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->Status, usb_redir_success);
  EXPECT_EQ(device->Data.size(), 18u);

  // Setting the configuration has its own packet type in usbredir, and its reply comes through
  // configuration_status_func instead of the control callback.
  usb_redir_set_configuration_header config{1};
  usbredirparser_send_set_configuration(peer_->Parser, 2, &config);
  std::optional<Answer> status = peer_->Await(2);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Status, usb_redir_success);
  EXPECT_EQ(status->Data, std::vector<uint8_t>{1});
}

TEST_F(UsbRedirTest, BulkInWaitsForItsCommandAndStallsAreCleared) {
  // usb-storage may queue the IN of the data stage; it is answered once the CBW has come.
  peer_->BulkIn(10, 36);
  // Packets are answered in order: once a later request is, the IN has been seen.
  peer_->Control(20, 0x80, 0, 0, 0, 2);
  ASSERT_TRUE(peer_->Await(20).has_value());
  // The early IN is held without any reply, not refused; request 10 gets its one answer after the
  // CBW below.
  EXPECT_FALSE(peer_->Answered(10));
  peer_->BulkOut(11, Cbw(1, 36, true, {0x12, 0, 0, 0, 36, 0}));
  std::optional<Answer> inquiry = peer_->Await(10);
  ASSERT_TRUE(inquiry.has_value());
  EXPECT_EQ(inquiry->Status, usb_redir_success);
  ASSERT_EQ(inquiry->Data.size(), 36u);
  EXPECT_EQ(std::string(inquiry->Data.begin() + 32, inquiry->Data.end()),
            drive_.Inquiry().Revision);
  peer_->BulkIn(12, 13);
  std::optional<Answer> csw = peer_->Await(12);
  ASSERT_TRUE(csw.has_value());
  ASSERT_EQ(csw->Data.size(), 13u);
  EXPECT_EQ(csw->Data[12], kCswPassed);

  // A failed command with no data: the IN stalls, the host clears it, the CSW says so.
  peer_->BulkOut(13, Cbw(2, 512, true, {0xE7, 0, 0, 0, 0, 0}));
  peer_->BulkIn(14, 512);
  std::optional<Answer> stalled = peer_->Await(14);
  ASSERT_TRUE(stalled.has_value());
  EXPECT_EQ(stalled->Status, usb_redir_stall);
  // CLEAR_FEATURE for the endpoint's halt. It has to come before the next IN, as a halted pipe
  // would stall the CSW read too.
  peer_->Control(15, 0x02, 1, 0, kBulkInEndpoint, 0);
  ASSERT_TRUE(peer_->Await(15).has_value());
  EXPECT_EQ(peer_->Answers[15].Status, usb_redir_success);
  peer_->BulkIn(16, 13);
  csw = peer_->Await(16);
  ASSERT_TRUE(csw.has_value());
  ASSERT_EQ(csw->Data.size(), 13u);
  EXPECT_EQ(csw->Data[12], kCswFailed);
}

// The flash gets a loader's block 0 behind the host's back, as the station's pass does.
void GiveLoader(VirtualDrive& drive) {
  // Writes straight to the drive, not through the USB side, so the served device goes on showing
  // its old identity until a reset makes the drive boot from the new flash.
  Host host(drive);
  SystemAreaSpec spec;
  spec.Loader = true;
  spec.Code = BuildFirmwareImage(FirmwareKind::Scan, 8);
  spec.SerialText = "LOADER0000000042";
  ASSERT_EQ(WriteSystemArea(host, drive.Geometry(), drive.BadBlocks(), spec).Status, 0u);
}

// The serial string descriptor as the peer reads it now.
std::string SerialOf(Peer& peer, uint64_t id) {
  peer.Control(id, 0x80, 6, 0x0303, 0x0409, 255);
  std::optional<Answer> a = peer.Await(id);
  std::string text;
  if (!a) return text;
  // Skips the length and type bytes, then takes the low byte of each UTF-16 unit: 4C 00 gives 'L'.
  // This is enough for ASCII serials. A request that timed out has already returned an empty text.
  for (size_t i = 2; i + 1 < a->Data.size(); i += 2) text += static_cast<char>(a->Data[i]);
  return text;
}

TEST_F(UsbRedirTest, ResetBootsTheDriveIntoItsNewIdentity) {
  GiveLoader(drive_);
  auto serial = [&](uint64_t id) { return SerialOf(*peer_, id); };
  const std::string before = serial(1);
  EXPECT_NE(before, "LOADER0000000042");
  // A reset has no reply of its own. The descriptor request queued after it is handled in order,
  // so its answer shows the state after the reset.
  usbredirparser_send_reset(peer_->Parser);
  EXPECT_EQ(serial(2), "LOADER0000000042");
  EXPECT_EQ(drive_.Mode(), BootMode::Loader);
}

// Served as a real drive re-enumerates, a reset drive whose firmware changed keeps its old
// descriptors for a while, then leaves the bus, and comes back in its new identity; a reset
// that changes nothing (as the host's own at enumeration) is over at once.
class SlowResetTest : public UsbRedirTest {
 protected:
  // The two delays add up to 400 ms, well inside the two seconds Until allows.
  SlowResetTest()
      : UsbRedirTest({std::chrono::milliseconds(100), std::chrono::milliseconds(300)}) {}
};

TEST_F(SlowResetTest, TheDriveLeavesTheBusAndComesBackAsItsFlashSays) {
  GiveLoader(drive_);
  const std::string before = SerialOf(*peer_, 1);
  // Drops the 'C' of the fixture's own connect, so that "DC" below can only come from the reset.
  peer_->Events.clear();
  usbredirparser_send_reset(peer_->Parser);
  EXPECT_EQ(SerialOf(*peer_, 2), before) << "still the drive it was, right after the reset";
  ASSERT_TRUE(peer_->Until([&] { return peer_->Events == "DC"; })) << peer_->Events;
  ASSERT_TRUE(peer_->Connect.has_value());
  EXPECT_EQ(SerialOf(*peer_, 3), "LOADER0000000042");
  EXPECT_EQ(drive_.Mode(), BootMode::Loader);

  peer_->Events.clear();
  usbredirparser_send_reset(peer_->Parser);
  EXPECT_EQ(SerialOf(*peer_, 4), "LOADER0000000042");
  // Expected to run out: two seconds without an event is longer than both delays together, so a
  // late disconnect would be caught.
  EXPECT_FALSE(peer_->Until([&] { return !peer_->Events.empty(); })) << peer_->Events;
}

TEST_F(UsbRedirTest, EndsWhenThePeerCloses) {
  ::shutdown(peer_fd_, SHUT_RDWR);
  server_.join();
  // Read after the join, when the thread has surely stored its result.
  EXPECT_TRUE(served_.load());
  // The destructor joins server_ unconditionally, and joining a thread twice throws, so an empty
  // thread takes its place.
  server_ = std::thread([] {});
}

}  // namespace
}  // namespace tamblin::sim::testing
