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
};

}  // namespace tamblin::platform
