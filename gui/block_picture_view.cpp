/*
 * Draws a drive's blocks as one grid per chip and finds the block under the mouse. The whole
 * layout follows from the widget's width: it gives the cell size, which gives the height of a chip
 * and then of the widget. Painting, hit testing and the height calculation share these steps, so a
 * change to the layout must be made in all of them. A new picture or a new width runs FitHeight
 * again, which hands the height to the surrounding scroll area.
 */
#include "gui/block_picture_view.h"

#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>

namespace tamblin::gui {

namespace {
// Pixel sizes shared by the painting, BlockAt and the height calculation. The legend width is only
// reserved when the cell size is chosen; the painting does not clip the legend to it.
constexpr int kMargin = 6;
constexpr int kTitle = 18;
constexpr int kChipTitle = 16;
constexpr int kLegendWidth = 280;
}  // namespace

BlockPictureView::BlockPictureView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("BlockPicture"));
  setMouseTracking(true);
  FitHeight();
}

void BlockPictureView::SetPicture(BlockPicture picture, QString title) {
  picture_ = std::move(picture);
  title_ = std::move(title);
  // The height is computed from picture_, so the new picture must be in place first.
  // updateGeometry then tells a surrounding layout that the size hint changed.
  FitHeight();
  updateGeometry();
  update();
}

void BlockPictureView::Clear() {
  picture_.reset();
  title_.clear();
  FitHeight();
  update();
}

// ChipHeightFor and sizeHint have the same 64 written out, so the three must change together.
int BlockPictureView::Columns() const { return 64; }

// Cells as large as the width allows, between 3 and 12 pixels.
int BlockPictureView::CellFor(int width) const {
  // A width of 676 leaves 676 - 12 - 280 = 384 pixels, so 6 per cell. A narrow widget can make
  // this small or negative; the clamp then gives 3 and the drawing runs past the right edge.
  const int grid = width - 2 * kMargin - kLegendWidth;
  return std::clamp(grid / Columns(), 3, 12);
}

int BlockPictureView::ChipHeightFor(int cell) const {
  if (!picture_) return 0;
  // Rounds up to whole rows: 1024 blocks take 16 rows, 1025 take 17. The 6 added below is the
  // space under each chip.
  const int rows = static_cast<int>((picture_->BlocksPerChip + 63) / 64);
  return kChipTitle + rows * cell + 6;
}

int BlockPictureView::heightForWidth(int width) const {
  if (!picture_) return 120;
  return kMargin + kTitle + static_cast<int>(picture_->Chips) * ChipHeightFor(CellFor(width)) +
         kMargin;
}

QSize BlockPictureView::sizeHint() const {
  const int width = 2 * kMargin + 64 * 6 + kLegendWidth;
  return {width, heightForWidth(width)};
}

// The scroll area around the picture sizes it by its minimum height.
void BlockPictureView::FitHeight() {
  const int wanted = heightForWidth(width());
  // Setting the minimum height can cause another resize, which comes back here. The height depends
  // on the width alone, so an unchanged width ends the cycle.
  if (minimumHeight() != wanted) setMinimumHeight(wanted);
}

void BlockPictureView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  FitHeight();
}

// The reverse of the layout in paintEvent. With cells of 6 pixels and 1024 blocks per chip, a chip
// is 118 high; the point (20, 170) lies 146 below the first chip's top, so in chip 1, 12 pixels
// into its grid: row 2, column 2, index 130, block 1154.
std::optional<uint32_t> BlockPictureView::BlockAt(QPoint point) const {
  if (!picture_ || picture_->BlocksPerChip == 0) return std::nullopt;
  const int cell = Cell();
  const int y0 = kMargin + kTitle;
  if (point.y() < y0 || point.x() < kMargin || point.x() >= kMargin + Columns() * cell) {
    return std::nullopt;
  }
  const int chip = (point.y() - y0) / ChipHeight();
  const int within = (point.y() - y0) % ChipHeight() - kChipTitle;
  // The point is on the chip's title line, above its cells.
  if (within < 0) return std::nullopt;
  const auto index =
      static_cast<uint32_t>((within / cell) * Columns() + (point.x() - kMargin) / cell);
  // Rejects the unused cells of a last row that is not full and the space under the grid.
  if (index >= picture_->BlocksPerChip) return std::nullopt;
  const uint32_t block = static_cast<uint32_t>(chip) * picture_->BlocksPerChip + index;
  if (block >= picture_->Blocks.size()) return std::nullopt;
  return block;
}

bool BlockPictureView::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(e);
    if (std::optional<uint32_t> block = BlockAt(help->pos())) {
      const uint32_t per_chip = picture_->BlocksPerChip;
      QToolTip::showText(help->globalPos(),
                         QStringLiteral("Chip:%1  Block:%2 (global %3): %4")
                             .arg(*block / per_chip)
                             .arg(*block % per_chip)
                             .arg(*block)
                             .arg(QString::fromLatin1(BlockClassName(picture_->Blocks[*block]))));
    } else {
      // Without this the text of the last cell would stay up while the mouse rests outside the
      // grid.
      QToolTip::hideText();
    }
    return true;
  }
  return QWidget::event(e);
}

void BlockPictureView::paintEvent(QPaintEvent* /*event*/) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  if (!picture_) return;
  const int cell = Cell();
  // Cells of 3 or 4 pixels are drawn touching; larger ones give up one pixel to a white line
  // between them.
  const int gap = cell > 4 ? 1 : 0;
  p.setPen(Qt::black);
  QFont bold = font();
  bold.setBold(true);
  p.setFont(bold);
  p.drawText(kMargin, kMargin + 12, title_);
  p.setFont(font());
  for (uint32_t chip = 0; chip < picture_->Chips; ++chip) {
    const int top = kMargin + kTitle + static_cast<int>(chip) * ChipHeight();
    p.setPen(Qt::black);
    p.drawText(kMargin, top + 12, QStringLiteral("chip %1").arg(chip));
    const uint32_t first = chip * picture_->BlocksPerChip;
    // Blocks may hold fewer entries than the chips call for; the last chip is then drawn in part,
    // and a chip that starts past the end gets no cells.
    const uint32_t last = std::min<uint32_t>(first + picture_->BlocksPerChip,
                                             static_cast<uint32_t>(picture_->Blocks.size()));
    for (uint32_t b = first; b < last; ++b) {
      const auto i = static_cast<int>(b - first);
      p.fillRect(kMargin + (i % Columns()) * cell, top + kChipTitle + (i / Columns()) * cell,
                 cell - gap, cell - gap,
                 QColor(QString::fromLatin1(BlockClassColour(picture_->Blocks[b]))));
    }
  }
  int y = kMargin + kTitle;
  const int x = kMargin + Columns() * cell + 16;
  for (int c = 0; c < static_cast<int>(BlockClass::Count); ++c) {
    const uint32_t count = picture_->Counts[static_cast<std::size_t>(c)];
    // A class without blocks takes no legend row, so the rows below move up.
    if (count == 0) continue;
    const auto cls = static_cast<BlockClass>(c);
    p.fillRect(x, y, 12, 12, QColor(QString::fromLatin1(BlockClassColour(cls))));
    p.setPen(Qt::gray);
    p.drawRect(x, y, 12, 12);
    p.setPen(Qt::black);
    p.drawText(x + 18, y + 11,
               QStringLiteral("%1: %2").arg(QString::fromLatin1(BlockClassName(cls))).arg(count));
    y += 17;
  }
}

}  // namespace tamblin::gui
