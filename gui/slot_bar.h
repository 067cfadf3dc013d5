#pragma once

#include <QProgressBar>
#include <QString>

#include "station/station_view.h"

namespace tamblin::gui {

// A slot's bar: range 0 to 100 and a text template in which "$p" stands for the position,
// as the station's texts expect ("...Progress: $p%..."). A text too long for one line wraps
// and the bar grows to hold it: a failure's reason is never cut.
class SlotBar final : public QProgressBar {
 public:
  explicit SlotBar(QWidget* parent = nullptr);

  void SetTemplate(const QString& text_template);
  const QString& Template() const { return template_; }
  void SetTextColour(TextColour colour);
  TextColour Colour() const { return colour_; }
  // The whole text, "$p" filled in.
  QString text() const override;
  // Lines the text takes at the bar's width.
  int Lines() const { return LinesAt(width()); }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int LinesAt(int width) const;
  void Relayout();  // asks the layout again when the text's line count changed

  QString template_ = QStringLiteral("$p%");
  TextColour colour_ = TextColour::Black;
  int lines_ = 1;
};

// The station's colour values hold blue in the high byte and red in the low one.
QColor ToQColor(TextColour colour);

}  // namespace tamblin::gui
