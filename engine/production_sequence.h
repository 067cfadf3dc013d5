#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/recovery.h"
#include "engine/scan.h"
#include "engine/system_area.h"
#include "station/run_context.h"
#include "station/run_outcome.h"
#include "station/status.h"
#include "station/status_text.h"
#include "zones/content_copy.h"
#include "zones/zone_writer.h"

namespace tamblin {

// The steps the sequence drives, each with the run (and the run's bad-block bitmap): the
// engine's own and the zones' unless a test puts a stand-in for one of them.
struct SequenceSteps {
  std::function<Status(RunContext&, std::vector<uint32_t>&)> RecoverOldBadBlocks =
      tamblin::RecoverOldBadBlocks;
  std::function<Status(RunContext&, std::vector<uint32_t>&)> ScanAndFormat = tamblin::ScanAndFormat;
  // Builds and writes the system area; after a loader pass, or when the files are copied
  // after a reset, the drive has been reset (RunContext::ResetAskedFor says which).
  std::function<Status(RunContext&, std::vector<uint32_t>&)> BuildSystemArea =
      tamblin::BuildSystemArea;
  // The zone writer (on the slot's worker) and the file copy (on the station thread).
  std::function<Status(RunContext&)> WriteFileSystems = CreateFileSystems;
  std::function<Status(RunContext&)> CopyContent = tamblin::CopyContent;
};

// One drive's production run: bitmap, optional recovery of the last run's bad blocks,
// optional scan or format, the capacity check, the system area builder, and the finished
// text. Its outcome: finished; the file copy still to come (the drive reset for it);
// stopped; or failed with the failing step's status, whose red text is on the bar:
// kMsgUnusableFlashType before anything is sent, kMsgAllocationError, kMsgTooManyBadBlocks,
// or a step's own. A loader pass ends finished with its drive reset.
RunOutcome RunProduction(RunContext& run, const SequenceSteps& steps);

// The outcome of a run that ended with `status`: its verdict, its last text, and what it
// did to the drive as the slot's record holds it.
RunOutcome MakeRunOutcome(RunContext& run, Status status);

// What the drive presents to a host by the configuration sector the run wrote.
CarriedIdentity CarriedBy(std::span<const uint8_t, 512> config_sector);

// Block 0 and the system tables' 21 blocks: never usable for the zones.
inline constexpr uint32_t kSystemReserveBlocks = 22;

// The slot's blocks: chips x blocks per chip, plus the second area's blocks.
uint32_t SlotTotalBlocks(const SlotContext& slot);

// Why the slot's flash type cannot be produced with, or nothing when it can.
TableText UnusableGeometry(const SlotContext& slot);

// "Flash type cannot be used: " and why, in the station's table.
std::string UnusableFlashTypeText(const RunContext& run, const TableText& why);

}  // namespace tamblin
