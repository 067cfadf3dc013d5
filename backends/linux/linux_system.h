#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/system.h"

namespace tamblin::platform {

// The version of a kernel release text ("6.1.0-28-amd64" is 6.1); what does not read as a
// number is 0.
System::Version KernelVersion(std::string_view release);

// The host's own answers: errno texts from the C library, the locale from the environment,
// the version of the running kernel.
class LinuxSystem final : public System {
 public:
  LinuxSystem() = default;
  // Removes the temporary folder with what it holds.
  ~LinuxSystem() override;
  LinuxSystem(const LinuxSystem&) = delete;
  LinuxSystem& operator=(const LinuxSystem&) = delete;

  std::string ErrorText(uint32_t code) const override;
  ErrorKind KindOfError(uint32_t code) const override;
  // TAMBLIN_LCID (a number) when set, else the first non-empty of LC_ALL, LC_MESSAGES
  // and LANG, through LcidFromLocaleName.
  uint32_t UserDefaultLcid() const override;
  // The kernel's release numbers ("6.1.0-13" gives 6 and 1).
  Version OsVersion() const override;
  LocalTime Now() const override;
  // A folder of this object's own, made on first use under TMPDIR (else /tmp) and readable
  // by the user alone: two stations on one host, or a planted link, cannot touch the
  // images written there. Empty when it cannot be made.
  std::filesystem::path TempFolder() const override;
  // The calling thread's nice value: 10, 0, -5, -10 from Lowest to Highest. Going below
  // the process's own needs CAP_SYS_NICE (or an RLIMIT_NICE that allows it). Without it
  // every hint is dropped: a thread that lowered itself could never come back, so its
  // read-backs would run at the lowest priority for good. Each thread's current value is
  // kept, so a hint that changes nothing costs no system call.
  void SetCurrentThreadPriority(ThreadPriority priority) override;
  // Whether the hints reach the scheduler (found on the first hint).
  bool PriorityHintsApplied() const;

 private:
  void ProbePriorityHints() const;

  mutable std::once_flag probe_once_;
  mutable bool hints_applied_ = false;
  mutable std::mutex temp_mutex_;
  mutable std::filesystem::path temp_;
};

}  // namespace tamblin::platform
