/*
 * Feeds JudgeSlot a table of slot snapshots and compares the verdict's four parts with what each
 * case expects. Finished needs the finished text, the blue colour and the normal phase together:
 * the red case and the copy-pending case carry the same text and both lose it. A slot stays listed
 * while either of its two letters is there, so a pulled drive still shows and only the slot with
 * neither is dropped.
 */
#include "app/slot_verdict.h"

#include <gtest/gtest.h>

namespace tamblin {
namespace {

TEST(SlotVerdict, FinishedOnlyWhenTextColourAndPhaseAgree) {
  const std::string done = "Finished. Total blocks 256  Bad blocks 2  Size: 28 MB 0:0:7";
  struct Case {
    const char* What;
    SlotFacts Facts;
    bool Started;
    // LeftUnrun needs a started station, a drive that is gone and no result code: G went too, but
    // its erase error shows that it ran.
    bool Listed, Finished, LeftUnrun;
    std::string Letter;
  };
  const Case cases[] = {
      {"finished",
       {"E", "E", 0, done, TextColour::Blue, SlotPhase::Normal},
       true,
       true,
       true,
       false,
       "E"},
      {"finished text in red",
       {"E", "E", kMsgCopyFileError, done, TextColour::Red, SlotPhase::Normal},
       true,
       true,
       false,
       false,
       "E"},
      {"files still to copy",
       {"E", "E", 0, done, TextColour::Blue, SlotPhase::CopyPending},
       true,
       true,
       false,
       false,
       "E"},
      {"never started",
       {"", "E", {}, "pcs = 1", TextColour::Blue, SlotPhase::Normal},
       false,
       true,
       false,
       false,
       "E"},
      {"pulled before its run: listed under the letter it had",
       {"F", "", {}, "pcs = 1", TextColour::Blue, SlotPhase::Normal},
       true,
       true,
       false,
       true,
       "F"},
      {"pulled after its run failed",
       {"G", "", kMsgEraseError, "Error while erasing", TextColour::Red, SlotPhase::Normal},
       true,
       true,
       false,
       false,
       "G"},
      {"empty slot",
       {"", "", {}, "", TextColour::Black, SlotPhase::Normal},
       true,
       false,
       false,
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // The last argument is the opening of the finished text, up to where the counts begin.
    SlotVerdict v = JudgeSlot(c.Facts, c.Started, "Finished. Total blocks ");
    EXPECT_EQ(v.Listed, c.Listed);
    EXPECT_EQ(v.Finished, c.Finished);
    EXPECT_EQ(v.LeftUnrun, c.LeftUnrun);
    EXPECT_EQ(v.Letter, c.Letter);
  }
}

}  // namespace
}  // namespace tamblin
