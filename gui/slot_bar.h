#pragma once

#include <QProgressBar>
#include <QString>

#include "station/station_view.h"

namespace tamblin::gui {

// A slot's bar: range 0 to 100 and a text template in which "$p" stands for the position,
// as the station's texts expect ("...Progress: $p%..."). A text too long for the bar is cut
// with an ellipsis and shown whole as the bar's tool tip.
class SlotBar final : public QProgressBar {
 public:
  explicit SlotBar(QWidget* parent = nullptr);

  void SetTemplate(const QString& text_template);
  const QString& Template() const { return template_; }
  void SetTextColour(TextColour colour);
  TextColour Colour() const { return colour_; }
  QString text() const override;

 private:
  QString template_ = QStringLiteral("$p%");
  TextColour colour_ = TextColour::Black;
};

// The station's colour values hold blue in the high byte and red in the low one.
QColor ToQColor(TextColour colour);

}  // namespace tamblin::gui
