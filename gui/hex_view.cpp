/*
 * Draws a byte buffer as hex and text and turns keys and mouse events into cursor moves,
 * selections and edits. data_ points either at the caller's bytes or at own_, and the drawing and
 * typing code goes through data_ and size_ without asking which. Most moves end in SetCursor and
 * typing ends in Type; both scroll to the cursor and ask for a repaint. Painting and hit testing
 * share HexX and TextX, so a click lands on the byte drawn there. While there are bytes, cursor_
 * stays below size_; a size_ of zero is tested before data_ is read.
 */
#include "gui/hex_view.h"

#include <QFontDatabase>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <cstdio>

namespace tamblin::gui {

namespace {

// Must agree with the "%08zX" in paintEvent, as the hex column starts two characters after these
// eight.
constexpr int kAddressChars = 8;
constexpr int kHexStart = kAddressChars + 2;  // in characters
// A byte takes two digits and a gap, so the text starts at 10 + 16 * 3 + 1 = 59 and a line is 59 +
// 16 = 75 characters wide.
constexpr int kTextStart = kHexStart + HexView::kBytesPerLine * 3 + 1;
constexpr int kLineChars = kTextStart + HexView::kBytesPerLine;
constexpr int kMargin = 4;

// Takes a Qt key code, not a character: a letter key has the same code with or without Shift, so
// "a" and "A" both give 10. Other keys give -1.
int HexDigit(int key) {
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return key - Qt::Key_0;
  if (key >= Qt::Key_A && key <= Qt::Key_F) return key - Qt::Key_A + 10;
  return -1;
}

}  // namespace

HexView::HexView(QWidget* parent) : QAbstractScrollArea(parent) {
  // The column arithmetic multiplies the width of "0", so the digits line up only in a fixed-pitch
  // font.
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setCursor(Qt::IBeamCursor);
  SetColours(background_, text_, address_);
}

void HexView::SetColours(QColor background, QColor text, QColor address) {
  background_ = background;
  text_ = text;
  address_ = address;
  viewport()->update();
}

// The cursor and selection start afresh, but the active column is kept. `bytes` must not point
// into own_, which is emptied or overwritten here before the new bytes are in use.
void HexView::EditBuffer(uint8_t* bytes, std::size_t count, bool in_place) {
  if (in_place) {
    own_.clear();
    data_ = bytes;
  } else {
    own_.assign(bytes, bytes + count);
    data_ = own_.data();
  }
  size_ = count;
  cursor_ = anchor_ = 0;
  selecting_ = false;
  low_nibble_ = false;
  // Needs the new size_, from which the line count and so the scroll range follow.
  UpdateScrollBars();
  verticalScrollBar()->setValue(0);
  viewport()->update();
}

void HexView::Clear() {
  own_.clear();
  data_ = nullptr;
  size_ = 0;
  cursor_ = anchor_ = 0;
  selecting_ = false;
  UpdateScrollBars();
  viewport()->update();
}

// Rounds up, so a part-filled last line counts: 17 bytes give (17 + 15) / 16 = 2 lines, none give
// 0.
std::size_t HexView::LineCount() const { return (size_ + kBytesPerLine - 1) / kBytesPerLine; }
int HexView::LineHeight() const { return fontMetrics().height(); }
int HexView::CharWidth() const { return fontMetrics().horizontalAdvance(QLatin1Char('0')); }
// Passing kBytesPerLine gives the column's right end, which ByteAt uses as its limit. The result
// is negative for what is scrolled off to the left.
int HexView::HexX(int column) const {
  return kMargin + (kHexStart + column * 3) * CharWidth() - horizontalScrollBar()->value();
}
int HexView::TextX(int column) const {
  return kMargin + (kTextStart + column) * CharWidth() - horizontalScrollBar()->value();
}

// The vertical bar counts lines, the horizontal one pixels. With 40 lines and 10 in sight the
// vertical range ends at 30, which puts the last line at the bottom.
void HexView::UpdateScrollBars() {
  const int visible = std::max(1, viewport()->height() / LineHeight());
  const auto lines = static_cast<int>(LineCount());
  verticalScrollBar()->setRange(0, std::max(0, lines - visible));
  verticalScrollBar()->setPageStep(visible);
  const int width = 2 * kMargin + kLineChars * CharWidth();
  horizontalScrollBar()->setRange(0, std::max(0, width - viewport()->width()));
  horizontalScrollBar()->setPageStep(viewport()->width());
}

void HexView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollBars();
}

std::size_t HexView::SelectionStart() const {
  return selecting_ ? std::min(anchor_, cursor_) : cursor_;
}
// Both ends belong to the selection: anchor 5 and cursor 3 give start 3 and count 3.
std::size_t HexView::SelectionCount() const {
  if (!selecting_ || size_ == 0) return 0;
  return std::max(anchor_, cursor_) - std::min(anchor_, cursor_) + 1;
}

// Offsets past the end are clamped to the last byte, which the key handler relies on. The anchor
// is taken from the old cursor when a selection begins and then stays: from byte 5, two
// Shift+Right leave anchor 5, cursor 7 and three bytes selected.
void HexView::SetCursor(std::size_t offset, bool extend_selection) {
  if (size_ == 0) return;
  offset = std::min(offset, size_ - 1);
  if (extend_selection) {
    if (!selecting_) anchor_ = cursor_;
    selecting_ = true;
  } else {
    selecting_ = false;
  }
  cursor_ = offset;
  low_nibble_ = false;
  EnsureCursorVisible();
  viewport()->update();
}

void HexView::EnsureCursorVisible() {
  const auto line = static_cast<int>(cursor_ / kBytesPerLine);
  QScrollBar* bar = verticalScrollBar();
  if (line < bar->value()) bar->setValue(line);
  const int visible = std::max(1, viewport()->height() / LineHeight());
  if (line >= bar->value() + visible) bar->setValue(line - visible + 1);
}

bool HexView::focusNextPrevChild(bool /*next*/) {
  // Tab moves between the hex and the text column, not out of the view.
  text_column_ = !text_column_;
  low_nibble_ = false;
  viewport()->update();
  return true;
}

// Needs a non-empty buffer, and a value of 0 to 15 for a nibble. Typing A then 5 on 0x3C gives
// 0xAC with the cursor on the low nibble, then 0xA5 with the cursor on the next byte. On the last
// byte the cursor stays, so further typing overwrites it.
void HexView::Type(uint8_t value, bool nibble) {
  uint8_t& byte = data_[cursor_];
  if (nibble) {
    byte = low_nibble_ ? static_cast<uint8_t>((byte & 0xF0) | value)
                       : static_cast<uint8_t>((byte & 0x0F) | (value << 4));
  } else {
    byte = value;
  }
  // Kept because the cursor may move on before OnEdited is told which byte changed.
  const std::size_t edited = cursor_;
  if (nibble && !low_nibble_) {
    low_nibble_ = true;
  } else {
    low_nibble_ = false;
    if (cursor_ + 1 < size_) ++cursor_;
  }
  selecting_ = false;
  EnsureCursorVisible();
  viewport()->update();
  // Runs last, when the cursor is already settled. A byte typed as two hex digits is reported
  // twice, once for each nibble.
  if (OnEdited) OnEdited(edited);
}

void HexView::keyPressEvent(QKeyEvent* event) {
  if (size_ == 0) {
    QAbstractScrollArea::keyPressEvent(event);
    return;
  }
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  const std::size_t line = kBytesPerLine;
  const std::size_t page = line * static_cast<std::size_t>(verticalScrollBar()->pageStep());
  const std::size_t c = cursor_;
  switch (event->key()) {
    case Qt::Key_Left:
      SetCursor(c == 0 ? 0 : c - 1, shift);
      return;
    case Qt::Key_Right:
      SetCursor(c + 1, shift);
      return;
    case Qt::Key_Up:
      SetCursor(c < line ? c : c - line, shift);
      return;
    case Qt::Key_Down:
      SetCursor(c + line < size_ ? c + line : c, shift);
      return;
    case Qt::Key_PageUp:
      // Near the top it goes to the first line but keeps the column: from byte 35 it lands on 35 %
      // 16 = 3.
      SetCursor(c < page ? c % line : c - page, shift);
      return;
    case Qt::Key_PageDown:
      SetCursor(c + page < size_ ? c + page : size_ - 1, shift);
      return;
    case Qt::Key_Home:
      SetCursor(ctrl ? 0 : c - c % line, shift);
      return;
    case Qt::Key_End:
      // The line's end may lie past the buffer: with 20 bytes and the cursor on 17 this asks for
      // 31, and SetCursor clamps it to 19.
      SetCursor(ctrl ? size_ - 1 : c - c % line + line - 1, shift);
      return;
    default:
      break;
  }
  // Sets the fields directly, as SetCursor would scroll the view to the last byte.
  if (ctrl && event->key() == Qt::Key_A) {
    anchor_ = 0;
    cursor_ = size_ - 1;
    selecting_ = true;
    viewport()->update();
    return;
  }
  // Ctrl and Alt combinations are not typed but passed to the base class.
  if (!read_only_ && !ctrl && !(event->modifiers() & Qt::AltModifier)) {
    if (text_column_) {
      const QString text = event->text();
      if (text.size() == 1 && text[0].unicode() >= 0x20 && text[0].unicode() < 0x7F) {
        Type(static_cast<uint8_t>(text[0].unicode()), false);
        return;
      }
    } else if (int digit = HexDigit(event->key()); digit >= 0) {
      Type(static_cast<uint8_t>(digit), true);
      return;
    }
  }
  QAbstractScrollArea::keyPressEvent(event);
}

bool HexView::ByteAt(QPoint point, std::size_t* offset, bool* text_column) const {
  const int cw = CharWidth();
  const std::size_t line =
      static_cast<std::size_t>(verticalScrollBar()->value()) +
      static_cast<std::size_t>(std::max(0, point.y() - kMargin) / LineHeight());
  int column = -1;
  const int x = point.x();
  if (x >= HexX(0) && x < HexX(kBytesPerLine)) {
    // The gap after a byte counts as part of it: with characters 8 pixels wide, 50 pixels into the
    // column is 50 / 24 = byte 2.
    column = std::min(kBytesPerLine - 1, (x - HexX(0)) / (3 * cw));
    *text_column = false;
  } else if (x >= TextX(0) && x < TextX(kBytesPerLine)) {
    column = (x - TextX(0)) / cw;
    *text_column = true;
  }
  if (column < 0) return false;
  const std::size_t at = line * kBytesPerLine + static_cast<std::size_t>(column);
  if (at >= size_) return false;
  *offset = at;
  return true;
}

void HexView::mousePressEvent(QMouseEvent* event) {
  std::size_t at = 0;
  bool text = false;
  if (event->button() != Qt::LeftButton || !ByteAt(event->position().toPoint(), &at, &text)) {
    QAbstractScrollArea::mousePressEvent(event);
    return;
  }
  text_column_ = text;
  SetCursor(at, event->modifiers() & Qt::ShiftModifier);
}

void HexView::mouseMoveEvent(QMouseEvent* event) {
  std::size_t at = 0;
  bool text = false;
  // A move within the same byte is ignored, so a plain click with a slight shake selects nothing.
  // The press left the cursor on its byte, which SetCursor then takes as the anchor.
  if ((event->buttons() & Qt::LeftButton) && ByteAt(event->position().toPoint(), &at, &text) &&
      at != cursor_) {
    SetCursor(at, true);
  }
}

void HexView::paintEvent(QPaintEvent* /*event*/) {
  QPainter p(viewport());
  p.fillRect(viewport()->rect(), background_);
  if (size_ == 0) return;
  const int lh = LineHeight();
  const int cw = CharWidth();
  const int ascent = fontMetrics().ascent();
  const auto first = static_cast<std::size_t>(verticalScrollBar()->value());
  // The division drops a part-visible line and the top margin is not counted, hence two lines
  // more; LineCount limits the sum.
  const std::size_t visible = static_cast<std::size_t>(viewport()->height() / lh) + 2;
  const std::size_t last = std::min(LineCount(), first + visible);
  const std::size_t sel_first = SelectionStart();
  const std::size_t sel_count = SelectionCount();
  QColor selection = palette().color(QPalette::Highlight);
  char hex[4];
  for (std::size_t line = first; line < last; ++line) {
    const int y = kMargin + static_cast<int>(line - first) * lh;
    const std::size_t base = line * kBytesPerLine;
    char address[16];
    std::snprintf(address, sizeof address, "%08zX", base);
    p.setPen(address_);
    p.drawText(kMargin - horizontalScrollBar()->value(), y + ascent, QString::fromLatin1(address));
    for (int col = 0; col < kBytesPerLine && base + static_cast<std::size_t>(col) < size_; ++col) {
      const std::size_t at = base + static_cast<std::size_t>(col);
      const uint8_t b = data_[at];
      const bool selected = sel_count > 0 && at >= sel_first && at < sel_first + sel_count;
      if (selected) {
        p.fillRect(HexX(col), y, 2 * cw, lh, selection);
        p.fillRect(TextX(col), y, cw, lh, selection);
      }
      if (at == cursor_) {
        // The cursor's pane shows a block, the other one an outline.
        const QRect hex_box(HexX(col) + (low_nibble_ ? cw : 0), y, low_nibble_ ? cw : 2 * cw, lh);
        const QRect text_box(TextX(col), y, cw, lh);
        p.fillRect(text_column_ ? text_box : hex_box, text_);
        p.setPen(text_);
        p.drawRect((text_column_ ? hex_box : text_box).adjusted(0, 0, -1, -1));
      }
      std::snprintf(hex, sizeof hex, "%02X", b);
      const char ch = (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
      const bool hex_inverted = at == cursor_ && !text_column_;
      const bool text_inverted = at == cursor_ && text_column_;
      // Only the low digit stands on the block here, so the two digits are drawn separately in
      // opposite colours.
      if (hex_inverted && low_nibble_) {
        p.setPen(text_);
        p.drawText(HexX(col), y + ascent, QString(QLatin1Char(hex[0])));
        p.setPen(background_);
        p.drawText(HexX(col) + cw, y + ascent, QString(QLatin1Char(hex[1])));
      } else {
        p.setPen(hex_inverted ? background_ : text_);
        p.drawText(HexX(col), y + ascent, QString::fromLatin1(hex, 2));
      }
      p.setPen(text_inverted ? background_ : text_);
      p.drawText(TextX(col), y + ascent, QString(QLatin1Char(ch)));
    }
  }
}

}  // namespace tamblin::gui
