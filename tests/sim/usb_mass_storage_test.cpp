// The virtual drive as a USB mass-storage device: descriptors, class requests and the
// Bulk-Only Transport as a host (usb-storage) drives it.
#include "sim/usb_mass_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sim/sim_fixture.h"

namespace tamblin::sim::testing {
namespace {

constexpr uint8_t kIn = 0x80, kOut = 0x00;

std::vector<uint8_t> Cbw(uint32_t tag, uint32_t length, uint8_t flags, uint8_t lun,
                         std::vector<uint8_t> cdb) {
  std::vector<uint8_t> c(31, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) c[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, kCbwSignature);
  put32(4, tag);
  put32(8, length);
  c[12] = flags;
  c[13] = lun;
  c[14] = static_cast<uint8_t>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), c.begin() + 15);
  return c;
}

struct Csw {
  uint32_t Signature = 0, Tag = 0, Residue = 0;
  uint8_t Status = 0xFF;
};

Csw ParseCsw(const std::vector<uint8_t>& d) {
  Csw c;
  if (d.size() != 13) return c;
  auto get32 = [&](size_t at) {
    return uint32_t{d[at]} | uint32_t{d[at + 1]} << 8 | uint32_t{d[at + 2]} << 16 |
           uint32_t{d[at + 3]} << 24;
  };
  c.Signature = get32(0);
  c.Tag = get32(4);
  c.Residue = get32(8);
  c.Status = d[12];
  return c;
}

class UsbMassStorageTest : public ::testing::Test {
 protected:
  UsbMassStorageTest() : drive_(SmallDrive()), host_(drive_) {}

  void Produce(int zones) {
    SystemAreaSpec spec;
    spec.Code = BuildFirmwareImage(FirmwareKind::Production, 16);
    spec.ZoneCount = zones;
    for (int z = 0; z < zones; ++z) spec.ZoneBlocks[z] = 40;
    ASSERT_EQ(WriteSystemArea(host_, drive_.Geometry(), drive_.BadBlocks(), spec).Status, 0u);
  }

  UsbReply Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return usb_->Control({type, request, value, index, length}, {});
  }
  void ClearHalt(uint8_t endpoint) {
    EXPECT_EQ(Control(0x02, 1, 0, endpoint, 0).Status, UsbStatus::Ok);
  }
  // The whole status stage: a stalled IN is cleared, as usb-storage does, then the CSW read.
  Csw ReadCsw() {
    UsbReply r = usb_->BulkIn(13);
    if (r.Status == UsbStatus::Stall) {
      ClearHalt(kBulkInEndpoint);
      r = usb_->BulkIn(13);
    }
    EXPECT_EQ(r.Status, UsbStatus::Ok);
    return ParseCsw(r.Data);
  }
  // A command with data from the device, read in IN transfers of `chunk` bytes.
  std::vector<uint8_t> CommandIn(uint32_t tag, std::vector<uint8_t> cdb, uint32_t length, Csw* csw,
                                 uint8_t lun = 0, uint32_t chunk = 0x10000) {
    EXPECT_EQ(usb_->BulkOut(Cbw(tag, length, kIn, lun, std::move(cdb))), UsbStatus::Ok);
    std::vector<uint8_t> data;
    while (data.size() < length) {
      UsbReply r =
          usb_->BulkIn(std::min<uint32_t>(chunk, length - static_cast<uint32_t>(data.size())));
      if (r.Status != UsbStatus::Ok) break;
      data.insert(data.end(), r.Data.begin(), r.Data.end());
      if (r.Data.size() < chunk) break;  // a short transfer ends the data stage
    }
    *csw = ReadCsw();
    return data;
  }

  VirtualDrive drive_;
  Host host_;
  std::unique_ptr<UsbMassStorage> usb_ = std::make_unique<UsbMassStorage>(drive_);
};

TEST_F(UsbMassStorageTest, DescriptorsCarryTheDrivesIdentity) {
  const UsbIdentity id = drive_.Identity();
  UsbReply device = Control(0x80, 6, 0x0100, 0, 64);
  ASSERT_EQ(device.Data.size(), 18u);
  EXPECT_EQ(device.Data[2] | device.Data[3] << 8, 0x0200);  // USB 2.0
  EXPECT_EQ(device.Data[8] | device.Data[9] << 8, id.VendorId);
  EXPECT_EQ(device.Data[10] | device.Data[11] << 8, id.ProductId);
  // A short request gets the head of the descriptor, as the kernel's first 8-byte read.
  EXPECT_EQ(Control(0x80, 6, 0x0100, 0, 8).Data.size(), 8u);

  UsbReply config = Control(0x80, 6, 0x0200, 0, 255);
  ASSERT_EQ(config.Data.size(), 32u);
  EXPECT_EQ(config.Data[2], 32);
  // Interface: mass storage, SCSI transparent, Bulk-Only; a bulk IN and a bulk OUT of 512.
  EXPECT_EQ(std::vector<uint8_t>(config.Data.begin() + 14, config.Data.begin() + 17),
            (std::vector<uint8_t>{0x08, 0x06, 0x50}));
  EXPECT_EQ(config.Data[20], kBulkInEndpoint);
  EXPECT_EQ(config.Data[27], kBulkOutEndpoint);
  EXPECT_EQ(config.Data[22] | config.Data[23] << 8, 512);

  UsbReply serial = Control(0x80, 6, 0x0303, 0x0409, 255);
  ASSERT_GE(serial.Data.size(), 2u);
  std::string text;
  for (size_t i = 2; i + 1 < serial.Data.size(); i += 2) text += static_cast<char>(serial.Data[i]);
  EXPECT_EQ(text, id.Serial.substr(0, id.Serial.find('\0')));
  EXPECT_EQ(Control(0x80, 6, 0x0307, 0x0409, 255).Status, UsbStatus::Stall);  // no such string
  EXPECT_EQ(Control(0x80, 6, 0x0F00, 0, 255).Status, UsbStatus::Stall);       // no BOS
}

// A CBW may claim 4 GiB for a 36-byte answer: the device answers the 36 bytes, reports the
// rest as residue, and never holds more than its bound for the command.
TEST_F(UsbMassStorageTest, AHugeClaimGetsTheAnswerNotTheClaim) {
  ASSERT_EQ(usb_->BulkOut(Cbw(7, 0xFFFFFFFF, kIn, 0, {0x12, 0, 0, 0, 36, 0})), UsbStatus::Ok);
  EXPECT_LE(usb_->BufferBytes(), kMaxCommandData);
  UsbReply data = usb_->BulkIn(0x10000);
  ASSERT_EQ(data.Status, UsbStatus::Ok);
  EXPECT_EQ(data.Data.size(), 36u);
  const Csw csw = ReadCsw();
  EXPECT_EQ(csw.Tag, 7u);
  EXPECT_EQ(csw.Status, kCswPassed);
  EXPECT_EQ(csw.Residue, 0xFFFFFFFFu - 36);
  // The next command goes on as usual.
  Csw next;
  EXPECT_EQ(CommandIn(8, {0x12, 0, 0, 0, 36, 0}, 36, &next).size(), 36u);
  EXPECT_EQ(next.Status, kCswPassed);
}

TEST_F(UsbMassStorageTest, MaxLunFollowsTheZonesAfterAPortReset) {
  EXPECT_EQ(Control(0xA1, 0xFE, 0, 0, 1).Data, std::vector<uint8_t>{0});
  const std::string rom_serial = usb_->Identity().Serial;
  Produce(3);
  // Until the port is reset the device is what it enumerated as.
  EXPECT_EQ(Control(0xA1, 0xFE, 0, 0, 1).Data, std::vector<uint8_t>{0});
  usb_->PortReset();
  EXPECT_EQ(drive_.Mode(), BootMode::Normal) << drive_.BootMessage();
  EXPECT_EQ(Control(0xA1, 0xFE, 0, 0, 1).Data, std::vector<uint8_t>{2});
  EXPECT_NE(usb_->Identity().Serial, rom_serial);
  EXPECT_EQ(usb_->Configuration(), 0);  // the host configures it again

  // Each zone answers on its own LUN.
  Csw csw;
  for (uint8_t lun = 0; lun < 3; ++lun) {
    std::vector<uint8_t> capacity = CommandIn(lun, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, &csw, lun);
    EXPECT_EQ(csw.Status, kCswPassed) << int{lun};
    EXPECT_EQ(capacity.size(), 8u);
  }
  CommandIn(9, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, &csw, 3);
  EXPECT_EQ(csw.Status, kCswFailed);
}

TEST_F(UsbMassStorageTest, CommandWithDataInEndsInItsCsw) {
  Csw csw;
  std::vector<uint8_t> inquiry = CommandIn(0x1234, {0x12, 0, 0, 0, 36, 0}, 36, &csw);
  ASSERT_EQ(inquiry.size(), 36u);
  EXPECT_EQ(std::string(inquiry.begin() + 32, inquiry.end()), drive_.Inquiry().Revision);
  EXPECT_EQ(csw.Signature, kCswSignature);
  EXPECT_EQ(csw.Tag, 0x1234u);
  EXPECT_EQ(csw.Residue, 0u);
  EXPECT_EQ(csw.Status, kCswPassed);
  // Nothing is due until the next CBW: an IN waits.
  EXPECT_EQ(usb_->BulkIn(512).Status, UsbStatus::Nak);
}

// The host asks for more than the device has: the transfer ends short or, when it ended on
// a full transfer, with a stall; the CSW gives the residue either way.
TEST_F(UsbMassStorageTest, ShortDataEndsShortOrStalled) {
  struct Case {
    uint32_t Chunk;
    bool Stalls;
  };
  for (const Case& c : {Case{512, false}, Case{18, true}}) {
    SCOPED_TRACE(c.Chunk);
    ASSERT_EQ(usb_->BulkOut(Cbw(7, 96, kIn, 0, {0x12, 0, 0, 0, 36, 0})), UsbStatus::Ok);
    size_t got = 0;
    UsbReply r;
    do {
      r = usb_->BulkIn(c.Chunk);
      got += r.Data.size();
    } while (r.Status == UsbStatus::Ok && r.Data.size() == c.Chunk && got < 96);
    EXPECT_EQ(got, 36u);
    EXPECT_EQ(r.Status == UsbStatus::Stall, c.Stalls);
    Csw csw = ReadCsw();
    EXPECT_EQ(csw.Residue, 60u);
    EXPECT_EQ(csw.Status, kCswPassed);
  }
}

TEST_F(UsbMassStorageTest, FailedCommandStallsAndKeepsItsSense) {
  // An operation the drive does not know: no data, the IN pipe stalls, the CSW says failed.
  Csw csw;
  std::vector<uint8_t> data = CommandIn(1, {0xE7, 0, 0, 0, 0, 0}, 512, &csw);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(csw.Status, kCswFailed);
  EXPECT_EQ(csw.Residue, 512u);
  // REQUEST SENSE, as usb-storage sends it at once, gives the reason once.
  std::vector<uint8_t> sense = CommandIn(2, {0x03, 0, 0, 0, 18, 0}, 18, &csw);
  ASSERT_EQ(sense.size(), 18u);
  EXPECT_EQ(csw.Status, kCswPassed);
  EXPECT_EQ(sense[2] & 0x0F, 5);  // ILLEGAL REQUEST
  EXPECT_EQ(sense[12], 0x20);     // invalid command operation code
  sense = CommandIn(3, {0x03, 0, 0, 0, 18, 0}, 18, &csw);
  ASSERT_EQ(sense.size(), 18u);
  EXPECT_EQ(sense[2] & 0x0F, 0);
}

TEST_F(UsbMassStorageTest, VendorCommandsPassWithTheirDataOut) {
  // A raw write of one sector in two OUT transfers, then its raw read back.
  std::vector<uint8_t> data = Bytes(512, 9);
  std::vector<uint8_t> write = Host::RawCdb(0x2A, 'W', 4096, 512, 0, 0);
  std::vector<uint8_t> read = Host::RawCdb(0x28, 'R', 4096, 512, 0x88, 0);
  ASSERT_EQ(host_.Erase(64, 1), 0u);  // sector 4096 is in block 64 (64 sectors per block)
  ASSERT_EQ(usb_->BulkOut(Cbw(5, 512, kOut, 0, write)), UsbStatus::Ok);
  EXPECT_EQ(usb_->BulkIn(13).Status, UsbStatus::Nak);  // the data is not all there yet
  ASSERT_EQ(usb_->BulkOut({data.data(), 200}), UsbStatus::Ok);
  ASSERT_EQ(usb_->BulkOut({data.data() + 200, 312}), UsbStatus::Ok);
  Csw csw = ReadCsw();
  EXPECT_EQ(csw.Status, kCswPassed);
  EXPECT_EQ(csw.Residue, 0u);
  EXPECT_EQ(CommandIn(6, read, 512, &csw), data);
  EXPECT_EQ(csw.Status, kCswPassed);
}

TEST_F(UsbMassStorageTest, InvalidCbwStallsBothPipesUntilResetRecovery) {
  std::vector<uint8_t> bad = Cbw(1, 0, kIn, 0, {0, 0, 0, 0, 0, 0});
  bad[0] ^= 0xFF;
  EXPECT_EQ(usb_->BulkOut(bad), UsbStatus::Stall);
  EXPECT_TRUE(usb_->Halted(kBulkInEndpoint));
  EXPECT_TRUE(usb_->Halted(kBulkOutEndpoint));
  // Clearing the halts alone does not end it.
  ClearHalt(kBulkInEndpoint);
  ClearHalt(kBulkOutEndpoint);
  EXPECT_TRUE(usb_->Halted(kBulkOutEndpoint));
  EXPECT_EQ(Control(0x82, 0, 0, kBulkOutEndpoint, 2).Data, (std::vector<uint8_t>{1, 0}));
  // The reset recovery: the class reset, then both halts cleared.
  EXPECT_EQ(Control(0x21, 0xFF, 0, 0, 0).Status, UsbStatus::Ok);
  ClearHalt(kBulkInEndpoint);
  ClearHalt(kBulkOutEndpoint);
  Csw csw;
  CommandIn(2, {0x12, 0, 0, 0, 36, 0}, 36, &csw);
  EXPECT_EQ(csw.Status, kCswPassed);
  EXPECT_EQ(csw.Tag, 2u);
}

TEST_F(UsbMassStorageTest, UnknownRequestsStall) {
  EXPECT_EQ(Control(0x21, 0xFE, 0, 0, 0).Status, UsbStatus::Stall);  // GET_MAX_LUN the wrong way
  EXPECT_EQ(Control(0x40, 0x01, 0, 0, 0).Status, UsbStatus::Stall);  // vendor request
  EXPECT_EQ(Control(0x00, 9, 2, 0, 0).Status, UsbStatus::Stall);     // no configuration 2
  EXPECT_EQ(Control(0x00, 9, 1, 0, 0).Status, UsbStatus::Ok);
  EXPECT_EQ(Control(0x80, 8, 0, 0, 1).Data, std::vector<uint8_t>{1});
}

}  // namespace
}  // namespace tamblin::sim::testing
