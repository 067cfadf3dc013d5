#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "common/byte_order.h"
#include "engine/system_area.h"
#include "sim/firmware_image.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/code_types.h"

namespace tamblin::testing {

// One raw flash command as the drive received it: 'R' read, 'W' write (address and count
// in sectors), 'L' erase (first block and count).
struct FlashCommand {
  char Kind;
  uint32_t Address;
  uint32_t Count;
  bool operator==(const FlashCommand&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const FlashCommand& c) {
  return os << c.Kind << "(" << c.Address << "," << c.Count << ")";
}

// A virtual drive behind a pass-through that records the raw flash commands and can
// corrupt what one raw read returns (a read-back that differs from what was written).
class RecordingDrive final : public platform::SimDrive {
 public:
  explicit RecordingDrive(std::shared_ptr<sim::VirtualDrive> drive) : inner_(std::move(drive)) {}

  Identity CurrentIdentity() override { return inner_.CurrentIdentity(); }
  std::vector<bool> Units() override { return inner_.Units(); }
  void PowerCycle() override { inner_.PowerCycle(); }
  platform::ScsiResult Execute(const platform::ScsiRequest& r) override {
    std::optional<FlashCommand> c = Decode(r.Cdb);
    platform::ScsiResult result = inner_.Execute(r);
    std::lock_guard lock(mutex_);
    if (!c) return result;
    log_.push_back(*c);
    if (c->Kind == 'R' && corrupt_ && *corrupt_ >= c->Address &&
        *corrupt_ < c->Address + c->Count && result.Transferred > 0) {
      r.Buffer[(*corrupt_ - c->Address) * 512] ^= 0x01;
      corrupt_.reset();
    }
    return result;
  }

  std::vector<FlashCommand> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(log_, {});
  }
  // The next raw read that covers the sector returns it with one bit changed.
  void CorruptNextReadOf(uint32_t sector) {
    std::lock_guard lock(mutex_);
    corrupt_ = sector;
  }

 private:
  static std::optional<FlashCommand> Decode(std::span<const uint8_t> c) {
    if (c.size() < 12) return std::nullopt;
    if ((c[0] == 0x28 && c[11] == 'R') || (c[0] == 0x2A && c[11] == 'W')) {
      return FlashCommand{static_cast<char>(c[11]), LoadBe32(&c[2]), LoadBe16(&c[7])};
    }
    if (c[0] == 0x04 && c[1] == 0x17 && c[11] == 'L') {
      return FlashCommand{'L', LoadBe16(&c[3]), LoadBe16(&c[7])};
    }
    return std::nullopt;
  }

  platform::VirtualDriveAdapter inner_;
  std::mutex mutex_;
  std::vector<FlashCommand> log_;
  std::optional<uint32_t> corrupt_;
};

// The station with the real engine, the real system area builder and writer. The flash row
// is the small drive's (64 sectors per block) with a production code image in code row 0 and
// a scan code image in code row 1. Runs keep their file systems out (OnlyScan) unless a test
// says otherwise, since the file-system writer is not part of this engine.
class SystemAreaTest : public EngineTest {
 protected:
  static constexpr uint8_t kFlashSpeed = 0x03;

  void SetUp() override {
    EngineTest::SetUp();
    // The builder runs as it is; the bitmap it leaves is kept for the tests.
    steps_.BuildSystemArea = [this](RunContext& run, std::vector<uint32_t>& bitmap) {
      const Status status = BuildSystemArea(run, bitmap);
      std::lock_guard lock(mutex_);
      ++builds_;
      built_bitmap_ = bitmap;
      built_bad_count_ = run.Slot().BadBlockCount;
      build_result_ = status;
      return status;
    };
    SetSampleCode(*settings_, 0, sim::FirmwareKind::Production, 8);
    SetSampleCode(*settings_, 1, sim::FirmwareKind::Scan, 8);
    FlashTypeEntry& row = settings_->FlashTypes[0];
    row.SetCodeTypeIndex(0);
    row.SetScanCodeIndex(1);
    row.SetFlashSpeed(kFlashSpeed);
    row.SetReservedBlocks(4);
    ProductionOptions& o = settings_->Options;
    o.SetVendorIdText("0x0951");
    o.SetProductIdText("1603");
    o.SetVendorText("ACME");
    o.SetProductText("Flash Disk");
    o.SetZoneCount(1);
    o.SetZone1Percent(100);
    o.SetZone1Type(128);
    o.SetOnlyScan(1);
    o.SetFormatMode(0);
    o.SetSerialMode(1);
    o.SetSerialTextSetting("SN00000000000042");
  }

  // Plugs a drive behind the recorder; the log starts empty once the drive has settled.
  std::shared_ptr<RecordingDrive> PlugRecorded(std::shared_ptr<sim::VirtualDrive> drive) {
    auto recorder = std::make_shared<RecordingDrive>(std::move(drive));
    plugged_id_ = world_.Plug(recorder);
    Settle();
    recorder->Take();
    return recorder;
  }

  // Every sector of a block of the small drive, read raw.
  static std::vector<uint8_t> ReadRaw(sim::VirtualDrive& drive, uint32_t sector, uint32_t count) {
    sim::testing::Host host(drive);
    std::vector<uint8_t> out(size_t{count} * 512);
    for (uint32_t done = 0; done < count; done += 128) {
      uint32_t n = std::min(128u, count - done);
      EXPECT_EQ(host.RawRead(sector + done, std::span(out).subspan(size_t{done} * 512, n * 512u)),
                0u);
    }
    return out;
  }

  // The block list, SYSINFO, mapping table and empty-block table as the flash holds them.
  struct WrittenArea {
    uint16_t Info = 0, Spare = 0, First = 0;
    uint16_t Logical = 0, Mpt1 = 0, Mpt2 = 0;
    std::vector<uint16_t> Mapping;
    std::vector<uint16_t> Empty;
    uint8_t EptHead[2] = {}, EptTail[2] = {};
  };
  static WrittenArea ReadArea(sim::VirtualDrive& drive, uint32_t entries) {
    const sim::FlashGeometry g = drive.Geometry();
    const uint32_t spb = g.Area1SectorsPerBlock();
    WrittenArea a;
    std::vector<uint8_t> list = ReadRaw(drive, (g.PagesPerBlock - 1) * g.SectorsPerPage, 1);
    a.Info = LoadBe16(&list[0]);
    a.Spare = LoadBe16(&list[2]);
    a.First = LoadBe16(&list[4]);
    std::vector<uint8_t> info = ReadRaw(drive, a.Info * spb, 1);
    a.Logical = LoadBe16(&info[2]);
    a.Mpt1 = LoadBe16(&info[4]);
    a.Mpt2 = LoadBe16(&info[6]);
    std::vector<uint8_t> mpt = ReadRaw(drive, a.Mpt1 * spb, (entries * 2 + 511) / 512);
    for (uint32_t e = 0; e < entries; ++e) a.Mapping.push_back(LoadBe16(&mpt[2 * e]));
    std::vector<uint8_t> ept = ReadRaw(drive, a.Mpt1 * spb + spb - 1, 1);
    std::memcpy(a.EptHead, &ept[0], 2);
    std::memcpy(a.EptTail, &ept[34], 2);
    for (size_t k = 0; k < 16; ++k) a.Empty.push_back(LoadBe16(&ept[2 + 2 * k]));
    return a;
  }

  std::vector<uint32_t> BitmapBlocks() { return BuiltBadBlocks(); }

  int plugged_id_ = 0;
};

}  // namespace tamblin::testing
