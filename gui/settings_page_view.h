#pragma once

#include <QWidget>
#include <array>
#include <functional>

#include "app/settings_page.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;

namespace tamblin::gui {

// A capacity bar: its filled part is as wide as the operator drags it (0 to 526 pixels), with
// the percentage as its caption. Resizes run the page's bar rule.
class CapacityBar final : public QWidget {
 public:
  explicit CapacityBar(QWidget* parent = nullptr);
  int BarWidth() const { return width_; }
  void SetBarWidth(int width);  // no rule: the view shows what the model holds
  void SetCaption(const QString& caption);
  std::function<void(int)> OnResize;  // a width the operator dragged

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void Drag(int x);
  int width_ = 0;
  QString caption_;
};

// The production settings page, TabSheet2: its widgets bound to the page model. Every event
// goes to the model and the widgets then show what the model holds, so the window keeps
// the same rules as the command line.
class SettingsPageView final : public QWidget {
 public:
  explicit SettingsPageView(QWidget* parent = nullptr);

  SettingsPage& Model() { return model_; }
  // Shows what the model holds on every widget, without running their handlers.
  void ShowModel();

  std::function<void(int)> OnFlashTypeChange;   // the list's index (-1: none)
  std::function<void(int)> OnFlashCountChange;  // the spin's value
  std::function<void(int)> OnEccOpenChange;     // the list's index: the record takes it at once
  std::function<void(ChordAction)> OnChord;     // the private password's chord
  QString StationFolder;  // where ".\\autoplay\\" images are named relative to

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* MakeFormatPage();
  QWidget* MakePartitionPage();
  QWidget* MakeZonePage(int zone);
  QLineEdit* Edit(const char* name, int max_length, QWidget* parent);
  QCheckBox* Check(const char* name, const QString& caption, QWidget* parent);
  QRadioButton* Choice(const char* name, const QString& caption, QButtonGroup* group, int tag,
                       QWidget* parent);
  void Changed();  // after any model change: show it
  void IsoFileButtonClick();

  SettingsPage model_;
  QTabWidget* mass_setup_ = nullptr;
  QTabWidget* part_ctrl_ = nullptr;
  QButtonGroup* format_modes_ = nullptr;
  QButtonGroup* serial_modes_ = nullptr;
  QButtonGroup* boot_types_ = nullptr;
  std::array<QButtonGroup*, 4> zone_types_{};
  QCheckBox* only_scan_ = nullptr;
  QComboBox* scan_level_ = nullptr;
  QComboBox* ecc_open_ = nullptr;
  QCheckBox* rsv_old_bad_blk_info_ = nullptr;
  QComboBox* flash_type_list_ = nullptr;
  QSpinBox* flash_count_ = nullptr;
  QCheckBox* dis_auto_select_ = nullptr;
  QLineEdit* vendor_code_ = nullptr;
  QLineEdit* product_code_ = nullptr;
  QLineEdit* vendor_info_ = nullptr;
  QLineEdit* product_info_ = nullptr;
  QComboBox* led_status_ = nullptr;
  QComboBox* work_led_ = nullptr;
  QLineEdit* serial_number_ = nullptr;
  std::array<QLineEdit*, 4> fix_size_{};
  std::array<CapacityBar*, 4> bars_{};
  std::array<QLineEdit*, 4> labels_{};
  QLineEdit* p_zone_password_ = nullptr;
  QLineEdit* h_zone_password_ = nullptr;
  QCheckBox* bootable_ = nullptr;
  QCheckBox* zone0_write_protect_ = nullptr;
  QCheckBox* zone1_hide_ = nullptr;
  QLineEdit* iso_file_ = nullptr;
  QPushButton* iso_button_ = nullptr;
};

}  // namespace tamblin::gui
