// The recovery of an earlier run's bad blocks from a damaged system area (configuration
// sector, block list, SYSINFO, mapping and empty-block tables, of one or two flash areas):
// it never crashes, never reads outside the flash, and what it leaves in the slot is what
// it promises: the bitmap and the count untouched, or a bitmap of the drive's blocks whose
// bad blocks are exactly the count.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "backends/linux/linux_system.h"
#include "backends/sim/sim_system.h"
#include "backends/sim/sim_world.h"
#include "backends/sim/virtual_drive_adapter.h"
#include "common/byte_order.h"
#include "engine/recovery.h"
#include "engine/system_area.h"
#include "sim/firmware_image.h"
#include "station/run_context.h"
#include "station/station.h"
#include "tests/sim/system_area.h"

namespace {

using namespace tamblin;
using sim::testing::Host;

constexpr uint32_t kBlocks = 256;  // first area
constexpr uint32_t kBlocks2 = 64;  // second area
constexpr uint32_t kSectorsPerBlock = 64;
constexpr uint32_t kSystemBlocks = 8;  // the first area's tables lie in these (block 9 is bad)
constexpr uint32_t kArea2Blocks = 6;   // the second area's tables lie in these

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "recovery_fuzz: %s\n", what);
    __builtin_trap();
  }
}

// The second area's tables: blocks 7 and 40 bad, roles 1-6 and 8-22, mapping 23-63
// without 40, SYSINFO in block 2, mapping tables in blocks 4 and 5.
// One drive of the station: set up once, its system area blocks kept as first written so
// each input only rewrites the blocks it damaged and the ones the last input damaged.
struct Bench {
  std::shared_ptr<sim::VirtualDrive> Drive;
  platform::DeviceHandle Handle = -1;
  std::vector<uint32_t> Blocks;  // raw block numbers of the tables
  std::vector<std::vector<uint8_t>> Intact;
  std::set<size_t> Dirty;  // indexes into Blocks that differ from Intact on the flash
};

struct World {
  platform::LinuxSystem Host;
  platform::SimSystem Sim{Host};
  platform::SimWorld Drives;
  QueuedStationView View;
  std::unique_ptr<Station> Core;  // the station whose slot 0 recovers
  // A production run's plan: recovery reads nothing of it but what a run carries.
  std::shared_ptr<const RunPlan> Plan = std::make_shared<const RunPlan>();
  Bench Benches[2];
};

World& Setup() {
  static World* w = [] {
    auto* out = new World;  // never destroyed: the station thread lives as long as the process
    out->Core = std::make_unique<Station>(
        StationServices{out->Sim, out->Drives, out->Drives, nullptr}, out->View,
        std::filesystem::temp_directory_path(), Station::Options{false});
    for (int flash2 = 0; flash2 < 2; ++flash2) {
      sim::DriveDescription d;
      d.ChipIds = {{0xEC, 0x75, 0xA5, 0xBD, 0x11, 0x22, 0x33, 0x44}};
      d.BlocksPerChip = kBlocks;
      d.PagesPerBlock = 16;
      d.SectorsPerPage = 4;
      if (flash2) {
        d.Area2Blocks = kBlocks2;
        d.Area2PagesPerBlock = 16;
        d.Area2SectorsPerPage = 4;
      }
      Bench& b = out->Benches[flash2];
      b.Drive = std::make_shared<sim::VirtualDrive>(d);
      b.Drive->Reset();
      Host host(*b.Drive);
      sim::testing::SystemAreaSpec spec;
      spec.Code = sim::BuildFirmwareImage(sim::FirmwareKind::Production, 8);
      sim::testing::WriteSystemArea(host, b.Drive->Geometry(), {9}, spec);
      if (flash2) {
        Check(sim::testing::WriteSecondAreaTables(host, kBlocks * kSectorsPerBlock,
                                                  kSectorsPerBlock, kBlocks2) == 0,
              "set-up second area");
      }
      b.Drive->Reset();  // boots from it: the second area appears behind the first
      for (uint32_t k = 0; k < kSystemBlocks; ++k) b.Blocks.push_back(k);
      for (uint32_t k = 0; flash2 && k < kArea2Blocks; ++k) b.Blocks.push_back(kBlocks + k);
      for (uint32_t block : b.Blocks) {
        std::vector<uint8_t> bytes(size_t{kSectorsPerBlock} * 512);
        Check(host.RawRead(block * kSectorsPerBlock, bytes) == 0, "set-up read");
        b.Intact.push_back(std::move(bytes));
      }
      const int id = out->Drives.Plug(std::make_shared<platform::VirtualDriveAdapter>(b.Drive));
      uint32_t error = 0;
      b.Handle = out->Drives.OpenVolume(out->Drives.LettersOf(id).at(0), &error);
      Check(b.Handle != -1, "set-up open");
    }
    return out;
  }();
  return *w;
}

size_t PopCount(const std::vector<uint32_t>& words, uint64_t from, uint64_t to) {
  size_t n = 0;
  for (uint64_t b = from; b < to; ++b) n += words[b / 32] >> (b % 32) & 1;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = Setup();
  FuzzedDataProvider in(data, size);
  const bool flash2 = in.ConsumeBool();
  Bench& bench = w.Benches[flash2 ? 1 : 0];

  // The slot's flash type need not be the drive's: a type with fewer blocks than the tables
  // name, or a bitmap shorter than the slot's blocks.
  const uint32_t type_blocks = in.ConsumeBool() ? kBlocks : in.ConsumeIntegralInRange(1u, kBlocks);
  SlotContext& slot = w.Core->Slot(0);
  slot.DeviceHandle = bench.Handle;
  slot.ChipCount = 1;
  FlashTypeEntry& type = slot.FlashTypeCopy;
  type = FlashTypeEntry{};
  type.SetBlocksPerChip(static_cast<int32_t>(type_blocks));
  type.SetPagesPerBlock(16);
  type.SetSectorsPerPage(4);
  if (flash2) {
    type.SetFlash2(1);
    type.SetBlocksPerChip2(static_cast<int32_t>(kBlocks2));
    type.SetPagesPerBlock2(16);
    type.SetSectorsPerPage2(4);
  }
  slot.TotalBlocks = type_blocks + (flash2 ? kBlocks2 : 0);
  const size_t full_words = (slot.TotalBlocks + 31) / 32;
  const size_t words = in.ConsumeIntegralInRange<size_t>(0, 7) == 0
                           ? in.ConsumeIntegralInRange<size_t>(0, full_words)
                           : full_words;
  std::vector<uint32_t> bitmap(words);
  const uint32_t fill = in.ConsumeIntegral<uint32_t>();
  for (size_t k = 0; k < words; ++k) bitmap[k] = fill * static_cast<uint32_t>(k + 1);
  slot.BadBlockCount = in.ConsumeIntegral<uint32_t>();
  slot.SecondAreaLoaded = 0;
  std::memset(slot.StatusText, 0, sizeof slot.StatusText);
  slot.SystemBlockTable[sbt::kOldUsable] = 0xBEEF;

  // The damage: patches of up to 16 bytes, mostly in the sectors that carry the records.
  std::vector<std::vector<uint8_t>> blocks;
  std::set<size_t> damaged;
  auto block_of = [&](size_t index) -> std::vector<uint8_t>& {
    if (damaged.insert(index).second) {
      if (blocks.size() <= index) blocks.resize(bench.Blocks.size());
      blocks[index] = bench.Intact[index];
    }
    return blocks[index];
  };
  while (in.remaining_bytes() > 0) {
    const auto index = in.ConsumeIntegralInRange<size_t>(0, bench.Blocks.size() - 1);
    static constexpr uint32_t kRecordSectors[] = {0, 60, 63};
    const uint32_t sector = in.ConsumeBool()
                                ? kRecordSectors[in.ConsumeIntegralInRange<size_t>(0, 2)]
                                : in.ConsumeIntegralInRange<uint32_t>(0, kSectorsPerBlock - 1);
    const auto at = size_t{sector} * 512 + in.ConsumeIntegralInRange<size_t>(0, 511);
    const std::vector<uint8_t> patch = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(1, 16));
    std::vector<uint8_t>& block = block_of(index);
    for (size_t i = 0; i < patch.size() && at + i < block.size(); ++i) block[at + i] = patch[i];
  }
  Host host(*bench.Drive);
  std::set<size_t> rewrite = bench.Dirty;
  rewrite.insert(damaged.begin(), damaged.end());
  for (size_t index : rewrite) {
    const uint32_t block = bench.Blocks[index];
    const std::vector<uint8_t>& bytes = damaged.count(index) ? blocks[index] : bench.Intact[index];
    Check(host.Erase(static_cast<uint16_t>(block), 1) == 0, "erase");
    Check(host.RawWrite(block * kSectorsPerBlock, bytes) == 0, "write");
  }
  bench.Dirty = damaged;

  const std::vector<uint32_t> before = bitmap;
  const uint32_t count_before = slot.BadBlockCount;
  RunContext run(*w.Core, 0, w.Plan);
  const Status status = RecoverOldBadBlocks(run, bitmap);

  // Every address it reads lies on the drive, so no read fails.
  Check(status.Ok(), "a read failed");
  Check(slot.StatusText[0] == '\0' && run.LastText().empty(), "a failure text");
  Check(bitmap.size() == words, "the bitmap changed its size");
  const uint16_t usable = slot.SystemBlockTable[sbt::kOldUsable];
  if (usable == 0xBEEF) {
    Check(!damaged.empty() || type_blocks != kBlocks || words != full_words,
          "the intact area not found");
    Check(bitmap == before && slot.BadBlockCount == count_before, "no old area, yet changed");
    Check(slot.SecondAreaLoaded == 0, "a second area without a first");
    return 0;
  }
  // The bitmap covers the slot's blocks, or as many as it has words for.
  const uint64_t total = std::min<uint64_t>(slot.TotalBlocks, uint64_t{words} * 32);
  const uint64_t first_blocks = type_blocks;
  const uint64_t covered = std::min<uint64_t>(total, first_blocks + (flash2 ? kBlocks2 : 0));
  Check(PopCount(bitmap, 0, covered) == slot.BadBlockCount, "count differs from the bitmap");
  for (uint64_t b = covered; b < uint64_t{words} * 32; ++b) {
    Check((bitmap[b / 32] >> (b % 32) & 1) == (before[b / 32] >> (b % 32) & 1),
          "a bit past the recovered blocks changed");
  }
  Check(!(bitmap[0] & 1), "block 0 is bad");
  // The tables name at most the old usable count of entries plus the 22 reserved blocks.
  const uint64_t old_usable = static_cast<uint16_t>(usable + (flash2 ? kBlocks2 : 0));
  const uint64_t good = covered - slot.BadBlockCount;
  if (!slot.SecondAreaLoaded) {
    Check(old_usable + kSystemReserve <= total, "an old count the drive cannot have");
    Check(good <= (old_usable + kSystemReserve), "more good blocks than the tables name");
  }
  if (damaged.empty() && type_blocks == kBlocks && words == full_words) {
    // The intact area: exactly the blocks the earlier run left out.
    std::vector<uint32_t> bad;
    for (uint32_t b = 0; b < total; ++b) {
      if (bitmap[b / 32] >> (b % 32) & 1) bad.push_back(b);
    }
    const std::vector<uint32_t> expected =
        flash2 ? std::vector<uint32_t>{9, kBlocks + 7, kBlocks + 40} : std::vector<uint32_t>{9};
    Check(bad == expected, "the intact area gives other bad blocks");
    Check(slot.SecondAreaLoaded == (flash2 ? 1 : 0), "the intact second area not loaded");
  }
  return 0;
}
