#pragma once

#include <QString>
#include <QWidget>
#include <optional>

#include "app/block_picture.h"

namespace tamblin::gui {

// The picture of a drive's blocks: a grid per chip, a cell per block in its class's colour,
// the legend with counts beside it; pointing at a cell names the block.
class BlockPictureView final : public QWidget {
 public:
  explicit BlockPictureView(QWidget* parent = nullptr);

  void SetPicture(BlockPicture picture, QString title);
  void Clear();
  const std::optional<BlockPicture>& Picture() const { return picture_; }
  const QString& Title() const { return title_; }
  // The block under a point of the widget, if any.
  std::optional<uint32_t> BlockAt(QPoint point) const;

  QSize sizeHint() const override;
  // Every block is drawn: the picture is as tall as its chips need at this width (in a
  // scroll area where the page is shorter).
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  int Columns() const;
  int Cell() const { return CellFor(width()); }
  int CellFor(int width) const;
  int ChipHeight() const { return ChipHeightFor(Cell()); }
  int ChipHeightFor(int cell) const;
  void FitHeight();

  std::optional<BlockPicture> picture_;
  QString title_;
};

}  // namespace tamblin::gui
