#include "backends/sim/bay_world.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "backends/sim/virtual_drive_adapter.h"
#include "sim/bay.h"

namespace tamblin::platform {

namespace {

constexpr const char* kUnpluggedMark = "unplugged";

}  // namespace

BayWorld::BayWorld(SimWorld& world, std::filesystem::path bay)
    : world_(world), bay_(std::move(bay)) {}

BayWorld::~BayWorld() {
  for (auto& [name, e] : drives_) {
    if (e.Plugged) world_.Unplug(e.WorldId);
    std::string error;
    e.Drive->Flush(&error);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // drops the lock, once the flash is back
}

bool BayWorld::Lock(std::string* error) {
  if (lock_fd_ >= 0) return true;
  const std::filesystem::path file = bay_ / kBayLockFile;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int lock_errno = errno;
    std::ifstream holder(file);
    std::string pid;
    std::getline(holder, pid);
    ::close(fd);
    *error = lock_errno == EWOULDBLOCK
                 ? "bay " + bay_.string() + " is in use by another station" +
                       (pid.empty() ? std::string() : " (process " + pid + ")")
                 : "cannot lock " + file.string() + ": " + std::strerror(lock_errno);
    return false;
  }
  // Who holds it, for the next station's message; the lock itself is the flock.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t written = ::write(fd, pid.data(), pid.size());
  }
  lock_fd_ = fd;
  return true;
}

bool BayWorld::Attach(std::string* error) {
  if (!Lock(error)) return false;
  sim::Bay bay(bay_);
  // Opened first, then plugged together: a station already watching would otherwise be
  // resetting the first drive while the next one is still loading, and that one would take
  // the letter the first had left.
  std::vector<std::string> plugged_now;
  std::vector<SimWorld::DriveInSocket> plugs;
  bool opened = true;
  for (const std::string& name : bay.List()) {
    if (drives_.count(name)) continue;
    std::unique_ptr<sim::VirtualDrive> drive = bay.Open(name, error);
    if (!drive) {
      opened = false;
      break;
    }
    Entry& e = drives_[name];
    e.Drive = std::shared_ptr<sim::VirtualDrive>(std::move(drive));
    if (!IsMarkedPlugged(bay.DriveFolder(name))) continue;
    e.Drive->Reset();  // plugging a drive in powers it on: it boots from its flash
    plugged_now.push_back(name);
    plugs.push_back({std::make_shared<VirtualDriveAdapter>(e.Drive), name});
  }
  std::vector<int> ids = world_.PlugAll(std::move(plugs));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Entry& e = drives_[plugged_now[i]];
    e.WorldId = ids[i];
    e.Plugged = true;
  }
  return opened;
}

void BayWorld::Poll() {
  sim::Bay bay(bay_);
  for (auto& [name, e] : drives_) {
    bool plugged = IsMarkedPlugged(bay.DriveFolder(name));
    if (plugged != e.Plugged) Apply(name, e, plugged);
  }
}

void BayWorld::Apply(const std::string& name, Entry& e, bool plugged) {
  if (plugged) {
    // Plugging a drive in powers it on: it boots from its flash.
    e.Drive->Reset();
    if (e.WorldId < 0) {
      // A drive keeps its folder's socket: the operator finds it by that name.
      e.WorldId = world_.Plug(std::make_shared<VirtualDriveAdapter>(e.Drive), name);
    } else {
      world_.Replug(e.WorldId);
    }
  } else if (e.WorldId >= 0) {
    world_.Unplug(e.WorldId);
  }
  e.Plugged = plugged;
}

std::vector<std::string> BayWorld::Drives() const {
  std::vector<std::string> names;
  for (const auto& [name, e] : drives_) names.push_back(name);
  return names;
}

std::shared_ptr<sim::VirtualDrive> BayWorld::Drive(const std::string& name) const {
  auto it = drives_.find(name);
  return it == drives_.end() ? nullptr : it->second.Drive;
}

int BayWorld::WorldId(const std::string& name) const {
  auto it = drives_.find(name);
  return it == drives_.end() ? -1 : it->second.WorldId;
}

bool BayWorld::IsMarkedPlugged(const std::filesystem::path& drive_folder) {
  std::error_code ec;
  return !std::filesystem::exists(drive_folder / kUnpluggedMark, ec);
}

bool BayWorld::SetPlugged(const std::filesystem::path& bay, const std::string& drive, bool plugged,
                          std::string* error) {
  sim::Bay b(bay);
  std::filesystem::path folder = b.DriveFolder(drive);
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
    if (error) *error = "no drive " + drive + " in " + bay.string();
    return false;
  }
  std::filesystem::path mark = folder / kUnpluggedMark;
  if (plugged) {
    std::filesystem::remove(mark, ec);
  } else {
    std::ofstream(mark) << "unplugged by hand\n";
    if (!std::filesystem::exists(mark, ec)) ec = std::make_error_code(std::errc::io_error);
  }
  if (ec) {
    if (error) *error = "cannot mark " + folder.string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace tamblin::platform
