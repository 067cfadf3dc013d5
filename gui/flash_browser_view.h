#pragma once

#include <QWidget>
#include <cstdint>
#include <vector>

#include "app/flash_browser.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tamblin {
class Station;
}

namespace tamblin::gui {

class HexView;

// The engineering page's "Flash Browser": raw pages of slot 0's drive in a hex view. The
// commands run on the station thread; the view edits a page buffer of its own, which a
// write hands to the station whole, so the two threads never share bytes.
class FlashBrowserView final : public QWidget {
 public:
  explicit FlashBrowserView(QWidget* parent = nullptr);
  void SetStation(Station* station) { station_ = station; }

  HexView* Browser() const { return browser_; }
  QLineEdit* ChipNo() const { return chip_no_; }
  QLineEdit* BlkNo() const { return blk_no_; }
  QLineEdit* PageNo() const { return page_no_; }
  QLineEdit* PageCount() const { return page_count_; }
  QPushButton* FlashRead() const { return flash_read_; }
  QPushButton* FlashWrite() const { return flash_write_; }
  QPushButton* BlockErase() const { return block_erase_; }
  QPushButton* FlashErase() const { return flash_erase_; }
  QLabel* Status() const { return status_; }
  // True while a command is on its way; the buttons are disabled meanwhile.
  bool Busy() const { return busy_; }

 private:
  enum class Action { Read, Write, EraseBlock, EraseChip };
  void Run(Action action);
  void Done(Action action, const FlashBrowserResult& result, std::vector<uint8_t> buffer);
  void SetBusy(bool busy);

  Station* station_ = nullptr;
  FlashBrowser model_;           // used on the station thread only
  std::vector<uint8_t> buffer_;  // what the hex view shows and edits
  bool busy_ = false;
  HexView* browser_ = nullptr;
  QLineEdit* chip_no_ = nullptr;
  QLineEdit* blk_no_ = nullptr;
  QLineEdit* page_no_ = nullptr;
  QLineEdit* page_count_ = nullptr;
  QPushButton* flash_read_ = nullptr;
  QPushButton* flash_write_ = nullptr;
  QPushButton* block_erase_ = nullptr;
  QPushButton* flash_erase_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace tamblin::gui
