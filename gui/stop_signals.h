#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace tamblin::gui {

// SIGTERM, SIGHUP and SIGINT as a call on the GUI thread: the handler only writes to a
// socket, and the window is asked to stop the way its exit page stops it. One at a time in
// the process; the signals' earlier handlers come back when it goes.
class StopSignals : public QObject {
 public:
  explicit StopSignals(std::function<void(int signal)> on_signal);
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False when the socket pair could not be made: the signals keep their old handlers.
  bool Installed() const { return notifier_ != nullptr; }

 private:
  std::function<void(int)> on_signal_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tamblin::gui
