// gui_bench: how late a 5 ms timer on the GUI thread fires while the window shows fourteen
// virtual drives being produced with the timing model on, and the GUI thread's share of a
// core. Targets: 99.9th percentile under 16 ms, worst under 50 ms, under 5 % of one core.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include "gui/main_form.h"
#include "gui/slot_bar.h"
#include "gui/tests/gui_fixture.h"

namespace {

using tamblin::gui::TMainForm;

// CLOCK_THREAD_CPUTIME_ID counts only the calling thread, so a reading means the GUI thread's
// share only when taken on that thread, as main does; work done on other threads does not enter
// it.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Holds only when no reset is pending, no slot has a running worker and the number of enabled disk
// widgets is exactly `drives`; one widget too many fails it as well as one too few.
bool Idle(const TMainForm& form, int drives) {
  if (form.StationBackend()->ResetsPending() > 0) return false;
  int bound = 0;
  for (int i = 0; i < tamblin::kSlotCount; ++i) {
    if (form.StationCore()->WorkerRunning(i)) return false;
    if (form.Disk(i)->isEnabled()) ++bound;
  }
  return bound == drives;
}

// Runs the event loop (idle between events, as the window does) until `done` holds.
bool WaitFor(const std::function<bool()>& done, int seconds) {
  // The condition is polled every 50 ms on the calling thread, so `done` must be cheap: its cost
  // lands in the figures measured here. A timeout is noticed at the next poll, and the last call
  // of `done` decides the result.
  QElapsedTimer timer;
  timer.start();
  QEventLoop loop;
  QTimer check;
  check.setInterval(50);
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (done() || timer.elapsed() > seconds * 1000) loop.quit();
  });
  check.start();
  if (!done()) loop.exec();
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  // The platform plugin is chosen while QApplication is constructed, so this has to come first. A
  // platform already set in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  constexpr int kDrives = 14;
  tamblin::gui::testing::StationFolder folder;
  // 512 MB drives: a run of half a minute or so at the model's real speed.
  if (!folder.MakeStation() ||
      !folder.Run({"library", "flash", "set", "0", "BlocksPerChip", "4096"}) ||
      !folder.MakeDrives(kDrives, {}, 4096)) {
    return 1;
  }
  TMainForm form;
  tamblin::gui::StationSetup setup;
  setup.Folder = folder.Path().toStdString();
  setup.Backend.Bay = folder.Bay().toStdString();
  setup.Backend.TimeScale = 1;
  std::string error;
  if (!form.Start(setup, &error)) {
    std::fprintf(stderr, "gui_bench: %s\n", error.c_str());
    return 1;
  }
  form.show();
  if (!WaitFor([&] { return Idle(form, kDrives); }, 300)) {
    std::fprintf(stderr, "gui_bench: the drives were not identified\n");
    return 1;
  }

  std::vector<double> lateness_ms;
  QElapsedTimer clock;
  QTimer tick;
  // Qt's coarse timers may shift a timeout by up to 5 % of the interval, which would be counted as
  // lateness of the GUI thread.
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(5);
  qint64 last = 0;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    // Lateness is the gap since the previous tick less 5 ms: a gap of 12 ms gives 7, an early tick
    // after 4 ms gives 0. A stall of 60 ms gives one sample of 55, not a dozen late ones.
    lateness_ms.push_back(std::max(0.0, static_cast<double>(now - last) * 1e-6 - 5.0));
    last = now;
  });
  const double cpu_start = ThreadCpuSeconds();
  clock.start();
  tick.start();
  form.StartAll()->click();
  const bool ended = WaitFor(
      [&] {
        for (int i = 0; i < tamblin::kSlotCount; ++i) {
          if (form.StationCore()->Slot(i).RunFlag != 0) return false;
        }
        // WaitFor asks at once after the click, when the slots may still look idle; the first
        // second is therefore not accepted as an end.
        return clock.elapsed() > 1000 && Idle(form, kDrives);
      },
      600);
  tick.stop();
  const double wall = static_cast<double>(clock.nsecsElapsed()) * 1e-9;
  const double cpu = ThreadCpuSeconds() - cpu_start;
  if (!ended || lateness_ms.empty()) {
    std::fprintf(stderr, "gui_bench: the run did not end\n");
    return 1;
  }
  std::sort(lateness_ms.begin(), lateness_ms.end());
  // The index is cut to a whole number: 2500 samples give 2497, which leaves two larger values
  // above it. The vector must be sorted and not empty.
  const double p999 = lateness_ms[std::min(
      lateness_ms.size() - 1,
      static_cast<std::size_t>(static_cast<double>(lateness_ms.size()) * 0.999))];
  const double worst = lateness_ms.back();
  // CPU seconds over elapsed seconds: 1.5 s in a run of 30 s is 5 %, which already misses the
  // target because the comparison is strict.
  const double share = 100.0 * cpu / wall;
  std::printf("gui_bench: %d drives produced in %.1f s, %zu ticks of a 5 ms timer, %llu wake-ups\n",
              kDrives, wall, lateness_ms.size(),
              static_cast<unsigned long long>(form.View()->WakeUps()));
  std::printf("  lateness 99.9th percentile %.2f ms (target < 16)  %s\n", p999,
              p999 < 16 ? "ok" : "MISSED");
  std::printf("  lateness worst            %.2f ms (target < 50)  %s\n", worst,
              worst < 50 ? "ok" : "MISSED");
  std::printf("  GUI thread CPU            %.2f %% of one core (target < 5)  %s\n", share,
              share < 5 ? "ok" : "MISSED");
  // A missed target shows only in the printed text; exit code 1 is for a set-up that failed or a
  // run that did not end.
  return 0;
}
