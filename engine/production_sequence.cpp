#include "engine/production_sequence.h"

#include <new>
#include <string>

#include "station/status_text.h"

namespace tamblin {

namespace {

// Block numbers travel in 16 bits in the erase and block-test commands and on the flash.
constexpr uint64_t kMaxBlocks = 65536;

}  // namespace

uint32_t SlotTotalBlocks(const SlotContext& slot) {
  const FlashTypeEntry& type = slot.FlashTypeCopy;
  int64_t total = int64_t{slot.ChipCount} * type.BlocksPerChip();
  if (type.Flash2()) total += type.BlocksPerChip2();
  return static_cast<uint32_t>(total);
}

TableText UnusableGeometry(const SlotContext& slot) {
  // The flash row and chip count come from a settings file that nothing validates.
  const FlashTypeEntry& type = slot.FlashTypeCopy;
  if (slot.FlashTypeIndex < 0) return {kMsgNoFlashType, {}};
  if (slot.ChipCount == 0 || slot.ChipCount > 8) {
    return {kMsgChipCountOutOfRange, {int64_t{slot.ChipCount}}};
  }
  if (type.BlocksPerChip() <= 0) return {kMsgNoBlocks, {}};
  if (type.PagesPerBlock() == 0) return {kMsgNoPagesPerBlock, {}};
  if (type.SectorsPerPage() == 0) return {kMsgNoSectorsPerPage, {}};
  int64_t total = int64_t{slot.ChipCount} * type.BlocksPerChip();
  if (type.Flash2()) {
    if (type.BlocksPerChip2() < 0) return {kMsgNegativeArea2Blocks, {}};
    total += type.BlocksPerChip2();
  }
  if (static_cast<uint64_t>(total) > kMaxBlocks) return {kMsgTooManyBlocks, {total}};
  return {};
}

std::string UnusableFlashTypeText(const Station& station, const TableText& why) {
  return FormatText(station.Message(kMsgUnusableFlashType), {FormatText(station, why)});
}

int32_t RunProduction(Station& station, int i, const SequenceSteps& steps) {
  SlotContext& slot = station.Slot(i);
  if (slot.FlashTypeIndex < 0 && slot.IdReadStatus != 0) {
    // The flash's ID could not be read: that read's own error is the cause.
    ShowFailure(station, i, kMsgReadError, slot.IdReadStatus);
    return slot.IdReadStatus;
  }
  if (TableText why = UnusableGeometry(slot)) {
    ShowStatusText(station, i, UnusableFlashTypeText(station, why), TextColour::Red);
    station.SetBarPosition(i, 0);
    return kMsgUnusableFlashType;
  }
  slot.TotalBlocks = SlotTotalBlocks(slot);
  std::vector<uint32_t>& bitmap = slot.BadBlockBitmap;
  try {
    bitmap.assign((slot.TotalBlocks + 31) / 32, 0);
  } catch (const std::bad_alloc&) {
    ShowStatusText(station, i, station.Message(kMsgAllocationError), TextColour::Red);
    station.SetBarPosition(i, 0);
    return kMsgAllocationError;
  }
  slot.BadBlockCount = 0;
  auto release = [&bitmap] {
    bitmap.clear();
    bitmap.shrink_to_fit();
  };

  const ProductionOptions& live = station.Settings().Options;
  const uint8_t format_mode = slot.SettingsCopy.FormatMode();
  if (live.KeepOldBadBlocks() && format_mode != 1) {
    if (int32_t status = steps.RecoverOldBadBlocks(station, i, bitmap)) {
      release();
      return status;
    }
  }
  if (slot.SlotState == SlotPhase::Normal && slot.DirectStart == 0 && format_mode != 0) {
    if (int32_t status = steps.ScanAndFormat(station, i, bitmap)) {
      release();
      return status;
    }
  }
  slot.TotalBlocks = SlotTotalBlocks(slot);
  if (slot.BadBlockCount >= slot.TotalBlocks || slot.TotalBlocks - slot.BadBlockCount <= 22) {
    release();
    ShowStatusText(station, i,
                   FormatText(station.Message(kMsgTooManyBadBlocks),
                              {int64_t{slot.TotalBlocks}, int64_t{slot.BadBlockCount}}),
                   TextColour::Red);
    station.SetBarPosition(i, 0);
    return kMsgTooManyBadBlocks;
  }
  slot.UsableBlocks = static_cast<int32_t>(slot.TotalBlocks - slot.BadBlockCount - 22);

  int32_t built = steps.BuildSystemArea(station, i, bitmap);
  release();
  if (built != 0 && built != kBuilderLoaderPassDone) return built;
  if (slot.SlotState != SlotPhase::Normal) return 0;

  const std::string time = ElapsedText(slot.ElapsedSeconds);
  const FlashTypeEntry& type = slot.FlashTypeCopy;
  if (type.Flash2() && live.OnlyScan()) {
    slot.TotalBlocks -= static_cast<uint32_t>(type.BlocksPerChip2());
    slot.UsableBlocks -= type.BlocksPerChip2();
  }
  const int64_t size_mb = slot.DiskSizeBytes >> 20;
  station.Tree().AppendToText(slot.TreeNode, ": DiskSize: " + std::to_string(size_mb) + "MB");
  std::string text = FormatText(station.Message(kMsgFinished),
                                {int64_t{slot.TotalBlocks}, int64_t{slot.BadBlockCount}, size_mb});
  ShowStatusText(station, i, text, TextColour::Blue);
  station.SetBarText(i, std::string(slot.StatusText) + time, TextColour::Blue);
  station.SetBarPosition(i, 0);
  return 0;
}

}  // namespace tamblin
