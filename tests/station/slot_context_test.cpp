/*
 * Checks that Reset brings a used SlotContext back to the state of a newly built one. The test
 * runs ExpectStartUpRecord on a fresh record, gives every field that helper compares a different
 * value, calls Reset and runs the helper again. The first pass proves the expected values on a new
 * record, so a failure only in the second points at Reset. The comparisons and the assignments are
 * two lists kept in step by hand.
 */
#include "station/slot_context.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tamblin {
namespace {

// Checked by the compiler, so a platform where these atomics could need a lock fails the build,
// not a test run.
static_assert(std::atomic<int32_t>::is_always_lock_free);
static_assert(std::atomic<uint8_t>::is_always_lock_free);

// A field added to the record changes its size: this test must then set it and compare it
// too, or Reset may leave it behind.
static_assert(sizeof(SlotContext) == 26'272, "compare the new field below");

// Every field of `slot` as start-up has it.
void ExpectStartUpRecord(const SlotContext& slot) {
  // Arrays are compared with another new record over their full size, so bytes left behind a
  // text's terminator count as a difference too.
  const SlotContext zero;
  EXPECT_EQ(slot.DeviceHandle, 0);
  EXPECT_EQ(std::memcmp(slot.DriveLetter, zero.DriveLetter, sizeof zero.DriveLetter), 0);
  EXPECT_EQ(slot.RunFlag, 0);
  EXPECT_EQ(slot.ElapsedSeconds, 0);
  EXPECT_EQ(slot.TreeNode, 0u);
  EXPECT_EQ(slot.TotalBlocks, 0u);
  EXPECT_EQ(slot.BadBlockCount, 0u);
  EXPECT_EQ(slot.SecondAreaLoaded, 0);
  EXPECT_EQ(slot.FlashTypeSearchStart, 0);
  EXPECT_EQ(slot.ChipCount, 0);
  EXPECT_EQ(slot.FlashTypeIndex, 0);
  EXPECT_EQ(slot.IdReadStatus, 0);
  EXPECT_EQ(std::memcmp(slot.StatusText, zero.StatusText, sizeof zero.StatusText), 0);
  EXPECT_EQ(std::memcmp(slot.SerialText, zero.SerialText, sizeof zero.SerialText), 0);
  EXPECT_EQ(slot.UsableBlocks, 0);
  EXPECT_EQ(slot.Zone1Blocks, 0u);
  EXPECT_EQ(slot.Zone2Blocks, 0u);
  EXPECT_EQ(slot.Zone3Blocks, 0u);
  EXPECT_EQ(slot.PrivateZoneBlocks, 0u);
  EXPECT_EQ(std::memcmp(slot.SettingsCopy.Bytes, zero.SettingsCopy.Bytes, ProductionOptions::kSize),
            0);
  EXPECT_EQ(std::memcmp(slot.ConfigSector, zero.ConfigSector, sizeof zero.ConfigSector), 0);
  EXPECT_EQ(std::memcmp(slot.SystemBlockTable, zero.SystemBlockTable, sizeof zero.SystemBlockTable),
            0);
  EXPECT_EQ(slot.DiskSizeBytes, 0u);
  EXPECT_EQ(std::memcmp(slot.CodeTypeCopy.Bytes, zero.CodeTypeCopy.Bytes, CodeTypeEntry::kSize), 0);
  EXPECT_EQ(std::memcmp(slot.FlashTypeCopy.Bytes, zero.FlashTypeCopy.Bytes, FlashTypeEntry::kSize),
            0);
  EXPECT_TRUE(slot.MappingTable.empty());
  // clear() empties a vector but keeps its capacity, so this holds only if Reset also releases the
  // storage.
  EXPECT_EQ(slot.MappingTable.capacity(), 0u) << "a run's table is given back";
  EXPECT_TRUE(slot.BadBlockBitmap.empty());
  EXPECT_EQ(slot.BadBlockBitmap.capacity(), 0u);
  EXPECT_EQ(std::memcmp(slot.DevicePath, zero.DevicePath, sizeof zero.DevicePath), 0);
}

TEST(SlotContext, ResetGivesTheStartUpRecord) {
  SlotContext slot;
  ExpectStartUpRecord(slot);

  slot.DeviceHandle = 7;
  slot.DriveLetter[0] = 'E';
  slot.RunFlag = 1;
  slot.ElapsedSeconds = 99;
  slot.TreeNode = 12;
  slot.TotalBlocks = 4096;
  slot.BadBlockCount = 3;
  slot.SecondAreaLoaded = 1;
  slot.FlashTypeSearchStart = 2;
  slot.ChipCount = 2;
  slot.FlashTypeIndex = 5;
  slot.IdReadStatus = 0x30000;
  std::strcpy(slot.StatusText, "Finished");
  std::strcpy(slot.SerialText, "0123456789ABCDEF");
  slot.UsableBlocks = 4000;
  slot.Zone1Blocks = 1;
  slot.Zone2Blocks = 2;
  slot.Zone3Blocks = 3;
  slot.PrivateZoneBlocks = 4;
  std::memset(slot.SettingsCopy.Bytes, 0x5A, ProductionOptions::kSize);
  std::memset(slot.ConfigSector, 0xAA, sizeof slot.ConfigSector);
  std::memset(slot.SystemBlockTable, 0xFF, sizeof slot.SystemBlockTable);
  slot.DiskSizeBytes = 1u << 30;
  std::memset(slot.CodeTypeCopy.Bytes, 0x11, CodeTypeEntry::kSize);
  std::memset(slot.FlashTypeCopy.Bytes, 0x22, FlashTypeEntry::kSize);
  slot.MappingTable.assign(4096, 1);
  // 128 values of 32 set bits make 4096 bits, as many as the 4096 given to TotalBlocks.
  slot.BadBlockBitmap.assign(128, 0xFFFFFFFF);
  std::strcpy(slot.DevicePath, "\\\\?\\usbstor#disk");

  slot.Reset();
  ExpectStartUpRecord(slot);
}

}  // namespace
}  // namespace tamblin
