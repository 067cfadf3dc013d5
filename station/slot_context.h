#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "settings/production_settings.h"

namespace tamblin {

inline constexpr int kSlotCount = 14;

// The working record of one slot: what the current step of its drive needs and leaves for
// the next. The station owns fourteen. The slot's life (bound, running, away...) is not
// here but in the station's SlotLife. While the slot's worker runs, the record is the
// worker's; the station thread touches only RunFlag (to stop) and ElapsedSeconds (the
// clock), which are atomics, and takes the record back when the run has ended.
struct SlotContext {
  static constexpr std::size_t kDevicePathSize = 200;  // 199 characters and a zero
  static constexpr std::size_t kStatusTextSize = 128;
  static constexpr std::size_t kSerialTextSize = 17;  // 16 characters and a zero
  static constexpr int kSystemBlockTableEntries = 28;

  // Open handle of the drive's device path; -1 or 0 means not open.
  std::atomic<int32_t> DeviceHandle{0};
  // Letter of the bound volume and a zero; empty when the slot is free.
  char DriveLetter[2] = {};
  // 1 while a production run goes on; 0 when idle or when a stop was requested.
  std::atomic<uint8_t> RunFlag{0};
  // Seconds since the slot was started, counted by the station's clock.
  std::atomic<int32_t> ElapsedSeconds{0};
  // The slot's root node in the bad-block tree; 0 = none.
  uint32_t TreeNode = 0;
  uint32_t TotalBlocks = 0;
  uint32_t BadBlockCount = 0;
  uint8_t SecondAreaLoaded = 0;
  uint8_t FlashTypeSearchStart = 0;
  uint8_t ChipCount = 0;
  int32_t FlashTypeIndex = 0;
  // Why the last identification could not read the flash's ID (a command status); 0 when
  // it could. A start shows this cause rather than "no flash type".
  int32_t IdReadStatus = 0;
  // The slot's progress and result texts are formatted here before they go to its bar.
  char StatusText[kStatusTextSize] = {};
  char SerialText[kSerialTextSize] = {};
  int32_t UsableBlocks = 0;
  uint32_t Zone1Blocks = 0;
  uint32_t Zone2Blocks = 0;
  uint32_t Zone3Blocks = 0;
  uint32_t PrivateZoneBlocks = 0;
  ProductionOptions SettingsCopy = {};
  uint8_t ConfigSector[512] = {};
  uint16_t SystemBlockTable[kSystemBlockTableEntries] = {};
  // Whole: drives past 4 GiB are made.
  uint64_t DiskSizeBytes = 0;
  CodeTypeEntry CodeTypeCopy = {};
  FlashTypeEntry FlashTypeCopy = {};
  // Per-run storage, borrowed by the production run and released when its steps end.
  std::vector<uint16_t> MappingTable;
  std::vector<uint32_t> BadBlockBitmap;
  char DevicePath[kDevicePathSize] = {};

  // Back to the all-zero record of start-up.
  void Reset();
};

}  // namespace tamblin
