#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "station/message_numbers.h"
#include "station/run_context.h"
#include "station/status.h"

// How engine steps word their progress and results on a slot's bar.
namespace tamblin {

using TextArg = std::variant<int64_t, std::string_view>;

// Fills a message text's placeholders: %d (a number), %s (a text), %X and %04X (upper-case
// hexadecimal, zero-padded to the width), %% (a percent sign). "$p" is left for the bar.
// A placeholder without an argument, or of the wrong kind, is left as it stands: table
// texts are data, never a format string handed to the C library.
std::string FormatText(std::string_view format, std::initializer_list<TextArg> args);

// A table text still to be worded: its message number and the numbers for its %d
// placeholders. Checks that run without a station say why with it; whoever shows it words
// it in the station's table.
struct TableText {
  uint16_t Number = 0;  // 0: nothing to say
  std::vector<int64_t> Args;
  explicit operator bool() const { return Number != 0; }
};

// The text in a table of the station's (anything with Message(number): the station, a
// run), its placeholders filled.
std::string FormatTableText(std::string_view format, const std::vector<int64_t>& args);
template <class Texts>
requires requires(const Texts& texts) { texts.Message(0u); }
std::string FormatText(const Texts& texts, const TableText& text) {
  return FormatTableText(texts.Message(text.Number), text.Args);
}

// A blank, then hours, minutes and seconds without leading zeros: " 1:2:5".
std::string ElapsedText(int32_t seconds);

// Puts text into the slot's StatusText (cut to fit, at a character boundary of the table's
// encoding) and shows it in the colour.
void ShowStatusText(RunContext& run, std::string_view text, TextColour colour);

// The text of a failed command's status: the table's or the system's text, or the sense code
// or SCSI status that no table holds.
std::string StatusCause(const RunContext& run, int32_t status);

// "%s . %s": the step's message, then the text of the failing status; red, progress 0.
void ShowFailure(RunContext& run, uint32_t message, int32_t status);

// The stop test: when RunFlag is clear shows "Cancel" in purple, progress 0, and returns
// true.
bool StopRequested(RunContext& run);

// A run's step ends with `text` in red, progress 0; returns the step's status.
int32_t Fail(RunContext& run, std::string_view text, int32_t status);

}  // namespace tamblin
