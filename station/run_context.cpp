/*
 * Fixes what a run works with and passes its requests on to the station. MakeRunPlan copies the
 * options and library rows, so later edits of the settings do not reach a run under way. The
 * context then acts for one slot: bar, tree and reset calls go to the station with that slot's
 * number or tree node, and the live values are loaded afresh at each call.
 */
#include "station/run_context.h"

#include <cstring>

#include "station/station.h"
#include "station/status_text.h"

namespace tamblin {

RunPlan MakeRunPlan(const ProductionSettings& settings, RunPurpose purpose, int32_t flash_row,
                    uint8_t chip_count) {
  RunPlan plan;
  plan.Purpose = purpose;
  plan.Options = settings.Options;
  plan.FlashTypeIndex = flash_row;
  plan.ChipCount = chip_count;
  // The row comes from the file or the page and is not checked there: a row outside the
  // library is an empty one, which the run refuses.
  if (flash_row >= 0 && flash_row < ProductionSettings::kFlashTypeRows) {
    plan.FlashType = settings.FlashTypes[flash_row];
    // The purpose decides which of the row's two code indexes is followed, so a loader pass and a
    // production run of the same row can write different code to block 0.
    plan.CodeIndex = purpose == RunPurpose::LoaderPass ? plan.FlashType.ScanCodeIndex()
                                                       : plan.FlashType.CodeTypeIndex();
    if (plan.CodeIndex < ProductionSettings::kCodeTypeRows) {
      plan.Code = settings.CodeTypes[plan.CodeIndex];
    }
  }
  return plan;
}

// slot_record_ is a reference and shows later changes of the slot, while letter_ is a copy taken
// now. The letter is read through slot_record_, which therefore has to stay declared before it.
RunContext::RunContext(Station& station, int slot, std::shared_ptr<const RunPlan> plan)
    : station_(station),
      slot_(slot),
      slot_record_(station.Slot(slot)),
      plan_(std::move(plan)),
      devices_(station.Devices()),
      files_(station.Files()),
      letter_(slot_record_.DriveLetter[0]) {}

std::chrono::milliseconds RunContext::VolumeRetryPause() const {
  return station_.VolumeRetryPause();
}

void RunContext::ResetDrive(AwayReason why) {
  // The device is closed before the reset is asked for, and the handle set to -1 so that Device()
  // does not go on giving the closed one.
  devices_.Close(slot_record_.DeviceHandle);
  slot_record_.DeviceHandle = -1;
  reset_ = why;
  // Away from now on: the station learns it before any notification of the reset.
  if (station_.OnStationThread()) {
    // Already on the station thread, so the change is made at once; posted, it would wait until
    // after this call.
    station_.DriveAway(slot_, why);
  } else {
    // Captures the station, slot number and reason but not this context, so the posted call does
    // not depend on the context still existing.
    station_.Post([&station = station_, slot = slot_, why] { station.DriveAway(slot, why); });
  }
  // Best effort: a drive that cannot be found is left as it is and the slot waits.
  if (letter_) station_.Usb().ResetDrive(letter_);
}

platform::DriveIdentity RunContext::Drive() const { return station_.Life(slot_).Drive; }

const MessageTable& RunContext::Table() const { return station_.Table(); }

std::string RunContext::Message(uint32_t number) const { return station_.Message(number); }

void RunContext::SetText(std::string_view text, TextColour colour) {
  // The run keeps its own copy, so LastText still gives its words after something else has written
  // to the bar.
  last_text_ = text;
  last_colour_ = colour;
  station_.SetBarText(slot_, text, colour);
}

void RunContext::SetPosition(int percent) { station_.SetBarPosition(slot_, percent); }

void RunContext::ShowStatus(TextColour colour) {
  const char* text = slot_record_.StatusText;
  SetText(std::string_view(text, strnlen(text, SlotContext::kStatusTextSize)), colour);
}

void RunContext::AddTreeLine(std::string text) {
  station_.Tree().AddLine(slot_record_.TreeNode, std::move(text));
}

void RunContext::AppendToTreeNode(std::string_view suffix) {
  station_.Tree().AppendToText(slot_record_.TreeNode, suffix);
}

uint8_t RunContext::EccOpen() const { return station_.Live().EccOpen.load(); }

bool RunContext::ListWhileFormatting() const { return station_.Live().ListWhileFormatting.load(); }

platform::System& RunContext::System() { return station_.System(); }

bool RunContext::OnStationThread() const { return station_.OnStationThread(); }

EngineSteps& RunContext::Steps() { return station_.Engine(); }

int64_t FinishedSizeMb(const SlotContext& slot) {
  // Whole units of 1,048,576 bytes, rounded down: 8,000,000,000 bytes give 7629.
  return static_cast<int64_t>(slot.DiskSizeBytes >> 20);
}

std::string FinishedText(const RunContext& run) {
  // The figures are read from the slot's record at the time of the call, so the block counts and
  // the disk size must be set before it.
  const SlotContext& slot = run.Slot();
  return FormatText(run.Message(kMsgFinished),
                    {int64_t{slot.TotalBlocks}, int64_t{slot.BadBlockCount}, FinishedSizeMb(slot)});
}

}  // namespace tamblin
