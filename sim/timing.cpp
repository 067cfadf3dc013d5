/*
 * Turns modelled hardware durations into real sleeps, either singly or booked on a timeline that
 * several callers share. The lock covers only the booking, and the sleep happens after it is
 * released, so others can book the time behind while one caller waits.
 */
#include "sim/timing.h"

#include <chrono>
#include <thread>

namespace tamblin::sim {

TimingModel TimingModel::Slc() { return TimingModel{}; }

TimingModel TimingModel::Mlc() {
  TimingModel m;
  m.PageReadUs = 50;
  m.PageProgramUs = 800;
  m.BlockEraseUs = 2500;
  return m;
}

TimingModel TimingModel::ForCell(std::string_view cell) { return cell == "MLC" ? Mlc() : Slc(); }

void ModelledWait(uint64_t modelled_ns, double time_scale) {
  if (time_scale <= 0 || modelled_ns == 0) return;
  // The cast drops fractions: 25,000 ns at scale 0.01 waits 250 ns, and a product below 1 ns waits
  // not at all.
  auto ns = static_cast<int64_t>(static_cast<double>(modelled_ns) * time_scale);
  if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

std::chrono::steady_clock::time_point Pacer::Run(uint64_t scaled_ns,
                                                 std::chrono::steady_clock::time_point earliest) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kFollowsClosely = std::chrono::milliseconds(2);
  Clock::time_point end;
  {
    std::lock_guard lock(mutex_);
    Clock::time_point now = Clock::now();
    Clock::time_point start = free_at_;
    // If the timeline ended 1 ms ago, a 3 ms piece ends 2 ms from now, which absorbs the late
    // wake-up; if it ended 5 ms ago, the piece starts now.
    if (start < now && now - start > kFollowsClosely) start = now;
    if (start < earliest) start = earliest;
    end = start + std::chrono::nanoseconds(scaled_ns);
    free_at_ = end;
  }
  std::this_thread::sleep_until(end);
  return end;
}

std::chrono::steady_clock::time_point Pacer::FreeAt() {
  std::lock_guard lock(mutex_);
  return free_at_;
}

void Pacer::Reach(std::chrono::steady_clock::time_point t) {
  std::lock_guard lock(mutex_);
  if (t > free_at_) free_at_ = t;
}

std::chrono::steady_clock::time_point HostBus::Transfer(
    uint64_t modelled_ns, double time_scale, std::chrono::steady_clock::time_point earliest) {
  // Counted unscaled and before the early return, so busy time adds up even at scale 0.
  busy_ += modelled_ns;
  if (time_scale <= 0 || modelled_ns == 0) return std::chrono::steady_clock::now();
  // Transfers of the bus's drives are booked one after another on its timeline.
  return pacer_.Run(static_cast<uint64_t>(static_cast<double>(modelled_ns) * time_scale), earliest);
}

}  // namespace tamblin::sim
