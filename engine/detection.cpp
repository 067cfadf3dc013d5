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
int32_t ReadId(RunContext& run, uint8_t chip, uint32_t* id) {
  uint8_t bytes[5] = {};
  int32_t status = ReadFlashId(run.Devices(), run.Device(), chip, bytes);
  *id = LoadLe32(bytes);
  return status;
}

// A drive that was not identified keeps no flash type: started anyway, its run ends with
// "Flash type cannot be used" instead of formatting it with another type's geometry.
void ForgetType(RunContext& run, int32_t id_read_status = 0) {
  run.Slot().FlashTypeIndex = -1;
  run.Slot().IdReadStatus = id_read_status;
}

// A failed ID read is shown and ends the initialisation, rather than letting the slot go on
// with whatever type it held before.
IdentifyEnd IdReadFailed(RunContext& run, int32_t status) {
  ForgetType(run, status);
  ShowFailure(run, kMsgReadError, status);
  return IdentifyEnd::Failed;
}

IdentifyEnd ShowUnknown(RunContext& run, int chips, uint32_t id) {
  ForgetType(run);
  std::string pcs = run.Message(kMsgPcs);
  std::string type = run.Message(kMsgType);
  std::string unknown = run.Message(kMsgUnknown);
  ShowStatusText(run,
                 FormatText("%s = %d, %s = %s, FlashID = 0x%04X",
                            {pcs, int64_t{chips}, type, unknown, int64_t{id}}),
                 TextColour::Red);
  return IdentifyEnd::Unknown;
}

}  // namespace

bool LoaderPresent(RunContext& run) {
  uint8_t sector[config_sector::kSize] = {};
  int32_t status =
      ReadFlashPages(run.Devices(), run.Device(), 0, 0, 512, 512, sector, 0, 10, kEccOn);
  if (status != 0) {
    ShowFailure(run, kMsgReadError, status);
    return false;
  }
  using namespace config_sector;
  return sector[kSignature] == kSignatureFirst && sector[kSignature + 1] == kSignatureSecond &&
         sector[kBoot] == kBootLoader;
}

IdentifyEnd DetectFlash(Station& station, int i) {
  SlotContext& slot = station.Slot(i);
  ProductionSettings& settings = station.Settings();
  auto shows = std::make_shared<RunPlan>();
  shows->Purpose = RunPurpose::Identification;
  RunContext run(station, i, shows);
  slot.IdReadStatus = 0;
  uint32_t id = 0;
  // The first answer after power-up can be stale; only the second read counts.
  ReadId(run, 0, &id);
  int32_t status = ReadId(run, 0, &id);
  if (status != 0) return IdReadFailed(run, status);
  if (NoChip(id)) return ShowUnknown(run, slot.ChipCount, id);
  uint32_t other = 0;
  if ((status = ReadId(run, 1, &other)) != 0) return IdReadFailed(run, status);
  bool chip2_answered = false;
  if (NoChip(other)) {
    if ((status = ReadId(run, 2, &other)) != 0) return IdReadFailed(run, status);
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
    if (!LoaderPresent(run) && low_level_or_fast && !station.Page().DeviceToolShown) {
      slot.FlashTypeIndex = row;
      slot.SettingsCopy = settings.Options;
      slot.FlashTypeCopy = type;
      slot.ChipCount = type.DoubleDie() ? 2 : 1;
      slot.FlashTypeSearchStart = static_cast<uint8_t>(row);
      auto plan = std::make_shared<RunPlan>(
          MakeRunPlan(settings, RunPurpose::LoaderPass, row, slot.ChipCount));
      plan->Folder = station.Folder();
      plan->Language = static_cast<uint16_t>(station.System().UserDefaultLcid() & 0xFFFF);
      station.BeginLoaderPass(i);
      RunContext loader(station, i, plan);
      station.Engine().ProductionSequence(loader);
      // A pass that failed before its reset shows why; the drive stays here.
      return loader.ResetAskedFor() == AwayReason::LoaderPass ? IdentifyEnd::LoaderPass
                                                              : IdentifyEnd::Failed;
    }
    slot.FlashTypeIndex = row;
    // A row is taken only for the chips that answer: a double-die row on one chip would
    // give a drive twice the flash it has, in the high-level format too.
    if (type.DoubleDie() != chip2_answered) continue;
    slot.ChipCount = type.DoubleDie() ? 2 : 1;
    int item = FindComboItem(items, type.FlashName());
    // The spin shows the count found, but other slots keep the counts of their own drives:
    // in a bay of mixed parts a double-die drive must not make single-chip drives two-chip.
    station.ShowFlashChoice(item, slot.ChipCount);
    settings.Options.SetFlashTypeIndex(static_cast<uint8_t>(item));
    settings.Options.SetFlashCount(static_cast<uint8_t>(station.Page().FlashCountSpin));
    accepted = true;
    break;
  }
  if (!accepted) {
    slot.ChipCount = chip2_answered ? 2 : 1;
    return ShowUnknown(run, slot.ChipCount, id);
  }
  std::string pcs = run.Message(kMsgPcs);
  std::string type_word = run.Message(kMsgType);
  const std::string& name = items[static_cast<std::size_t>(slot.FlashTypeIndex)];
  ShowStatusText(run,
                 FormatText("%s = %d  %s = %s  FlashID = 0x%04X",
                            {pcs, int64_t{slot.ChipCount}, type_word, name, int64_t{id}}),
                 TextColour::Blue);
  return IdentifyEnd::Found;
}

}  // namespace tamblin
