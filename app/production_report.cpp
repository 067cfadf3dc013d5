/*
 * Turns what the station knows about its drives into report rows, and rows into text, JSON and
 * lines of production.jsonl. A row comes from a run's outcome, from a note about a lost drive, or,
 * in CollectReport, from a bound slot that has not run. Row supplies the JSON fields shared by the
 * whole report and the single record, so a field added there appears in both. The Recorded flag
 * decides which rows AppendRecords writes.
 */
#include "app/production_report.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/text_encoding.h"
#include "platform/file.h"

namespace tamblin {

namespace {

const char* ColourName(TextColour c) {
  switch (c) {
    case TextColour::Blue:
      return "blue";
    case TextColour::Red:
      return "red";
    case TextColour::Purple:
      return "purple";
    default:
      return "black";
  }
}

// Slot numbers are already counted from 1 here. The "verify" object is present only when a
// verification was asked for, so readers must allow for its absence.
nlohmann::json Row(const ReportRow& s) {
  nlohmann::json row;
  row["slot"] = s.Slot;
  row["letter"] = s.Letter;
  row["driveSerial"] = s.Drive.Serial;
  row["port"] = s.Drive.Port;
  row["devicePath"] = s.DevicePath;
  row["flashType"] = s.FlashType;
  std::ostringstream id;
  // Text in uppercase hex without a prefix: 0xEC becomes "EC".
  id << std::hex << std::uppercase << s.FlashId;
  row["flashId"] = id.str();
  row["chipCount"] = s.ChipCount;
  row["serial"] = s.Serial;
  row["result"] = s.Result;
  row["colour"] = ColourName(s.Colour);
  // A missing status is written as null, which keeps it apart from a status of 0.
  row["status"] = s.Status ? nlohmann::json(*s.Status) : nlohmann::json();
  row["totalBlocks"] = s.TotalBlocks;
  row["badBlocks"] = s.BadBlocks;
  row["sizeMB"] = s.SizeMb;
  row["elapsedSeconds"] = s.ElapsedSeconds;
  row["finished"] = s.Finished();
  if (s.Verified.End != VerifyEnd::NotAsked) {
    row["verify"] = {{"result", VerifyEndName(s.Verified.End)},
                     {"differences", s.Verified.Differences},
                     {"milliseconds", s.Verified.Milliseconds}};
  }
  return row;
}

// Texts from the drives are not always valid UTF-8: they are replaced, never thrown over.
std::string Dump(const nlohmann::json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

DriveEnd EndOf(Verdict verdict) {
  switch (verdict) {
    case Verdict::Finished:
      return DriveEnd::Finished;
    case Verdict::Failed:
      return DriveEnd::Failed;
    case Verdict::Stopped:
      return DriveEnd::Stopped;
    // Both mean that the drive has no completed copy to judge, so they share one end; RowOf still
    // gives them different result texts.
    case Verdict::NotBack:
    case Verdict::CopyNotRun:
      break;
  }
  return DriveEnd::NotBack;
}

namespace {

// A serial as a line of text shows it: a drive made before may carry NUL bytes and other
// control characters in its USB serial, which a terminal hides and XML refuses.
std::string Shown(const std::string& serial) {
  std::string out;
  for (char c : serial) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // the cast lets UTF-8 text through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      // Backslash, x, two digits and the final zero: a NUL byte becomes \x00.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Only the serial is escaped; the port is shown as it stands, and "-" stands for a drive with
// neither.
std::string DriveText(const platform::DriveIdentity& drive) {
  if (drive.Port.empty() && drive.Serial.empty()) return "-";
  if (drive.Port.empty()) return Shown(drive.Serial);
  if (drive.Serial.empty()) return drive.Port;
  return drive.Port + " " + Shown(drive.Serial);
}

// Detail depends on the reason: the firmware revision for one, the USB port for another, and
// unused for the rest.
std::string NoteText(const DriveNoteUpdate& note) {
  switch (note.Reason) {
    case DriveNoteReason::UnsupportedRevision:
      return "refused: firmware revision \"" + note.Detail +
             "\" is not one the station knows (1.0A, 1.1A)";
    case DriveNoteReason::NotAStationDrive:
      return "refused: not a USB storage drive of its own (no interface path, or one another "
             "drive has)";
    case DriveNoteReason::NoFreeSlot:
      return "refused: every slot is bound to a drive";
    case DriveNoteReason::UnmappedSocket:
      return "refused: its USB port " +
             (note.Detail.empty() ? std::string("(unknown)") : note.Detail) +
             " is no socket of the station's socket map";
    case DriveNoteReason::LeftBeforeRun:
      return kLeftUnrunText;
    case DriveNoteReason::NotBack:
      return "the drive did not come back from its loader pass";
  }
  return {};
}

bool RunReport::AllFinished() const {
  // A report without slots is not a success, though the loop alone would call it one. Refused
  // drives do not count against the result.
  if (Slots.empty()) return false;
  for (const ReportRow& s : Slots) {
    if (!s.Finished()) return false;
  }
  return true;
}

std::string RunReport::CountsLine() const {
  // Indexed by DriveEnd's numeric value, so its enumerators must keep the order of the texts
  // below, from finished at 0 to did not come back at 4.
  int counts[5] = {};
  for (const ReportRow& s : Slots) ++counts[static_cast<int>(s.End)];
  // Refused drives sit in their own list, without a slot row: two finished slots and one such
  // drive give "2 finished, 0 failed, 0 stopped, 1 refused, 0 did not come back".
  counts[static_cast<int>(DriveEnd::Refused)] += static_cast<int>(Refused.size());
  return std::to_string(counts[0]) + " finished, " + std::to_string(counts[1]) + " failed, " +
         std::to_string(counts[2]) + " stopped, " + std::to_string(counts[3]) + " refused, " +
         std::to_string(counts[4]) + " did not come back";
}

ReportRow RowOf(const MessageTable& table, int slot, const RunOutcome& run) {
  ReportRow row;
  // The station counts slots from 0, the report from 1.
  row.Slot = slot + 1;
  // A zero letter must become an empty string, not a string holding one NUL.
  row.Letter = run.Letter ? std::string(1, run.Letter) : std::string();
  row.End = EndOf(run.End);
  row.Colour = run.Colour;
  // The verdict picks the result text, because the outcome's own text fits only a run that got as
  // far as its copy. NotBack gets no status number, while the other two cases take it from Why.
  switch (run.End) {
    case Verdict::NotBack:
      row.Result = kLeftUnrunText;
      break;
    case Verdict::CopyNotRun:
      // Its bar still shows the copy's blue progress text, which is no result.
      row.Result = kCopyNotRunText;
      row.Colour = TextColour::Red;
      row.Status = run.Why.Number();
      break;
    default:
      row.Result = DisplayText(table, run.Text);
      row.Status = run.Why.Number();
      break;
  }
  row.DevicePath = run.DevicePath;
  row.Drive = run.Drive;
  row.FlashType = ToUtf8(run.Flash.Name, kGbk);  // as the library stores it
  row.FlashId = run.Flash.MainFlashId;
  row.ChipCount = run.Flash.ChipCount;
  row.Serial = run.SerialText;
  row.TotalBlocks = run.TotalBlocks;
  row.BadBlocks = run.BadBlocks;
  // Whole units of 1048576 bytes, rounded down: 4000000000 bytes give 3814.
  row.SizeMb = static_cast<uint32_t>(run.DiskSizeBytes >> 20);
  row.ElapsedSeconds = run.ElapsedSeconds;
  row.FormatMode = run.FormatMode;
  row.Verified = run.Verified;
  row.Recorded = true;
  return row;
}

// For notes that name a slot; callers sort out negative slots first, since -1 would become slot 0
// here. Both loss reasons end as NotBack, and NoteText tells them apart.
ReportRow RowOf(const DriveNoteUpdate& note) {
  ReportRow row;
  row.Slot = note.Slot + 1;
  row.Letter = note.Letter ? std::string(1, note.Letter) : std::string();
  row.Result = NoteText(note);
  row.Drive = note.Drive;
  row.End = DriveEnd::NotBack;
  row.Recorded = true;
  return row;
}

RunReport CollectReport(Station& station) {
  RunReport out;
  const MessageTable& table = station.Table();
  std::vector<ReportRow> lost;
  for (const DriveNoteUpdate& note : station.DriveNotes()) {
    // No slot was given to this drive, so it is listed as refused; notes with a slot become rows
    // after the slots' own.
    if (note.Slot < 0) {
      const std::string letter = note.Letter ? std::string(1, note.Letter) : std::string();
      out.Refused.push_back({letter, note.Drive, NoteText(note)});
    } else {
      lost.push_back(RowOf(note));
    }
  }
  for (int i = 0; i < kSlotCount; ++i) {
    const SlotLife life = station.Life(i);
    // Checked before Bound, so a slot whose drive has since left still reports its last run.
    if (life.LastRun) {
      // A run's end is its verdict: what the bar shows since (the drive identified again
      // after it was plugged back) is a new event, not the run's result.
      out.Slots.push_back(RowOf(table, i, *life.LastRun));
      continue;
    }
    if (!life.Bound()) continue;
    // Bound, and never run: listed, not finished.
    ReportRow row;
    row.Slot = i + 1;
    row.Letter = std::string(1, life.Letter);
    // With no outcome to read, text and colour come from the bar as it stands now.
    row.Result = DisplayText(table, station.BarText(i));
    row.Colour = station.BarColour(i);
    row.Drive = life.Drive;
    const SlotContext& slot = station.Slot(i);
    row.DevicePath = slot.DevicePath;
    out.Slots.push_back(std::move(row));
  }
  // Appended after the loop, so a slot that lost one drive and then ran another appears twice,
  // once for each drive.
  out.Slots.insert(out.Slots.end(), lost.begin(), lost.end());
  out.BadBlockFile = station.Tree().SavedText();
  out.BadBlockList = DisplayText(table, out.BadBlockFile);
  return out;
}

std::string ReportJson(const RunReport& outcome) {
  nlohmann::json report;
  // Made an array up front, so a report with no rows prints [] and not null.
  report["slots"] = nlohmann::json::array();
  for (const ReportRow& s : outcome.Slots) {
    nlohmann::json row = Row(s);
    // The mark goes to unfinished rows alone; a drive that finished before the time ran out does
    // not carry it.
    if (outcome.TimedOut && !s.Finished()) row["timedOut"] = true;
    report["slots"].push_back(row);
  }
  report["refused"] = nlohmann::json::array();
  for (const RefusedDrive& r : outcome.Refused) {
    report["refused"].push_back({{"letter", r.Letter},
                                 {"driveSerial", r.Drive.Serial},
                                 {"port", r.Drive.Port},
                                 {"reason", r.Reason}});
  }
  report["badBlockList"] = outcome.BadBlockList;
  report["timedOut"] = outcome.TimedOut;
  return Dump(report, 2) + "\n";
}

// An indent of -1 keeps the record on one line, and JSON escapes any newline inside a text, so one
// line of the file is one record. The time and format mode are added here and do not appear in
// ReportJson.
std::string RecordLine(const ReportRow& slot, std::string_view time) {
  nlohmann::json line = Row(slot);
  line["time"] = std::string(time);
  line["formatMode"] = slot.FormatMode;
  return Dump(line, -1);
}

bool AppendRecords(const std::vector<ReportRow>& rows, const std::filesystem::path& file,
                   std::string_view time, std::string* error) {
  bool ok = true;
  for (const ReportRow& s : rows) {
    if (!s.Recorded) continue;
    std::string why;
    if (!platform::AppendLine(file, RecordLine(s, time), &why)) {
      // Later rows are still tried after a failure, and the first reason is kept: if rows 1 and 3
      // of three fail, row 2 is written and row 1's error is returned.
      if (ok && error) *error = why;
      ok = false;
    }
  }
  return ok;
}

}  // namespace tamblin
