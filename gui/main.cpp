// tamblin-station: the station's window.
#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "backends/linux/linux_system.h"
#include "gui/captions.h"
#include "gui/main_form.h"
#include "gui/stop_signals.h"

namespace {

// Serves the checks main makes for itself and hands back 2, while missing captions or a failed
// start return 1. Unknown options do not come here: parser.process reports those and ends the
// program itself.
int Usage(const QString& error) {
  std::fprintf(stderr, "tamblin-station: %s\n", qPrintable(error));
  return 2;
}

// The window's options; --help and --version are answered before any display is opened.
void AddOptions(QCommandLineParser& parser) {
  parser.setApplicationDescription(QStringLiteral("The Tamblin production station's window"));
  parser.addHelpOption();
  parser.addVersionOption();
  // Only station and time-scale carry a default in the parser. The other valued options read back
  // as an empty string when left out, and the fallback named in their help is chosen later, in
  // main or by the code the setup is handed to.
  parser.addOptions({
      {QStringLiteral("station"),
       QStringLiteral("station folder with settings.dll, login and dos (default: current folder)"),
       QStringLiteral("DIR"), QStringLiteral(".")},
      {QStringLiteral("bay"), QStringLiteral("bay folder of virtual drives (the sim backend)"),
       QStringLiteral("BAY")},
      {QStringLiteral("backend"),
       QStringLiteral("sim: a bay of virtual drives; linux: the host's drives (default: sim with "
                      "--bay, else linux)"),
       QStringLiteral("KIND")},
      {QStringLiteral("locale"),
       QStringLiteral("locale id for captions and texts: 2052, 1028 or 1033 (default: the "
                      "user's locale)"),
       QStringLiteral("LCID")},
      {QStringLiteral("time-scale"),
       QStringLiteral("run the drives' timing model at this share of real time (0: off)"),
       QStringLiteral("X"), QStringLiteral("0")},
      {QStringLiteral("engineering"), QStringLiteral("show the engineering page")},
      {QStringLiteral("database"),
       QStringLiteral("production database: postgresql://... or a SQLite file (default: "
                      "TAMBLIN_DATABASE, else production.db in the station folder)"),
       QStringLiteral("URL")},
      {QStringLiteral("station-name"),
       QStringLiteral("the station's name in its records (default: host:folder)"),
       QStringLiteral("NAME")},
  });
}

// Help and the version need no display; the rest is parsed after QApplication has taken
// its own options (-platform and the like).
bool AsksForHelpOrVersion(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    // After a bare "--" the rest is positional, so a later "-h" is no request for help.
    if (arg == "--") break;
    if (arg == "-h" || arg == "-?" || arg == "--help" || arg == "--help-all" || arg == "-v" ||
        arg == "--version") {
      return true;
    }
  }
  return false;
}

}  // namespace

// The order matters: the locale option is settled before the captions are installed, and the
// captions before the form is built, because its constructor translates the texts as it makes the
// widgets.
int main(int argc, char** argv) {
  if (AsksForHelpOrVersion(argc, argv)) {
    QCoreApplication core(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tamblin-station"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAMBLIN_VERSION));
    QCommandLineParser parser;
    AddOptions(parser);
    parser.process(core);  // prints and exits
    return 0;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tamblin-station"));
  QApplication::setApplicationVersion(QStringLiteral(TAMBLIN_VERSION));
  QCommandLineParser parser;
  AddOptions(parser);
  parser.process(app);
  // No positional argument has a meaning here. A folder given without --station is refused, where
  // ignoring it would run the station in the current folder.
  if (!parser.positionalArguments().isEmpty()) {
    return Usage(QStringLiteral("unexpected argument ") + parser.positionalArguments().first());
  }

  tamblin::gui::StationSetup setup;
  // Made absolute at once, so a later change of the process's current folder cannot point the
  // station somewhere else.
  setup.Folder = std::filesystem::absolute(parser.value(QStringLiteral("station")).toStdString());
  setup.Backend.Bay = parser.value(QStringLiteral("bay")).toStdString();
  const QString kind = parser.value(QStringLiteral("backend"));
  if (!kind.isEmpty() && kind != QStringLiteral("sim") && kind != QStringLiteral("linux")) {
    return Usage(QStringLiteral("--backend is sim or linux, not ") + kind);
  }
  // With no --backend the bay decides: --bay alone gives sim, neither option gives linux. An
  // explicit kind wins, so "linux" stays linux even beside a bay.
  setup.Backend.Kind =
      kind.isEmpty() ? (setup.Backend.Bay.empty() ? "linux" : "sim") : kind.toStdString();
  std::error_code ec;
  // An empty path is no directory either, so one test catches both a missing option and a wrong
  // one, and the message tells them apart. The error_code form answers false where the other
  // overload would throw.
  if (setup.Backend.Kind == "sim" && !std::filesystem::is_directory(setup.Backend.Bay, ec)) {
    return Usage(setup.Backend.Bay.empty()
                     ? QStringLiteral("the sim backend needs a bay (--bay)")
                     : QStringLiteral("no bay ") + parser.value(QStringLiteral("bay")));
  }
  bool ok = false;
  setup.Backend.TimeScale = parser.value(QStringLiteral("time-scale")).toDouble(&ok);
  if (!ok || setup.Backend.TimeScale < 0) {
    return Usage(QStringLiteral("--time-scale wants a number of 0 or more"));
  }
  setup.ShowEngineeringPage = parser.isSet(QStringLiteral("engineering"));
  setup.Database = parser.value(QStringLiteral("database")).toStdString();
  setup.StationName = parser.value(QStringLiteral("station-name")).toStdString();
  // Done before the locale is read below, because the choice is passed on through the environment,
  // replacing a TAMBLIN_LCID that was already set.
  if (parser.isSet(QStringLiteral("locale"))) {
    // Read as decimal: 2052 passes, 0x804 does not parse. Zero and anything above 65535 are
    // refused too.
    const uint lcid = parser.value(QStringLiteral("locale")).toUInt(&ok);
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

  // Declared after app and before stop_signals, so it is destroyed between them: the signal
  // callback holding a reference to it goes first, and the QApplication is still there while the
  // form's destructor waits for runs and writes the record.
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
