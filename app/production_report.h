#pragma once

// The report of a production run as the station's lives hold it: one row per slot that
// took part (from its run's outcome, whatever its bar shows since), the drives lost or
// refused, the run's report as JSON, and the production record's line for each drive that
// ended. The CLI, the benchmarks and the window make their summaries from these.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/station.h"

namespace tamblin {

// How a drive's part in the run ended, as the summary counts it.
enum class DriveEnd : uint8_t { Finished, Failed, Stopped, Refused, NotBack };

inline constexpr const char* kLeftUnrunText = "the drive left before its run began";
// Reset for its file copy, the drive was not back when the run ended (a signal ends it
// without waiting for the drive).
inline constexpr const char* kCopyNotRunText = "the run ended before the drive's file copy";

// One row: a slot, or a drive lost before its run under the slot it had.
struct ReportRow {
  int Slot = 0;  // 1 to 14, as the operator counts them
  std::string Letter;
  DriveEnd End = DriveEnd::Failed;
  std::string Result;  // the slot's text as shown (UTF-8), or why it did not run
  TextColour Colour = TextColour::Black;
  std::optional<int32_t> Status;  // the run's status number; none without a run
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
  // The drive read back as a host reads it, when the run had the verify step.
  DriveVerification Verified;
  // The drive ended a run (or was lost before it): its record line is due.
  bool Recorded = false;

  bool Finished() const { return End == DriveEnd::Finished; }
};

// A drive refused at its arrival.
struct RefusedDrive {
  std::string Letter;
  platform::DriveIdentity Drive;
  std::string Reason;  // UTF-8
};

struct RunReport {
  // The listed slots in slot order, then drives that left their slot before their run or
  // were not back from their loader pass (under the slot they had).
  std::vector<ReportRow> Slots;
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

// The summary's count of a run's verdict.
DriveEnd EndOf(Verdict verdict);

// Why a drive has no slot, in words (UTF-8).
std::string NoteText(const DriveNoteUpdate& note);

// "drive03 2008010100000003": the port where known, then the serial; "-" for neither.
std::string DriveText(const platform::DriveIdentity& drive);

// The row of slot `slot` (0 to 13) for a run's outcome; texts decoded from `table`.
ReportRow RowOf(const MessageTable& table, int slot, const RunOutcome& run);
// The row of a drive lost before its run.
ReportRow RowOf(const DriveNoteUpdate& note);

// What the station holds now: every slot's last run, every bound slot without one, the
// drives lost before their run and those refused. On the station thread.
RunReport CollectReport(Station& station);

// The report: {"slots": [rows], "refused": [drives], "badBlockList": text, "timedOut":
// bool}, indented, ending in a newline. A slot that had not finished when the time-out ended the
// run says so in its row ("timedOut").
std::string ReportJson(const RunReport& report);

// One line of the production record (no newline): the slot's row, its time and format mode.
std::string RecordLine(const ReportRow& row, std::string_view time);

// Appends the record line of every row whose drive ended to `file`. False with the reason
// in *error when a line could not be written (the others are still tried).
bool AppendRecords(const std::vector<ReportRow>& rows, const std::filesystem::path& file,
                   std::string_view time, std::string* error);

}  // namespace tamblin
