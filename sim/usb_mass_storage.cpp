/*
 * Plays the device side of USB Bulk-Only Transport as a state machine around one command at a
 * time. BulkOut accepts a command block and either collects its OUT data or runs Execute at once;
 * Execute hands the command to the drive and prepares data, residue, status and sense; BulkIn then
 * delivers the data and last the status block, which makes the device ready for the next command.
 * Control answers endpoint 0 and shares the halt flags and the phase with the bulk side.
 * Descriptors come from a snapshot of the drive's identity, not from the drive itself.
 */
#include "sim/usb_mass_storage.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>

#include "common/text_encoding.h"

namespace tamblin::sim {

namespace {

constexpr uint8_t kDescDevice = 1, kDescConfiguration = 2, kDescString = 3, kDescQualifier = 6;
constexpr uint8_t kReqGetStatus = 0, kReqClearFeature = 1, kReqSetFeature = 3, kReqSetAddress = 5,
                  kReqGetDescriptor = 6, kReqGetConfiguration = 8, kReqSetConfiguration = 9,
                  kReqGetInterface = 10, kReqSetInterface = 11;
constexpr uint8_t kReqGetMaxLun = 0xFE, kReqMassStorageReset = 0xFF;
constexpr uint16_t kFeatureEndpointHalt = 0;
constexpr uint8_t kRequestSense = 0x03;
// 15 bytes of header and a 16-byte command field, sent in full even when the command is shorter.
constexpr size_t kCbwLength = 31;

// Byte by byte: GCC 12 at -O3 takes vector::insert of a short list for an over-read.
void Put(std::vector<uint8_t>& v, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) v.push_back(b);
}

void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// Reads four bytes unchecked, so the caller must have tested the length. Each byte is widened
// first, which keeps the shift by 24 out of signed int.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void PutLe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace

UsbMassStorage::UsbMassStorage(VirtualDrive& drive) : drive_(drive) { Snapshot(); }

// Descriptors and Get Max LUN answer from this copy, so they stay the same until the next call.
// The clamp keeps LUN numbers within 0 to 15, which is what the four-bit LUN field of a command
// block can address.
void UsbMassStorage::Snapshot() {
  identity_ = drive_.Identity();
  lun_count_ = std::clamp(drive_.LunCount(), 1, 16);
}

void UsbMassStorage::PortReset() {
  // The reset comes first so that the snapshot sees what the drive presents after it.
  drive_.Reset();
  Snapshot();
  BusReset();
}

bool UsbMassStorage::RebootBehindTheBus() {
  drive_.Reset();
  BusReset();
  const UsbIdentity now = drive_.Identity();
  const bool changed = now.VendorId != identity_.VendorId || now.ProductId != identity_.ProductId ||
                       now.Manufacturer != identity_.Manufacturer ||
                       now.Product != identity_.Product || now.Serial != identity_.Serial ||
                       std::clamp(drive_.LunCount(), 1, 16) != lun_count_;
  // On a change the old snapshot stays: the host keeps seeing the descriptors it enumerated until
  // Present() is called.
  if (!changed) Snapshot();
  return changed;
}

void UsbMassStorage::BusReset() {
  configuration_ = 0;
  in_halted_ = out_halted_ = false;
  sense_.clear();
  ResetTransport();
}

// Ends the command in progress but leaves halts and sense alone. BulkIn calls this after every
// status block, and the sense of a failed command has to outlast that for the REQUEST SENSE that
// follows.
void UsbMassStorage::ResetTransport() {
  phase_ = Phase::Command;
  data_.clear();
  cdb_.clear();
  delivered_ = residue_ = 0;
}

std::vector<uint8_t> UsbMassStorage::DeviceDescriptor() const {
  std::vector<uint8_t> d{18, kDescDevice};
  Put16(d, 0x0200);       // USB 2.0
  Put(d, {0, 0, 0, 64});  // class at the interface; 64-byte endpoint 0
  Put16(d, identity_.VendorId);
  Put16(d, identity_.ProductId);
  Put16(d, 0x0100);
  // String index 0 tells the host that there is no such string.
  d.push_back(identity_.Manufacturer.empty() ? 0 : 1);
  d.push_back(identity_.Product.empty() ? 0 : 2);
  // Asks StringDescriptor and not the raw serial, because a serial that starts with a zero byte
  // yields no string.
  d.push_back(StringDescriptor(3).empty() ? 0 : 3);
  d.push_back(1);  // one configuration
  return d;
}

std::vector<uint8_t> UsbMassStorage::ConfigurationDescriptor() const {
  std::vector<uint8_t> d{9, kDescConfiguration};
  // Total length of the set, 32 bytes: configuration 9, interface 9 and two endpoints of 7 each.
  // It must follow any descriptor added below.
  Put16(d, 9 + 9 + 7 + 7);
  Put(d, {1, 1, 0, 0x80, 50});  // one interface, bus powered, 100 mA
  // Mass storage, SCSI transparent command set, Bulk-Only Transport.
  Put(d, {9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0});
  Put(d, {7, 5, kBulkInEndpoint, 2});
  Put16(d, kBulkMaxPacket);
  d.push_back(0);
  Put(d, {7, 5, kBulkOutEndpoint, 2});
  Put16(d, kBulkMaxPacket);
  d.push_back(0);
  return d;
}

std::vector<uint8_t> UsbMassStorage::StringDescriptor(uint8_t index) const {
  if (index == 0) return {4, kDescString, 0x09, 0x04};  // English (US)
  std::string text;
  if (index == 1) text = identity_.Manufacturer;
  if (index == 2) text = identity_.Product;
  if (index == 3) {
    // A produced drive's serial is padded with zero bytes: the string ends at the first.
    text = identity_.Serial.substr(0, identity_.Serial.find('\0'));
  }
  // An index above 3 also ends here, and Control turns the empty result into a stall.
  if (text.empty()) return {};
  std::string utf16;
  if (auto converted = FromUtf8(text, "UTF-16LE")) {
    utf16 = *converted;
  } else {  // not UTF-8: each byte a character
    for (char c : text) {
      utf16 += c;
      utf16 += '\0';
    }
  }
  // The length field is one byte: 252 bytes of text and the 2-byte header make 254. The even limit
  // keeps each 16-bit unit whole.
  utf16.resize(std::min<size_t>(utf16.size(), 252));
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + utf16.size()), kDescString};
  d.insert(d.end(), utf16.begin(), utf16.end());
  return d;
}

bool UsbMassStorage::SetConfiguration(uint8_t value) {
  // Only 0 (unconfigured) and 1 exist. A refused value leaves halts and the command in progress
  // untouched.
  if (value > 1) return false;
  configuration_ = value;
  in_halted_ = out_halted_ = false;
  ResetTransport();
  return true;
}

bool UsbMassStorage::Halted(uint8_t endpoint) const {
  if (endpoint == kBulkInEndpoint) return in_halted_;
  if (endpoint == kBulkOutEndpoint) return out_halted_;
  return false;
}

UsbReply UsbMassStorage::Control(const UsbSetup& s, std::span<const uint8_t> /*out_data*/) {
  UsbReply reply;
  // Sends at most what the host asked for: a request for 8 bytes of the 18-byte device descriptor
  // gets the first 8. Empty data means the item does not exist, and stalls.
  auto answer = [&](std::vector<uint8_t> data) {
    if (data.empty()) {
      reply.Status = UsbStatus::Stall;
      return;
    }
    data.resize(std::min<size_t>(data.size(), s.Length));
    reply.Data = std::move(data);
  };
  // The low five bits name the recipient and the next two the type: 0xA1 gives recipient 1
  // (interface) and type 1 (class).
  const uint8_t recipient = s.RequestType & 0x1F;
  const uint8_t type = (s.RequestType >> 5) & 3;
  if (type == 1) {  // class requests of the mass-storage interface
    if (s.RequestType == 0xA1 && s.Request == kReqGetMaxLun && s.Length >= 1) {
      // The answer is the highest LUN number, not the count: 3 for four LUNs.
      reply.Data = {static_cast<uint8_t>(lun_count_ - 1)};
    } else if (s.RequestType == 0x21 && s.Request == kReqMassStorageReset && s.Length == 0) {
      // Reset recovery: ready for a CBW; the host clears the halts itself.
      ResetTransport();
    } else {
      reply.Status = UsbStatus::Stall;
    }
    return reply;
  }
  if (type != 0) {
    reply.Status = UsbStatus::Stall;
    return reply;
  }
  switch (s.Request) {
    case kReqGetDescriptor: {
      const auto kind = static_cast<uint8_t>(s.Value >> 8);
      const auto index = static_cast<uint8_t>(s.Value);
      if (kind == kDescDevice)
        answer(DeviceDescriptor());
      else if (kind == kDescConfiguration && index == 0)
        answer(ConfigurationDescriptor());
      else if (kind == kDescString)
        answer(StringDescriptor(index));
      else if (kind == kDescQualifier)
        answer({10, kDescQualifier, 0x00, 0x02, 0, 0, 0, 64, 1, 0});
      else
        reply.Status = UsbStatus::Stall;
      break;
    }
    case kReqGetStatus: {
      uint8_t status = 0;
      // For an endpoint, bit 0 of the status is its halt; other recipients report 0.
      if (recipient == 2) status = Halted(static_cast<uint8_t>(s.Index)) ? 1 : 0;
      answer({status, 0});
      break;
    }
    case kReqClearFeature:
    case kReqSetFeature:
      // Features other than an endpoint's halt are acknowledged without effect. So is clearing a
      // halt before the reset recovery: the reply is Ok, yet the endpoint stays stalled.
      if (recipient == 2 && s.Value == kFeatureEndpointHalt) {
        const bool halt = s.Request == kReqSetFeature;
        // Until the reset recovery, an invalid CBW keeps both endpoints stalled.
        if (!halt && phase_ == Phase::NeedsReset) break;
        if (s.Index == kBulkInEndpoint)
          in_halted_ = halt;
        else if (s.Index == kBulkOutEndpoint)
          out_halted_ = halt;
        else if ((s.Index & 0x7F) != 0)
          reply.Status = UsbStatus::Stall;
      }
      break;
    case kReqSetAddress:
      break;
    case kReqGetConfiguration:
      answer({configuration_});
      break;
    case kReqSetConfiguration:
      if (!SetConfiguration(static_cast<uint8_t>(s.Value))) reply.Status = UsbStatus::Stall;
      break;
    case kReqGetInterface:
      answer({0});
      break;
    case kReqSetInterface:
      if (s.Index != 0 || s.Value != 0) reply.Status = UsbStatus::Stall;
      break;
    default:
      reply.Status = UsbStatus::Stall;
  }
  return reply;
}

UsbStatus UsbMassStorage::BulkOut(std::span<const uint8_t> data) {
  if (out_halted_) return UsbStatus::Stall;
  if (phase_ == Phase::DataOut) {
    // Bytes beyond the claimed length are ignored. Those beyond the buffer's bound are dropped but
    // still counted in received_, or the command would never start: of a 20 MiB claim 16 MiB are
    // kept, and Execute runs once all 20 have come.
    const size_t take = std::min<size_t>(host_length_ - received_, data.size());
    const size_t keep = std::min<size_t>(take, kMaxCommandData - data_.size());
    data_.insert(data_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(keep));
    received_ += static_cast<uint32_t>(take);
    if (received_ == host_length_) Execute();
    return UsbStatus::Ok;
  }
  // The length test has to precede the reads from data. A command block that arrives while data or
  // status is still owed is refused here as well.
  if (phase_ != Phase::Command || data.size() != kCbwLength || Le32(data.data()) != kCbwSignature ||
      (data[13] & 0xF0) != 0 || data[14] < 1 || data[14] > 16) {
    // Not a valid CBW where one was due: stall both pipes until the host's reset recovery.
    phase_ = Phase::NeedsReset;
    in_halted_ = out_halted_ = true;
    return UsbStatus::Stall;
  }
  // The tag goes back unchanged in the status block, where the host matches it to its command.
  tag_ = Le32(data.data() + 4);
  host_length_ = Le32(data.data() + 8);
  host_in_ = (data[12] & 0x80) != 0;
  lun_ = data[13] & 0x0F;
  // The length was checked to be 1 to 16, so the copy ends within the 31 bytes and cdb_[0] exists.
  cdb_.assign(data.begin() + 15, data.begin() + 15 + data[14]);
  data_.clear();
  delivered_ = 0;
  received_ = 0;
  // Without a data stage the direction bit does not matter and the command runs at once.
  if (host_length_ > 0 && !host_in_) {
    phase_ = Phase::DataOut;
  } else {
    Execute();
  }
  return UsbStatus::Ok;
}

// Builds 18 bytes of fixed-format sense: 0x70 marks a current error, and byte 7 says that 10 more
// bytes follow it. A newer failure on the same LUN replaces the older one.
void UsbMassStorage::SetSense(uint8_t lun, uint8_t key, uint8_t asc, uint8_t ascq) {
  std::array<uint8_t, 18> s{};
  s[0] = 0x70;
  s[2] = key & 0x0F;
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  sense_[lun] = s;
}

void UsbMassStorage::Execute() {
  csw_status_ = kCswPassed;
  uint32_t moved = 0;
  if (cdb_[0] == kRequestSense) {
    // The device keeps the sense of a failed command for the host to fetch (usb-storage
    // asks for it at once after a failed CSW).
    std::array<uint8_t, 18> sense{};
    sense[0] = 0x70;
    sense[7] = 10;
    if (auto it = sense_.find(lun_); it != sense_.end()) sense = it->second;
    // Sense is handed out once; a second request gets the default above, whose key 0 means nothing
    // to report.
    sense_.erase(lun_);
    const uint32_t allocation = cdb_.size() > 4 ? cdb_[4] : 18;
    // The smallest of the three wins: an allocation of 252 with a host length of 96 moves 18 bytes
    // and leaves a residue of 78. An OUT request moves none.
    moved = std::min<uint32_t>({allocation, host_in_ ? host_length_ : 0, 18});
    data_.assign(sense.begin(), sense.begin() + moved);
  } else {
    // What the command may move, bounded: a claim of 4 GiB for a 36-byte answer gets a
    // buffer of the bound, not of the claim.
    if (host_in_) data_.assign(std::min(host_length_, kMaxCommandData), 0);
    // For IN this is the bounded buffer just made, for OUT the bytes that BulkOut kept.
    const auto room = static_cast<uint32_t>(data_.size());
    platform::ScsiRequest request;
    // A CDB shorter than the drive takes (6 bytes) is padded, as it reaches the drive
    // through a pass-through.
    std::vector<uint8_t> cdb = cdb_;
    if (cdb.size() < 6) cdb.resize(6, 0);
    request.Cdb = cdb;
    request.Direction = host_in_ ? platform::DataDirection::In : platform::DataDirection::Out;
    request.Buffer = room ? data_.data() : nullptr;
    request.ByteCount = room;
    request.Lun = lun_;
    platform::ScsiResult result = drive_.Execute(request);
    // Capped so that the residue below cannot wrap around and the resize cannot add bytes the
    // drive did not write.
    moved = std::min(result.Transferred, room);
    if (transfer_listener_) {
      const uint32_t longest_read = drive_.LongestTransfer(CommandKind::Read10);
      const uint32_t longest_write = drive_.LongestTransfer(CommandKind::Write10);
      // The listener hears only of changes, not of every command.
      if (longest_read != told_read_ || longest_write != told_write_) {
        told_read_ = longest_read;
        told_write_ = longest_write;
        transfer_listener_(longest_read, longest_write);
      }
    }
    switch (result.Category) {
      case platform::ScsiCategory::Good:
        // A success drops the LUN's older sense, so it cannot be taken for this command's.
        sense_.erase(lun_);
        break;
      case platform::ScsiCategory::CheckCondition:
        csw_status_ = kCswFailed;
        // In fixed-format sense, byte 2 holds the key, and bytes 12 and 13 the additional code and
        // its qualifier.
        SetSense(lun_, result.Sense[2], result.Sense[12], result.Sense[13]);
        break;
      case platform::ScsiCategory::Transport:  // BUSY and the like: Bulk-Only has no status for it
        csw_status_ = kCswFailed;
        SetSense(lun_, platform::kSenseKeyAbortedCommand, 0, 0);
        break;
      case platform::ScsiCategory::Os:
        if (result.OsError == ENODEV) {
          csw_status_ = kCswFailed;
          // Not ready with code 0x3A is how SCSI reports that no medium is present.
          SetSense(lun_, platform::kSenseKeyNotReady, 0x3A, 0);
        } else {  // a command that never ends: the host recovers with a reset
          csw_status_ = kCswPhaseError;
          SetSense(lun_, platform::kSenseKeyIllegalRequest, 0, 0);
        }
        // Whatever count came with the error is ignored, so the residue is the host's whole claim.
        moved = 0;
        break;
    }
    if (host_in_) data_.resize(moved);
  }
  // A host that asks for 4,096 bytes and gets 512 is told 3,584.
  residue_ = host_length_ - moved;
  if (host_in_ && host_length_ > 0) {
    phase_ = Phase::DataIn;
    delivered_ = 0;
    if (data_.empty()) {
      in_halted_ = true;  // nothing to send: the host clears the halt and reads the CSW
      phase_ = Phase::Status;
    }
  } else {
    phase_ = Phase::Status;
  }
}

std::vector<uint8_t> UsbMassStorage::Csw() const {
  std::vector<uint8_t> csw;
  PutLe32(csw, kCswSignature);
  PutLe32(csw, tag_);
  PutLe32(csw, residue_);
  csw.push_back(csw_status_);
  return csw;
}

UsbReply UsbMassStorage::BulkIn(uint32_t max_length) {
  UsbReply reply;
  // Tested before the phase: after a stalled data stage the status block waits until the host has
  // cleared the halt.
  if (in_halted_) {
    reply.Status = UsbStatus::Stall;
    return reply;
  }
  switch (phase_) {
    case Phase::DataIn: {
      const uint32_t left = static_cast<uint32_t>(data_.size()) - delivered_;
      const uint32_t chunk = std::min(left, max_length);
      reply.Data.assign(data_.begin() + delivered_, data_.begin() + delivered_ + chunk);
      delivered_ += chunk;
      // With 512 of 1,024 bytes available, a 512-byte read comes back full, so the next read
      // stalls; a 1,024-byte read comes back short, which already marks the end, and the status
      // block follows directly.
      if (delivered_ == data_.size()) {
        phase_ = Phase::Status;
        // Less than the host asked for, and this transfer was not short: the host learns of
        // the end by a stall.
        if (delivered_ < host_length_ && chunk == max_length) in_halted_ = true;
      }
      return reply;
    }
    case Phase::Status:
      // Built before the reset, which sets the residue to zero.
      reply.Data = Csw();
      ResetTransport();
      return reply;
    // The host has still to send a command or the rest of its OUT data, so no answer is due.
    default:
      reply.Status = UsbStatus::Nak;
      return reply;
  }
}

}  // namespace tamblin::sim
