#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "station/run_context.h"
#include "station/status.h"
#include "station/status_text.h"

// The controller's system area: block 0 (configuration sector, code image, block list), the
// SYSINFO record, two copies of the mapping table and the empty-block table. The builder
// gives the good blocks their roles, builds the records in the slot's record and writes them.
namespace tamblin {

inline constexpr uint32_t kImageBytes = 256 * 1024;  // the writer's block images
inline constexpr uint32_t kImageSectors = kImageBytes / 512;
inline constexpr uint32_t kSystemReserve = 22;  // block 0 and 21 system blocks

// The configuration sector's LED bytes (config_sector::kLedStatus, kWorkLed) by LedStatus
// ("OFF", "ON") and by WorkLed ("2Hz" to "12Hz").
inline constexpr uint8_t kLedStatusCodes[2] = {0x20, 0x00};
inline constexpr uint8_t kWorkLedCodes[6] = {236, 118, 81, 59, 48, 36};

// The code image's speed marker; the byte after it is patched.
inline constexpr uint8_t kSpeedMarker[4] = {0x90, 0xEE, 0xB5, 0x74};

// SystemBlockTable words.
namespace sbt {
inline constexpr int kInfo = 0;
inline constexpr int kSpareInfo = 1;
inline constexpr int kFirst = 2;
inline constexpr int kListMarker = 3;
inline constexpr int kSysInfoHead = 4;
inline constexpr int kLogicalBlocks = 5;
inline constexpr int kMpt1 = 6;
inline constexpr int kMpt2 = 7;
inline constexpr int kEptHead = 9;
inline constexpr int kEmptyFirst = 10;
inline constexpr int kEmptyLast = 25;
inline constexpr int kEptTail = 26;
inline constexpr int kOldUsable = 27;
}  // namespace sbt

// The loader pass's serial number.
inline constexpr const char* kLoaderSerial = "2008010100000001";

// Sectors per block of the slot's first area.
uint32_t SectorsPerBlock(const SlotContext& slot);

// Sets the table's initial words (word 5 from UsableBlocks - ReservedBlocks).
void InitSystemBlockTable(SlotContext& slot);

// Gives the good blocks (clear in the bitmap, block 0 excepted) in ascending order to
// words 2, 0, 1, 6, 7, 10-25 and then to the MappingTable, which must hold UsableBlocks
// entries. Returns the number of good blocks found beyond the 21 system blocks, or -1
// when fewer than 21 were found.
int64_t AssignBlocks(SlotContext& slot, const std::vector<uint32_t>& bitmap);

// Fills the slot's ConfigSector and zone sizes from its SettingsCopy, FlashTypeCopy,
// UsableBlocks and SerialText, the serial as the drive is to carry it (a loader pass writes
// the loader's serial and no zones). `language` is the string descriptor 0 language id.
// Returns why the zones cannot be laid out (nothing was built for writing then), or
// nothing.
TableText BuildConfigSector(SlotContext& slot, uint16_t language, bool loader = false);

// Patches the byte after the first speed marker that starts below size - 5; false when the
// image has no marker.
bool PatchCodeImage(std::span<uint8_t> image, uint8_t speed);

// The end-of-code marker's page for a code image of `kb` KB.
uint32_t CodeEndPage(uint32_t kb, uint32_t sectors_per_page);

// Why block 0, the mapping table or the code image cannot be laid out for this slot with
// the plan's flash row and code image, or nothing. Checked before anything is written.
TableText SystemAreaProblem(const RunPlan& plan, const SlotContext& slot);

// The builder: block roles, records, system data, then file systems. A loader pass, and a
// run whose files are copied after a reset, end with the drive reset (the run's
// ResetAskedFor says which). Returns Ok or the status of the first failed step (its red text
// on the bar): kMsgSystemAreaInvalid, with the reason shown, when the area does not fit the
// flash type or the settings and nothing was written.
Status BuildSystemArea(RunContext& run, std::vector<uint32_t>& bitmap);

}  // namespace tamblin
