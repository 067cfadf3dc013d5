/*
 * Keeps a table of simulated drives and turns plugging, unplugging and resets into device numbers,
 * interface paths, letters and notifications. AttachLocked and DetachLocked change the table under
 * mutex_ and return events, which their callers announce after releasing it. Those callers take
 * listener_mutex_ first and hold it across both steps, so announcements follow the order of the
 * changes. Commands reach a drive through a handle checked against the plug's generation, or
 * through a per-thread cache that a change of epoch_ makes void. A background thread brings reset
 * drives back once their delay has passed.
 */
#include "backends/sim/sim_world.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>

namespace tamblin::platform {

namespace {

constexpr uint32_t kSystemDiskMask = 1u << 2;  // C:

// Path text of an identity field: lower case, blanks as underscores.
std::string PathText(std::string_view text) {
  // Blanks that pad the end are dropped, inner ones stay as underscores: "USB DISK  " gives
  // "usb_disk".
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += '_';
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// Starts at 1, so that the World value 0 of an unused CommandCache matches no world.
std::atomic<uint64_t> g_next_instance{1};

// The last handle a thread sent a command on, and its drive, while the world's epoch
// stays: a worker sends tens of thousands of commands per GiB on one handle, and the
// lookup under the world's lock would make every one of them pass the lock's cache line
// between the cores.
struct CommandCache {
  uint64_t World = 0;
  uint64_t Epoch = 0;
  DeviceHandle Handle = -1;
  SimDrive* Drive = nullptr;
};
thread_local CommandCache g_command_cache;

}  // namespace

// reset_thread_ is the last member, so every field that ResetLoop uses is initialised before the
// thread starts.
SimWorld::SimWorld()
    : instance_(g_next_instance.fetch_add(1)), reset_thread_([this] { ResetLoop(); }) {}

SimWorld::~SimWorld() {
  {
    // Set under the mutex, so that the reset thread cannot miss the change between its check of
    // the flag and its wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  reset_cv_.notify_all();
  reset_thread_.join();
}

int SimWorld::Plug(std::shared_ptr<SimDrive> drive, std::string port) {
  std::vector<DriveInSocket> one;
  one.push_back({std::move(drive), std::move(port)});
  return PlugAll(std::move(one)).front();
}

std::vector<int> SimWorld::PlugAll(std::vector<DriveInSocket> drives) {
  std::lock_guard order(listener_mutex_);
  std::vector<int> ids;
  std::vector<std::vector<DeviceEvent>> events;
  {
    std::lock_guard lock(mutex_);
    for (DriveInSocket& p : drives) {
      const int id = next_drive_id_++;
      // The new entry starts with Present false, which AttachLocked requires before it attaches
      // anything.
      drives_[id].Drive = std::move(p.Drive);
      drives_[id].Port = std::move(p.Port);
      ids.push_back(id);
      events.push_back(AttachLocked(id));
    }
  }
  // mutex_ is free here, so a listener may query the world or open a volume. listener_mutex_ is
  // still held, so it must not plug, unplug or reset a drive from inside the callback: that would
  // lock the same mutex twice.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Notify(events[i]);
    NotifyShell(ShellEventKind::VolumesArrived, ids[i], events[i]);
  }
  return ids;
}

void SimWorld::Replug(int id) {
  std::lock_guard order(listener_mutex_);
  std::vector<DeviceEvent> events;
  {
    std::lock_guard lock(mutex_);
    // An unknown id or a drive that is already present gives no events, and then nothing is
    // announced.
    events = AttachLocked(id);
  }
  Notify(events);
  NotifyShell(ShellEventKind::VolumesArrived, id, events);
}

void SimWorld::Unplug(int id) { Detach(id, true); }

void SimWorld::Detach(int id, bool pulled) {
  std::lock_guard order(listener_mutex_);
  std::vector<DeviceEvent> events;
  {
    std::lock_guard lock(mutex_);
    events = DetachLocked(id);
  }
  Notify(events);
  if (pulled) NotifyShell(ShellEventKind::Pulled, id, events);
}

void SimWorld::BackFromReset(int id) {
  std::lock_guard order(listener_mutex_);
  if (!shell_) return;
  // Replug has let listener_mutex_ go before this call, so the drive may have been unplugged in
  // between. It then has no letters and no event is sent.
  std::vector<char> letters = LettersOf(id);
  if (!letters.empty()) shell_({ShellEventKind::BackFromReset, id, std::move(letters)});
}

void SimWorld::SetShellObserver(ShellObserver observer) {
  std::lock_guard order(listener_mutex_);
  shell_ = std::move(observer);
}

void SimWorld::NotifyShell(ShellEventKind kind, int id, const std::vector<DeviceEvent>& events) {
  if (!shell_ || events.empty()) return;
  std::vector<char> letters;
  for (const DeviceEvent& e : events) {
    // Each event carries a single bit: for 1u << 4 the four trailing zeros give 'E'.
    letters.push_back(static_cast<char>('A' + std::countr_zero(e.UnitMask)));
  }
  shell_({kind, id, std::move(letters)});
}

std::vector<DeviceEvent> SimWorld::AttachLocked(int id) {
  auto it = drives_.find(id);
  if (it == drives_.end() || it->second.Present) return {};
  Plugged& p = it->second;
  p.Present = true;
  // A new generation makes handles from an earlier plug fail in LiveUnitLocked, even though the
  // drive id is the same.
  p.Generation = next_generation_++;
  p.Units.clear();
  epoch_.fetch_add(1, std::memory_order_release);

  // Read once per plug and kept, so the comparison below and QueryDriveIdentity use what the drive
  // presented on arrival.
  SimDrive::Identity identity = p.Drive->CurrentIdentity();
  p.Identity = identity;
  // Like Windows, a device whose serial number another present device of the same kind
  // already has (drives after a loader pass all carry one) is told apart by its port.
  std::string instance = identity.Serial;
  for (const auto& [other_id, other] : drives_) {
    if (other_id != id && other.Present && other.Identity.Vendor == identity.Vendor &&
        other.Identity.Product == identity.Product && other.Identity.Serial == identity.Serial) {
      // The drive id stands in for the port: drive 3 gets "7&2f3a91c&0&3". Only the drive that
      // arrives later is renamed; the one already present keeps its path.
      instance = "7&2f3a91c&0&" + std::to_string(id);
      break;
    }
  }
  // Nor does Windows take a serial number with characters an instance id cannot hold (the
  // zero bytes that pad a short serial, control characters, ',' or non-ASCII): a drive
  // with such a serial is told apart by its port too.
  bool usable = !instance.empty();
  for (char c : instance) {
    auto u = static_cast<unsigned char>(c);
    usable = usable && u >= 0x20 && u < 0x7F && c != ',';
  }
  if (!usable) instance = "7&2f3a91c&0&" + std::to_string(id);
  std::vector<bool> units = p.Drive->Units();
  if (units.empty()) units.push_back(false);
  // This drive's own units were cleared above, so the mask holds C: and the letters of the other
  // drives.
  uint32_t used = GetLogicalDrivesLocked();
  std::vector<DeviceEvent> events;
  for (std::size_t lun = 0; lun < units.size(); ++lun) {
    Unit u;
    u.CdRom = units[lun];
    // Disks and CD-ROMs count separately and numbers are not reused, so a drive that comes back
    // has new ones.
    u.Number = u.CdRom ? next_cdrom_number_++ : next_disk_number_++;
    u.Path = std::string("\\\\?\\usbstor#") + (u.CdRom ? "cdrom" : "disk") + "&ven_" +
             PathText(identity.Vendor) + "&prod_" + PathText(identity.Product) + "&rev_" +
             PathText(identity.Revision) + "#" + instance + "&" + std::to_string(lun) + "#" +
             (u.CdRom ? kCdRomClassGuid : kDiskClassGuid);
    p.Units.push_back(u);
  }
  // Each volume gets the letter it had last when that is free, as a mount manager
  // remembers it; the others then take the lowest free ones. A unit beyond Z: has an
  // interface but no volume.
  for (std::size_t lun = 0; letter_memory_ && lun < p.Units.size(); ++lun) {
    auto last = last_letters_.find({id, lun});
    if (last == last_letters_.end()) continue;
    const uint32_t bit = 1u << (last->second - 'A');
    if (used & bit) continue;
    p.Units[lun].Letter = last->second;
    used |= bit;
  }
  // Runs only after all remembered letters have been given back, so that no unit takes a letter
  // which a later LUN of the same drive remembers.
  for (Unit& u : p.Units) {
    // Bit 3 is D:, so A: and B: are not handed out. With C: and D: in use (mask 0xC) the first
    // free bit is 4, which gives E:.
    for (int bit = 3; !u.Letter && bit < 26; ++bit) {
      if (used & (1u << bit)) continue;
      u.Letter = static_cast<char>('A' + bit);
      used |= 1u << bit;
    }
  }
  for (std::size_t lun = 0; lun < p.Units.size(); ++lun) {
    const char letter = p.Units[lun].Letter;
    if (!letter) continue;
    // Stored even while letter memory is off, so turning it on later starts from the latest
    // letters.
    last_letters_[{id, lun}] = letter;
    events.push_back({DeviceEventKind::Arrival, 1u << (letter - 'A')});
  }
  return events;
}

std::vector<DeviceEvent> SimWorld::DetachLocked(int id) {
  auto it = drives_.find(id);
  if (it == drives_.end() || !it->second.Present) return {};
  // Built before Units is cleared, since the letters are lost with it.
  std::vector<DeviceEvent> events;
  for (const Unit& u : it->second.Units) {
    if (u.Letter) events.push_back({DeviceEventKind::Removal, 1u << (u.Letter - 'A')});
  }
  it->second.Present = false;
  // The searches by letter and path scan Units without looking at Present, so an absent drive must
  // have none.
  it->second.Units.clear();
  // Handles stay in the table. The new epoch sends each command thread back to the lookup, which
  // then fails for this drive.
  epoch_.fetch_add(1, std::memory_order_release);
  return events;
}

void SimWorld::Notify(const std::vector<DeviceEvent>& events) {
  // Called with listener_mutex_ held, so notifications keep their order.
  if (!listener_) return;
  for (const DeviceEvent& e : events) listener_(e);
}

std::vector<char> SimWorld::LettersOf(int id) const {
  std::lock_guard lock(mutex_);
  std::vector<char> letters;
  auto it = drives_.find(id);
  if (it == drives_.end()) return letters;
  for (const Unit& u : it->second.Units) {
    if (u.Letter) letters.push_back(u.Letter);
  }
  return letters;
}

std::shared_ptr<SimDrive> SimWorld::Drive(int id) const {
  std::lock_guard lock(mutex_);
  auto it = drives_.find(id);
  return it == drives_.end() ? nullptr : it->second.Drive;
}

void SimWorld::SetResetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  reset_delay_ = delay;
}

int SimWorld::ResetsPending() const {
  std::lock_guard lock(mutex_);
  // returning_now_ covers drives that have left both lists but whose return is not yet fully
  // announced.
  return static_cast<int>(returning_.size() + held_.size()) + returning_now_;
}

void SimWorld::HoldReturns(bool hold) {
  std::lock_guard lock(mutex_);
  // Lifting the hold affects only drives that become due afterwards; those already in held_ still
  // need ReleaseReturn.
  hold_returns_ = hold;
}

std::vector<int> SimWorld::HeldReturns() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void SimWorld::ReleaseReturn(int id) {
  std::shared_ptr<SimDrive> drive;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(held_.begin(), held_.end(), id);
    if (it == held_.end()) return;
    // The id moves from the list to the counter under one lock, so ResetsPending does not dip in
    // between.
    held_.erase(it);
    ++returning_now_;
    drive = drives_[id].Drive;
  }
  // The drive boots before it is plugged in, because AttachLocked reads its identity and units.
  // mutex_ must be free, as the next two calls lock it themselves.
  drive->PowerCycle();
  Replug(id);
  BackFromReset(id);
  std::lock_guard lock(mutex_);
  --returning_now_;
}

void SimWorld::SetLetterMemory(bool remember) {
  std::lock_guard lock(mutex_);
  letter_memory_ = remember;
}

int SimWorld::UsbStarts() const {
  std::lock_guard lock(mutex_);
  return usb_starts_;
}

uint32_t SimWorld::GetLogicalDrivesLocked() const {
  uint32_t mask = kSystemDiskMask;
  for (const auto& [id, p] : drives_) {
    for (const Unit& u : p.Units) {
      if (u.Letter) mask |= 1u << (u.Letter - 'A');
    }
  }
  return mask;
}

uint32_t SimWorld::GetLogicalDrives() {
  std::lock_guard lock(mutex_);
  return GetLogicalDrivesLocked();
}

DeviceHandle SimWorld::OpenVolume(char letter, uint32_t* error) {
  std::lock_guard lock(mutex_);
  if (letter == 'C') {
    handles_[next_handle_] = Handle{-1, 0, 0, true};
    return next_handle_++;
  }
  for (const auto& [id, p] : drives_) {
    for (std::size_t i = 0; i < p.Units.size(); ++i) {
      if (p.Units[i].Letter == letter) {
        // Holds an id, a generation and an index rather than pointers, because Units is emptied
        // and refilled at every re-plug.
        handles_[next_handle_] = Handle{id, p.Generation, static_cast<int>(i), true};
        return next_handle_++;
      }
    }
  }
  if (error) *error = ENOENT;
  return -1;
}

DeviceHandle SimWorld::OpenPath(const std::string& path, uint32_t* error) {
  std::lock_guard lock(mutex_);
  if (path == kSystemDiskPath) {
    handles_[next_handle_] = Handle{-1, 0, 0, false};
    return next_handle_++;
  }
  for (const auto& [id, p] : drives_) {
    for (std::size_t i = 0; i < p.Units.size(); ++i) {
      if (p.Units[i].Path == path) {
        handles_[next_handle_] = Handle{id, p.Generation, static_cast<int>(i), false};
        return next_handle_++;
      }
    }
  }
  if (error) *error = ENOENT;
  return -1;
}

void SimWorld::Close(DeviceHandle handle) {
  std::lock_guard lock(mutex_);
  handles_.erase(handle);
  // Without this, a thread that has cached the handle would go on reaching the drive instead of
  // getting EBADF.
  epoch_.fetch_add(1, std::memory_order_release);
}

const SimWorld::Unit* SimWorld::LiveUnitLocked(DeviceHandle h,
                                               std::shared_ptr<SimDrive>* drive) const {
  auto hit = handles_.find(h);
  // The system disk also yields nullptr, so callers that answer for it test DriveId first.
  if (hit == handles_.end() || hit->second.DriveId < 0) return nullptr;
  auto dit = drives_.find(hit->second.DriveId);
  if (dit == drives_.end() || !dit->second.Present ||
      dit->second.Generation != hit->second.Generation) {
    return nullptr;
  }
  if (drive) *drive = dit->second.Drive;
  // Points into Units, so it is valid only while mutex_ is held; the shared pointer in `drive` may
  // be used afterwards.
  return &dit->second.Units[static_cast<std::size_t>(hit->second.Unit)];
}

std::optional<std::string> SimWorld::QueryProductRevision(DeviceHandle handle) {
  std::shared_ptr<SimDrive> drive;
  {
    std::lock_guard lock(mutex_);
    auto hit = handles_.find(handle);
    if (hit != handles_.end() && hit->second.DriveId < 0) return std::string("1.0");
    if (!LiveUnitLocked(handle, &drive)) return std::nullopt;
  }
  // Asks the drive itself, outside the lock, so this is the revision presented now and not the one
  // kept at the last plug.
  return drive->CurrentIdentity().Revision;
}

std::optional<DriveIdentity> SimWorld::QueryDriveIdentity(DeviceHandle handle) {
  std::lock_guard lock(mutex_);
  auto hit = handles_.find(handle);
  if (hit == handles_.end() || !LiveUnitLocked(handle, nullptr)) return std::nullopt;
  const Plugged& p = drives_.at(hit->second.DriveId);
  return DriveIdentity{p.Identity.Serial, p.Port};
}

std::optional<StorageDeviceNumber> SimWorld::QueryDeviceNumber(DeviceHandle handle) {
  std::lock_guard lock(mutex_);
  auto hit = handles_.find(handle);
  if (hit == handles_.end()) return std::nullopt;
  if (hit->second.DriveId < 0) return StorageDeviceNumber{kDeviceTypeDisk, 0, 1};
  const Unit* u = LiveUnitLocked(handle, nullptr);
  if (!u) return std::nullopt;
  // The last field is 1 for a handle opened by letter and 0 for one opened by path. The device
  // number is the same for both, which lets a caller match a volume to its interface.
  return StorageDeviceNumber{u->CdRom ? kDeviceTypeCdRom : kDeviceTypeDisk, u->Number,
                             hit->second.Volume ? 1u : 0u};
}

std::vector<std::string> SimWorld::EnumerateInterfaces(InterfaceClass cls) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  if (cls == InterfaceClass::Disk) paths.push_back(kSystemDiskPath);
  for (const auto& [id, p] : drives_) {
    for (const Unit& u : p.Units) {
      if (u.CdRom == (cls == InterfaceClass::CdRom)) paths.push_back(u.Path);
    }
  }
  return paths;
}

void SimWorld::SetListener(Listener listener) {
  // Waits for a notification in progress, so the old listener is not called again once this
  // returns.
  std::lock_guard order(listener_mutex_);
  listener_ = std::move(listener);
}

ScsiResult SimWorld::Execute(DeviceHandle device, const ScsiRequest& request) {
  CommandCache& cache = g_command_cache;
  // A hit takes no lock. A command that has passed this check still reaches the drive object if
  // the drive is unplugged meanwhile.
  if (cache.World != instance_ || cache.Handle != device ||
      cache.Epoch != epoch_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex_);
    auto hit = handles_.find(device);
    if (hit == handles_.end()) return ScsiResult::OsFailure(EBADF);
    if (hit->second.DriveId < 0)
      return ScsiResult::OsFailure(EACCES);  // the system disk is not ours
    std::shared_ptr<SimDrive> drive;
    // epoch_ changes only under mutex_, so the value cached below belongs to this lookup. Failures
    // are not cached and are looked up afresh each time.
    if (!LiveUnitLocked(device, &drive)) return ScsiResult::OsFailure(ENODEV);
    // The world holds every drive it was given until it ends, so the pointer stays good.
    cache = {instance_, epoch_.load(std::memory_order_relaxed), device, drive.get()};
  }
  // The host's queue refuses a longer transfer before anything is sent.
  const uint32_t allowed = max_transfer_bytes_.load(std::memory_order_relaxed);
  // The limit itself is allowed: by default 122880 bytes pass and 122881 are refused.
  if (allowed != 0 && request.ByteCount > allowed) {
    return ScsiResult::OsFailure(EINVAL);
  }
  // Commands address the LUN they name, on whichever unit's handle they come.
  return cache.Drive->Execute(request);
}

std::optional<uint8_t> SimWorld::UnitOf(DeviceHandle handle) const {
  std::lock_guard lock(mutex_);
  auto hit = handles_.find(handle);
  if (hit == handles_.end() || hit->second.DriveId < 0) return std::nullopt;
  return static_cast<uint8_t>(hit->second.Unit);
}

void SimWorld::Start() {
  std::lock_guard lock(mutex_);
  ++usb_starts_;
}

bool SimWorld::ResetDrive(char letter) {
  int id = -1;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [drive_id, p] : drives_) {
      for (const Unit& u : p.Units) {
        if (u.Letter == letter) id = drive_id;
      }
    }
  }
  if (id < 0) return false;
  // Must come before the drive is queued. With a short delay the reset thread could otherwise call
  // Replug while the drive is still present, which does nothing, and the drive would then leave
  // for good.
  Detach(id, false);
  {
    std::lock_guard lock(mutex_);
    // The delay counts from the end of the removal notifications.
    returning_.emplace_back(std::chrono::steady_clock::now() + reset_delay_, id);
  }
  reset_cv_.notify_all();
  return true;
}

void SimWorld::ResetLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (returning_.empty()) {
      reset_cv_.wait(lock);
      continue;
    }
    // A copy: the list may grow (and move) while this thread waits.
    const auto next = std::min_element(returning_.begin(), returning_.end())->first;
    // Any wake before the deadline goes round again, to see stopping_ or a drive that is due
    // earlier.
    if (reset_cv_.wait_until(lock, next) == std::cv_status::no_timeout) continue;
    // Searched again, since the list may have changed during the wait.
    auto due = std::min_element(returning_.begin(), returning_.end());
    if (due->first > std::chrono::steady_clock::now()) continue;
    int id = due->second;
    returning_.erase(due);
    if (hold_returns_) {
      held_.push_back(id);
      continue;
    }
    ++returning_now_;  // still pending until its arrival is announced
    std::shared_ptr<SimDrive> drive = drives_.count(id) ? drives_[id].Drive : nullptr;
    // Replug takes listener_mutex_ and then mutex_. Keeping mutex_ here would reverse that order
    // and could deadlock with a thread that is plugging or unplugging.
    lock.unlock();
    if (drive) {
      drive->PowerCycle();
      Replug(id);
      BackFromReset(id);
    }
    lock.lock();
    --returning_now_;
  }
}

}  // namespace tamblin::platform
