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

// Incrementing serials advance the stored counter once per serial handed out, and the
// file is written before any worker starts, so a serial is never handed out twice, also
// across restarts of the station.
void SaveAdvancedSerialCounter(Station& station) {
  if (station.Settings().Options.SerialMode() == kSerialIncrementing) {
    SaveSettings(station.Settings(), station.SettingsFile());
  }
}

// A run's plan from what the slot's record holds now.
std::shared_ptr<RunPlan> PlanFor(Station& station, const SlotContext& slot, RunPurpose purpose) {
  auto plan = std::make_shared<RunPlan>(
      MakeRunPlan(station.Settings(), purpose, slot.FlashTypeIndex, slot.ChipCount));
  plan->Options = slot.SettingsCopy;
  plan->SerialText = std::string(slot.SerialText, strnlen(slot.SerialText, sizeof slot.SerialText));
  plan->Folder = station.Folder();
  plan->Language = static_cast<uint16_t>(station.System().UserDefaultLcid() & 0xFFFF);
  plan->Verify = purpose == RunPurpose::Production && station.VerifyDrives();
  return plan;
}

Identification IdentificationOf(IdentifyEnd end) {
  switch (end) {
    case IdentifyEnd::Found:
      return Identification::Found;
    case IdentifyEnd::Unknown:
      return Identification::Unknown;
    case IdentifyEnd::Failed:
    case IdentifyEnd::LoaderPass:
      break;
  }
  return Identification::Failed;
}

}  // namespace

std::shared_ptr<const RunPlan> PrepareSlot(Station& station, int i) {
  SlotContext& slot = station.Slot(i);
  ProductionOptions& options = station.Settings().Options;
  const bool incrementing = options.SerialMode() == kSerialIncrementing;
  std::optional<std::string> serial;
  if (incrementing && station.SerialCounters()) {
    // The store's counter; the settings' stays in step with it (and raises it when set
    // higher by hand), so a station used alone counts as it always has.
    std::string why;
    std::optional<int64_t> counter =
        station.SerialCounters()(SerialSeries(options), options.SerialCounter(), 1, &why);
    serial = counter ? IncrementingSerial(options, *counter) : std::nullopt;
    if (!serial) {
      station.ShowRefusedStart(i, station.Message(kMsgNoSerialFromStoreError));
      return nullptr;
    }
    options.SetSerialCounter(static_cast<int32_t>(*counter));
  } else {
    serial = MakeSerialText(options, station.System().Now());
    if (!serial) {
      station.ShowRefusedStart(i, station.Message(kMsgSerialTooLongError));
      return nullptr;
    }
  }
  slot.SettingsCopy = options;
  if (incrementing) {
    options.SetSerialCounter(
        static_cast<int32_t>(static_cast<uint32_t>(options.SerialCounter()) + 1));
  }
  SetSerialText(slot, DriveSerial(*serial, i));
  CopyFlashRow(station, slot);
  slot.ElapsedSeconds = 0;
  slot.TreeNode = station.Tree().AddRoot(slot.DriveLetter);
  return PlanFor(station, slot, RunPurpose::Production);
}

void StartAllClick(Station& station) {
  station.Tree().Clear();
  std::shared_ptr<const RunPlan> plans[kSlotCount];
  for (int i = 0; i < kSlotCount; ++i) {
    // Drives away for a reset are no longer waited for: a loader pass's drive not back is
    // told, a run waiting for its copy ends without it.
    station.GiveUpWait(i);
    if (station.Life(i).Idle()) plans[i] = PrepareSlot(station, i);
  }
  SaveAdvancedSerialCounter(station);
  for (int i = 0; i < kSlotCount; ++i) {
    if (plans[i]) station.StartRun(i, plans[i], WorkerJob::Production);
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
  station.GiveUpWait(i);
  const SlotLife life = station.Life(i);
  if (!life.Bound()) return;
  if (life.Stage == SlotStage::Running) {
    SlotContext& slot = station.Slot(i);
    station.Ask(
        kMsgStopIt, kMsgInformation,
        [&slot](bool ok) {
          if (ok) slot.RunFlag = 0;
        },
        i);
    return;
  }
  if (!life.Idle()) return;  // identifying, or its review still runs
  std::shared_ptr<const RunPlan> plan = PrepareSlot(station, i);
  SaveAdvancedSerialCounter(station);
  if (!plan) return;
  station.StartRun(i, plan, WorkerJob::Production);
  station.SetStopAllEnabled(true);
}

void ReviewBadBlkClick(Station& station) {
  station.Tree().Clear();
  for (int i = 0; i < kSlotCount; ++i) {
    if (!station.Life(i).Idle()) continue;  // empty, waiting or running: left alone
    SlotContext& slot = station.Slot(i);
    slot.SettingsCopy = station.Settings().Options;
    CopyFlashRow(station, slot);
    slot.TreeNode = station.Tree().AddRoot(slot.DriveLetter);
    station.StartRun(i, PlanFor(station, slot, RunPurpose::Review), WorkerJob::Review);
  }
}

void Thread0Execute(Station& station, int i, WorkerJob job) {
  SlotContext& slot = station.Slot(i);
  station.System().SetCurrentThreadPriority(platform::ThreadPriority::Normal);
  RunContext run(station, i, station.PlanOf(i));
  if (job == WorkerJob::Review) {
    const bool gone = station.Engine().ReviewRun(run).Kind() == StatusKind::NoDevice;
    station.Post([&station, i, gone] {
      station.EndReview(i);
      if (gone) station.DriveLeft(i);
    });
    return;
  }
  if (job == WorkerJob::Verify) {
    // The run it checks waits until the check ends; none is there only if nothing waits.
    const std::shared_ptr<const RunOutcome> produced = station.AwaitedRun(i);
    DriveVerification check = produced ? station.Engine().VerifyProduct(run, *produced)
                                       : DriveVerification{VerifyEnd::NotBack, {}, 0};
    station.Devices().Close(slot.DeviceHandle);
    slot.DeviceHandle = -1;
    slot.RunFlag = 0;
    station.Post([&station, i, check = std::move(check)]() mutable {
      station.EndVerify(i, std::move(check));
    });
    return;
  }
  if (!platform::IsOpen(slot.DeviceHandle)) {
    slot.DeviceHandle = station.Devices().OpenPath(slot.DevicePath, nullptr);
    if (!platform::IsOpen(slot.DeviceHandle)) {
      // Gone between its identification and its start: released, and its run told.
      slot.RunFlag = 0;
      auto left = std::make_shared<RunOutcome>();
      left->End = Verdict::NotBack;
      left->Drive = run.Drive();
      left->Letter = run.Letter();
      left->DevicePath = slot.DevicePath;
      station.Post([&station, i, left] {
        station.DriveLeft(i);
        station.EndRun(i, left);
      });
      return;
    }
  }
  auto outcome = std::make_shared<const RunOutcome>(station.Engine().ProductionSequence(run));
  // Finished without a copy to come: reset, to be read back as the product it now is.
  if (outcome->Finished() && run.Plan().Verify) run.ResetDrive(AwayReason::Verify);
  station.Devices().Close(slot.DeviceHandle);
  slot.DeviceHandle = -1;
  slot.RunFlag = 0;
  station.Post([&station, i, outcome] { station.EndRun(i, outcome); });
}

void InitFlash(Station& station, int i) {
  const SlotLife life = station.Life(i);
  if (life.Stage != SlotStage::Bound) return;  // released, or given up, meanwhile
  SlotContext& slot = station.Slot(i);
  const bool copy_due = life.Away == AwayReason::Copy;
  if (life.Away == AwayReason::Verify) {
    station.StartVerify(i);
    return;
  }
  if (!copy_due) station.BeginIdentification(i);
  slot.DeviceHandle = station.Devices().OpenPath(slot.DevicePath, nullptr);
  if (!platform::IsOpen(slot.DeviceHandle)) {
    // Gone again already: nothing is shown (a drive awaited for its copy stays awaited).
    slot.FlashTypeSearchStart = 0;
    station.DriveLeft(i);
    return;
  }
  ProductionSettings& settings = station.Settings();
  if (copy_due) {
    // The copy ends the run that left the drive waiting for it, on that run's plan.
    RunContext run(station, i, station.PlanOf(i));
    const Status copied = station.Engine().CopyContent(run);
    if (copied.Ok() && run.Plan().Verify) {
      // Copied, the protection flags take effect at the next boot: the check follows it.
      run.ResetDrive(AwayReason::Verify);
    } else if (!station.Page().DeviceToolShown) {
      station.Devices().Close(slot.DeviceHandle);
      slot.DeviceHandle = -1;
    }
    station.EndCopy(i, copied, run.LastText(), run.LastColour());
    return;
  }
  if (settings.Options.DisableAutoSelect()) {
    ProductionPage& page = station.Page();
    slot.ChipCount = static_cast<uint8_t>(page.FlashCountSpin);
    settings.Options.SetFlashCount(static_cast<uint8_t>(page.FlashCountSpin));
    slot.FlashTypeIndex = page.FlashTypeSelection;
    settings.Options.SetFlashTypeIndex(static_cast<uint8_t>(page.FlashTypeSelection));
    station.SetBarText(i, station.Message(kMsgReady), TextColour::Blue);
    station.EndIdentification(i, Identification::Chosen);
  } else {
    const IdentifyEnd end = station.Engine().Identify(station, i);
    // Away for its loader pass: identified when it is back.
    if (end == IdentifyEnd::LoaderPass) return;
    station.EndIdentification(i, IdentificationOf(end));
    // A drive that was not identified keeps its device as identification left it.
    if (end != IdentifyEnd::Found) return;
  }
  slot.FlashTypeSearchStart = 0;
  slot.SettingsCopy = settings.Options;
  CopyFlashRow(station, slot);
  if (station.Page().DeviceToolShown) return;  // the engineering tool keeps the device open
  station.Devices().Close(slot.DeviceHandle);
  slot.DeviceHandle = -1;
}

bool StoreSettings(Station& station) {
  ProductionSettings& settings = station.Settings();
  ProductionPage& page = station.Page();
  settings.Options.SetFlashTypeIndex(static_cast<uint8_t>(page.FlashTypeSelection));
  settings.Options.SetFlashCount(static_cast<uint8_t>(page.FlashCountSpin));
  settings.Options.SetVendorText(settings.Options.VendorText());
  settings.Options.SetProductText(settings.Options.ProductText());
  station.OptionsChanged();
  return SaveSettings(settings, station.SettingsFile());
}

void StartStation(Station& station, EngineSteps& engine) {
  station.SetEngine(engine);
  station.SetWorkerBody(
      [&station](int slot, WorkerJob job) { Thread0Execute(station, slot, job); });
  station.SetIdentificationHandler([&station](int slot) { InitFlash(station, slot); });
  // A drive back while its slot's worker was still ending is taken now, if it is still there.
  station.SetDeferredArrivalHandler([&station](int, char letter) {
    if (station.Devices().GetLogicalDrives() & (1u << (letter - 'A'))) {
      HandleDeviceChange(station, {platform::DeviceEventKind::Arrival, 1u << (letter - 'A')});
    }
  });
  station.RunSynchronized([&station] {
    station.Usb().Start();
    station.SetDeviceEventHandler(
        [&station](const platform::DeviceEvent& e) { HandleDeviceChange(station, e); });
    station.SetTable(SelectMessageTable(station.System().UserDefaultLcid()));
    ProductionSettings& settings = station.Settings();
    LoadSettings(settings, station.SettingsFile());
    station.OptionsChanged();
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
