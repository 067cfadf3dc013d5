#pragma once

// The benches' drives: in loader mode with the scan code already, as after a loader pass,
// so that "start all" goes straight to production.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "sim/firmware_image.h"
#include "sim/virtual_drive.h"
#include "tests/sim/system_area.h"

namespace tamblin::bench {

inline constexpr uint32_t kBenchChipId = 0xECDA1095;  // as the library stores it

// `blocks` blocks of 64 pages of 4 sectors, three factory bad blocks, and its own USB
// serial (drives with the same serial would be refused as duplicates). Kept in `folder`
// when one is given, in memory otherwise.
inline std::shared_ptr<sim::VirtualDrive> LoaderDrive(uint32_t blocks, const std::string& serial,
                                                      const std::filesystem::path& folder = {}) {
  sim::DriveDescription d;
  d.ChipIds = {{0xEC, 0xDA, 0x10, 0x95, 0x44, 0, 0, 0}};
  d.BlocksPerChip = blocks;
  d.PagesPerBlock = 64;
  d.SectorsPerPage = 4;
  d.FactoryBadBlocks = {7, 100, blocks - 3};
  d.Serial = serial;
  std::shared_ptr<sim::VirtualDrive> drive;
  if (folder.empty()) {
    drive = std::make_shared<sim::VirtualDrive>(d);
  } else {
    std::string error;
    drive = sim::VirtualDrive::Create(folder, d, &error);
    if (!drive) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(2);
    }
  }
  sim::testing::Host host(*drive);
  sim::testing::SystemAreaSpec spec;
  spec.Loader = true;
  spec.Code = sim::BuildFirmwareImage(sim::FirmwareKind::Scan, 8);
  sim::testing::WriteSystemArea(host, drive->Geometry(), drive->BadBlocks(), spec);
  drive->Reset();
  return drive;
}

}  // namespace tamblin::bench
