#include "devices/device_arrival.h"

#include <cstring>
#include <vector>

#include "controller/flash_commands.h"
#include "station/station.h"

namespace tamblin {

namespace {

constexpr const char* kSupportedRevisions[] = {"1.0A", "1.1A"};
constexpr std::size_t kMaxPathLength = SlotContext::kDevicePathSize - 1;

// A slot that reset its drive for the file copy waits for that drive alone: it is never
// another drive's letter slot nor a free slot, and takes its drive back by what the drive
// holds, whatever letter the drive comes back with.
bool AwaitsItsDrive(const SlotContext& slot) { return slot.SlotState == SlotPhase::CopyPending; }

platform::DriveIdentity IdentityOf(platform::DeviceManager& devices, platform::DeviceHandle h) {
  if (!platform::IsOpen(h)) return {};
  std::optional<platform::DriveIdentity> identity = devices.QueryDriveIdentity(h);
  devices.Close(h);
  return identity.value_or(platform::DriveIdentity{});
}

// Tells the operator about a drive that arrived and was turned away.
void NoteRefusal(Station& station, char letter, DriveNoteReason reason, std::string detail = {}) {
  platform::DeviceHandle h = station.Devices().OpenVolume(letter, nullptr);
  if (!platform::IsOpen(h)) return;  // gone again already: nothing to tell
  platform::DriveIdentity drive = IdentityOf(station.Devices(), h);
  station.NoteDrive({reason, letter, std::move(drive), -1, std::move(detail)});
}

// A slot released while it showed its drive's identification, not waiting for it and with
// no run of that drive behind it: the drive left before its run and must not go unreported.
// `phase`: the slot's phase before the removal stepped it.
void NoteIfLeftBeforeRun(Station& station, int i, const std::string& bar_before, char letter,
                         SlotPhase phase) {
  // A loader pass or a file copy expects its drive back after the reset.
  if (phase == SlotPhase::LoaderPass) {
    station.NoteSerialBeforeReset(station.SlotDrive(i), i);
    return;
  }
  if (phase == SlotPhase::CopyPending) return;
  if (bar_before.find("FlashID") == std::string::npos) return;
  platform::DriveIdentity drive = station.SlotDrive(i);
  std::optional<RunEnd> run = station.LastRunEnd(i);
  if (run && platform::SameDrive(run->Drive, drive)) return;  // its run is on record already
  station.NoteDrive({DriveNoteReason::LeftBeforeRun, letter, std::move(drive), i, {}});
}

// Checks that a bound, idle slot's drive is still there by opening its path. A slot whose
// path no longer opens loses its binding; returns true then. A slot waiting for its drive
// keeps its text on show, so the operator sees what it waits for.
bool ProbeLiveness(Station& station, int i) {
  SlotContext& slot = station.Slot(i);
  if (!station.ButtonEnabled(i) || slot.RunFlag || platform::IsOpen(slot.DeviceHandle)) {
    return false;
  }
  platform::DeviceHandle h = station.Devices().OpenPath(slot.DevicePath, nullptr);
  if (!platform::IsOpen(h)) {
    if (AwaitsItsDrive(slot)) {
      station.SetButton(i, "", false);
      slot.DriveLetter[0] = 0;
    } else {
      const std::string bar = station.BarText(i);
      const char letter = slot.DriveLetter[0];
      station.ReleaseBinding(i);
      NoteIfLeftBeforeRun(station, i, bar, letter, slot.SlotState);
    }
    slot.DeviceHandle = -1;
    return true;
  }
  station.Devices().Close(h);
  slot.DeviceHandle = -1;
  return false;
}

// A released slot's phase: a loader-pass drive is expected back once.
void StepPhase(SlotContext& slot) {
  switch (slot.SlotState.load()) {
    case SlotPhase::Normal:
      slot.DirectStart = 0;
      break;
    case SlotPhase::LoaderGone:
      slot.DirectStart = 0;
      slot.SlotState = SlotPhase::Normal;
      break;
    case SlotPhase::LoaderPass:
      slot.SlotState = SlotPhase::LoaderGone;
      break;
    case SlotPhase::CopyPending:
      break;
  }
}

void StorePath(SlotContext& slot, const std::string& path) {
  std::memset(slot.DevicePath, 0, sizeof slot.DevicePath);
  std::memcpy(slot.DevicePath, path.data(), std::min(path.size(), kMaxPathLength));
}

std::optional<platform::StorageDeviceNumber> DeviceNumberOf(platform::DeviceManager& devices,
                                                            platform::DeviceHandle h) {
  if (!platform::IsOpen(h)) return std::nullopt;
  auto number = devices.QueryDeviceNumber(h);
  devices.Close(h);
  return number;
}

void Bind(Station& station, int i, char letter, const std::string& path) {
  SlotContext& slot = station.Slot(i);
  platform::DriveIdentity drive =
      IdentityOf(station.Devices(), station.Devices().OpenPath(path, nullptr));
  // Back from its loader pass, a drive presents the loader's serial: it keeps the one it
  // arrived with, which is the one the operator can find it by.
  if (std::optional<std::string> serial = station.TakeSerialBeforeReset(drive.Port)) {
    drive.Serial = *serial;
  }
  station.ForgetDriveNotes(drive);
  station.SetSlotDrive(i, std::move(drive));
  slot.DriveLetter[0] = letter;
  slot.DriveLetter[1] = 0;
  StorePath(slot, path);
  station.SetButton(i, std::string(1, letter), true);
}

// True when AssignSlot refused the letter because every slot is bound to another drive.
bool NoSlotFree(Station& station, char letter) {
  const std::string caption(1, letter);
  for (int i = 0; i < kSlotCount; ++i) {
    const std::string current = station.ButtonCaption(i);
    if (current == caption || (current.empty() && !AwaitsItsDrive(station.Slot(i)))) return false;
  }
  return true;
}

}  // namespace

bool SameConfigSector(std::span<const uint8_t, config_sector::kSize> written,
                      std::span<const uint8_t, config_sector::kSize> read) {
  for (std::size_t k = 0; k < config_sector::kSize; ++k) {
    // The copy step rewrites these two after the reset.
    if (k == config_sector::kZone2Hidden || k == config_sector::kZone1Protect) continue;
    if (written[k] != read[k]) return false;
  }
  return true;
}

int SlotAwaitingDrive(Station& station, const std::string& path) {
  bool any = false;
  for (int i = 0; i < kSlotCount; ++i) any = any || AwaitsItsDrive(station.Slot(i));
  if (!any) return -1;
  platform::DeviceManager& devices = station.Devices();
  platform::DeviceHandle h = devices.OpenPath(path, nullptr);
  if (!platform::IsOpen(h)) return -1;
  uint8_t sector[config_sector::kSize] = {};
  const int32_t status = ReadFlashPages(devices, h, 0, 0, 512, 512, sector, 0, 10, kEccOn);
  devices.Close(h);
  if (status != 0) return -1;
  for (int i = 0; i < kSlotCount; ++i) {
    const SlotContext& slot = station.Slot(i);
    if (AwaitsItsDrive(slot) && SameConfigSector(slot.ConfigSector, sector)) return i;
  }
  return -1;
}

std::optional<char> UnitMaskToLetter(uint32_t mask, platform::DeviceEventKind kind) {
  if (mask == 0 || (mask & 0x80000000u)) return std::nullopt;
  int bit = 0;
  if (kind == platform::DeviceEventKind::Arrival) {
    for (int k = 0; k < 31; ++k) {
      if (mask & (1u << k)) bit = k;
    }
  } else {
    while (!(mask & (1u << bit))) ++bit;
  }
  return static_cast<char>('A' + bit);
}

bool CheckFirmwareRevision(platform::DeviceManager& devices, char letter,
                           std::string_view revision) {
  platform::DeviceHandle h = devices.OpenVolume(letter, nullptr);
  if (!platform::IsOpen(h)) return false;
  std::optional<std::string> text = devices.QueryProductRevision(h);
  devices.Close(h);
  return text && text->find(revision) != std::string::npos;
}

std::optional<std::string> InstanceKey(std::string_view path) {
  std::size_t first = path.find('#');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = path.find('#', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::size_t amp = path.find('&', second + 1);
  if (amp == std::string_view::npos) return std::nullopt;
  std::size_t end = path.find('#', amp + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(first + 1, end - first - 1));
}

namespace {
constexpr int kMaxUnit = 255;
}  // namespace

int UnitOfPath(std::string_view path) {
  std::optional<std::string> key = InstanceKey(path);
  if (!key) return 0;
  std::size_t amp = key->rfind('&');
  int unit = 0;
  for (std::size_t i = amp + 1; i < key->size(); ++i) {
    if ((*key)[i] < '0' || (*key)[i] > '9') return 0;
    unit = unit * 10 + ((*key)[i] - '0');
    if (unit > kMaxUnit) return 0;  // no logical unit has such a number
  }
  return unit;
}

std::optional<std::string> FindDevicePath(platform::DeviceManager& devices, char letter) {
  std::vector<std::string> kept;
  for (auto cls : {platform::InterfaceClass::Disk, platform::InterfaceClass::CdRom}) {
    for (std::string& path : devices.EnumerateInterfaces(cls)) {
      if (path.find("usbstor#") != std::string::npos && path.size() <= kMaxPathLength) {
        kept.push_back(std::move(path));
      }
    }
  }
  if (kept.empty()) return std::nullopt;

  auto volume = DeviceNumberOf(devices, devices.OpenVolume(letter, nullptr));
  if (!volume) return std::nullopt;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto number = DeviceNumberOf(devices, devices.OpenPath(kept[i], nullptr));
    if (!number || number->DeviceType != volume->DeviceType ||
        number->DeviceNumber != volume->DeviceNumber) {
      continue;
    }
    if (std::optional<std::string> key = InstanceKey(kept[i])) {
      for (std::size_t j = 0; j < i; ++j) {
        if (kept[j].find(*key) != std::string::npos) return std::nullopt;
      }
    }
    return kept[i];
  }
  return std::nullopt;
}

int AssignSlot(Station& station, char letter, const std::string& path) {
  const std::string caption(1, letter);
  int letters_slot = -1;
  int free_slot = -1;
  bool shows_result[kSlotCount] = {};
  for (int i = 0; i < kSlotCount; ++i) {
    ProbeLiveness(station, i);
    shows_result[i] = station.BarText(i).find("FlashID") != std::string::npos;
    if (AwaitsItsDrive(station.Slot(i))) continue;
    std::string current = station.ButtonCaption(i);
    if (current == caption) {
      letters_slot = i;
    } else if (free_slot < 0 && current.empty()) {
      free_slot = i;
      StorePath(station.Slot(i), path);
      station.SetBarText(i, "", station.BarColour(i));
    }
  }
  int taken = letters_slot >= 0 ? letters_slot : free_slot;
  if (taken < 0) return -1;
  // A slot that shows an identification result is not initialised again by a repeated
  // arrival, nor is a running one.
  if (shows_result[taken]) return -1;
  if (station.Slot(taken).RunFlag) {
    if (taken == letters_slot) station.NoteMissedArrival(taken, letter);
    return -1;
  }
  Bind(station, taken, letter, path);
  return taken;
}

void ReleaseSlot(Station& station, char letter) {
  const std::string caption(1, letter);
  for (int i = 0; i < kSlotCount; ++i) {
    SlotContext& slot = station.Slot(i);
    if (station.ButtonCaption(i).empty() || slot.RunFlag) continue;
    if (ProbeLiveness(station, i)) StepPhase(slot);
    if (station.ButtonCaption(i) != caption) continue;
    const SlotPhase phase = slot.SlotState;
    StepPhase(slot);
    // Expected back for its files; it stays bound, but another slot may have been given
    // the letter meanwhile.
    if (AwaitsItsDrive(slot)) continue;
    const std::string bar = station.BarText(i);
    station.ReleaseBinding(i);
    NoteIfLeftBeforeRun(station, i, bar, letter, phase);
    return;
  }
}

void HandleDeviceChange(Station& station, const platform::DeviceEvent& event) {
  std::optional<char> letter = UnitMaskToLetter(event.UnitMask, event.Kind);
  if (!letter) return;
  if (event.Kind == platform::DeviceEventKind::Removal) {
    ReleaseSlot(station, *letter);
    return;
  }
  // A refused drive is named with its reason, not ignored in silence: an operator who
  // plugged it in must learn why it has no slot.
  bool supported = false;
  for (const char* revision : kSupportedRevisions) {
    if (CheckFirmwareRevision(station.Devices(), *letter, revision)) {
      supported = true;
      break;
    }
  }
  if (!supported) {
    platform::DeviceHandle h = station.Devices().OpenVolume(*letter, nullptr);
    std::optional<std::string> revision;
    if (platform::IsOpen(h)) revision = station.Devices().QueryProductRevision(h);
    station.Devices().Close(h);
    NoteRefusal(station, *letter, DriveNoteReason::UnsupportedRevision, revision.value_or(""));
    return;
  }
  std::optional<std::string> path = FindDevicePath(station.Devices(), *letter);
  if (!path) {
    NoteRefusal(station, *letter, DriveNoteReason::NotAStationDrive);
    return;
  }
  // A drive is bound through its first unit. The further units of a produced drive with
  // several zones arrive too; given a slot of their own, identification would run a loader
  // pass on them and destroy the drive that its first slot is still finishing.
  if (UnitOfPath(*path) > 0) return;
  // A drive back from its reset goes to the slot that produced it, whatever its letter: a
  // copy step run with another drive's slot state would rewrite block 0 with the wrong
  // geometry. Its slot may still be ending its run; the arrival is taken when it has.
  int slot = SlotAwaitingDrive(station, *path);
  if (slot >= 0) {
    if (station.Slot(slot).RunFlag || station.WorkerRunning(slot)) {
      station.NoteMissedArrival(slot, *letter);
      return;
    }
    Bind(station, slot, *letter, *path);
  } else {
    slot = AssignSlot(station, *letter, *path);
    if (slot < 0 && NoSlotFree(station, *letter)) {
      NoteRefusal(station, *letter, DriveNoteReason::NoFreeSlot);
    }
  }
  if (slot < 0) return;
  station.Slot(slot).ReviewRequest = 0;
  station.Slot(slot).InitRequest = 1;
  station.StartWorker(slot);
}

}  // namespace tamblin
