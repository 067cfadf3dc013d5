#pragma once

#include "platform/system.h"

namespace tamblin::platform {

// The host's own answers: errno texts from the C library, the locale from the environment.
class LinuxSystem final : public System {
 public:
  std::string ErrorText(uint32_t code) const override;
  // TAMBLIN_LCID (a number) when set, else the first non-empty of LC_ALL, LC_MESSAGES
  // and LANG, through LcidFromLocaleName.
  uint32_t UserDefaultLcid() const override;
  // The kernel's release numbers ("6.1.0-13" gives 6 and 1).
  Version OsVersion() const override;
  LocalTime Now() const override;
  // TMPDIR when set, else /tmp.
  std::filesystem::path TempFolder() const override;
  // Per-thread nice values: raising above normal needs privileges; a refusal is ignored.
  void SetCurrentThreadPriority(ThreadPriority priority) override;
};

}  // namespace tamblin::platform
