#pragma once

// A settings record that the station's check passes: the sample firmware as code types 0
// and 1, one flash type of the virtual drives' kind, detection on, one zone, a USB ID.
#include <filesystem>

#include "settings/production_settings.h"
#include "settings/settings_file.h"
#include "tests/support/code_types.h"

namespace tamblin::testing {

inline void MakeReadySettings(ProductionSettings& s, int blocks_per_chip = 256) {
  s.ApplyNewStationDefaults();
  SetSampleCode(s, 0, sim::FirmwareKind::Production, 16);
  SetSampleCode(s, 1, sim::FirmwareKind::Scan, 8);
  FlashTypeEntry& f = s.FlashTypes[0];
  f.SetFlashName("Virtual SLC");
  f.SetMainFlashId(0xECDA1095);
  f.SetBlocksPerChip(blocks_per_chip);
  f.SetPagesPerBlock(64);
  f.SetSectorsPerPage(4);
  f.SetBlocksPerScanStep(1);
  f.SetCodeTypeIndex(0);
  f.SetScanCodeIndex(1);
  f.SetReservedBlocks(4);
  ProductionOptions& o = s.Options;
  o.SetFormatMode(2);
  o.SetKeepOldBadBlocks(1);
  o.SetZone1Percent(100);
  o.SetZoneCount(1);
  o.SetZone1Type(128);
  o.SetVendorIdText("0x1E3D");
  o.SetProductIdText("0x0001");
}

inline bool WriteReadyStation(const std::filesystem::path& folder) {
  auto s = ProductionSettings::Create();
  MakeReadySettings(*s);
  return SaveSettings(*s, folder / kSettingsFileName);
}

}  // namespace tamblin::testing
