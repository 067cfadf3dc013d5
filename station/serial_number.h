#pragma once

#include <string>

#include "platform/system.h"
#include "settings/production_settings.h"

namespace tamblin {

inline constexpr uint8_t kSerialAuto = 0;
inline constexpr uint8_t kSerialFixed = 1;
inline constexpr uint8_t kSerialIncrementing = 2;

// The serial number of a run (at most 16 characters), by the options' SerialMode:
// automatic from the local time, fixed from SerialTextSetting, or incrementing: the first
// eight characters of SerialTextSetting and SerialCounter in decimal. An unknown mode gives
// an empty serial.
std::string MakeSerialText(const ProductionOptions& options,
                           const platform::System::LocalTime& now);

}  // namespace tamblin
