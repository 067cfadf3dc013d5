#pragma once

#include <QString>
#include <cstdint>

class QCoreApplication;

// The window's captions in the operator's language. They are written in simplified
// Chinese; Qt translation files give traditional Chinese and English.
namespace tamblin::gui {

// The caption file code of a locale id: four upper-case hex digits (2052 gives "0804").
QString CaptionFileCode(uint32_t lcid);

// Installs the captions for `lcid` on `app`: none for 0804, traditional Chinese for 0404,
// English for every other code. False when the translation file is missing from the
// program.
bool InstallCaptions(QCoreApplication& app, uint32_t lcid);

// The built-in operator's manual in the language of the captions installed last: Chinese
// for 0804 and 0404, English otherwise.
QString ManualResource();

}  // namespace tamblin::gui
