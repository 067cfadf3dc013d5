// tamblin-station: the station's window.
#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "backends/linux/linux_system.h"
#include "gui/captions.h"
#include "gui/main_form.h"
#include "gui/stop_signals.h"

namespace {

int Usage(const QString& error) {
  std::fprintf(stderr, "tamblin-station: %s\n", qPrintable(error));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tamblin-station"));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("The Tamblin production station's window"));
  parser.addHelpOption();
  QCommandLineOption station_option(
      QStringLiteral("station"),
      QStringLiteral("station folder with settings.dll, login and dos (default: current folder)"),
      QStringLiteral("DIR"), QStringLiteral("."));
  QCommandLineOption bay_option(QStringLiteral("bay"),
                                QStringLiteral("bay folder of virtual drives (the sim backend)"),
                                QStringLiteral("BAY"));
  QCommandLineOption backend_option(
      QStringLiteral("backend"),
      QStringLiteral("sim: a bay of virtual drives; linux: the host's drives (default: sim with "
                     "--bay, else linux)"),
      QStringLiteral("KIND"));
  QCommandLineOption locale_option(
      QStringLiteral("locale"),
      QStringLiteral("locale id for captions and texts: 2052, 1028 or 1033 (default: the "
                     "user's locale)"),
      QStringLiteral("LCID"));
  QCommandLineOption time_scale_option(
      QStringLiteral("time-scale"),
      QStringLiteral("run the drives' timing model at this share of real time (0: off)"),
      QStringLiteral("X"), QStringLiteral("0"));
  QCommandLineOption engineering_option(QStringLiteral("engineering"),
                                        QStringLiteral("show the engineering page"));
  QCommandLineOption database_option(
      QStringLiteral("database"),
      QStringLiteral("production database: postgresql://... or a SQLite file (default: "
                     "TAMBLIN_DATABASE, else production.db in the station folder)"),
      QStringLiteral("URL"));
  QCommandLineOption station_name_option(
      QStringLiteral("station-name"),
      QStringLiteral("the station's name in its records (default: host:folder)"),
      QStringLiteral("NAME"));
  parser.addOptions({station_option, bay_option, backend_option, locale_option, time_scale_option,
                     engineering_option, database_option, station_name_option});
  parser.process(app);
  if (!parser.positionalArguments().isEmpty()) {
    return Usage(QStringLiteral("unexpected argument ") + parser.positionalArguments().first());
  }

  tamblin::gui::StationSetup setup;
  setup.Folder = std::filesystem::absolute(parser.value(station_option).toStdString());
  setup.Backend.Bay = parser.value(bay_option).toStdString();
  const QString kind = parser.value(backend_option);
  if (!kind.isEmpty() && kind != QStringLiteral("sim") && kind != QStringLiteral("linux")) {
    return Usage(QStringLiteral("--backend is sim or linux, not ") + kind);
  }
  setup.Backend.Kind =
      kind.isEmpty() ? (setup.Backend.Bay.empty() ? "linux" : "sim") : kind.toStdString();
  std::error_code ec;
  if (setup.Backend.Kind == "sim" && !std::filesystem::is_directory(setup.Backend.Bay, ec)) {
    return Usage(setup.Backend.Bay.empty() ? QStringLiteral("the sim backend needs a bay (--bay)")
                                           : QStringLiteral("no bay ") + parser.value(bay_option));
  }
  bool ok = false;
  setup.Backend.TimeScale = parser.value(time_scale_option).toDouble(&ok);
  if (!ok || setup.Backend.TimeScale < 0) {
    return Usage(QStringLiteral("--time-scale wants a number of 0 or more"));
  }
  setup.ShowEngineeringPage = parser.isSet(engineering_option);
  setup.Database = parser.value(database_option).toStdString();
  setup.StationName = parser.value(station_name_option).toStdString();
  if (parser.isSet(locale_option)) {
    const uint lcid = parser.value(locale_option).toUInt(&ok);
    if (!ok || lcid == 0 || lcid > 0xFFFF) {
      return Usage(QStringLiteral("--locale wants a locale id such as 2052, 1028 or 1033"));
    }
    // The station's message table follows the same locale as the captions.
    ::setenv("TAMBLIN_LCID", std::to_string(lcid).c_str(), 1);
  }
  const uint32_t lcid = tamblin::platform::LinuxSystem().UserDefaultLcid();
  if (!tamblin::gui::InstallCaptions(app, lcid)) {
    std::fprintf(stderr, "tamblin-station: the captions for %s are missing\n",
                 qPrintable(tamblin::gui::CaptionFileCode(lcid)));
    return 1;
  }

  tamblin::gui::TMainForm form;
  std::string error;
  if (!form.Start(setup, &error)) {
    std::fprintf(stderr, "tamblin-station: %s\n", error.c_str());
    QMessageBox::critical(nullptr, QStringLiteral("tamblin-station"),
                          QString::fromStdString(error));
    return 1;
  }
  // A stop signal ends the station as the exit page does: runs stop, records are written.
  tamblin::gui::StopSignals stop_signals([&form](int) { form.CloseConfirmed(); });
  form.show();
  return QApplication::exec();
}
