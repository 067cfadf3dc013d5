#include "station/slot_context.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tamblin {
namespace {

static_assert(std::atomic<int32_t>::is_always_lock_free);
static_assert(std::atomic<uint8_t>::is_always_lock_free);
static_assert(std::atomic<SlotPhase>::is_always_lock_free);

TEST(SlotContext, ResetGivesTheStartUpRecord) {
  SlotContext slot;
  slot.DeviceHandle = 7;
  slot.DriveLetter[0] = 'E';
  slot.RunFlag = 1;
  slot.ElapsedSeconds = 99;
  slot.SlotState = SlotPhase::CopyPending;
  slot.TotalBlocks = 4096;
  std::strcpy(slot.StatusText, "Finished");
  std::strcpy(slot.DevicePath, "\\\\?\\usbstor#disk");
  slot.SettingsCopy.SetFlashCount(2);
  slot.FlashTypeCopy.SetBlocksPerChip(4096);
  slot.BadBlockBitmap.assign(128, 0xFFFFFFFF);
  slot.MappingTable.assign(4096, 1);

  slot.Reset();

  EXPECT_EQ(slot.DeviceHandle, 0);
  EXPECT_EQ(slot.DriveLetter[0], 0);
  EXPECT_EQ(slot.RunFlag, 0);
  EXPECT_EQ(slot.ElapsedSeconds, 0);
  EXPECT_EQ(slot.SlotState, SlotPhase::Normal);
  EXPECT_EQ(slot.TotalBlocks, 0u);
  EXPECT_EQ(slot.StatusText[0], 0);
  EXPECT_EQ(slot.DevicePath[0], 0);
  EXPECT_EQ(slot.SettingsCopy.FlashCount(), 0);
  EXPECT_EQ(slot.FlashTypeCopy.BlocksPerChip(), 0);
  EXPECT_TRUE(slot.BadBlockBitmap.empty());
  EXPECT_TRUE(slot.MappingTable.empty());
}

}  // namespace
}  // namespace tamblin
