#pragma once

// What the station makes of a slot at the end of a run: whether it belongs in the
// summary, under which letter, and whether its drive finished.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "station/slot_context.h"
#include "station/station.h"
#include "station/station_view.h"

namespace tamblin {

struct SlotFacts {
  std::string StartedLetter;  // its button caption when "全部开始" was pressed
  std::string Caption;        // its button caption now
  std::optional<int32_t> LastStatus;
  std::string BarText;  // as the station shows it, in its code page
  TextColour Colour = TextColour::Black;
  SlotPhase Phase = SlotPhase::Normal;
};

struct SlotVerdict {
  bool Listed = false;  // bound now, or one of the run's drives
  std::string Letter;
  bool Finished = false;
  // Pulled between "全部开始" and its worker's open: the slot lost its drive without a run.
  bool LeftUnrun = false;
};

inline constexpr const char* kLeftUnrunText = "the drive left before its run began";
// Reset for its file copy, the drive was not copied when the run ended (a signal ends it
// without waiting for the drive): its bar still shows the copy's blue progress text, which
// is no result.
inline constexpr const char* kCopyNotRunText = "the run ended before the drive's file copy";

// The station's finished text up to its first number, in its code page.
std::string FinishedTextPrefix(const Station& station);

// `finished_prefix`: as FinishedTextPrefix gives it.
SlotVerdict JudgeSlot(const SlotFacts& facts, bool started, std::string_view finished_prefix);

}  // namespace tamblin
