/*
 * Answers system questions from the host: error texts through ErrnoBasedErrorText, and the user's
 * language number from environment variables, a forced number before any locale name.
 */
#include "platform/linux/linux_system.h"

#include <charconv>
#include <cstdlib>

#include "platform/system.h"

#include "platform/linux/errno_text.h"

namespace tamblin::platform {

namespace {

std::string_view Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

std::string LinuxSystem::ErrorText(uint32_t code) const { return ErrnoBasedErrorText(code); }

uint32_t LinuxSystem::UserDefaultLcid() const {
  std::string_view forced = Env("TAMBLIN_LCID");
  if (!forced.empty()) {
    uint32_t lcid = 0;
    auto [end, ec] = std::from_chars(forced.data(), forced.data() + forced.size(), lcid);
    // The whole value must be a decimal number that fits 32 bits: "1028" is taken, "1028x" falls
    // through to the locale variables.
    if (ec == std::errc() && end == forced.data() + forced.size()) return lcid;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string_view value = Env(name);
    if (!value.empty()) return LcidFromLocaleName(value);
  }
  return LcidFromLocaleName({});
}

}  // namespace tamblin::platform
