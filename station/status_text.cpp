/*
 * Words a step's progress, failure or stop and puts it on the slot's bar. Texts are filled by one
 * formatter that checks each argument's type, then copied into the slot's fixed StatusText buffer,
 * which the run is told to show. The failure and stop paths also set the bar's position back to 0.
 */
#include "station/status_text.h"

#include <cstring>

#include "common/text_encoding.h"
#include "platform/scsi.h"
#include "station/message_numbers.h"

namespace tamblin {

namespace {

// The loop body runs before its test, so 0 gives "0". The width only pads: 0x1A at width 4 gives
// "001A", while 0x12345 keeps its five digits.
std::string Hex(uint64_t value, std::size_t width) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789ABCDEF"[value & 0xF]);
    value >>= 4;
  } while (value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

std::string Format(std::string_view format, const TextArg* next, const TextArg* end) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    if (format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Optional zero-padded width, then the conversion.
    std::size_t j = i + 1;
    std::size_t width = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      width = width * 10 + static_cast<std::size_t>(format[j] - '0');
      ++j;
    }
    // The text ended inside the placeholder or the arguments ran out: only the percent sign goes
    // out here, and the characters after it follow as plain text.
    if (j >= format.size() || next == end) {
      out += c;
      continue;
    }
    char conv = format[j];
    const TextArg& arg = *next;
    if ((conv == 'd' || conv == 'X') && std::holds_alternative<int64_t>(arg)) {
      int64_t v = std::get<int64_t>(arg);
      // The cast keeps the low 32 bits, so -1 prints as FFFFFFFF. The width counts for X only.
      out += conv == 'd' ? std::to_string(v) : Hex(static_cast<uint32_t>(v), width);
    } else if (conv == 's' && std::holds_alternative<std::string_view>(arg)) {
      out += std::get<std::string_view>(arg);
    } else {
      // A mismatch uses up no argument; the next placeholder tries the same one.
      out += c;
      continue;
    }
    ++next;
    i = j;
  }
  return out;
}

}  // namespace

std::string FormatText(std::string_view format, std::initializer_list<TextArg> args) {
  return Format(format, args.begin(), args.end());
}

// Every argument is a number here, so a %s in the text stays as it stands.
std::string FormatTableText(std::string_view format, const std::vector<int64_t>& args) {
  std::vector<TextArg> values(args.begin(), args.end());
  return Format(format, values.data(), values.data() + values.size());
}

std::string ElapsedText(int32_t seconds) {
  // A negative count shows as zero; 3725 seconds gives 1, 2 and 5.
  if (seconds < 0) seconds = 0;
  return " " + std::to_string(seconds / 3600) + ":" + std::to_string((seconds % 3600) / 60) + ":" +
         std::to_string(seconds % 60);
}

void ShowStatusText(RunContext& run, std::string_view text, TextColour colour) {
  char* status = run.Slot().StatusText;
  // One byte is held back so that the cleared buffer still ends in a zero. The text must not point
  // into StatusText, which is cleared before the copy.
  std::size_t n = DoubleByteCutPoint(text, SlotContext::kStatusTextSize - 1);
  std::memset(status, 0, SlotContext::kStatusTextSize);
  std::memcpy(status, text.data(), n);
  run.ShowStatus(colour);
}

std::string StatusCause(const RunContext& run, int32_t status) {
  const auto code = static_cast<uint32_t>(status);
  // The ranges are tested from the highest down, as each test has only a lower bound.
  if (code >= platform::kScsiStatusFailure) {
    return FormatText(run, {kMsgScsiStatusCause, {int64_t{code & 0xFF}}});
  }
  if (code >= 0x10000) {
    // The flag is masked out before the split: key 2 with ASC 0x3A and ASCQ 0 gives 2, 0x3A and 0.
    const uint32_t sense = code & ~platform::kSenseWithoutKey;
    return FormatText(
        run, {kMsgSenseCause,
              {int64_t{(sense >> 16) & 0xF}, int64_t{(sense >> 8) & 0xFF}, int64_t{sense & 0xFF}}});
  }
  return run.Message(code);
}

void ShowFailure(RunContext& run, uint32_t message, int32_t status) {
  std::string step = run.Message(message);
  std::string cause = StatusCause(run, status);
  // Arguments are appended unread, so a percent sign within either text is not taken for a
  // placeholder.
  ShowStatusText(run, FormatText("%s . %s", {step, cause}), TextColour::Red);
  run.SetPosition(0);
}

// This only reports the stop; the caller has to end its step when it returns true.
bool StopRequested(RunContext& run) {
  if (!run.StopAsked()) return false;
  ShowStatusText(run, run.Message(kMsgCancel), TextColour::Purple);
  run.SetPosition(0);
  return true;
}

// The status passes through unchecked, and a 0 would count as success to Status::Of despite the
// red text.
int32_t Fail(RunContext& run, std::string_view text, int32_t status) {
  ShowStatusText(run, text, TextColour::Red);
  run.SetPosition(0);
  return status;
}

}  // namespace tamblin
