/*
 * Clears a slot's working record field by field, since its atomics rule out assigning a fresh
 * SlotContext; a new field therefore needs its own line here. DeviceHandle is only set to 0, not
 * closed.
 */
#include "station/slot_context.h"

#include <cstring>

namespace tamblin {

void SlotContext::Reset() {
  DeviceHandle = 0;
  std::memset(DriveLetter, 0, sizeof DriveLetter);
  RunFlag = 0;
  ElapsedSeconds = 0;
  TreeNode = 0;
  TotalBlocks = 0;
  BadBlockCount = 0;
  SecondAreaLoaded = 0;
  FlashTypeSearchStart = 0;
  ChipCount = 0;
  FlashTypeIndex = 0;
  IdReadStatus = 0;
  std::memset(StatusText, 0, sizeof StatusText);
  std::memset(SerialText, 0, sizeof SerialText);
  UsableBlocks = 0;
  Zone1Blocks = Zone2Blocks = Zone3Blocks = PrivateZoneBlocks = 0;
  SettingsCopy = {};
  std::memset(ConfigSector, 0, sizeof ConfigSector);
  std::memset(SystemBlockTable, 0, sizeof SystemBlockTable);
  DiskSizeBytes = 0;
  CodeTypeCopy = {};
  FlashTypeCopy = {};
  MappingTable.clear();
  // clear() alone keeps the capacity; shrink_to_fit() asks for the memory to be given back.
  MappingTable.shrink_to_fit();
  BadBlockBitmap.clear();
  BadBlockBitmap.shrink_to_fit();
  std::memset(DevicePath, 0, sizeof DevicePath);
}

}  // namespace tamblin
