#include "engine/detection.h"

#include "common/byte_order.h"
#include "controller/config_sector.h"
#include "controller/flash_commands.h"
#include "station/production_page.h"
#include "station/status_text.h"

namespace tamblin {

namespace {

bool NoChip(uint32_t id) { return id == 0 || id == 0xFFFFFFFF; }

// The ID of a chip as the library stores it, or the command's failure status.
int32_t ReadId(Station& station, platform::DeviceHandle device, uint8_t chip, uint32_t* id) {
  uint8_t bytes[5] = {};
  int32_t status = ReadFlashId(station.Devices(), device, chip, bytes);
  *id = LoadLe32(bytes);
  return status;
}

// A drive that was not identified keeps no flash type: started anyway, its run ends with
// "Flash type cannot be used" instead of formatting it with another type's geometry.
void ForgetType(Station& station, int slot, int32_t id_read_status = 0) {
  station.Slot(slot).FlashTypeIndex = -1;
  station.Slot(slot).IdReadStatus = id_read_status;
}

// A failed ID read is shown and ends the initialisation, rather than letting the slot go on
// with whatever type it held before.
int32_t IdReadFailed(Station& station, int slot, int32_t status) {
  ForgetType(station, slot, status);
  ShowFailure(station, slot, kMsgReadError, status);
  return -1;
}

void ShowUnknown(Station& station, int slot, int chips, uint32_t id) {
  ForgetType(station, slot);
  std::string pcs = station.Message(kMsgPcs);
  std::string type = station.Message(kMsgType);
  std::string unknown = station.Message(kMsgUnknown);
  ShowStatusText(station, slot,
                 FormatText("%s = %d, %s = %s, FlashID = 0x%04X",
                            {pcs, int64_t{chips}, type, unknown, int64_t{id}}),
                 TextColour::Red);
}

}  // namespace

bool LoaderPresent(Station& station, int slot) {
  uint8_t sector[config_sector::kSize] = {};
  int32_t status = ReadFlashPages(station.Devices(), station.Slot(slot).DeviceHandle, 0, 0, 512,
                                  512, sector, 0, 10, kEccOn);
  if (status != 0) {
    ShowFailure(station, slot, kMsgReadError, status);
    return false;
  }
  using namespace config_sector;
  return sector[kSignature] == kSignatureFirst && sector[kSignature + 1] == kSignatureSecond &&
         sector[kBoot] == kBootLoader;
}

int32_t DetectFlash(Station& station, int i, platform::DeviceHandle device) {
  SlotContext& slot = station.Slot(i);
  ProductionSettings& settings = station.Settings();
  slot.IdReadStatus = 0;
  uint32_t id = 0;
  // The first answer after power-up can be stale; only the second read counts.
  ReadId(station, device, 0, &id);
  int32_t status = ReadId(station, device, 0, &id);
  if (status != 0) return IdReadFailed(station, i, status);
  if (NoChip(id)) {
    ShowUnknown(station, i, slot.ChipCount, id);
    return -1;
  }
  uint32_t other = 0;
  if ((status = ReadId(station, device, 1, &other)) != 0) {
    return IdReadFailed(station, i, status);
  }
  bool chip2_answered = false;
  if (NoChip(other)) {
    if ((status = ReadId(station, device, 2, &other)) != 0) {
      return IdReadFailed(station, i, status);
    }
    chip2_answered = !NoChip(other);
  }

  const std::vector<std::string> items = FlashTypeItems(settings);
  const bool low_level_or_fast = settings.Options.FormatMode() != 0;
  bool accepted = false;
  // The search goes on from the row of the loader pass only for the drive that had it: a
  // drive back from its reset may land in another slot than the one it left.
  int start = slot.FlashTypeSearchStart;
  if (start >= static_cast<int>(items.size()) || settings.FlashTypes[start].MainFlashId() != id) {
    start = 0;
  }
  for (int row = start; row < static_cast<int>(items.size()); ++row) {
    const FlashTypeEntry& type = settings.FlashTypes[row];
    if (type.MainFlashId() != id) continue;
    if (!LoaderPresent(station, i) && low_level_or_fast && !station.Page().DeviceToolShown) {
      slot.FlashTypeIndex = row;
      slot.SettingsCopy = settings.Options;
      slot.FlashTypeCopy = type;
      slot.ChipCount = type.DoubleDie() ? 2 : 1;
      slot.FlashTypeSearchStart = static_cast<uint8_t>(row);
      slot.DirectStart = 1;
      slot.SlotState = SlotPhase::LoaderPass;
      station.Engine().ProductionSequence(station, i);
      return kDetectLoaderPassRan;
    }
    slot.FlashTypeIndex = row;
    slot.DirectStart = 0;
    if (low_level_or_fast && type.DoubleDie() && !chip2_answered) continue;
    if (!type.DoubleDie() && chip2_answered) continue;
    slot.ChipCount = type.DoubleDie() ? 2 : 1;
    int item = FindComboItem(items, type.FlashName());
    station.Page().FlashTypeSelection = item;
    // The spin shows the count found, but other slots keep the counts of their own drives:
    // in a bay of mixed parts a double-die drive must not make single-chip drives two-chip.
    station.Page().FlashCountSpin = slot.ChipCount;
    settings.Options.SetFlashTypeIndex(static_cast<uint8_t>(item));
    settings.Options.SetFlashCount(static_cast<uint8_t>(station.Page().FlashCountSpin));
    accepted = true;
    break;
  }
  if (!accepted) {
    slot.ChipCount = chip2_answered ? 2 : 1;
    ShowUnknown(station, i, slot.ChipCount, id);
    return -1;
  }
  std::string pcs = station.Message(kMsgPcs);
  std::string type_word = station.Message(kMsgType);
  const std::string& name = items[static_cast<std::size_t>(slot.FlashTypeIndex)];
  ShowStatusText(station, i,
                 FormatText("%s = %d  %s = %s  FlashID = 0x%04X",
                            {pcs, int64_t{slot.ChipCount}, type_word, name, int64_t{id}}),
                 TextColour::Blue);
  return 0;
}

}  // namespace tamblin
