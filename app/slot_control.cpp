#include "app/slot_control.h"

#include <algorithm>
#include <cstring>

#include "devices/device_arrival.h"
#include "devices/housekeeping.h"
#include "settings/settings_file.h"
#include "station/serial_number.h"

namespace tamblin {

namespace {

// The options' flash row for a slot. FlashTypeIndex comes from the file or the page and is
// not checked there: an index outside the library copies an empty row.
void CopyFlashRow(Station& station, SlotContext& slot) {
  int index = slot.FlashTypeIndex;
  if (index >= 0 && index < ProductionSettings::kFlashTypeRows) {
    slot.FlashTypeCopy = station.Settings().FlashTypes[index];
  } else {
    slot.FlashTypeCopy = {};
  }
}

void SetSerialText(SlotContext& slot, const std::string& text) {
  std::memset(slot.SerialText, 0, sizeof slot.SerialText);
  std::memcpy(slot.SerialText, text.data(), std::min(text.size(), sizeof slot.SerialText - 1));
}

bool StartsProduction(Station& station, int slot) {
  return !station.ButtonCaption(slot).empty() && station.ButtonEnabled(slot) &&
         !station.Slot(slot).RunFlag && !station.WorkerRunning(slot);
}

// Incrementing serials advance the stored counter once per serial handed out, and the
// file is written before any worker starts, so a serial is never handed out twice, also
// across restarts of the station.
void SaveAdvancedSerialCounter(Station& station) {
  if (station.Settings().Options.SerialMode() == kSerialIncrementing) {
    SaveSettings(station.Settings(), station.SettingsFile());
  }
}

}  // namespace

bool PrepareSlot(Station& station, int i) {
  SlotContext& slot = station.Slot(i);
  ProductionOptions& options = station.Settings().Options;
  if (options.SerialMode() == kSerialIncrementing && station.SerialCounters()) {
    // The store's counter; the settings' stays in step with it (and raises it when set
    // higher by hand), so a station used alone counts as it always has.
    std::string why;
    std::optional<int64_t> counter =
        station.SerialCounters()(SerialSeries(options), options.SerialCounter(), 1, &why);
    std::optional<std::string> text =
        counter ? IncrementingSerial(options, *counter) : std::nullopt;
    if (!text) {
      station.SetBarText(i, station.Message(kMsgNoSerialFromStoreError), TextColour::Red);
      return false;
    }
    options.SetSerialCounter(static_cast<int32_t>(*counter));
    slot.SettingsCopy = options;
    options.SetSerialCounter(static_cast<int32_t>(*counter + 1));
    SetSerialText(slot, *text);
  } else {
    slot.SettingsCopy = options;
    SetSerialText(slot, MakeSerialText(options, station.System().Now()));
    if (options.SerialMode() == kSerialIncrementing) {
      options.SetSerialCounter(
          static_cast<int32_t>(static_cast<uint32_t>(options.SerialCounter()) + 1));
    }
  }
  CopyFlashRow(station, slot);
  slot.ElapsedSeconds = 0;
  slot.TreeNode = station.Tree().AddRoot(slot.DriveLetter);
  slot.ReviewRequest = 0;
  return true;
}

namespace {

// A drive reset by its loader pass that is not back when all are started is told, not
// forgotten with its slot's phase.
void NoteDrivesNotBack(Station& station) {
  for (const auto& [drive, slot] : station.DrivesAwayForReset()) {
    station.NoteDrive({DriveNoteReason::NotBack, 0, drive, slot, {}});
  }
}

}  // namespace

void StartAllClick(Station& station) {
  station.Tree().Clear();
  NoteDrivesNotBack(station);
  bool starts[kSlotCount] = {};
  for (int i = 0; i < kSlotCount; ++i) {
    SlotContext& slot = station.Slot(i);
    slot.SlotState = SlotPhase::Normal;
    slot.DirectStart = 0;
    starts[i] = StartsProduction(station, i) && PrepareSlot(station, i);
  }
  SaveAdvancedSerialCounter(station);
  for (int i = 0; i < kSlotCount; ++i) {
    if (starts[i]) station.StartWorker(i);
  }
  station.SetStopAllEnabled(true);
  // A pass still running makes this start do nothing, so two never run at once.
  if (station.System().OsVersion().Minor == 0) {
    station.DelErrDevThread().Start(
        [&station](BackgroundWorker&) { DelErrDevThreadExecute(station); });
  }
}

void StopAllClick(Station& station) {
  station.Ask(kMsgStopAll, kMsgInformation, [&station](bool ok) {
    if (!ok) return;
    for (int i = 0; i < kSlotCount; ++i) station.Slot(i).RunFlag = 0;
  });
  station.SetStopAllEnabled(false);
}

void DiskClick(Station& station, int i) {
  SlotContext& slot = station.Slot(i);
  slot.SlotState = SlotPhase::Normal;
  slot.DirectStart = 0;
  if (station.ButtonCaption(i).empty()) return;
  if (slot.RunFlag) {
    station.Ask(kMsgStopIt, kMsgInformation, [&slot](bool ok) {
      if (ok) slot.RunFlag = 0;
    });
    return;
  }
  if (station.WorkerRunning(i)) return;  // its last pass has not ended yet
  const bool prepared = PrepareSlot(station, i);
  SaveAdvancedSerialCounter(station);
  if (!prepared) return;
  station.StartWorker(i);
  station.SetStopAllEnabled(true);
}

void ReviewBadBlkClick(Station& station) {
  station.Tree().Clear();
  for (int i = 0; i < kSlotCount; ++i) {
    if (!StartsProduction(station, i)) continue;  // empty, disabled or running: left alone
    SlotContext& slot = station.Slot(i);
    slot.SettingsCopy = station.Settings().Options;
    CopyFlashRow(station, slot);
    slot.ReviewRequest = 1;
    slot.TreeNode = station.Tree().AddRoot(slot.DriveLetter);
    station.StartWorker(i);
  }
}

void Thread0Execute(Station& station, int i) {
  SlotContext& slot = station.Slot(i);
  station.System().SetCurrentThreadPriority(platform::ThreadPriority::Normal);
  if (slot.ReviewRequest) {
    station.Engine().ReviewRun(station, i);
    return;
  }
  if (slot.InitRequest) {
    slot.InitRequest = 0;
    station.RunSynchronized([&station, i] { InitFlash(station, i); });
    return;
  }
  if (!platform::IsOpen(slot.DeviceHandle)) {
    slot.DeviceHandle = station.Devices().OpenPath(slot.DevicePath, nullptr);
    if (!platform::IsOpen(slot.DeviceHandle)) {
      station.RunSynchronized([&station, i] { station.ReleaseBinding(i); });
      return;
    }
  }
  slot.RunFlag = 1;
  const int32_t status = station.Engine().ProductionSequence(station, i);
  station.Devices().Close(slot.DeviceHandle);
  slot.DeviceHandle = -1;
  if (slot.SlotState != SlotPhase::CopyPending) slot.SlotState = SlotPhase::Normal;
  // Kept before the slot counts as idle, so no later identification can stand in for it.
  station.NoteRunEnd(i, status);
  slot.RunFlag = 0;
}

namespace {

// A drive reset at the end of its run may come back while the slot still runs, and its
// arrival is refused then; once the worker has ended, the arrival is taken after all, if
// the drive is still there. Likewise an identification asked for while the worker was
// still ending (starting a running worker does nothing) is started now.
void ReplayMissedArrival(Station& station, int i) {
  station.Post([&station, i] {
    char letter = station.TakeMissedArrival(i);
    if (letter && (station.Devices().GetLogicalDrives() & (1u << (letter - 'A')))) {
      HandleDeviceChange(station, {platform::DeviceEventKind::Arrival, 1u << (letter - 'A')});
    }
    if (station.Slot(i).InitRequest && !station.ButtonCaption(i).empty()) station.StartWorker(i);
  });
}

}  // namespace

void InitFlash(Station& station, int i) {
  SlotContext& slot = station.Slot(i);
  slot.DeviceHandle = station.Devices().OpenPath(slot.DevicePath, nullptr);
  if (!platform::IsOpen(slot.DeviceHandle)) {
    slot.FlashTypeSearchStart = 0;
    slot.SlotState = SlotPhase::Normal;
    slot.DirectStart = 0;
    return;
  }
  ProductionSettings& settings = station.Settings();
  const bool copy_pending = slot.SlotState == SlotPhase::CopyPending;
  if (!settings.Options.DisableAutoSelect() && !copy_pending) {
    if (station.Engine().Identify(station, i) != 0) return;
  } else if (settings.Options.DisableAutoSelect()) {
    ProductionPage& page = station.Page();
    slot.ChipCount = static_cast<uint8_t>(page.FlashCountSpin);
    settings.Options.SetFlashCount(static_cast<uint8_t>(page.FlashCountSpin));
    slot.FlashTypeIndex = page.FlashTypeSelection;
    settings.Options.SetFlashTypeIndex(static_cast<uint8_t>(page.FlashTypeSelection));
    station.SetBarText(i, station.Message(kMsgReady), TextColour::Blue);
  } else {
    station.ShowStatus(i, station.BarColour(i));
  }
  slot.FlashTypeSearchStart = 0;
  slot.SettingsCopy = settings.Options;
  CopyFlashRow(station, slot);
  if (station.Page().DeviceToolShown) return;  // the engineering tool keeps the device open
  if (slot.SlotState != SlotPhase::CopyPending) {
    station.Devices().Close(slot.DeviceHandle);
    slot.DeviceHandle = -1;
    return;
  }
  // The copy ends the run that left the drive waiting for it: its status is the run's, so a
  // failed copy is never reported as the production's 0.
  station.NoteRunEnd(i, station.Engine().CopyContent(station, i));
}

bool StoreSettings(Station& station) {
  ProductionSettings& settings = station.Settings();
  ProductionPage& page = station.Page();
  settings.Options.SetFlashTypeIndex(static_cast<uint8_t>(page.FlashTypeSelection));
  settings.Options.SetFlashCount(static_cast<uint8_t>(page.FlashCountSpin));
  settings.Options.SetVendorText(settings.Options.VendorText());
  settings.Options.SetProductText(settings.Options.ProductText());
  return SaveSettings(settings, station.SettingsFile());
}

void StartStation(Station& station, EngineSteps& engine) {
  station.SetEngine(engine);
  station.SetWorkerBody([&station](int slot) { Thread0Execute(station, slot); });
  station.SetWorkerEnded([&station](int slot) { ReplayMissedArrival(station, slot); });
  station.RunSynchronized([&station] {
    station.Usb().Start();
    station.SetDeviceEventHandler(
        [&station](const platform::DeviceEvent& e) { HandleDeviceChange(station, e); });
    station.SetTable(SelectMessageTable(station.System().UserDefaultLcid()));
    ProductionSettings& settings = station.Settings();
    LoadSettings(settings, station.SettingsFile());
    for (int i = 0; i < kSlotCount; ++i) {
      station.SetBarText(i, "", TextColour::Black);
      station.Slot(i).Reset();
    }
    // The page: the flash list holds the used rows; the spin edit clamps to 1..8.
    ProductionPage& page = station.Page();
    int index = settings.Options.FlashTypeIndex();
    page.FlashTypeSelection = index < settings.UsedFlashTypes() ? index : -1;
    page.FlashCountSpin = std::clamp<int>(settings.Options.FlashCount(), 1, 8);
    // The drives already present, as if each had just arrived; A: to C: are never ours.
    uint32_t letters = station.Devices().GetLogicalDrives() & ~7u;
    for (int bit = 3; bit < 26; ++bit) {
      if (letters & (1u << bit)) {
        HandleDeviceChange(station, {platform::DeviceEventKind::Arrival, 1u << bit});
      }
    }
    station.KillWinThread().Start(
        [&station](BackgroundWorker& worker) { KillWinThreadExecute(station, worker); });
    StoreSettings(station);
  });
}

void CloseStation(Station& station) {
  for (int i = 0; i < kSlotCount; ++i) station.Slot(i).RunFlag = 0;
  station.KillWinThread().Stop();
}

}  // namespace tamblin
