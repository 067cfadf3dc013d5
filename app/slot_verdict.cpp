#include "app/slot_verdict.h"

namespace tamblin {

std::string FinishedTextPrefix(const Station& station) {
  const std::string text = station.Message(kMsgFinished);
  return text.substr(0, text.find('%'));
}

SlotVerdict JudgeSlot(const SlotFacts& facts, bool started, std::string_view finished_prefix) {
  SlotVerdict v;
  v.LeftUnrun = !facts.StartedLetter.empty() && !facts.LastStatus && facts.Caption.empty();
  v.Listed = !facts.Caption.empty() || facts.LastStatus || v.LeftUnrun;
  v.Letter = facts.Caption.empty() ? facts.StartedLetter : facts.Caption;
  // The text alone could be a leftover: the colour and phase must say the same.
  v.Finished = started && v.Listed && !v.LeftUnrun && facts.Colour == TextColour::Blue &&
               facts.BarText.rfind(finished_prefix, 0) == 0 && facts.Phase == SlotPhase::Normal;
  return v;
}

}  // namespace tamblin
