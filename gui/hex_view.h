#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tamblin::gui {

// A hex view of a byte buffer: an address column, sixteen bytes a line in hex and as text.
// Only the lines in sight are painted, so a buffer of 512 KiB scrolls as lightly as one
// line. The cursor moves with the arrows, Page Up/Down, Home/End (Ctrl: buffer start and
// end); Shift extends the selection, as a mouse drag does. Hex digits typed in the hex
// column change the nibble under the cursor, characters typed in the text column the byte;
// Tab moves between the two columns.
class HexView final : public QAbstractScrollArea {
 public:
  explicit HexView(QWidget* parent = nullptr);

  // Shows `count` bytes from `bytes`. In place, the view edits the caller's bytes (which must
  // outlive the view's use of them); otherwise it shows and edits a copy of its own.
  void EditBuffer(uint8_t* bytes, std::size_t count, bool in_place);
  void Clear();

  const uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  void SetReadOnly(bool read_only) { read_only_ = read_only; }

  void SetColours(QColor background, QColor text, QColor address);

  // The cursor's byte, and whether it stands on the low nibble or in the text column.
  std::size_t Cursor() const { return cursor_; }
  bool InTextColumn() const { return text_column_; }
  void SetCursor(std::size_t offset, bool extend_selection = false);
  // The selected bytes [first, first + count); count 0 when nothing is selected.
  std::size_t SelectionStart() const;
  std::size_t SelectionCount() const;

  // Called after a byte was changed by typing.
  std::function<void(std::size_t offset)> OnEdited;

  static constexpr int kBytesPerLine = 16;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  std::size_t LineCount() const;
  int LineHeight() const;
  int CharWidth() const;
  int HexX(int column) const;   // left edge of the byte's two digits
  int TextX(int column) const;  // left edge of the byte's character
  void UpdateScrollBars();
  void EnsureCursorVisible();
  // The byte under a point, and whether the point is in the text column; false off the bytes.
  bool ByteAt(QPoint point, std::size_t* offset, bool* text_column) const;
  void Type(uint8_t value, bool nibble);

  std::vector<uint8_t> own_;
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool read_only_ = false;
  std::size_t cursor_ = 0;
  std::size_t anchor_ = 0;
  bool selecting_ = false;  // a selection exists between anchor_ and cursor_
  bool low_nibble_ = false;
  bool text_column_ = false;
  QColor background_ = Qt::black;
  QColor text_ = Qt::white;
  QColor address_ = Qt::cyan;
};

}  // namespace tamblin::gui
