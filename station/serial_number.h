#pragma once

#include <cstdint>
#include <optional>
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

// The series incrementing serials of these options belong to: SerialTextSetting's first
// eight characters. Stations sharing a store share the counter of a series.
std::string SerialSeries(const ProductionOptions& options);

// The incrementing serial of `counter` taken from a store; nothing when it would be longer
// than 16 characters, as cutting it would repeat an earlier serial.
std::optional<std::string> IncrementingSerial(const ProductionOptions& options, int64_t counter);

}  // namespace tamblin
