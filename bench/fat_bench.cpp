// FAT volume metadata: TFAT's image file against mkfs.fat on a sparse image file of the whole
// volume, for a 256 MiB FAT16 and 2 GiB and 32 GiB FAT32 volumes, same FAT type and cluster
// size, in the same run and the same folder (/tmp). Target: TFAT no slower than mkfs.fat.
// Wall-clock time: mkfs.fat works in a child process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "volume/tfat.h"

namespace tamblin {
namespace {

namespace fs = std::filesystem;

struct Volume {
  const char* Name;
  uint32_t Sectors;
};

constexpr Volume kVolumes[] = {
    {"256MiB_FAT16", 256u << 11},
    {"2GiB_FAT32", 2u << 21},
    {"32GiB_FAT32", 32u << 21},
};

fs::path BenchFile(const char* what) {
  return fs::path("/tmp") /
         ("tamblin_fat_bench_" + std::string(what) + "_" + std::to_string(::getpid()) + ".img");
}

void TfatImage(benchmark::State& state, Volume volume) {
  fs::path file = BenchFile("tfat");
  uint64_t bytes = 0;
  for (auto _ : state) {
    TFAT fat(volume.Sectors, file, kBootModeNone, "TAMBLIN", 512);
    bytes = fat.CreateImage();
    if (bytes == 0) {
      state.SkipWithError("CreateImage failed");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
  TFAT fat(volume.Sectors, file, kBootModeNone, "TAMBLIN", 512);
  state.counters["image_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetLabel(std::string(FatTypeName(fat.FatType())) + ", " +
                 std::to_string(fat.SectorsPerCluster()) + " sectors per cluster");
  std::error_code ec;
  fs::remove(file, ec);
}

void MkfsFat(benchmark::State& state, Volume volume) {
  TFAT same(volume.Sectors, "unused", kBootModeNone, "TAMBLIN", 512);
  fs::path file = BenchFile("mkfs");
  std::error_code ec;
  {
    // A sparse file of the volume's size, as a zone would be.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(uint64_t{volume.Sectors} * 512)) != 0) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("cannot make the sparse image file");
      return;
    }
    ::close(fd);
  }
  std::vector<std::string> argv = {"mkfs.fat",
                                   "-F",
                                   same.FatType() == kFatType32 ? "32" : "16",
                                   "-s",
                                   std::to_string(same.SectorsPerCluster()),
                                   "-n",
                                   "TAMBLIN",
                                   file.string()};
  for (auto _ : state) {
    if (testing::RunTool(argv, "/dev/null") != 0) {
      state.SkipWithError("mkfs.fat failed or is missing");
      break;
    }
  }
  state.SetLabel(std::string(FatTypeName(same.FatType())) + ", " +
                 std::to_string(same.SectorsPerCluster()) + " sectors per cluster");
  fs::remove(file, ec);
}

int Register() {
  for (const Volume& v : kVolumes) {
    benchmark::RegisterBenchmark((std::string("TFAT/") + v.Name).c_str(), TfatImage, v)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("mkfs.fat/") + v.Name).c_str(), MkfsFat, v)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}

[[maybe_unused]] const int kRegistered = Register();

}  // namespace
}  // namespace tamblin

BENCHMARK_MAIN();
