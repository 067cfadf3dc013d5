/*
 * Runs one body at a time on its own thread, with a condition variable that lets Stop wake a
 * pausing body.
 */
#include "station/background_worker.h"

namespace tamblin {

BackgroundWorker::~BackgroundWorker() { Join(); }

bool BackgroundWorker::Start(Body body) {
  std::lock_guard lock(start_mutex_);
  if (running_.load()) return false;
  // A finished thread stays joinable until joined, and assigning over it would terminate the
  // program.
  if (thread_.joinable()) thread_.join();  // the last pass has ended
  terminated_ = false;
  running_ = true;
  ++starts_;
  thread_ = std::thread([this, body = std::move(body)] {
    body(*this);
    running_ = false;
  });
  return true;
}

void BackgroundWorker::Stop() {
  {
    // Taking the lock keeps the notify from falling between Pause's test and its wait.
    std::lock_guard lock(pause_mutex_);
    terminated_ = true;
  }
  stop_cv_.notify_all();
}

void BackgroundWorker::Join() {
  std::lock_guard lock(start_mutex_);
  Stop();
  if (thread_.joinable()) thread_.join();
}

bool BackgroundWorker::Pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(pause_mutex_);
  return !stop_cv_.wait_for(lock, pause, [this] { return terminated_.load(); });
}

}  // namespace tamblin
