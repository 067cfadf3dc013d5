#pragma once

#include <atomic>

#include "platform/system.h"

namespace tamblin::platform {

// The simulated host: its operating-system codes are errno values like the host's, and
// the locale is whatever the test or the demo sets (English until then).
class SimSystem final : public System {
 public:
  std::string ErrorText(uint32_t code) const override;
  uint32_t UserDefaultLcid() const override { return lcid_.load(); }

  void SetUserDefaultLcid(uint32_t lcid) { lcid_.store(lcid); }

 private:
  std::atomic<uint32_t> lcid_{1033};
};

}  // namespace tamblin::platform
