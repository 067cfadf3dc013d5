#include "gui/slot_bar.h"

#include <QColor>
#include <QFontMetrics>
#include <QPalette>
#include <QSizePolicy>
#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <algorithm>

namespace tamblin::gui {

QColor ToQColor(TextColour colour) {
  const auto value = static_cast<uint32_t>(colour);
  return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                static_cast<int>((value >> 16) & 0xFF));
}

namespace {

constexpr int kTextInset = 6;  // each side
constexpr int kRowHeight = 22;
constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap;

}  // namespace

SlotBar::SlotBar(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setValue(0);
  // The text is drawn here, wrapped; the style draws the groove and the filled part.
  setTextVisible(false);
  // Rows share the page's height on a large screen; a wrapped text makes its row taller.
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  QPalette p = palette();
  for (QPalette::ColorRole role :
       {QPalette::Text, QPalette::HighlightedText, QPalette::WindowText}) {
    p.setColor(role, ToQColor(colour_));
  }
  setPalette(p);
  connect(this, &QProgressBar::valueChanged, this, [this] { Relayout(); });
}

void SlotBar::SetTemplate(const QString& text_template) {
  if (text_template == template_) return;  // the clock's text changes once a second only
  template_ = text_template;
  setToolTip(template_);
  Relayout();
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
  return shown;
}

int SlotBar::LinesAt(int width) const {
  const QString shown = text();
  if (shown.isEmpty()) return 1;
  const QRect room(0, 0, std::max(1, width - 2 * kTextInset), 1 << 16);
  const int height = fontMetrics().boundingRect(room, kTextFlags, shown).height();
  return std::max(1, (height + fontMetrics().lineSpacing() - 1) / fontMetrics().lineSpacing());
}

int SlotBar::heightForWidth(int width) const {
  const int lines = LinesAt(width);
  if (lines == 1) return kRowHeight;
  return lines * fontMetrics().lineSpacing() + 6;
}

QSize SlotBar::minimumSizeHint() const {
  return {QProgressBar::minimumSizeHint().width(), kRowHeight};
}

void SlotBar::Relayout() {
  const int lines = LinesAt(width());
  if (lines == lines_) return;
  lines_ = lines;
  updateGeometry();
}

void SlotBar::resizeEvent(QResizeEvent* event) {
  QProgressBar::resizeEvent(event);
  Relayout();
}

void SlotBar::paintEvent(QPaintEvent* /*event*/) {
  QStylePainter painter(this);
  QStyleOptionProgressBar option;
  initStyleOption(&option);
  painter.drawControl(QStyle::CE_ProgressBar, option);
  painter.setPen(ToQColor(colour_));
  painter.drawText(rect().adjusted(kTextInset, 0, -kTextInset, 0), kTextFlags, text());
}

}  // namespace tamblin::gui
