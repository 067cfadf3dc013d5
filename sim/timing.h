#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tamblin::sim {

// How long the modelled hardware takes. Durations are the hardware's; TimeScale says how
// much of them the simulation really waits (0: none, only counted; 1: real time; 0.01: a
// hundred times faster).
struct TimingModel {
  double PageReadUs = 25;
  double PageProgramUs = 200;
  double BlockEraseUs = 1500;
  double BusOutMBps = 32;      // host to drive
  double BusInMBps = 40;       // drive to host
  double ReenumerateMs = 300;  // from a USB reset until the drive is back on the bus
  double TimeScale = 0;

  // Era-typical figures: SLC 25 us / 200 us / 1.5 ms, MLC 50 us / 800 us / 2.5 ms, behind a
  // USB 2.0 host controller (about 32 MB/s out and 40 MB/s in).
  static TimingModel Slc();
  static TimingModel Mlc();
  // The figures of a drive's cell type ("SLC" or "MLC", as its description names it).
  static TimingModel ForCell(std::string_view cell);
};

// Paces modelled work in real time. Work is booked on a timeline: a piece that follows the
// previous one closely (within a couple of milliseconds) starts where that one ended, so
// the sleeps' own lateness does not add up over thousands of commands; after a pause the
// timeline starts again from now.
class Pacer {
 public:
  // Waits until `scaledNs` of work booked from now (or from the end of the last piece) is
  // done; returns when that was.
  // Never starts before `earliest`.
  std::chrono::steady_clock::time_point Run(uint64_t scaled_ns,
                                            std::chrono::steady_clock::time_point earliest = {});
  std::chrono::steady_clock::time_point FreeAt();
  // Books the timeline up to `t` (work done elsewhere that this timeline had to wait for).
  void Reach(std::chrono::steady_clock::time_point t);

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point free_at_{};
};

// One host controller's bus. Drives on the same bus take turns for their transfers; their
// flash work runs in parallel. Counts its modelled busy time.
class HostBus {
 public:
  explicit HostBus(std::string name = "bus") : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  // Holds the bus for one transfer of `modelledNs`, waiting the scaled time; returns when
  // the transfer ended.
  // The transfer never starts before `earliest` (the drive's side being ready).
  std::chrono::steady_clock::time_point Transfer(
      uint64_t modelled_ns, double time_scale, std::chrono::steady_clock::time_point earliest = {});
  uint64_t BusyNanoseconds() const { return busy_.load(); }

 private:
  std::string name_;
  Pacer pacer_;
  std::atomic<uint64_t> busy_{0};
};

// Waits modelledNs × timeScale (nothing when that is 0).
void ModelledWait(uint64_t modelled_ns, double time_scale);

}  // namespace tamblin::sim
