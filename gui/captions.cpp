/*
 * Chooses the caption translation and the manual's language from a locale id; InstallCaptions sets
 * the flag that ManualResource reads, so the manual is English until the first install.
 */
#include "gui/captions.h"

#include <QCoreApplication>
#include <QTranslator>

namespace tamblin::gui {

QString CaptionFileCode(uint32_t lcid) {
  // Only the low 16 bits count: 0x20804 also gives "0804".
  return QStringLiteral("%1").arg(lcid & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper();
}

namespace {
bool g_chinese_manual = false;
}  // namespace

QString ManualResource() {
  return g_chinese_manual ? QStringLiteral(":/manual/manual_zh.html")
                          : QStringLiteral(":/manual/manual_en.html");
}

bool InstallCaptions(QCoreApplication& app, uint32_t lcid) {
  static QTranslator* installed = nullptr;
  if (installed) {
    // The old translator goes before the new one is tried, so a failed load leaves the captions as
    // written.
    QCoreApplication::removeTranslator(installed);
    delete installed;
    installed = nullptr;
  }
  const QString code = CaptionFileCode(lcid);
  // Set before loading, so the manual follows the locale even when the captions fail to load.
  g_chinese_manual = code == QStringLiteral("0804") || code == QStringLiteral("0404");
  if (code == QStringLiteral("0804")) return true;  // the captions as written
  const QString file = code == QStringLiteral("0404") ? QStringLiteral(":/i18n/tamblin_0404.qm")
                                                      : QStringLiteral(":/i18n/tamblin_en.qm");
  auto* translator = new QTranslator(&app);
  if (!translator->load(file)) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  installed = translator;
  return true;
}

}  // namespace tamblin::gui
