#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "sim/virtual_drive.h"

namespace tamblin::sim {

// The USB side of a virtual drive: a USB 2.0 mass-storage device (class 8, SCSI transparent
// command set, Bulk-Only Transport) whose commands go to the drive's own SCSI handling, its
// zones as LUNs. It knows nothing of how packets reach it: a transport (usbredir, a test)
// hands it setup packets and bulk transfers and sends back what it answers.
//
// Not thread-safe: one transport drives it from one thread.
inline constexpr uint8_t kBulkInEndpoint = 0x81;
inline constexpr uint8_t kBulkOutEndpoint = 0x02;
inline constexpr uint16_t kBulkMaxPacket = 512;
inline constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
inline constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
inline constexpr uint8_t kCswPassed = 0, kCswFailed = 1, kCswPhaseError = 2;
// The most data one command moves through the device's buffer. A CBW may claim up to 4 GiB;
// hosts send far less (Linux's usb-storage queue: 120 KiB). The rest of a larger claim is
// the command's residue: IN data the device does not have, OUT data it drops.
inline constexpr uint32_t kMaxCommandData = 16u << 20;

struct UsbSetup {
  uint8_t RequestType = 0;
  uint8_t Request = 0;
  uint16_t Value = 0;
  uint16_t Index = 0;
  uint16_t Length = 0;
};

enum class UsbStatus : uint8_t {
  Ok,
  Stall,
  Nak,  // nothing to send yet: the host asks again later
};

struct UsbReply {
  UsbStatus Status = UsbStatus::Ok;
  std::vector<uint8_t> Data;
};

class UsbMassStorage {
 public:
  // Takes the drive as it is now (no reset): a drive opened from its folder has booted.
  explicit UsbMassStorage(VirtualDrive& drive);

  // A reset of the USB port: the controller boots again from its flash and presents the
  // identity, LUNs and mode that its flash now gives it. The host then reads descriptors
  // that may differ from before, as a real drive after its station's reset.
  void PortReset();
  // A port reset that reboots the controller behind descriptors the host already has: true
  // when it now presents another identity or other LUNs, which the host is to enumerate
  // anew once Present() shows them; false when it presents what it did (nothing changes).
  bool RebootBehindTheBus();
  // Shows what the controller presents since its last reboot.
  void Present() { Snapshot(); }

  // Identity as enumerated since the last port reset.
  const UsbIdentity& Identity() const { return identity_; }
  int LunCount() const { return lun_count_; }
  std::vector<uint8_t> DeviceDescriptor() const;
  std::vector<uint8_t> ConfigurationDescriptor() const;
  // Index 0 is the language list; 1 manufacturer, 2 product, 3 serial. Empty when absent.
  std::vector<uint8_t> StringDescriptor(uint8_t index) const;

  // Endpoint 0. `out_data` is the data stage of a host-to-device request.
  UsbReply Control(const UsbSetup& setup, std::span<const uint8_t> out_data);
  uint8_t Configuration() const { return configuration_; }
  bool SetConfiguration(uint8_t value);  // false for a configuration the device lacks
  // Bulk endpoints. An OUT transfer is taken whole (Ok) or stalled; an IN transfer answers
  // at most `max_length` bytes, Nak when the device has nothing for the host yet.
  UsbStatus BulkOut(std::span<const uint8_t> data);
  UsbReply BulkIn(uint32_t max_length);
  bool Halted(uint8_t endpoint) const;
  // Bytes the device holds for the command in progress (its buffer's size).
  std::size_t BufferBytes() const { return data_.capacity(); }

  // Told, with the longest of each so far in bytes, when the longest standard READ(10) or
  // WRITE(10) the host has sent grows: what the host's queue let through.
  using TransferListener = std::function<void(uint32_t longest_read, uint32_t longest_write)>;
  void SetTransferListener(TransferListener listener) { transfer_listener_ = std::move(listener); }

 private:
  enum class Phase { Command, DataOut, DataIn, Status, NeedsReset };

  void Snapshot();
  // The bus side of a port reset: configuration, halts, sense, transport.
  void BusReset();
  void ResetTransport();
  void Execute();
  void SetSense(uint8_t lun, uint8_t key, uint8_t asc, uint8_t ascq);
  std::vector<uint8_t> Csw() const;

  VirtualDrive& drive_;
  TransferListener transfer_listener_;
  uint32_t told_read_ = 0, told_write_ = 0;
  UsbIdentity identity_;
  int lun_count_ = 1;
  uint8_t configuration_ = 0;
  bool in_halted_ = false, out_halted_ = false;

  Phase phase_ = Phase::Command;
  // The command in progress.
  uint32_t tag_ = 0;
  uint32_t host_length_ = 0;  // dCBWDataTransferLength
  bool host_in_ = false;
  uint8_t lun_ = 0;
  std::vector<uint8_t> cdb_;
  std::vector<uint8_t> data_;  // collected OUT data, or the IN data to deliver (bounded)
  uint32_t received_ = 0;      // OUT bytes the host sent, kept or not
  uint32_t delivered_ = 0;     // IN bytes handed to the host
  uint32_t residue_ = 0;
  uint8_t csw_status_ = kCswPassed;
  // Fixed-format sense of each LUN's last failed command, for REQUEST SENSE.
  std::map<uint8_t, std::array<uint8_t, 18>> sense_;
};

}  // namespace tamblin::sim
