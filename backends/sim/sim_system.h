#pragma once

#include <atomic>
#include <mutex>

#include "platform/system.h"

namespace tamblin::platform {

// The simulated host: its operating-system codes, their texts and its clock are the real
// host's (given as `host`, which must outlive it); the locale, the OS version, a fixed
// time and the temporary folder are whatever the test or the demo sets (English, 6.1, the
// host's clock and folder until then).
class SimSystem final : public System {
 public:
  explicit SimSystem(const System& host);

  std::string ErrorText(uint32_t code) const override;
  ErrorKind KindOfError(uint32_t code) const override { return host_.KindOfError(code); }
  uint32_t UserDefaultLcid() const override { return lcid_.load(); }

  Version OsVersion() const override;
  LocalTime Now() const override;
  std::filesystem::path TempFolder() const override;
  // The simulated host has no scheduler to hint: hints are counted, the host is left alone.
  void SetCurrentThreadPriority(ThreadPriority priority) override {
    ++priority_hints_[static_cast<int>(priority)];
  }
  uint64_t PriorityHints(ThreadPriority priority) const {
    return priority_hints_[static_cast<int>(priority)].load();
  }

  void SetUserDefaultLcid(uint32_t lcid) { lcid_.store(lcid); }
  void SetOsVersion(Version v);
  // A fixed time for every Now() until cleared; unset, the host's clock.
  void SetNow(LocalTime t);
  void ClearNow();
  void SetTempFolder(std::filesystem::path folder);

 private:
  std::atomic<uint32_t> lcid_{1033};
  std::atomic<uint64_t> priority_hints_[4] = {};
  mutable std::mutex mutex_;
  Version version_{6, 1};
  bool fixed_time_ = false;
  LocalTime now_;
  std::filesystem::path temp_;
  const System& host_;
};

}  // namespace tamblin::platform
