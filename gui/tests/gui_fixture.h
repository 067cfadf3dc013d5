#pragma once

// A station folder and a bay of virtual drives, made with the tamblin command as an
// operator makes them, in a folder of the test's own.
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <string>
#include <utility>
#include <vector>

namespace tamblin::gui::testing {

class StationFolder {
 public:
  StationFolder() { QVERIFY(dir_.isValid()); }

  QString Path() const { return dir_.path(); }
  QString Bay() const { return dir_.filePath(QStringLiteral("bay")); }

  // Runs `tamblin ARGS` in the folder, its output into `out` where given; false (with the
  // command's error printed) when it fails.
  bool Run(const QStringList& args, QString* out = nullptr) const {
    QProcess p;
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(TAMBLIN_CLI_PATH), args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
      qWarning("tamblin %s: %s", qPrintable(args.join(QLatin1Char(' '))),
               p.readAllStandardError().constData());
      return false;
    }
    if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
    return true;
  }

  // The sample firmware and one flash type that matches the virtual drives, one FAT zone.
  bool MakeStation() const {
    const QString firmware = QStringLiteral(TAMBLIN_SIM_FIRMWARE);
    std::vector<QStringList> commands = {
        {"settings", "init"},
        {"library", "code", "add"},
        {"library", "code", "length", "0", "16"},
        {"library", "code", "load", "0", firmware + "/vc_production.img"},
        {"library", "code", "add"},
        {"library", "code", "length", "1", "8"},
        {"library", "code", "load", "1", firmware + "/vc_scan.img"},
        {"library", "flash", "add"}};
    const std::vector<std::pair<QString, QString>> flash = {
        {"FlashName", "Virtual SLC 32MB"},
        {"MainFlashId", "ECDA1095"},
        {"BlocksPerChip", QString::number(kBlocks)},
        {"PagesPerBlock", "64"},
        {"SectorsPerPage", "4"},
        {"BlocksPerScanStep", "1"},
        {"CodeTypeIndex", "0"},
        {"ScanCodeIndex", "1"},
        {"ReservedBlocks", "4"}};
    for (const auto& [field, value] : flash)
      commands.push_back({"library", "flash", "set", "0", field, value});
    const std::vector<std::pair<QString, QString>> options = {
        {"FormatMode", "2"},       {"Zone1Percent", "100"}, {"Zone1Type", "128"},
        {"Zone1Label", "TAMBLIN"}, {"SerialMode", "2"},     {"SerialTextSetting", "1E3D0000"}};
    for (const auto& [field, value] : options)
      commands.push_back({"settings", "set", field, value});
    for (const QStringList& c : commands) {
      if (!Run(c)) return false;
    }
    return true;
  }

  bool MakeDrives(int count, const QStringList& extra = {}, int blocks = kBlocks) const {
    return Run(QStringList{"sim", "create", "bay", "--drives", QString::number(count), "--blocks",
                           QString::number(blocks)} +
               extra);
  }

  static constexpr int kBlocks = 256;  // small drives keep the suite quick

 private:
  QTemporaryDir dir_;
};

}  // namespace tamblin::gui::testing
