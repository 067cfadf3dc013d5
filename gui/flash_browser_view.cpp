/*
 * Shows flash bytes in a hex view and runs read, write and erase commands on the station's side,
 * so that the window keeps responding. A button calls Run, which takes copies of the inputs, marks
 * the view busy and posts a job. The job works on model_ and queues Done back to the GUI thread,
 * which shows the bytes and ends the busy state. buffer_ is used on the GUI side and model_ in the
 * job; the two exchange bytes only as copies passed along with the calls.
 */
#include "gui/flash_browser_view.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "gui/hex_view.h"
#include "station/station.h"

namespace tamblin::gui {

FlashBrowserView::FlashBrowserView(QWidget* parent)
    : QWidget(parent), buffer_(kFlashBrowserBufferBytes, 0) {
  setObjectName(QStringLiteral("TabFlashBrowser"));
  browser_ = new HexView(this);
  browser_->setObjectName(QStringLiteral("Browser"));
  browser_->SetColours(Qt::black, Qt::white, QColor(0, 255, 255));
  // The widgets made here have this view as parent, so Qt deletes them with it.
  auto edit = [this](const char* name, const char* text) {
    auto* e = new QLineEdit(QString::fromLatin1(text), this);
    e->setObjectName(QString::fromLatin1(name));
    e->setMaximumWidth(80);
    return e;
  };
  chip_no_ = edit("ChipNo", "0");
  blk_no_ = edit("BlkNo", "0");
  page_no_ = edit("PageNo", "0");
  page_count_ = edit("PageCount", "1");
  auto button = [this](const char* name, const char* caption) {
    auto* b = new QPushButton(QString::fromLatin1(caption), this);
    b->setObjectName(QString::fromLatin1(name));
    return b;
  };
  flash_read_ = button("FlashRead", "FlashRead");
  flash_write_ = button("FlashWrite", "FlashWrite");
  block_erase_ = button("BlockErase", "Erase Block");
  flash_erase_ = button("FlashErase", "Erase Flash");
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("FlashBrowserStatus"));
  status_->setWordWrap(true);

  auto* side = new QGridLayout;
  int row = 0;
  for (auto [label, e] : {std::pair{"ChipNo", chip_no_}, std::pair{"BlkNo", blk_no_},
                          std::pair{"PageNo", page_no_}, std::pair{"PageCount", page_count_}}) {
    side->addWidget(new QLabel(QString::fromLatin1(label), this), row, 0);
    side->addWidget(e, row++, 1);
  }
  for (QPushButton* b : {flash_read_, flash_write_, block_erase_, flash_erase_}) {
    side->addWidget(b, row++, 0, 1, 2);
  }
  side->addWidget(status_, row++, 0, 1, 2);
  // The fields took rows 0 to 3, the buttons 4 to 7 and the status row 8; the empty row 9 takes
  // the spare height and keeps the others at the top.
  side->setRowStretch(row, 1);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(browser_, 1);
  layout->addLayout(side);

  connect(flash_read_, &QPushButton::clicked, this, [this] { Run(Action::Read); });
  connect(flash_write_, &QPushButton::clicked, this, [this] { Run(Action::Write); });
  connect(block_erase_, &QPushButton::clicked, this, [this] { Run(Action::EraseBlock); });
  connect(flash_erase_, &QPushButton::clicked, this, [this] { Run(Action::EraseChip); });
}

// The hex view is locked along with the buttons, because an edit made while a command runs could
// be overwritten by the bytes it brings back.
void FlashBrowserView::SetBusy(bool busy) {
  busy_ = busy;
  for (QPushButton* b : {flash_read_, flash_write_, block_erase_, flash_erase_}) {
    b->setEnabled(!busy);
  }
  browser_->SetReadOnly(busy);
}

void FlashBrowserView::Run(Action action) {
  if (!station_ || busy_) return;
  // The texts are read here because widgets may be used only on the GUI thread, and the job runs
  // off it.
  FlashBrowserEdits edits{chip_no_->text().toStdString(), blk_no_->text().toStdString(),
                          page_no_->text().toStdString(), page_count_->text().toStdString()};
  // Must come before the post, so that a second click cannot queue another command.
  SetBusy(true);
  status_->setText(action == Action::EraseChip ? QStringLiteral("Erasing the chip ...")
                                               : QString());
  // A write sends the bytes as the view holds them; every command hands the buffer back.
  std::vector<uint8_t> sent;
  if (action == Action::Write) sent = buffer_;
  // Becomes null when the view is destroyed; the calls queued to the GUI thread test it before
  // they touch a widget.
  QPointer<FlashBrowserView> self(this);
  station_->Post([this, self, action, edits, sent = std::move(sent)]() mutable {
    Station& station = *station_;
    std::unique_ptr<FlashBrowserTarget> target = SlotZeroTarget(station);
    // The model's buffer is replaced whole before Write looks at it, so edits made in the hex view
    // reach the flash.
    if (action == Action::Write) model_.Buffer() = std::move(sent);
    FlashBrowserResult r;
    switch (action) {
      case Action::Read:
        r = model_.Read(*target, edits);
        break;
      case Action::Write:
        r = model_.Write(*target, edits);
        break;
      case Action::EraseBlock:
        r = model_.EraseBlock(*target, edits);
        break;
      case Action::EraseChip:
        r = model_.EraseChip(*target, edits, [self](uint32_t done, uint32_t total) {
          // Limits the calls queued to the GUI thread: a chip of 4096 blocks is reported at 256,
          // 512 and so on up to 3840. The full count is left to Done, which writes the closing
          // text.
          if (done % 256 == 0 && done < total) {
            QMetaObject::invokeMethod(
                self,
                [self, done, total] {
                  if (self) {
                    self->status_->setText(
                        QStringLiteral("Erasing block %1 of %2 ...").arg(done).arg(total));
                  }
                },
                Qt::QueuedConnection);
          }
          return true;
        });
        break;
    }
    std::vector<uint8_t> back;
    // Only the bytes to be shown are copied. With Shown at 0 the vector stays empty, and Done then
    // leaves the view's bytes as they are.
    if (r.Shown > 0) back.assign(model_.Buffer().data(), model_.Buffer().data() + r.Shown);
    QMetaObject::invokeMethod(
        self,
        [self, action, r, back = std::move(back)]() mutable {
          if (self) self->Done(action, r, std::move(back));
        },
        Qt::QueuedConnection);
  });
}

void FlashBrowserView::Done(Action action, const FlashBrowserResult& r,
                            std::vector<uint8_t> buffer) {
  // Comes before the result is examined, so a failed command frees the buttons too. The corrected
  // page count and the bytes are likewise taken over before Ok is tested.
  SetBusy(false);
  if (r.ClampedCount) page_count_->setText(QString::fromStdString(*r.ClampedCount));
  if (!buffer.empty()) {
    // The copy does not enlarge buffer_, so the result must not be longer than it. A shorter one
    // replaces only the start: bytes behind it stay from earlier commands, and a later write sends
    // them too, since it takes the whole buffer.
    std::copy(buffer.begin(), buffer.end(), buffer_.begin());
    browser_->EditBuffer(buffer_.data(), buffer.size(), true);
  }
  if (!r.Ok) {
    status_->setText(QString::fromStdString(r.Error));
    status_->setStyleSheet(QStringLiteral("color: red;"));
    return;
  }
  // Removes the red left by an earlier failure.
  status_->setStyleSheet(QString());
  switch (action) {
    case Action::Read:
      status_->setText(QStringLiteral("Read %1 bytes from sector %2").arg(r.Shown).arg(r.Address));
      break;
    case Action::Write:
      status_->setText(QStringLiteral("Block written; %1 bytes read back from sector %2")
                           .arg(r.Shown)
                           .arg(r.Address));
      break;
    case Action::EraseBlock:
    case Action::EraseChip:
      status_->setText(QStringLiteral("Erased %1 block(s)").arg(r.Erased));
      break;
  }
}

}  // namespace tamblin::gui
