#include "engine/recovery.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "controller/config_sector.h"
#include "controller/flash_commands.h"
#include "engine/system_area.h"
#include "station/status_text.h"

namespace tamblin {

namespace {

constexpr uint32_t kMaxChunkSectors = 128;
constexpr int32_t kNoOldArea = 0x7FFFFFFF;  // internal: nothing usable was found

// One flash area as the recovery reads it: its blocks, sectors per block and page, and
// how its sectors are read (raw from chip 0, or as logical sectors from a base).
struct Area {
  uint32_t Blocks = 0;
  uint32_t PagesPerBlock = 0;
  uint32_t SectorsPerPage = 0;
  bool Logical = false;
  uint64_t Base = 0;  // first logical sector of a logically read area
  // Blocks the tables may name: the first area's mapping table also names the blocks of a
  // second area, by their global numbers.
  uint64_t NameLimit = 0;
  uint32_t SectorsPerBlock() const { return PagesPerBlock * SectorsPerPage; }
};

class Recovery {
 public:
  explicit Recovery(RunContext& run) : run_(run), ctx_(run.Slot()) {}

  // Reads one area's records. On success `named` holds every block they name (relative to
  // the area, all below its block count) and `usable` the old usable count. Returns 0,
  // kNoOldArea, or a failed read's status (shown unless `tolerated`: a read the run does
  // not depend on must not leave a failure text on a slot that goes on).
  int32_t ReadArea(const Area& area, std::vector<uint32_t>* named, uint32_t* usable,
                   bool tolerated = false) {
    tolerated_ = tolerated;
    const uint32_t spb = area.SectorsPerBlock();
    uint8_t sector[512];
    if (int32_t s = Read(area, 0, 512, sector, 10)) return s;
    const uint16_t reserved = LoadLe16(sector + config_sector::kReservedBlocks);

    if (int32_t s =
            Read(area, uint64_t{area.PagesPerBlock - 1} * area.SectorsPerPage, 512, sector, 10)) {
      return s;
    }
    if (sector[6] != 0x55 || sector[7] != 0xAA) return kNoOldArea;
    const uint32_t info = LoadBe16(sector);
    const uint32_t spare = LoadBe16(sector + 2);
    const uint32_t first = LoadBe16(sector + 4);
    // Records that name blocks the drive does not have are not ours.
    if (info == 0 || info >= area.Blocks || spare >= area.Blocks || first >= area.Blocks) {
      return kNoOldArea;
    }

    if (int32_t s = Read(area, uint64_t{info} * spb, 512, sector, 10)) return s;
    if (sector[8] != 0x55 || sector[9] != 0xAA) return kNoOldArea;
    const uint16_t logical = LoadBe16(sector + 2);
    const uint32_t mpt1 = LoadBe16(sector + 4);
    const uint32_t mpt2 = LoadBe16(sector + 6);
    const auto count = static_cast<uint16_t>(logical + reserved);
    if (mpt1 == 0 || mpt1 >= area.Blocks || mpt2 >= area.Blocks ||
        uint64_t{count} + kSystemReserve > area.NameLimit) {
      return kNoOldArea;
    }

    if (int32_t s = Read(area, uint64_t{mpt1} * spb + spb - 1, 512, sector, 20)) return s;
    named->assign({0, info, spare, first, mpt1, mpt2});
    for (int k = 0; k < 16; ++k) {
      const uint32_t block = LoadBe16(sector + 2 + 2 * k);
      if (block < area.NameLimit) named->push_back(block);  // entries past the drive are ignored
    }

    const uint32_t sectors = (uint32_t{count} * 2 + 511) / 512;
    if (uint64_t{mpt1} * spb + sectors > uint64_t{area.Blocks} * spb) return kNoOldArea;
    const uint32_t chunk = std::max(1u, std::min({sectors, spb, kMaxChunkSectors}));
    std::vector<uint8_t> table(size_t{sectors} * 512);
    for (uint32_t done = 0; done < sectors; done += chunk) {
      const uint32_t n = std::min(chunk, sectors - done);
      if (int32_t s =
              Read(area, uint64_t{mpt1} * spb + done, n * 512, table.data() + done * 512, 30)) {
        return s;
      }
    }
    for (uint32_t e = 0; e < count; ++e) {
      const uint32_t block = LoadBe16(table.data() + 2 * e);
      if (block < area.NameLimit) named->push_back(block);
    }
    *usable = count;
    return 0;
  }

 private:
  int32_t Read(const Area& area, uint64_t sector, uint32_t bytes, uint8_t* out, uint32_t timeout) {
    // Every address was checked against the area's blocks; this keeps the command's
    // 32-bit address honest all the same.
    const uint64_t address = (area.Logical ? area.Base : 0) + sector;
    int32_t status;
    if (address > 0xFFFFFFFFu) {
      return kNoOldArea;
    } else if (area.Logical) {
      status = ReadSectors(run_.Devices(), ctx_.DeviceHandle, static_cast<uint32_t>(address), 512,
                           static_cast<int32_t>(bytes), out, 0, timeout);
    } else {
      status = ReadFlashPages(run_.Devices(), ctx_.DeviceHandle, 0, static_cast<uint32_t>(address),
                              512, static_cast<int32_t>(bytes), out, 0, timeout, kEccOn);
    }
    if (status && !tolerated_) ShowFailure(run_, kMsgReadError, status);
    return status;
  }

  RunContext& run_;
  SlotContext& ctx_;
  bool tolerated_ = false;
};

void Mark(std::vector<uint32_t>& bitmap, uint64_t bit) {
  if (bit / 32 < bitmap.size()) bitmap[bit / 32] |= 1u << (bit % 32);
}

}  // namespace

namespace {

int32_t Recover(RunContext& run, std::vector<uint32_t>& bitmap) {
  SlotContext& slot = run.Slot();
  const FlashTypeEntry& type = slot.FlashTypeCopy;
  Area first;
  first.Blocks = slot.ChipCount * static_cast<uint32_t>(std::max(type.BlocksPerChip(), 0));
  first.PagesPerBlock = type.PagesPerBlock();
  first.SectorsPerPage = type.SectorsPerPage();
  // The bitmap covers the slot's blocks; a smaller one (or none) limits what is read.
  const uint64_t total = std::min<uint64_t>(slot.TotalBlocks, uint64_t{bitmap.size()} * 32);
  if (first.Blocks > total || first.PagesPerBlock == 0 || first.SectorsPerPage == 0) return 0;
  first.NameLimit = total;

  Recovery recovery(run);
  std::vector<uint32_t> named;
  uint32_t usable = 0;
  int32_t status = recovery.ReadArea(first, &named, &usable);
  if (status == kNoOldArea) return 0;
  if (status) return status;

  slot.SystemBlockTable[sbt::kOldUsable] = static_cast<uint16_t>(usable);
  const bool flash2 = type.Flash2() && type.BlocksPerChip2() > 0;
  if (flash2) {
    slot.SystemBlockTable[sbt::kOldUsable] =
        static_cast<uint16_t>(usable - static_cast<uint32_t>(type.BlocksPerChip2()));
  }

  // The second area, read through its logical sectors behind the first area's.
  std::vector<uint32_t> named2;
  slot.SecondAreaLoaded = 0;
  Area second;
  if (flash2) {
    second.Blocks = static_cast<uint32_t>(type.BlocksPerChip2());
    second.PagesPerBlock = type.PagesPerBlock2();
    second.SectorsPerPage = type.SectorsPerPage2();
    second.Logical = true;
    second.Base = uint64_t{slot.SystemBlockTable[sbt::kOldUsable]} * second.SectorsPerBlock();
    second.NameLimit = second.Blocks;
    uint32_t usable2 = 0;
    // A failed or missing second area leaves it unnamed: a damaged first area can place it
    // past the drive's end, and the run goes on without it.
    if (second.SectorsPerBlock() != 0 && first.Blocks + uint64_t{second.Blocks} <= total &&
        usable >= second.Blocks &&
        recovery.ReadArea(second, &named2, &usable2, /*tolerated=*/true) == 0) {
      slot.SecondAreaLoaded = 1;
    }
  }

  // The blocks of both areas start bad; what the old records name is good.
  std::vector<uint32_t> good(bitmap.size(), 0);
  for (uint32_t b : named) Mark(good, b);
  for (uint32_t b : named2) Mark(good, uint64_t{first.Blocks} + b);
  const uint64_t covered = first.Blocks + (flash2 ? uint64_t{second.Blocks} : 0);
  uint32_t bad = 0;
  for (uint64_t b = 0; b < total; ++b) {
    const uint32_t mask = 1u << (b % 32);
    if (b >= covered) continue;
    if (good[b / 32] & mask) {
      bitmap[b / 32] &= ~mask;
    } else {
      bitmap[b / 32] |= mask;
      ++bad;
    }
  }
  // Counted from the bitmap: equal to the blocks the old tables leave out, and it stays
  // consistent with the bitmap when a damaged table names a block twice.
  slot.BadBlockCount = bad;
  return 0;
}

}  // namespace

Status RecoverOldBadBlocks(RunContext& run, std::vector<uint32_t>& bitmap) {
  return Status::Of(Recover(run, bitmap));
}

}  // namespace tamblin
