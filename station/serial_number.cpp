/*
 * Makes serials in two stages: MakeSerialText forms the run's text by mode, and DriveSerial limits
 * it to 15 characters and adds the slot's digit. Only an incrementing serial is refused for
 * length, because its counter stands at the end, where the cut falls.
 */
#include "station/serial_number.h"

namespace tamblin {

namespace {

// January 1, 00:00:00.007 gives t = 2,764,800, which is 399300 in base 15, and the text
// 03993000070. With at most seven base-15 digits the text stays within 11 characters, so
// DriveSerial does not cut it.
std::string AutoSerial(const platform::System::LocalTime& now) {
  // Seconds into the year, with every month counted as 31 days.
  int64_t t = int64_t{now.Month} * 2'678'400 + int64_t{now.Day} * 86'400 +
              int64_t{now.Hour} * 3'600 + int64_t{now.Minute} * 60 + now.Second;
  std::string base15;
  if (t <= 0) base15 = "0";
  for (int64_t v = t; v > 0; v /= 15) {
    // Remainders come lowest digit first, hence the insertion at the front.
    base15.insert(base15.begin(), "0123456789abcde"[v % 15]);
  }
  std::string text = t < 10'000'000 ? "0" : "";
  text += base15;
  int ms = now.Milliseconds;
  if (ms < 10)
    text += "00";
  else if (ms < 100)
    text += "0";
  text += std::to_string(ms);
  text += "0";
  return text;
}

}  // namespace

std::optional<std::string> MakeSerialText(const ProductionOptions& options,
                                          const platform::System::LocalTime& now) {
  switch (options.SerialMode()) {
    case kSerialAuto:
      return AutoSerial(now);
    case kSerialFixed:
      return options.SerialTextSetting();
    case kSerialIncrementing:
      return IncrementingSerial(options, options.SerialCounter());
    default:
      return std::string();
  }
}

std::string DriveSerial(std::string_view run_serial, int slot_index) {
  std::string text(run_serial.substr(0, kRunSerialChars));
  text += "0123456789ABCDEF"[slot_index & 0xF];
  return text;
}

std::string SerialSeries(const ProductionOptions& options) {
  return options.SerialTextSetting().substr(0, 8);
}

std::optional<std::string> IncrementingSerial(const ProductionOptions& options, int64_t counter) {
  std::string text = SerialSeries(options) + std::to_string(counter);
  // A full eight-character series leaves seven digits: 9999999 fits, 10000000 does not.
  if (text.size() > kRunSerialChars) return std::nullopt;
  return text;
}

}  // namespace tamblin
