#include "app/production_report.h"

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

nlohmann::json Row(const SlotOutcome& s) {
  nlohmann::json row;
  row["slot"] = s.Slot;
  row["letter"] = s.Verdict.Letter;
  row["driveSerial"] = s.Drive.Serial;
  row["port"] = s.Drive.Port;
  row["devicePath"] = s.DevicePath;
  row["flashType"] = s.FlashType;
  std::ostringstream id;
  id << std::hex << std::uppercase << s.FlashId;
  row["flashId"] = id.str();
  row["chipCount"] = s.ChipCount;
  row["serial"] = s.Serial;
  row["result"] = s.Result;
  row["colour"] = ColourName(s.Facts.Colour);
  row["status"] = s.Facts.LastStatus ? nlohmann::json(*s.Facts.LastStatus) : nlohmann::json();
  row["totalBlocks"] = s.TotalBlocks;
  row["badBlocks"] = s.BadBlocks;
  row["sizeMB"] = s.SizeMb;
  row["elapsedSeconds"] = s.ElapsedSeconds;
  row["finished"] = s.Verdict.Finished;
  return row;
}

// Texts from the drives are not always valid UTF-8: they are replaced, never thrown over.
std::string Dump(const nlohmann::json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

DriveEnd EndOf(const SlotVerdict& v, const SlotFacts& facts, SlotPhase phase_now) {
  if (v.Finished) return DriveEnd::Finished;
  if (v.LeftUnrun) return DriveEnd::NotBack;
  if (facts.Colour == TextColour::Purple) return DriveEnd::Stopped;
  // Reset for its file copy (or its loader pass) and not back.
  const bool away = phase_now == SlotPhase::CopyPending || phase_now == SlotPhase::LoaderGone;
  if (away && facts.Caption.empty()) return DriveEnd::NotBack;
  return DriveEnd::Failed;
}

}  // namespace

std::string DriveText(const platform::DriveIdentity& drive) {
  if (drive.Port.empty() && drive.Serial.empty()) return "-";
  if (drive.Port.empty()) return drive.Serial;
  if (drive.Serial.empty()) return drive.Port;
  return drive.Port + " " + drive.Serial;
}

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
    case DriveNoteReason::LeftBeforeRun:
      return kLeftUnrunText;
    case DriveNoteReason::NotBack:
      return "the drive did not come back from its loader pass";
  }
  return {};
}

bool RunOutcome::AllFinished() const {
  if (Slots.empty()) return false;
  for (const SlotOutcome& s : Slots) {
    if (!s.Verdict.Finished) return false;
  }
  return true;
}

std::string RunOutcome::CountsLine() const {
  int counts[5] = {};
  for (const SlotOutcome& s : Slots) ++counts[static_cast<int>(s.End)];
  counts[static_cast<int>(DriveEnd::Refused)] += static_cast<int>(Refused.size());
  return std::to_string(counts[0]) + " finished, " + std::to_string(counts[1]) + " failed, " +
         std::to_string(counts[2]) + " stopped, " + std::to_string(counts[3]) + " refused, " +
         std::to_string(counts[4]) + " did not come back";
}

RunOutcome CollectOutcome(Station& station,
                          const std::array<std::string, kSlotCount>& started_letters, bool started,
                          const std::array<bool, kSlotCount>* only) {
  RunOutcome out;
  const std::string finished = FinishedTextPrefix(station);
  const std::vector<DriveNoteUpdate> notes = station.DriveNotes();
  std::vector<SlotOutcome> gone;
  for (const DriveNoteUpdate& note : notes) {
    const std::string letter = note.Letter ? std::string(1, note.Letter) : std::string();
    if (note.Slot < 0) {
      out.Refused.push_back({letter, note.Drive, NoteText(note)});
      continue;
    }
    SlotOutcome s;
    s.Slot = note.Slot + 1;
    s.Verdict.Listed = true;
    s.Verdict.Letter = letter;
    s.Result = NoteText(note);
    s.Drive = note.Drive;
    s.End = DriveEnd::NotBack;
    s.Recorded = true;
    gone.push_back(std::move(s));
  }
  for (int i = 0; i < kSlotCount; ++i) {
    if (only && !(*only)[static_cast<std::size_t>(i)]) continue;
    SlotContext& slot = station.Slot(i);
    SlotOutcome s;
    s.Slot = i + 1;
    // A run's end is its verdict: what the bar shows since (the drive identified again
    // after it was plugged back) is a new event, not the run's result.
    const std::optional<RunEnd> run = station.LastRunEnd(i);
    s.Facts = {started_letters[static_cast<std::size_t>(i)],
               station.ButtonCaption(i),
               run ? std::optional<int32_t>(run->Status) : std::nullopt,
               run ? run->Text : station.BarText(i),
               run ? run->Colour : station.BarColour(i),
               run ? run->Phase : slot.SlotState.load()};
    s.Verdict = JudgeSlot(s.Facts, started, finished);
    if (!s.Verdict.Listed) continue;
    s.End = EndOf(s.Verdict, s.Facts, slot.SlotState);
    s.Drive = run ? run->Drive : station.SlotDrive(i);
    // A drive that left before its run is listed here once, not again as a note.
    if (s.Verdict.LeftUnrun) {
      std::erase_if(gone, [&](const SlotOutcome& g) {
        return g.Slot == s.Slot && platform::SameDrive(g.Drive, s.Drive);
      });
    }
    s.Result = s.Verdict.LeftUnrun ? kLeftUnrunText : DisplayText(station.Table(), s.Facts.BarText);
    if (!s.Verdict.Finished && !s.Verdict.LeftUnrun && slot.SlotState == SlotPhase::CopyPending) {
      s.Result = kCopyNotRunText;
      s.Facts.Colour = TextColour::Red;
    }
    s.DevicePath = slot.DevicePath;
    s.FlashType = ToUtf8(slot.FlashTypeCopy.FlashName(), kGbk);  // as the library stores it
    s.FlashId = slot.FlashTypeCopy.MainFlashId();
    s.ChipCount = slot.ChipCount;
    s.Serial = slot.SerialText;
    s.TotalBlocks = slot.TotalBlocks;
    s.BadBlocks = slot.BadBlockCount;
    s.SizeMb = slot.DiskSizeBytes >> 20;
    s.ElapsedSeconds = slot.ElapsedSeconds.load();
    s.FormatMode = slot.SettingsCopy.FormatMode();
    s.Recorded = s.Facts.LastStatus.has_value() || s.Verdict.LeftUnrun;
    out.Slots.push_back(std::move(s));
  }
  out.Slots.insert(out.Slots.end(), gone.begin(), gone.end());
  out.BadBlockFile = station.Tree().SavedText();
  out.BadBlockList = DisplayText(station.Table(), out.BadBlockFile);
  return out;
}

std::string ReportJson(const RunOutcome& outcome) {
  nlohmann::json report;
  report["slots"] = nlohmann::json::array();
  for (const SlotOutcome& s : outcome.Slots) {
    nlohmann::json row = Row(s);
    if (outcome.TimedOut && !s.Verdict.Finished) row["timedOut"] = true;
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

std::string RecordLine(const SlotOutcome& slot, std::string_view time) {
  nlohmann::json line = Row(slot);
  line["time"] = std::string(time);
  line["formatMode"] = slot.FormatMode;
  return Dump(line, -1);
}

bool AppendRecords(const RunOutcome& outcome, const std::filesystem::path& file,
                   std::string_view time, std::string* error) {
  bool ok = true;
  for (const SlotOutcome& s : outcome.Slots) {
    if (!s.Recorded) continue;
    std::string why;
    if (!platform::AppendLine(file, RecordLine(s, time), &why)) {
      if (ok && error) *error = why;
      ok = false;
    }
  }
  return ok;
}

}  // namespace tamblin
