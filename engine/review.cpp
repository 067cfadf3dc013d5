#include "engine/review.h"

#include <new>
#include <string>
#include <vector>

#include "engine/production_sequence.h"
#include "engine/recovery.h"
#include "station/status_text.h"

namespace tamblin {

int32_t ReviewRun(Station& station, int i) {
  SlotContext& slot = station.Slot(i);
  if (!platform::IsOpen(slot.DeviceHandle)) {
    slot.DeviceHandle = station.Devices().OpenPath(slot.DevicePath, nullptr);
    if (!platform::IsOpen(slot.DeviceHandle)) {
      station.RunSynchronized([&station, i] { station.ReleaseBinding(i); });
      return -1;
    }
  }
  auto close = [&] {
    station.Devices().Close(slot.DeviceHandle);
    slot.DeviceHandle = -1;
  };
  // The flash row comes from the settings file: a geometry that cannot work lists nothing.
  if (TableText why = UnusableGeometry(slot)) {
    ShowStatusText(station, i, UnusableFlashTypeText(station, why), TextColour::Red);
    station.SetBarPosition(i, 0);
    close();
    return -1;
  }
  slot.BadBlockCount = 0;
  slot.TotalBlocks = SlotTotalBlocks(slot);
  std::vector<uint32_t> bitmap;
  try {
    bitmap.assign((slot.TotalBlocks + 31) / 32, 0);
  } catch (const std::bad_alloc&) {
    ShowStatusText(station, i, station.Message(kMsgAllocationError), TextColour::Red);
    close();
    return -1;
  }
  // A failed read leaves its red text and an empty bitmap.
  RecoverOldBadBlocks(station, i, bitmap);
  slot.BadBlockCount = 0;
  const auto blocks_per_chip = static_cast<uint32_t>(slot.FlashTypeCopy.BlocksPerChip());
  for (uint32_t chip = 0; chip < slot.ChipCount; ++chip) {
    for (uint32_t b = 0; b < blocks_per_chip; ++b) {
      const uint32_t block = chip * blocks_per_chip + b;
      if (!(bitmap[block / 32] >> (block % 32) & 1)) continue;
      ++slot.BadBlockCount;
      station.Tree().AddLine(slot.TreeNode, "Chip:" + std::to_string(chip) +
                                                "  Block:" + std::to_string(b) + "  is bad block");
    }
  }
  station.Tree().AddLine(slot.TreeNode, "Total Bad Blocks: " + std::to_string(slot.BadBlockCount));
  close();
  return 0;
}

}  // namespace tamblin
