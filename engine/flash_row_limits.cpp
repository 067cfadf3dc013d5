/*
 * Tries a library row against the current settings with no drive present: it fills a scratch slot
 * as a perfect drive of that row would, then puts it through the geometry, scan-step, system-area
 * and configuration-sector checks.
 */
#include "engine/flash_row_limits.h"

#include <memory>

#include "engine/production_sequence.h"
#include "engine/scan.h"
#include "engine/system_area.h"

namespace tamblin {

std::vector<TableText> FlashRowLimits(const ProductionSettings& settings, int row) {
  const ProductionOptions& options = settings.Options;
  const FlashTypeEntry& type = settings.FlashTypes[row];
  auto slot = std::make_unique<SlotContext>();
  slot->FlashTypeIndex = row;
  slot->ChipCount = options.DisableAutoSelect() ? options.FlashCount() : (type.DoubleDie() ? 2 : 1);
  slot->FlashTypeCopy = type;
  slot->SettingsCopy = options;
  // Comes first and returns alone, because the block arithmetic below relies on a geometry that
  // passed.
  if (TableText why = UnusableGeometry(*slot)) return {why};

  std::vector<TableText> limits;
  if (options.FormatMode() == 1) {
    if (TableText why = ScanStepProblem(type)) limits.push_back(why);
  }
  slot->TotalBlocks = SlotTotalBlocks(*slot);
  // With 22 blocks or fewer the subtraction below would leave nothing usable, or wrap.
  if (slot->TotalBlocks <= kSystemReserveBlocks) {
    return {{kMsgTooManyBadBlocks, {int64_t{slot->TotalBlocks}, 0}}};
  }
  slot->UsableBlocks = static_cast<int32_t>(slot->TotalBlocks - kSystemReserveBlocks);
  const RunPlan plan = MakeRunPlan(settings, RunPurpose::Production, row, slot->ChipCount);
  if (TableText why = SystemAreaProblem(plan, *slot)) limits.push_back(why);
  if (TableText why = BuildConfigSector(*slot, 0)) limits.push_back(why);
  return limits;
}

}  // namespace tamblin
