// A drive powering on from a damaged system area (configuration sector, code, block list,
// SYSINFO, mapping tables): it boots or refuses to, and then answers what a host asks first.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "sim/firmware_image.h"
#include "tests/sim/system_area.h"

namespace {

using namespace tamblin;
using sim::testing::Host;

constexpr uint32_t kSystemBlocks = 8;  // the system area of a small drive lies in these

sim::DriveDescription Description() {
  sim::DriveDescription d;
  d.BlocksPerChip = 64;
  d.PagesPerBlock = 16;  // 32 KiB blocks: each run rewrites the system area
  return d;
}

// The first blocks of a freshly produced drive, raw.
const std::vector<std::vector<uint8_t>>& Template() {
  static const std::vector<std::vector<uint8_t>> blocks = [] {
    sim::VirtualDrive drive(Description());
    drive.Reset();
    Host host(drive);
    sim::testing::SystemAreaSpec spec;
    spec.Code = sim::BuildFirmwareImage(sim::FirmwareKind::Production, 16);
    sim::testing::WriteSystemArea(host, drive.Geometry(), {}, spec);
    std::vector<std::vector<uint8_t>> out;
    const sim::FlashGeometry g = drive.Geometry();
    for (uint32_t b = 0; b < kSystemBlocks; ++b) {
      std::vector<uint8_t> bytes(size_t{g.SectorsPerBlock(b)} * 512);
      host.RawRead(static_cast<uint32_t>(g.FirstSector(b)), bytes);
      out.push_back(std::move(bytes));
    }
    return out;
  }();
  return blocks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::vector<uint8_t>> blocks = Template();
  while (in.remaining_bytes() > 0) {
    auto& block = blocks[in.ConsumeIntegralInRange<size_t>(0, blocks.size() - 1)];
    // Patches land mostly in the sectors that carry structure.
    const size_t at = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 1023)
                                       : in.ConsumeIntegralInRange<size_t>(0, block.size() - 1);
    const std::vector<uint8_t> patch = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(1, 16));
    for (size_t i = 0; i < patch.size() && at + i < block.size(); ++i) block[at + i] = patch[i];
  }
  sim::VirtualDrive drive(Description());
  drive.Reset();
  Host host(drive);
  const sim::FlashGeometry g = drive.Geometry();
  for (uint32_t b = 0; b < kSystemBlocks; ++b) {
    host.Erase(static_cast<uint16_t>(b), 1);
    host.RawWrite(static_cast<uint32_t>(g.FirstSector(b)), blocks[b]);
  }
  drive.Reset();
  for (uint8_t lun = 0; lun < 4; ++lun) {
    uint8_t inquiry[36];
    host.Inquiry(lun, inquiry);
    uint32_t last = 0;
    host.ReadCapacity(lun, &last);
    std::vector<uint8_t> sectors(4096);
    host.Read10(lun, 0, sectors);
    host.Read10(lun, last > 7 ? last - 7 : 0, sectors);
    bool wp = false;
    host.ModeSenseWp(lun, true, &wp);
  }
  return 0;
}
