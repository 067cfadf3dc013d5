#include "devices/device_arrival.h"

#include <cstring>
#include <vector>

#include "controller/flash_commands.h"
#include "station/station.h"

namespace tamblin {

namespace {

constexpr const char* kSupportedRevisions[] = {"1.0A", "1.1A"};
constexpr std::size_t kMaxPathLength = SlotContext::kDevicePathSize - 1;

// Tells the operator about a drive that arrived and was turned away.
void NoteRefusal(Station& station, char letter, DriveNoteReason reason, std::string detail = {}) {
  platform::DeviceHandle h = station.Devices().OpenVolume(letter, nullptr);
  if (!platform::IsOpen(h)) return;  // gone again already: nothing to tell
  platform::DriveIdentity drive = IdentityOf(station.Devices(), h);
  station.NoteDrive({reason, letter, std::move(drive), -1, std::move(detail)});
}

// A slot released while its drive's identification was on show, with no run of that drive
// behind it: the drive left before its run and must not go unreported. `before`: the slot's
// life before the release.
void NoteIfLeftBeforeRun(Station& station, int i, const SlotLife& before) {
  if (before.Stage != SlotStage::Identified) return;
  if (before.Identified != Identification::Found && before.Identified != Identification::Unknown) {
    return;
  }
  if (before.LastRun && platform::SameDrive(before.LastRun->Drive, before.Drive)) return;
  station.NoteDrive({DriveNoteReason::LeftBeforeRun, before.Letter, before.Drive, i, {}});
}

// Checks that an idle bound slot's drive is still there by opening its path; one whose path
// no longer opens loses its binding (true then). A slot that runs, starts, identifies or
// waits for its drive is never probed, nor is one whose device a tool holds open.
bool ProbeLiveness(Station& station, int i) {
  const SlotLife life = station.Life(i);
  SlotContext& slot = station.Slot(i);
  if (!life.Idle() || platform::IsOpen(slot.DeviceHandle)) return false;
  platform::DeviceHandle h = station.Devices().OpenPath(slot.DevicePath, nullptr);
  if (platform::IsOpen(h)) {
    station.Devices().Close(h);
    return false;
  }
  station.DriveLeft(i);
  NoteIfLeftBeforeRun(station, i, life);
  return true;
}

std::optional<platform::StorageDeviceNumber> DeviceNumberOf(platform::DeviceManager& devices,
                                                            platform::DeviceHandle h) {
  if (!platform::IsOpen(h)) return std::nullopt;
  auto number = devices.QueryDeviceNumber(h);
  devices.Close(h);
  return number;
}

// A slot that waits for its own drive (back for its copy, or from its loader pass) is never
// another drive's letter slot nor a free slot.
bool WaitsForItsDrive(const SlotLife& life) {
  return life.Stage == SlotStage::AwayForReset || AwayForItsRun(life.Away);
}

// True when AssignSlot refused the letter because every slot is bound to another drive.
bool NoSlotFree(Station& station, char letter) {
  for (int i = 0; i < kSlotCount; ++i) {
    const SlotLife life = station.Life(i);
    if (WaitsForItsDrive(life)) continue;
    if (life.Letter == letter || life.Stage == SlotStage::Free) return false;
  }
  return true;
}

// The slot whose drive, reset by its loader pass, is the one arriving: the same port, or,
// where no port is known, the first such slot whose drive had none either.
int SlotOfLoaderReturn(Station& station, const platform::DriveIdentity& drive) {
  int portless = -1;
  for (int i = 0; i < kSlotCount; ++i) {
    const SlotLife life = station.Life(i);
    if (life.Stage != SlotStage::AwayForReset || life.Away != AwayReason::LoaderPass) continue;
    if (!drive.Port.empty() && life.Drive.Port == drive.Port) return i;
    if (drive.Port.empty() && life.Drive.Port.empty() && portless < 0) portless = i;
  }
  return portless;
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

int SlotAwaitingDrive(Station& station, const std::string& path,
                      const platform::DriveIdentity& drive) {
  bool any = false;
  for (int i = 0; i < kSlotCount; ++i) any = any || AwayForItsRun(station.Life(i).Away);
  if (!any) return -1;
  platform::DeviceManager& devices = station.Devices();
  platform::DeviceHandle h = devices.OpenPath(path, nullptr);
  uint8_t sector[config_sector::kSize] = {};
  int32_t status = -1;
  if (platform::IsOpen(h)) {
    status = ReadFlashPages(devices, h, 0, 0, 512, 512, sector, 0, 10, kEccOn);
    devices.Close(h);
  }
  for (int i = 0; i < kSlotCount && status == 0; ++i) {
    if (!AwayForItsRun(station.Life(i).Away)) continue;
    if (SameConfigSector(station.Slot(i).ConfigSector, sector)) return i;
  }
  // A drive back for its check is its run's by its socket too: one that does not come
  // back as the product it was made is what the check is there to tell.
  for (int i = 0; i < kSlotCount && !drive.Port.empty(); ++i) {
    const SlotLife life = station.Life(i);
    if (life.Away == AwayReason::Verify && life.Drive.Port == drive.Port) return i;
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

platform::DriveIdentity IdentityOf(platform::DeviceManager& devices, platform::DeviceHandle h) {
  if (!platform::IsOpen(h)) return {};
  std::optional<platform::DriveIdentity> identity = devices.QueryDriveIdentity(h);
  devices.Close(h);
  return identity.value_or(platform::DriveIdentity{});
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

int AssignSlot(Station& station, char letter, const std::string& path,
               const platform::DriveIdentity& drive, std::optional<int> socket_slot) {
  int letters_slot = -1;
  int free_slot = -1;
  for (int i = 0; i < kSlotCount; ++i) {
    ProbeLiveness(station, i);
    const SlotLife life = station.Life(i);
    if (WaitsForItsDrive(life)) continue;
    if (life.Letter == letter) {
      letters_slot = i;
    } else if (free_slot < 0 && life.Stage == SlotStage::Free) {
      free_slot = i;
    }
  }
  int taken = letters_slot >= 0 ? letters_slot : free_slot;
  if (socket_slot) {
    // The socket's own slot or none; it waits for its own drive while that one is reset.
    taken = WaitsForItsDrive(station.Life(*socket_slot)) ? -1 : *socket_slot;
  }
  if (taken < 0) return -1;
  const SlotLife life = station.Life(taken);
  // A running slot is not bound anew; its drive, pulled and back already, is taken once the
  // run has ended.
  if (life.Working()) {
    if (taken == letters_slot) station.DeferArrival(taken, letter);
    return -1;
  }
  // A repeated arrival does not identify again a drive that is being identified or whose
  // identification is on show.
  if (taken == letters_slot &&
      (life.Stage == SlotStage::Bound || life.Stage == SlotStage::Identifying ||
       life.Stage == SlotStage::LoaderPass ||
       (life.Stage == SlotStage::Identified && (life.Identified == Identification::Found ||
                                                life.Identified == Identification::Unknown)))) {
    return -1;
  }
  station.BindDrive(taken, letter, path, drive);
  return taken;
}

void ReleaseSlot(Station& station, char letter) {
  // A drive that came back under the same letter before its departure was announced: the
  // removal is late, and the slot's drive is there.
  const bool letter_in_use = (station.Devices().GetLogicalDrives() >> (letter - 'A') & 1u) != 0;
  for (int i = 0; i < kSlotCount; ++i) {
    const SlotLife life = station.Life(i);
    if (!life.Bound()) continue;
    if (life.Working()) {
      // Left alone; it ends without its drive.
      if (life.Letter == letter) station.DriveLeft(i);
      continue;
    }
    if (ProbeLiveness(station, i)) continue;
    if (life.Letter != letter) continue;
    if (letter_in_use && life.Idle()) continue;
    station.DriveLeft(i);
    NoteIfLeftBeforeRun(station, i, life);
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
  const platform::DriveIdentity drive =
      IdentityOf(station.Devices(), station.Devices().OpenPath(*path, nullptr));
  // A drive back from its reset goes to the slot that produced it, whatever its letter: a
  // copy step run with another drive's slot state would rewrite block 0 with the wrong
  // geometry. Its slot may still be ending its run; the arrival is taken when it has.
  int slot = SlotAwaitingDrive(station, *path, drive);
  if (slot >= 0) {
    if (station.Life(slot).Stage == SlotStage::Running) {
      station.DeferArrival(slot, *letter);
      return;
    }
    station.BindDrive(slot, *letter, *path, drive);
    return;
  }
  slot = SlotOfLoaderReturn(station, drive);
  if (slot >= 0) {
    station.BindDrive(slot, *letter, *path, drive);
    return;
  }
  // With a socket map a drive goes to its socket's slot, and a drive on another port to none.
  std::optional<int> socket_slot;
  if (station.HasSocketMap()) {
    socket_slot = station.SlotOfSocket(drive.Port);
    if (!socket_slot) {
      NoteRefusal(station, *letter, DriveNoteReason::UnmappedSocket, drive.Port);
      return;
    }
  }
  slot = AssignSlot(station, *letter, *path, drive, socket_slot);
  if (slot < 0 && !socket_slot && NoSlotFree(station, *letter)) {
    NoteRefusal(station, *letter, DriveNoteReason::NoFreeSlot);
  }
}

}  // namespace tamblin
