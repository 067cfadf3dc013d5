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
  // Per-thread nice values: raising above normal needs privileges; a refusal is ignored.
  void SetCurrentThreadPriority(ThreadPriority priority) override;

 private:
  mutable std::mutex temp_mutex_;
  mutable std::filesystem::path temp_;
};

}  // namespace tamblin::platform
