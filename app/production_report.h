#pragma once

// The outcome of a production run as the station reports it: one row per slot that took
// part, the run's report as JSON, and the production record's line for each drive that
// ended. The CLI, the benchmarks and the window make their summaries from these.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/slot_verdict.h"
#include "station/station.h"

namespace tamblin {

// How a drive's part in the run ended, as the summary counts it.
enum class DriveEnd : uint8_t { Finished, Failed, Stopped, Refused, NotBack };

struct SlotOutcome {
  int Slot = 0;  // 1 to 14, as the operator counts them
  SlotFacts Facts;
  SlotVerdict Verdict;
  std::string Result;  // the slot's text as shown (UTF-8), or why it did not run
  std::string DevicePath;
  platform::DriveIdentity Drive;  // the drive of the run (or of the slot, without a run)
  std::string FlashType;          // UTF-8
  uint32_t FlashId = 0;
  int ChipCount = 0;
  std::string Serial;
  uint32_t TotalBlocks = 0;
  uint32_t BadBlocks = 0;
  uint32_t SizeMb = 0;
  int32_t ElapsedSeconds = 0;
  int FormatMode = 0;
  DriveEnd End = DriveEnd::Failed;
  // The drive ended a run (or left before it): its record line is due.
  bool Recorded = false;
};

// A drive refused at its arrival.
struct RefusedDrive {
  std::string Letter;
  platform::DriveIdentity Drive;
  std::string Reason;  // UTF-8
};

struct RunOutcome {
  // The listed slots in slot order, then drives that left their slot before their run or
  // were not back from their loader pass (under the slot they had).
  std::vector<SlotOutcome> Slots;
  std::vector<RefusedDrive> Refused;
  std::string BadBlockList;  // the bad-block tree's saved text, UTF-8
  // The same list as the bad block view saves it: the station's code page, CRLF.
  std::string BadBlockFile;
  bool TimedOut = false;  // the run was ended by its time-out
  // Some slot took part, and every drive that took part finished (a refused drive never
  // took part).
  bool AllFinished() const;
  // "12 finished, 1 failed, 0 stopped, 1 refused, 0 did not come back"
  std::string CountsLine() const;
};

// Why a drive has no slot, in words (UTF-8).
std::string NoteText(const DriveNoteUpdate& note);

// "drive03 2008010100000003": the port where known, then the serial; "-" for neither.
std::string DriveText(const platform::DriveIdentity& drive);

// What the run left in every slot. `started_letters`: each slot's letter when "全部开始"
// was pressed (empty when it was not started); `started`: whether it was pressed at all.
// Call on the station thread or once the slots are idle. With `only`, the slots it leaves out
// are not read at all (their workers may still write their records).
RunOutcome CollectOutcome(Station& station,
                          const std::array<std::string, kSlotCount>& started_letters, bool started,
                          const std::array<bool, kSlotCount>* only = nullptr);

// The report: {"slots": [rows], "refused": [drives], "badBlockList": text, "timedOut":
// bool}, indented, ending in a newline. A slot that had not finished when the time-out ended the
// run says so in its row ("timedOut").
std::string ReportJson(const RunOutcome& outcome);

// One line of the production record (no newline): the slot's row, its time and format mode.
std::string RecordLine(const SlotOutcome& slot, std::string_view time);

// Appends the record line of every slot whose drive ended to `file`. False with the reason
// in *error when a line could not be written (the others are still tried).
bool AppendRecords(const RunOutcome& outcome, const std::filesystem::path& file,
                   std::string_view time, std::string* error);

}  // namespace tamblin
