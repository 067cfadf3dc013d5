#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tamblin {

// A worker beside the slots that runs one body per start on a thread of its own: started
// while a pass still runs it does nothing; stopped, it only marks the running pass as
// terminated, which the body tests when it will.
class BackgroundWorker {
 public:
  using Body = std::function<void(BackgroundWorker& worker)>;

  BackgroundWorker() = default;
  // Marks the pass terminated and waits for it to end.
  ~BackgroundWorker();
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Starts a pass of `body`; false, and nothing started, while the last one still runs.
  bool Start(Body body);
  // Marks the running pass terminated; waits for nothing.
  void Stop();
  // Marks the pass terminated and waits until it has ended.
  void Join();
  bool Running() const { return running_.load(); }
  // How many passes have been started.
  int Starts() const { return starts_.load(); }

  // For the body: whether it has been told to stop, and a pause that a stop cuts short
  // (true when the whole pause passed).
  bool Terminated() const { return terminated_.load(); }
  bool Pause(std::chrono::milliseconds pause);

 private:
  std::mutex start_mutex_;  // starts and joins
  std::mutex pause_mutex_;
  std::condition_variable stop_cv_;
  std::atomic<bool> running_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<int> starts_{0};
  std::thread thread_;
};

}  // namespace tamblin
