// FAT volume metadata as an operator makes it: `tamblin fat build` against mkfs.fat, each a
// whole process, for a 256 MiB FAT16 and 2 GiB and 32 GiB FAT32 volumes, same FAT type and
// cluster size, in the same run and the same folder (/tmp). Each run makes its volume file
// anew and leaves it durable, name included: tamblin writes a new file, syncs it, renames it
// over the last one and syncs the folder; mkfs.fat makes its file with -C after the last one
// is removed, and the bench syncs the file and the folder after it ends (it syncs neither).
// Target: tamblin at most half mkfs.fat's time.
// The floor is what no formatter can avoid at the same durability: a process that does
// nothing (/bin/true) plus the file's writes and flushes (tamblin's builder, in-process).
// Where the floor exceeds half mkfs.fat's time, the target cannot be met.
// Wall-clock time.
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

bool Sync(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void TamblinFatBuild(benchmark::State& state, Volume volume) {
  fs::path file = BenchFile("tamblin");
  const std::vector<std::string> argv = {
      TAMBLIN_CLI_PATH, "fat",     "build", "--sectors",  std::to_string(volume.Sectors),
      "--label",        "TAMBLIN", "-o",    file.string()};
  for (auto _ : state) {
    if (testing::RunTool(argv, "/dev/null") != 0) {
      state.SkipWithError("tamblin fat build failed");
      break;
    }
  }
  TFAT fat(volume.Sectors, file, kBootModeNone, "TAMBLIN", 512);
  state.SetLabel(std::string(FatTypeName(fat.FatType())) + ", " +
                 std::to_string(fat.SectorsPerCluster()) + " sectors per cluster");
  std::error_code ec;
  fs::remove(file, ec);
}

void Floor(benchmark::State& state, Volume volume) {
  fs::path file = BenchFile("floor");
  const std::vector<std::string> argv = {"/bin/true"};
  TFAT fat(volume.Sectors, file, kBootModeNone, "TAMBLIN", 512);
  for (auto _ : state) {
    if (testing::RunTool(argv, "/dev/null") != 0 || fat.CreateImage() == 0) {
      state.SkipWithError("/bin/true or the in-process build failed");
      break;
    }
  }
  std::error_code ec;
  fs::remove(file, ec);
}

void MkfsFat(benchmark::State& state, Volume volume) {
  TFAT same(volume.Sectors, "unused", kBootModeNone, "TAMBLIN", 512);
  fs::path file = BenchFile("mkfs");
  std::error_code ec;
  // -C makes the file, sparse, of the volume's size in KiB.
  std::vector<std::string> argv = {"mkfs.fat",    "-C",
                                   "-F",          same.FatType() == kFatType32 ? "32" : "16",
                                   "-s",          std::to_string(same.SectorsPerCluster()),
                                   "-n",          "TAMBLIN",
                                   file.string(), std::to_string(volume.Sectors / 2)};
  for (auto _ : state) {
    fs::remove(file, ec);
    if (testing::RunTool(argv, "/dev/null") != 0 || !Sync(file) || !Sync(file.parent_path())) {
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
    benchmark::RegisterBenchmark((std::string("tamblin_fat_build/") + v.Name).c_str(),
                                 TamblinFatBuild, v)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("mkfs.fat/") + v.Name).c_str(), MkfsFat, v)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("floor/") + v.Name).c_str(), Floor, v)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}

[[maybe_unused]] const int kRegistered = Register();

}  // namespace
}  // namespace tamblin

BENCHMARK_MAIN();
