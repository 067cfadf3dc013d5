#include "gui/slot_bar.h"

#include <QColor>
#include <QFontMetrics>
#include <QPalette>

namespace tamblin::gui {

QColor ToQColor(TextColour colour) {
  const auto value = static_cast<uint32_t>(colour);
  return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                static_cast<int>((value >> 16) & 0xFF));
}

SlotBar::SlotBar(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setValue(0);
  setTextVisible(true);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QPalette p = palette();
  for (QPalette::ColorRole role :
       {QPalette::Text, QPalette::HighlightedText, QPalette::WindowText}) {
    p.setColor(role, ToQColor(colour_));
  }
  setPalette(p);
}

void SlotBar::SetTemplate(const QString& text_template) {
  if (text_template == template_) return;  // the clock's text changes once a second only
  template_ = text_template;
  setToolTip(template_);
  update();
}

void SlotBar::SetTextColour(TextColour colour) {
  if (colour == colour_) return;  // a new palette costs a restyle
  colour_ = colour;
  QPalette p = palette();
  // The text stays in the station's colour over the filled part as well.
  p.setColor(QPalette::Text, ToQColor(colour));
  p.setColor(QPalette::HighlightedText, ToQColor(colour));
  p.setColor(QPalette::WindowText, ToQColor(colour));
  setPalette(p);
}

QString SlotBar::text() const {
  QString shown = template_;
  shown.replace(QStringLiteral("$p"), QString::number(value()));
  // One line, cut with an ellipsis: a wrapped text would be clipped to half its height.
  return fontMetrics().elidedText(shown, Qt::ElideRight, width() - 12);
}

}  // namespace tamblin::gui
