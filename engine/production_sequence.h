#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/recovery.h"
#include "engine/scan.h"
#include "engine/system_area.h"
#include "station/station.h"
#include "station/status_text.h"
#include "zones/content_copy.h"
#include "zones/zone_writer.h"

namespace tamblin {

// The builder's result after a loader pass: the drive was reset for re-detection.
inline constexpr int32_t kBuilderLoaderPassDone = 1;

// The steps the sequence drives, each with the slot (and the run's bad-block bitmap): the
// engine's own and the zones' unless a test puts a stand-in for one of them.
struct SequenceSteps {
  std::function<int32_t(Station&, int, std::vector<uint32_t>&)> RecoverOldBadBlocks =
      tamblin::RecoverOldBadBlocks;
  std::function<int32_t(Station&, int, std::vector<uint32_t>&)> ScanAndFormat =
      tamblin::ScanAndFormat;
  // Returns 0 when done, kBuilderLoaderPassDone after a loader pass, else a failure.
  std::function<int32_t(Station&, int, std::vector<uint32_t>&)> BuildSystemArea =
      tamblin::BuildSystemArea;
  // The zone writer (on the slot's worker) and the file copy (on the station thread).
  std::function<int32_t(Station&, int)> WriteFileSystems = CreateFileSystems;
  std::function<int32_t(Station&, int)> CopyContent = tamblin::CopyContent;
};

// One drive's production run: bitmap, optional recovery of the last run's bad blocks,
// optional scan or format, the capacity check, the system area builder, and the finished
// text. Returns 0 on success (also after a loader pass or with the file copy pending), else
// the failing step's status, whose red text is on the bar: kMsgUnusableFlashType before
// anything is sent, kMsgAllocationError, kMsgTooManyBadBlocks, or a step's own.
int32_t RunProduction(Station& station, int slot, const SequenceSteps& steps);

// The slot's blocks: chips x blocks per chip, plus the second area's blocks.
uint32_t SlotTotalBlocks(const SlotContext& slot);

// Why the slot's flash type cannot be produced with, or nothing when it can.
TableText UnusableGeometry(const SlotContext& slot);

// "Flash type cannot be used: " and why, in the station's table.
std::string UnusableFlashTypeText(const Station& station, const TableText& why);

}  // namespace tamblin
