/*
 * Lists the bad blocks of a drive from the records an earlier run left on its flash, without
 * running a scan. ReviewRun opens the drive if needed, has RecoverOldBadBlocks fill a bitmap, and
 * adds a tree line for each bad block of the chips and a total.
 */
#include "engine/review.h"

#include <new>
#include <string>
#include <vector>

#include "engine/production_sequence.h"
#include "engine/recovery.h"
#include "station/status_text.h"

namespace tamblin {

Status ReviewRun(RunContext& run) {
  SlotContext& slot = run.Slot();
  if (!platform::IsOpen(slot.DeviceHandle)) {
    slot.DeviceHandle = run.Devices().OpenPath(slot.DevicePath, nullptr);
    if (!platform::IsOpen(slot.DeviceHandle)) return Status::Of(-1);
  }
  // Every return after the open must call this; it also closes a handle that was already open on
  // entry.
  auto close = [&] {
    run.Devices().Close(slot.DeviceHandle);
    slot.DeviceHandle = -1;
  };
  // The flash row comes from the settings file: a geometry that cannot work lists nothing.
  if (TableText why = UnusableGeometry(slot)) {
    ShowStatusText(run, UnusableFlashTypeText(run, why), TextColour::Red);
    run.SetPosition(0);
    close();
    return Status::Message(kMsgUnusableFlashType);
  }
  slot.BadBlockCount = 0;
  slot.TotalBlocks = SlotTotalBlocks(slot);
  std::vector<uint32_t> bitmap;
  try {
    bitmap.assign((slot.TotalBlocks + 31) / 32, 0);
  } catch (const std::bad_alloc&) {
    ShowStatusText(run, run.Message(kMsgAllocationError), TextColour::Red);
    close();
    return Status::Message(kMsgAllocationError);
  }
  // A failed read leaves its red text and an empty bitmap.
  RecoverOldBadBlocks(run, bitmap);
  // Recovery's count can include a second area, whose blocks lie behind the last chip; counting
  // anew makes the total match the lines listed.
  slot.BadBlockCount = 0;
  const auto blocks_per_chip = static_cast<uint32_t>(slot.FlashTypeCopy.BlocksPerChip());
  for (uint32_t chip = 0; chip < slot.ChipCount; ++chip) {
    for (uint32_t b = 0; b < blocks_per_chip; ++b) {
      // The bitmap numbers blocks across chips: with 4096 per chip, block 5 of chip 1 is 4101, bit
      // 5 of word 128.
      const uint32_t block = chip * blocks_per_chip + b;
      if (!(bitmap[block / 32] >> (block % 32) & 1)) continue;
      ++slot.BadBlockCount;
      run.AddTreeLine("Chip:" + std::to_string(chip) + "  Block:" + std::to_string(b) +
                      "  is bad block");
    }
  }
  run.AddTreeLine("Total Bad Blocks: " + std::to_string(slot.BadBlockCount));
  close();
  return {};
}

}  // namespace tamblin
