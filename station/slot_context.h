#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "settings/production_settings.h"

namespace tamblin {

inline constexpr int kSlotCount = 14;

// Phase of a slot between production steps that span a drive reset.
enum class SlotPhase : uint8_t {
  Normal = 0,       // idle, identified, or in an ordinary production run
  LoaderPass = 1,   // identification ran a loader pass and reset the drive
  LoaderGone = 2,   // the loader-pass drive has left once; it is expected back
  CopyPending = 3,  // production done and the drive reset; files are copied on its return
};

// The run-time record of one slot. The station owns fourteen; the station thread and the
// slot's own worker touch it. The fields one thread writes while the other reads are
// atomics; everything else belongs to whichever thread the current step runs on.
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
  // What the next worker pass does; set on the station thread, cleared by the worker.
  std::atomic<uint8_t> ReviewRequest{0};  // the bad-block review
  std::atomic<uint8_t> InitRequest{0};    // initialise the drive
  uint32_t TotalBlocks = 0;
  uint32_t BadBlockCount = 0;
  std::atomic<SlotPhase> SlotState{SlotPhase::Normal};
  uint8_t SecondAreaLoaded = 0;
  uint8_t FlashTypeSearchStart = 0;
  uint8_t DirectStart = 0;  // identification itself started the sequence (loader pass)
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
  uint32_t DiskSizeBytes = 0;
  CodeTypeEntry CodeTypeCopy = {};
  FlashTypeEntry FlashTypeCopy = {};
  // Per-run storage, borrowed by the production run and released when its steps end.
  std::vector<uint16_t> MappingTable;
  std::vector<uint32_t> BadBlockBitmap;
  char DevicePath[kDevicePathSize] = {};

  // The status of the slot's last production run (0: it finished), behind its text in
  // reports; none before its first run. Its worker sets it when a run ends.
  std::optional<int32_t> LastRunStatus() const;
  void SetLastRunStatus(int32_t status) { last_run_status_ = status; }

  // Back to the all-zero record of start-up.
  void Reset();

 private:
  static constexpr int64_t kNoRun = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> last_run_status_{kNoRun};
};

}  // namespace tamblin
