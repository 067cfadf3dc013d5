#pragma once

// A code-type row holding one of the sample firmware images, as "library code load" leaves
// it.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "settings/production_settings.h"
#include "sim/firmware_image.h"

namespace tamblin::testing {

inline void SetSampleCode(ProductionSettings& settings, int row, sim::FirmwareKind kind,
                          uint32_t kb) {
  std::vector<uint8_t> image = sim::BuildFirmwareImage(kind, kb);
  CodeTypeEntry& entry = settings.CodeTypes[row];
  entry.SetCodeName(kind == sim::FirmwareKind::Scan ? "Scan" : "Production");
  entry.SetCodeLength(static_cast<uint8_t>(kb));
  std::copy(image.begin(), image.end(), entry.CodeImage().begin());
}

}  // namespace tamblin::testing
