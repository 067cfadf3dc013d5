/*
 * Turns an asynchronous signal into an ordinary event-loop call: the handler writes the signal
 * number as one byte into a socket pair, and a notifier on the other end reads it back and runs
 * the callback.
 */
#include "gui/stop_signals.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace tamblin::gui {

namespace {

constexpr std::array<int, 3> kStopSignals = {SIGTERM, SIGHUP, SIGINT};
std::atomic<int> g_write_fd{-1};
std::array<struct sigaction, kStopSignals.size()> g_old_actions{};

void OnStopSignal(int signal) {
  // write may change errno while the interrupted code still needs its value.
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  const int fd = g_write_fd.load();
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int signal)> on_signal)
    : on_signal_(std::move(on_signal)) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) return;
  g_write_fd.store(fds_[0]);
  notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    // One activation may cover several queued signals, so this reads until the non-blocking socket
    // is empty.
    unsigned char byte = 0;
    while (::read(fds_[1], &byte, 1) == 1) on_signal_(byte);
  });
  // Handlers go in last, when the descriptor and notifier are ready to take a signal.
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    ::sigaction(kStopSignals[i], &action, &g_old_actions[i]);
  }
}

StopSignals::~StopSignals() {
  if (notifier_) {
    // The old handlers return first, so later signals bypass the descriptor about to be closed.
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      ::sigaction(kStopSignals[i], &g_old_actions[i], nullptr);
    }
    g_write_fd.store(-1);
    notifier_.reset();
  }
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace tamblin::gui
