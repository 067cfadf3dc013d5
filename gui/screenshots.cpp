// tamblin-screenshots: each page of the window, in simplified Chinese and English, as PNG
// files, rendered offscreen on a station and a bay of virtual drives.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "gui/block_picture_view.h"
#include "gui/captions.h"
#include "gui/flash_browser_view.h"
#include "gui/library_pages_view.h"
#include "gui/main_form.h"
#include "gui/slot_bar.h"

namespace {

using tamblin::gui::TMainForm;

// Lets the window run until `done` holds or `seconds` pass; false on the time-out.
bool RunUntil(const std::function<bool()>& done, int seconds) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > seconds * 1000) return false;
    QTest::qWait(50);
  }
  QTest::qWait(300);  // the last updates painted
  return true;
}

// No slot works or waits, and the window shows what the station does: a loaded machine may
// paint the last updates well after the station has settled.
bool Settled(const TMainForm& form) {
  if (form.StationBackend()->ResetsPending() > 0 || !form.StationCore()->Settled()) return false;
  int bound = 0;
  for (int i = 0; i < tamblin::kSlotCount; ++i) {
    if (form.StationCore()->WorkerRunning(i)) return false;
    if (form.Bar(i)->Template() != form.StationText(form.StationCore()->BarText(i))) return false;
    if (form.Disk(i)->isEnabled()) ++bound;
  }
  return bound > 0;
}

bool Save(QWidget& widget, const QString& file) {
  if (!widget.grab().save(file, "PNG")) {
    std::fprintf(stderr, "tamblin-screenshots: cannot write %s\n", qPrintable(file));
    return false;
  }
  std::printf("%s\n", qPrintable(file));
  return true;
}

// One language: the progress page identified, mid-run and at the end, then the other pages.
bool Shoot(QApplication& app, uint32_t lcid, const QString& language,
           const tamblin::gui::StationSetup& setup, const QDir& out) {
  ::setenv("TAMBLIN_LCID", std::to_string(lcid).c_str(), 1);
  if (!tamblin::gui::InstallCaptions(app, lcid)) return false;
  TMainForm form;
  std::string error;
  if (!form.Start(setup, &error)) {
    std::fprintf(stderr, "tamblin-screenshots: %s\n", error.c_str());
    return false;
  }
  form.show();
  const QString prefix = out.filePath(QStringLiteral("station-") + language + QLatin1Char('-'));
  if (!RunUntil([&] { return Settled(form); }, 120)) {
    std::fprintf(stderr, "tamblin-screenshots: the drives were not identified in time\n");
    return false;
  }
  bool ok = Save(form, prefix + QStringLiteral("identified.png"));
  form.ListWhileFormating()->setChecked(true);
  form.StartAll()->click();
  RunUntil(
      [&] {
        for (int i = 0; i < tamblin::kSlotCount; ++i) {
          if (form.Bar(i)->value() >= 40) return true;
        }
        return false;
      },
      120);
  ok = Save(form, prefix + QStringLiteral("running.png")) && ok;
  RunUntil([&] { return Settled(form); }, 300);
  ok = Save(form, prefix + QStringLiteral("finished.png")) && ok;
  // The same pages on a bench's full-HD screen: the offscreen screen is smaller than that
  // and holds the window to it, so the page control is laid out at that size and drawn.
  form.MainPageCtrl()->resize(1920, 1080);
  ok = Save(*form.MainPageCtrl(), prefix + QStringLiteral("finished-1920.png")) && ok;
  form.MainPageCtrl()->resize(form.size());
  form.MainPageCtrl()->setCurrentIndex(1);
  ok = Save(form, prefix + QStringLiteral("settings.png")) && ok;
  // The engineering page, hidden at start, with the bad blocks the run listed and the
  // picture of the first run's drive.
  form.MainPageCtrl()->setTabVisible(2, true);
  form.MainPageCtrl()->setCurrentIndex(2);
  auto* tools = form.findChild<QTabWidget*>(QStringLiteral("BrowserPageCtrl"));
  auto sub_page = [&](const char* name) {
    tools->setCurrentWidget(tools->findChild<QWidget*>(QString::fromLatin1(name)));
  };
  sub_page("TabBadBlkView");
  if (form.BadBlkView()->topLevelItemCount() > 0) {
    form.BadBlkView()->setCurrentItem(form.BadBlkView()->topLevelItem(0));
    RunUntil([&] { return !form.BlockPictureScroll()->isHidden(); }, 10);
  }
  ok = Save(form, prefix + QStringLiteral("tools.png")) && ok;
  sub_page("TabFlashConfig");
  RunUntil([&] { return !form.LibraryPages()->Pending(); }, 10);
  ok = Save(form, prefix + QStringLiteral("tools-flash-config.png")) && ok;
  sub_page("TabFlashBrowser");
  form.FlashBrowserPage()->FlashRead()->click();
  RunUntil([&] { return !form.FlashBrowserPage()->Busy(); }, 10);
  ok = Save(form, prefix + QStringLiteral("tools-flash-browser.png")) && ok;
  form.MainPageCtrl()->setTabVisible(2, false);
  form.MainPageCtrl()->setCurrentIndex(3);
  ok = Save(form, prefix + QStringLiteral("exit.png")) && ok;
  form.close();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: tamblin-screenshots STATION BAY TIME_SCALE OUT_DIR\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  tamblin::gui::StationSetup setup;
  setup.Folder = argv[1];
  setup.Backend.Bay = argv[2];
  setup.Backend.TimeScale = std::atof(argv[3]);
  QDir out(QString::fromLocal8Bit(argv[4]));
  if (!out.exists() && !QDir().mkpath(out.path())) {
    std::fprintf(stderr, "tamblin-screenshots: cannot make %s\n", argv[4]);
    return 1;
  }
  bool ok = Shoot(app, 2052, QStringLiteral("zh"), setup, out);
  ok = Shoot(app, 1033, QStringLiteral("en"), setup, out) && ok;
  return ok ? 0 : 1;
}
