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

}  // namespace

bool RunOutcome::AllFinished() const {
  if (Slots.empty()) return false;
  for (const SlotOutcome& s : Slots) {
    if (!s.Verdict.Finished) return false;
  }
  return true;
}

RunOutcome CollectOutcome(Station& station,
                          const std::array<std::string, kSlotCount>& started_letters,
                          bool started) {
  RunOutcome out;
  const std::string finished = FinishedTextPrefix(station);
  for (int i = 0; i < kSlotCount; ++i) {
    SlotContext& slot = station.Slot(i);
    SlotOutcome s;
    s.Slot = i + 1;
    s.Facts = {started_letters[static_cast<std::size_t>(i)],
               station.ButtonCaption(i),
               slot.LastRunStatus(),
               station.BarText(i),
               station.BarColour(i),
               slot.SlotState};
    s.Verdict = JudgeSlot(s.Facts, started, finished);
    if (!s.Verdict.Listed) continue;
    s.Result = s.Verdict.LeftUnrun ? kLeftUnrunText : DisplayText(station.Table(), s.Facts.BarText);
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
  out.BadBlockList = DisplayText(station.Table(), station.Tree().SavedText());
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
