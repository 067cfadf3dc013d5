// Virtual drive speed and memory.
//
// Throughput: 64 KB raw reads ("R") and write-then-read-back ("W" then "R") through
// VirtualDrive::Execute, against a plain memcpy of the same bytes from a region of the same
// size, in the same run. Targets: reads at least 1/2 of memcpy, write+read-back at least 1/4.
// Memory: fourteen 4 GiB drives after a full erase and a small write, under 64 MB.
// The "Kept" variants run the same on a drive kept in a folder (its flash goes to files as
// it changes), and the fast format's erase of every block, one command a block, on both.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "sim/virtual_drive.h"

namespace tamblin::sim {
namespace {

constexpr uint32_t kChunk = 64 * 1024;
constexpr uint32_t kSectors = kChunk / 512;
constexpr uint32_t kBlockSectors = 512;  // 128 pages of 2 KB
constexpr uint32_t kRegionBlocks = 64;   // 16 MB of written data
constexpr uint32_t kRegionChunks = kRegionBlocks * kBlockSectors / kSectors;

DriveDescription FourGigabytes() {
  DriveDescription d;
  d.ChipIds = {{0xAD, 0xD5, 0x14, 0xB6, 0x44, 0, 0, 0}, {0xAD, 0xD5, 0x14, 0xB6, 0x44, 0, 0, 0}};
  d.BlocksPerChip = 8192;
  d.PagesPerBlock = 128;
  d.SectorsPerPage = 4;
  return d;
}

std::vector<uint8_t> RawCdb(uint8_t op, char letter, uint32_t sector) {
  std::vector<uint8_t> c(14, 0);
  c[0] = op;
  StoreBe32(&c[2], sector);
  c[6] = op == 0x28 ? 0x88 : 0;
  StoreBe16(&c[7], kSectors);
  c[11] = static_cast<uint8_t>(letter);
  return c;
}

bool Ok(const platform::ScsiResult& r) { return r.Category == platform::ScsiCategory::Good; }

// A drive in memory, or kept in a folder of its own under /tmp (removed afterwards).
struct Rig {
  explicit Rig(bool kept = false) : Data(kChunk), Out(kChunk) {
    if (kept) {
      char tmpl[] = "/tmp/tamblin-sim-bench-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) std::abort();
      Folder = tmpl;
      std::string error;
      Owned = VirtualDrive::Create(Folder / "drive", FourGigabytes(), &error);
      if (!Owned) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::abort();
      }
    } else {
      Owned = std::make_unique<VirtualDrive>(FourGigabytes());
    }
    for (size_t i = 0; i < Data.size(); ++i) Data[i] = static_cast<uint8_t>(i * 7 + 3);
    for (uint32_t c = 0; c < kRegionChunks; ++c) Write(c);
  }
  ~Rig() {
    Owned.reset();
    if (!Folder.empty()) std::filesystem::remove_all(Folder);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  bool Send(const std::vector<uint8_t>& cdb, platform::DataDirection dir, uint8_t* buffer,
            uint32_t bytes) {
    platform::ScsiRequest r;
    r.Cdb = cdb;
    r.Direction = dir;
    r.Buffer = buffer;
    r.ByteCount = bytes;
    r.TimeoutSeconds = 5;
    return Ok(Owned->Execute(r));
  }
  bool Read(uint32_t chunk) {
    return Send(RawCdb(0x28, 'R', chunk * kSectors), platform::DataDirection::In, Out.data(),
                kChunk);
  }
  bool Write(uint32_t chunk) {
    return Send(RawCdb(0x2A, 'W', chunk * kSectors), platform::DataDirection::Out, Data.data(),
                kChunk);
  }
  bool Erase(uint32_t block) {
    std::vector<uint8_t> c(15, 0);
    c[0] = 0x04;
    c[1] = 0x17;
    StoreBe16(&c[3], static_cast<uint16_t>(block));
    StoreBe16(&c[7], 1);
    c[11] = 'L';
    return Send(c, platform::DataDirection::In, nullptr, 0);
  }
  // One write-then-read-back of chunk c, erasing its block first when it starts one.
  bool WriteBack(uint32_t c) {
    if ((c * kSectors) % kBlockSectors == 0 && !Erase(c * kSectors / kBlockSectors)) return false;
    return Write(c) && Read(c) && std::memcmp(Out.data(), Data.data(), 16) == 0;
  }
  std::filesystem::path Folder;
  std::unique_ptr<VirtualDrive> Owned;
  std::vector<uint8_t> Data, Out;
};

// memcpy of 64 KB pieces from a 16 MB region: the bytes the drive's reads move.
struct MemcpyRig {
  MemcpyRig() : Region(size_t{kRegionChunks} * kChunk, 0x5A), Out(kChunk) {}
  void Copy(uint32_t c) {
    std::memcpy(Out.data(), Region.data() + size_t{c} * kChunk, kChunk);
    benchmark::DoNotOptimize(Out.data());
    benchmark::ClobberMemory();
  }
  std::vector<uint8_t> Region, Out;
};

void BmMemcpy64K(benchmark::State& state) {
  MemcpyRig m;
  uint32_t c = 0;
  for (auto _ : state) m.Copy(c++ % kRegionChunks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}
BENCHMARK(BmMemcpy64K);

void BmRawRead64K(benchmark::State& state) {
  Rig rig;
  uint32_t c = 0;
  for (auto _ : state) {
    if (!rig.Read(c++ % kRegionChunks)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}
BENCHMARK(BmRawRead64K);

void BmWriteThenReadBack64K(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  uint32_t c = 0;
  for (auto _ : state) {
    if (!rig.WriteBack(c++ % kRegionChunks)) state.SkipWithError("write/read-back failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}
BENCHMARK(BmWriteThenReadBack64K)->ArgName("kept")->Arg(0)->Arg(1);

// The fast format's erases: every block of the drive, one "L" command a block, after a
// write of 16 MB (the Rig's region), so the kept drive also gives that space back.
void BmEraseEveryBlock(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  const uint32_t blocks = FourGigabytes().Geometry().TotalBlocks();
  for (auto _ : state) {
    for (uint32_t b = 0; b < blocks; ++b) {
      if (!rig.Erase(b)) state.SkipWithError("erase failed");
    }
    state.PauseTiming();
    for (uint32_t c = 0; c < kRegionChunks; ++c) rig.Write(c);
    state.ResumeTiming();
  }
  state.counters["seconds_per_erase"] = benchmark::Counter(
      blocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BmEraseEveryBlock)->ArgName("kept")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The ratios of the targets, measured side by side in one run.
void BmRatioToMemcpy(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  MemcpyRig m;
  using Clock = std::chrono::steady_clock;
  double memcpy_ns = 0, read_ns = 0, write_back_ns = 0;
  const uint32_t rounds = kRegionChunks * 4;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < rounds; ++i) m.Copy(i % kRegionChunks);
    auto t1 = Clock::now();
    for (uint32_t i = 0; i < rounds; ++i) rig.Read(i % kRegionChunks);
    auto t2 = Clock::now();
    for (uint32_t i = 0; i < rounds; ++i) rig.WriteBack(i % kRegionChunks);
    auto t3 = Clock::now();
    memcpy_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    read_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    write_back_ns += std::chrono::duration<double, std::nano>(t3 - t2).count();
  }
  double bytes = static_cast<double>(state.iterations()) * rounds * kChunk;
  state.counters["memcpy_GBps"] = bytes / memcpy_ns;
  state.counters["read_GBps"] = bytes / read_ns;
  state.counters["writeback_GBps"] = bytes / write_back_ns;
  state.counters["read_vs_memcpy"] = memcpy_ns / read_ns;             // target >= 0.5
  state.counters["writeback_vs_memcpy"] = memcpy_ns / write_back_ns;  // target >= 0.25
}
BENCHMARK(BmRatioToMemcpy)
    ->ArgName("kept")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

// Fourteen 4 GiB drives, each erased in full and then given 64 KB. Run it alone
// (--benchmark_filter=Fourteen) for a clean resident-size figure: memory freed by earlier
// benchmarks stays with the process and hides the growth.
void BmFourteenDrivesMemory(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t before = ResidentBytes();
    std::vector<std::unique_ptr<VirtualDrive>> drives;
    uint64_t accounted = 0;
    for (int i = 0; i < 14; ++i) {
      auto drive = std::make_unique<VirtualDrive>(FourGigabytes());
      for (uint32_t b = 0; b < 16384; b += 4096) {
        std::vector<uint8_t> c(15, 0);
        c[0] = 0x04;
        c[1] = 0x17;
        StoreBe16(&c[3], static_cast<uint16_t>(b));
        StoreBe16(&c[7], 4096);
        c[11] = 'L';
        platform::ScsiRequest r;
        r.Cdb = c;
        if (!Ok(drive->Execute(r))) state.SkipWithError("erase failed");
      }
      std::vector<uint8_t> data(kChunk, 0x42);
      platform::ScsiRequest w;
      auto cdb = RawCdb(0x2A, 'W', 4096);
      w.Cdb = cdb;
      w.Direction = platform::DataDirection::Out;
      w.Buffer = data.data();
      w.ByteCount = kChunk;
      if (!Ok(drive->Execute(w))) state.SkipWithError("write failed");
      accounted += drive->StoredBytes();
      drives.push_back(std::move(drive));
    }
    uint64_t after = ResidentBytes();
    state.counters["rss_growth_MB"] = static_cast<double>(after - before) / (1 << 20);
    state.counters["rss_total_MB"] = static_cast<double>(after) / (1 << 20);      // whole process
    state.counters["accounted_MB"] = static_cast<double>(accounted) / (1 << 20);  // < 64
  }
}
BENCHMARK(BmFourteenDrivesMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tamblin::sim

BENCHMARK_MAIN();
