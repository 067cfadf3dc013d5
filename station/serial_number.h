#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system.h"
#include "settings/production_settings.h"

namespace tamblin {

inline constexpr uint8_t kSerialAuto = 0;
inline constexpr uint8_t kSerialFixed = 1;
inline constexpr uint8_t kSerialIncrementing = 2;

// A drive's serial: the run's serial, at most 15 characters, and the slot's digit last.
inline constexpr std::size_t kDriveSerialChars = 16;
inline constexpr std::size_t kRunSerialChars = kDriveSerialChars - 1;

// The serial number of a run, by the options' SerialMode: automatic from the local time,
// fixed from SerialTextSetting, or incrementing: the first eight characters of
// SerialTextSetting and SerialCounter in decimal. An unknown mode gives an empty serial.
// Nothing when an incrementing serial would not fit before the slot's digit: cutting it
// would repeat an earlier serial.
std::optional<std::string> MakeSerialText(const ProductionOptions& options,
                                          const platform::System::LocalTime& now);

// The serial a drive of slot `slot_index` carries: the run's serial (its first 15
// characters) and the slot's hexadecimal digit right after it. The drives of one run
// differ, and no two counters of a series give the same serial, as padding would (102 and
// 1020 padded with '0' are alike).
std::string DriveSerial(std::string_view run_serial, int slot_index);

// The series incrementing serials of these options belong to: SerialTextSetting's first
// eight characters. Stations sharing a store share the counter of a series.
std::string SerialSeries(const ProductionOptions& options);

// The incrementing serial of `counter` taken from a store; nothing when it would not fit
// before the slot's digit.
std::optional<std::string> IncrementingSerial(const ProductionOptions& options, int64_t counter);

}  // namespace tamblin
