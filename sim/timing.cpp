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

void ModelledWait(uint64_t modelledNs, double timeScale) {
  if (timeScale <= 0 || modelledNs == 0) return;
  auto ns = static_cast<int64_t>(static_cast<double>(modelledNs) * timeScale);
  if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

void HostBus::Transfer(uint64_t modelledNs, double timeScale) {
  std::lock_guard lock(mutex_);
  busy_ += modelledNs;
  ModelledWait(modelledNs, timeScale);
}

}  // namespace tamblin::sim
