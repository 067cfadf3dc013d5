/*
 * Carries the production page's choices over to the slots. Both change handlers store the choice
 * in the page's state and then write it into the records of idle slots. Idle has to be asked
 * before each of these writes, since a working slot's record is in use by its run.
 */
#include "station/production_page.h"

#include <algorithm>

namespace tamblin {

namespace {

// A slot whose record is the station thread's: no run or review of it goes on.
bool Idle(Station& station, int slot) {
  return !station.Life(slot).Working() && !station.WorkerRunning(slot);
}

}  // namespace

std::vector<std::string> FlashTypeItems(const ProductionSettings& settings) {
  std::vector<std::string> items;
  for (int i = 0; i < settings.UsedFlashTypes(); ++i) {
    items.push_back(settings.FlashTypes[i].FlashName());
  }
  return items;
}

int FindComboItem(const std::vector<std::string>& items, std::string_view text) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i] == text) return static_cast<int>(i);
  }
  return -1;
}

void FlashTypeListChange(Station& station, int item) {
  station.Page().FlashTypeSelection = item;
  const ProductionSettings& settings = station.Settings();
  // The range is tested before the row is read, as an item of -1 (nothing found or chosen) would
  // index outside the library.
  bool double_die =
      item >= 0 && item < settings.UsedFlashTypes() && settings.FlashTypes[item].DoubleDie();
  for (int i = 0; i < kSlotCount; ++i) {
    if (!Idle(station, i)) continue;
    SlotContext& slot = station.Slot(i);
    slot.FlashTypeIndex = item;
    // Multiplied as an int and limited before narrowing: 3 becomes 6, while 5 gives 10 and is held
    // at 8.
    if (double_die) slot.ChipCount = static_cast<uint8_t>(std::min(slot.ChipCount * 2, 8));
  }
}

void SetFlashCountSpin(Station& station, int value) {
  value = std::clamp(value, 1, 8);
  // Compared after the clamp, so 12 asked for while the spin stands at 8 changes no slot.
  if (station.Page().FlashCountSpin == value) return;
  station.Page().FlashCountSpin = value;
  for (int i = 0; i < kSlotCount; ++i) {
    if (Idle(station, i)) station.Slot(i).ChipCount = static_cast<uint8_t>(value);
  }
}

}  // namespace tamblin
