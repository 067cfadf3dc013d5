// Writes the sample firmware images of the virtual controller into a folder:
// vc_production.img (16 KB production code) and vc_scan.img (8 KB scan code).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "sim/firmware_image.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tamblin_sim_firmware FOLDER\n";
    return 2;
  }
  std::filesystem::path folder = argv[1];
  struct Sample {
    const char* Name;
    tamblin::sim::FirmwareKind Kind;
    uint32_t SizeKb;
  };
  const Sample samples[] = {{"vc_production.img", tamblin::sim::FirmwareKind::Production, 16},
                            {"vc_scan.img", tamblin::sim::FirmwareKind::Scan, 8}};
  for (const Sample& s : samples) {
    std::vector<uint8_t> image = tamblin::sim::BuildFirmwareImage(s.Kind, s.SizeKb);
    std::ofstream out(folder / s.Name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    if (!out) {
      std::cerr << "tamblin_sim_firmware: cannot write " << (folder / s.Name).string() << "\n";
      return 1;
    }
  }
  return 0;
}
