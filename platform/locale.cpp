#include "platform/system.h"

namespace tamblin::platform {

uint32_t LcidFromLocaleName(std::string_view name) {
  // Only the language and territory matter: "zh_TW.Big5@x" is zh_TW.
  std::string_view base = name.substr(0, name.find_first_of(".@"));
  if (base == "zh_CN" || base == "zh_SG") return 2052;
  if (base == "zh_TW") return 1028;
  if (base == "zh_HK") return 3076;
  return 1033;
}

}  // namespace tamblin::platform
