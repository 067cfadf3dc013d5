/*
 * Answers system queries from values that the setters store under one mutex, and passes error
 * texts, an unset time and an unset folder on to the host after releasing it.
 */
#include "backends/sim/sim_system.h"

namespace tamblin::platform {

SimSystem::SimSystem(const System& host) : host_(host) {}

std::string SimSystem::ErrorText(uint32_t code) const { return host_.ErrorText(code); }

System::Version SimSystem::OsVersion() const {
  std::lock_guard lock(mutex_);
  return version_;
}

System::LocalTime SimSystem::Now() const {
  {
    std::lock_guard lock(mutex_);
    if (fixed_time_) return now_;
  }
  return host_.Now();
}

std::filesystem::path SimSystem::TempFolder() const {
  {
    std::lock_guard lock(mutex_);
    // An empty path counts as unset, so setting an empty folder brings the host's own back.
    if (!temp_.empty()) return temp_;
  }
  return host_.TempFolder();
}

void SimSystem::SetOsVersion(Version v) {
  std::lock_guard lock(mutex_);
  version_ = v;
}

void SimSystem::SetNow(LocalTime t) {
  std::lock_guard lock(mutex_);
  fixed_time_ = true;
  now_ = t;
}

void SimSystem::ClearNow() {
  std::lock_guard lock(mutex_);
  fixed_time_ = false;
}

void SimSystem::SetTempFolder(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  temp_ = std::move(folder);
}

}  // namespace tamblin::platform
