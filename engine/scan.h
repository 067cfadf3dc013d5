#pragma once

#include <cstdint>
#include <vector>

#include "station/run_context.h"
#include "station/status.h"
#include "station/status_text.h"

// Scanning and formatting the whole flash of a slot, recording bad blocks in its bitmap
// (bit g of word g / 32 set = global block g bad), its count and its tree node. Runs on the
// slot's worker thread, only for low-level and fast formats.
//
// Every variant returns 0 after a complete run, kMsgCancel when stopped, otherwise the status
// of the failing command (its red text shown).
namespace tamblin {

// Chooses the variant by the slot's FormatMode and ScanLevel. A flash type whose blocks per
// scan step are outside 1 to 16 cannot be scanned: refused with a red text before anything
// is sent (kMsgScanError).
Status ScanAndFormat(RunContext& run, std::vector<uint32_t>& bitmap);

// Why a low-level format cannot scan this flash type (its blocks per scan step), or nothing.
TableText ScanStepProblem(const FlashTypeEntry& type);

int32_t FastFormat(RunContext& job, std::vector<uint32_t>& bitmap);
int32_t ScanMode1(RunContext& job, std::vector<uint32_t>& bitmap);
int32_t ScanMode2(RunContext& job, std::vector<uint32_t>& bitmap);
int32_t ScanMode3(RunContext& job, std::vector<uint32_t>& bitmap);
int32_t ScanMode4(RunContext& job, std::vector<uint32_t>& bitmap);
int32_t ScanMode5(RunContext& job, std::vector<uint32_t>& bitmap);

inline bool BitSet(const std::vector<uint32_t>& bitmap, uint32_t block) {
  return block / 32 < bitmap.size() && (bitmap[block / 32] >> (block % 32) & 1);
}
inline void SetBit(std::vector<uint32_t>& bitmap, uint32_t block) {
  if (block / 32 < bitmap.size()) bitmap[block / 32] |= 1u << (block % 32);
}

}  // namespace tamblin
