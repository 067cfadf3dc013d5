/*
 * Builds the settings page's controls in code and keeps them in step with model_, which holds the
 * values and the rules between them. A control's handler writes its one value to the model; where
 * that value can affect other controls, the handler then has ShowModel() redraw the whole page
 * from model_.State(), with signals blocked so that nothing is written back. Key presses in the
 * code, serial, size and private password edits pass eventFilter() first, which swallows those the
 * rules refuse. The constructor must build both tabs before the first ShowModel(), since that
 * touches controls on each of them.
 */
#include "gui/settings_page_view.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <vector>

namespace tamblin::gui {

namespace {

// The context is spelled out because a free function has no tr() of its own. The Chinese source
// text is the lookup key, and is shown as it stands when no installed translator knows it.
// Captions are fetched once, while the page is built, so the translator has to be installed before
// that.
QString Caption(const char* source) {
  return QCoreApplication::translate("tamblin::gui::SettingsPageView", source);
}

QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }

// Shows a text without moving the cursor of an edit the operator is typing in.
void ShowText(QLineEdit* edit, const std::string& utf8) {
  const QString text = Text(utf8);
  // setText() puts the cursor at the end even when the text is the same. Without the comparison,
  // correcting a digit in the middle of a code would throw the cursor to the end after each key.
  if (edit->text() != text) edit->setText(text);
}

void CheckChoice(QButtonGroup* group, int id) {
  QAbstractButton* button = group->button(id);
  if (button) {
    button->setChecked(true);
    return;
  }
  // A value no choice stands for checks none.
  group->setExclusive(false);
  // An exclusive group does not let its checked button be unchecked, so exclusivity is off for
  // this loop and put back right after it.
  for (QAbstractButton* b : group->buttons()) b->setChecked(false);
  group->setExclusive(true);
}

}  // namespace

// --- The capacity bar

CapacityBar::CapacityBar(QWidget* parent) : QWidget(parent) {
  // The widget is exactly as wide as the largest bar, so a mouse x in pixels is the bar width
  // itself and needs no scaling.
  setFixedSize(kBarFullWidth, 22);
  setCursor(Qt::SplitHCursor);
}

// Sets the width without calling OnResize. ShowModel() relies on that: OnResize is a plain
// callback which signal blockers do not stop, and calling it here would lead back into
// ShowModel().
void CapacityBar::SetBarWidth(int width) {
  width_ = std::clamp(width, 0, kBarFullWidth);
  update();
}

void CapacityBar::SetCaption(const QString& caption) {
  caption_ = caption;
  update();
}

// Turns a mouse position into a bar width and reports it once per change. A button held down keeps
// sending moves from outside the widget, so x can be negative or past the end: -5 becomes 0, and
// further moves to the left then return early.
void CapacityBar::Drag(int x) {
  const int width = std::clamp(x, 0, kBarFullWidth);
  if (width == width_) return;
  // Set before the callback, because the page's OnResize handler ends in SetBarWidth() with the
  // model's figure. Assigning afterwards would overwrite a width the model had corrected.
  width_ = width;
  if (OnResize) OnResize(width);
  update();
}

void CapacityBar::mousePressEvent(QMouseEvent* event) { Drag(event->position().toPoint().x()); }
// Mouse tracking is left off, so moves arrive only while a button is held; merely passing over the
// bar changes nothing.
void CapacityBar::mouseMoveEvent(QMouseEvent* event) { Drag(event->position().toPoint().x()); }

void CapacityBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Base));
  painter.fillRect(QRect(0, 0, width_, height()), QColor(0x9C, 0xC3, 0xEE));
  painter.setPen(palette().color(QPalette::Mid));
  // A one-pixel outline is drawn one pixel beyond the rectangle's width and height, so the
  // rectangle is shrunk by one to keep the right and bottom edges inside the widget.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
  painter.setPen(palette().color(QPalette::Text));
  // The caption gets at least 40 pixels: at width 10 the percentage is centred in 40 and runs over
  // the unfilled part instead of being squeezed into the bar.
  painter.drawText(QRect(0, 0, std::max(width_, 40), height()), Qt::AlignCenter, caption_);
}

// --- The page

SettingsPageView::SettingsPageView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("TabSheet2"));
  mass_setup_ = new QTabWidget(this);
  mass_setup_->setObjectName(QStringLiteral("MassSetupCtrl"));
  mass_setup_->addTab(MakeFormatPage(), Caption("闪存格式化设置"));
  mass_setup_->addTab(MakePartitionPage(), Caption("闪存盘分区设置"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->addWidget(mass_setup_);
  // Has to come last: it dereferences the controls made by both page builders.
  ShowModel();
}

// A max_length of 0 leaves Qt's default limit in place. The name becomes the object name, by which
// findChild() can reach the edit.
QLineEdit* SettingsPageView::Edit(const char* name, int max_length, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  if (max_length > 0) edit->setMaxLength(max_length);
  return edit;
}

QCheckBox* SettingsPageView::Check(const char* name, const QString& caption, QWidget* parent) {
  auto* box = new QCheckBox(caption, parent);
  box->setObjectName(QString::fromLatin1(name));
  return box;
}

// The tag becomes the button's id in the group. idClicked hands that id to the model and
// CheckChoice() looks the button up by it again, so a tag must equal the value the model uses for
// this choice.
QRadioButton* SettingsPageView::Choice(const char* name, const QString& caption,
                                       QButtonGroup* group, int tag, QWidget* parent) {
  auto* choice = new QRadioButton(caption, parent);
  choice->setObjectName(QString::fromLatin1(name));
  group->addButton(choice, tag);
  return choice;
}

// Handlers hang on signals that only a user's action raises (clicked, idClicked, activated,
// textEdited), not on those that setting a value from code raises as well. The flash count is the
// exception, see its connection.
QWidget* SettingsPageView::MakeFormatPage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("FormatSetupTab"));
  auto* form = new QFormLayout(page);

  format_modes_ = new QButtonGroup(page);
  auto* modes = new QHBoxLayout;
  modes->addWidget(Choice("HighLevelMode", Caption("高级格式化"), format_modes_, 0, page));
  modes->addWidget(Choice("LowLevelMode", Caption("低级格式化"), format_modes_, 1, page));
  modes->addWidget(Choice("FastMode", Caption("快速格式化"), format_modes_, 2, page));
  only_scan_ = Check("OnlyScan", Caption("扫描"), page);
  modes->addWidget(only_scan_);
  form->addRow(modes);
  connect(format_modes_, &QButtonGroup::idClicked, this, [this](int mode) {
    model_.ChooseFormatMode(mode);
    Changed();
  });
  connect(only_scan_, &QCheckBox::clicked, this, [this](bool on) {
    model_.SetOnlyScan(on);
    Changed();
  });

  scan_level_ = new QComboBox(page);
  scan_level_->setObjectName(QStringLiteral("ScanLevel"));
  // The position in the list is the value the model stores, MODE_1 being 0 and MODE_5 being 4.
  // Inserting or reordering items would change the meaning of stored values; the same holds for
  // the other combo boxes here.
  for (const char* item : {"MODE_1", "MODE_2", "MODE_3", "MODE_4", "MODE_5"}) {
    scan_level_->addItem(QString::fromLatin1(item));
  }
  ecc_open_ = new QComboBox(page);
  ecc_open_->setObjectName(QStringLiteral("EccOpen"));
  ecc_open_->addItems({QStringLiteral("Ecc_Not_Open"), QStringLiteral("Ecc_Open_1Byte")});
  auto* scan_row = new QHBoxLayout;
  scan_row->addWidget(scan_level_);
  scan_row->addWidget(ecc_open_);
  form->addRow(scan_row);
  connect(scan_level_, &QComboBox::activated, this, [this](int i) {
    model_.SetScanLevel(i);
    Changed();
  });
  connect(ecc_open_, &QComboBox::activated, this, [this](int i) {
    model_.SetEccOpen(i);
    Changed();
    // Called last, when the model holds the new value and the page shows it, so the listener finds
    // both up to date. The flash type and flash count handlers keep the same order.
    if (OnEccOpenChange) OnEccOpenChange(i);
  });

  rsv_old_bad_blk_info_ = Check("RsvOldBadBlkInfo", Caption("保留上次格式化时产生的坏块"), page);
  form->addRow(rsv_old_bad_blk_info_);
  connect(rsv_old_bad_blk_info_, &QCheckBox::clicked, this, [this](bool on) {
    model_.SetKeepOldBadBlocks(on);
    Changed();
  });

  flash_type_list_ = new QComboBox(page);
  flash_type_list_->setObjectName(QStringLiteral("FlashTypeList"));
  flash_type_list_->setMinimumWidth(200);
  flash_count_ = new QSpinBox(page);
  flash_count_->setObjectName(QStringLiteral("FlashCount"));
  // setValue() is bounded by this range too, so a count of 0 from the model would be shown as 1.
  flash_count_->setRange(1, kMaxFlashCount);
  // Typing is off: the arrows only.
  flash_count_->findChild<QLineEdit*>()->setReadOnly(true);
  dis_auto_select_ = Check("DisAutoSelect", Caption("禁止自动选择"), page);
  auto* flash_row = new QHBoxLayout;
  flash_row->addWidget(flash_type_list_);
  flash_row->addWidget(new QLabel(Caption("闪存数"), page));
  flash_row->addWidget(flash_count_);
  flash_row->addWidget(dis_auto_select_);
  form->addRow(Caption("闪存类型"), flash_row);
  connect(flash_type_list_, &QComboBox::activated, this, [this](int i) {
    model_.SelectFlashType(i);
    Changed();
    if (OnFlashTypeChange) OnFlashTypeChange(i);
  });
  // valueChanged also fires when code calls setValue(). Only the blockers in ShowModel() keep a
  // redraw from coming back here as if the operator had changed the count.
  connect(flash_count_, &QSpinBox::valueChanged, this, [this](int n) {
    model_.SetFlashCount(n);
    Changed();
    if (OnFlashCountChange) OnFlashCountChange(n);
  });
  connect(dis_auto_select_, &QCheckBox::clicked, this, [this](bool on) {
    model_.SetDisableAutoSelect(on);
    Changed();
  });

  // Six characters are the "0x" prefix and four digits, as in 0x12AB. eventFilter() guards the
  // prefix.
  vendor_code_ = Edit("VendorCode", 6, page);
  product_code_ = Edit("ProductCode", 6, page);
  // The limit counts UTF-16 units while the model is given UTF-8, so eight Chinese characters
  // reach it as 24 bytes.
  vendor_info_ = Edit("VendorInfo", 8, page);
  product_info_ = Edit("ProductInfo", 16, page);
  for (QLineEdit* e : {vendor_code_, product_code_}) e->installEventFilter(this);
  form->addRow(Caption("厂商代码"), vendor_code_);
  form->addRow(Caption("产品代码"), product_code_);
  form->addRow(Caption("厂商信息"), vendor_info_);
  form->addRow(Caption("产品信息"), product_info_);
  connect(vendor_code_, &QLineEdit::textEdited, this, [this](const QString& t) {
    model_.SetVendorCode(t.toStdString());
    Changed();
  });
  connect(product_code_, &QLineEdit::textEdited, this, [this](const QString& t) {
    model_.SetProductCode(t.toStdString());
    Changed();
  });
  // No Changed() here: the edit already shows what was typed. The password, label, size, serial
  // number and LED handlers do without a redraw in the same way, so any effect the model gives
  // them shows at the next ShowModel().
  connect(vendor_info_, &QLineEdit::textEdited, this,
          [this](const QString& t) { model_.SetVendorInfo(t.toStdString()); });
  connect(product_info_, &QLineEdit::textEdited, this,
          [this](const QString& t) { model_.SetProductInfo(t.toStdString()); });

  led_status_ = new QComboBox(page);
  led_status_->setObjectName(QStringLiteral("LedStatus"));
  led_status_->addItems({QStringLiteral("OFF"), QStringLiteral("ON")});
  work_led_ = new QComboBox(page);
  work_led_->setObjectName(QStringLiteral("WorkLed"));
  for (const char* item : {"2Hz", "4Hz", "6Hz", "8Hz", "10Hz", "12Hz"}) {
    work_led_->addItem(QString::fromLatin1(item));
  }
  auto* led_row = new QHBoxLayout;
  led_row->addWidget(led_status_);
  led_row->addWidget(work_led_);
  form->addRow(Caption("LED状态"), led_row);
  connect(led_status_, &QComboBox::activated, this, [this](int i) { model_.SetLedStatus(i); });
  connect(work_led_, &QComboBox::activated, this, [this](int i) { model_.SetWorkLed(i); });

  serial_number_ = Edit("SerialNumber", 16, page);
  serial_number_->installEventFilter(this);
  form->addRow(Caption("产品序列号"), serial_number_);
  connect(serial_number_, &QLineEdit::textEdited, this,
          [this](const QString& t) { model_.SetSerialNumber(t.toStdString()); });
  serial_modes_ = new QButtonGroup(page);
  auto* serial_row = new QHBoxLayout;
  serial_row->addWidget(Choice("Auto", Caption("自动"), serial_modes_, 0, page));
  serial_row->addWidget(Choice("Fix", Caption("固定"), serial_modes_, 1, page));
  serial_row->addWidget(Choice("Inc", Caption("递增"), serial_modes_, 2, page));
  form->addRow(Caption("序列号产生方式"), serial_row);
  connect(serial_modes_, &QButtonGroup::idClicked, this, [this](int mode) {
    model_.ChooseSerialMode(mode);
    Changed();
  });
  return page;
}

QWidget* SettingsPageView::MakePartitionPage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("SeCustomTabSheet3"));
  part_ctrl_ = new QTabWidget(page);
  part_ctrl_->setObjectName(QStringLiteral("PartCtrl"));
  // Tabs are added in zone order, because ShowModel() uses the zone number as the tab index when
  // it hides or shows one.
  part_ctrl_->addTab(MakeZonePage(0), Caption("私密数据区设置"));
  part_ctrl_->addTab(MakeZonePage(1), Caption("分区一设置"));
  part_ctrl_->addTab(MakeZonePage(2), Caption("分区二设置"));
  part_ctrl_->addTab(MakeZonePage(3), Caption("分区三设置"));
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(part_ctrl_);
  return page;
}

// Builds the page of one zone: 0 is the private area, 1 to 3 are the partitions. Object names and
// some members count from the first partition instead, so they lag by one: zone 2 has "Zone1Tab"
// and "Zone1BarSize", and zone1_hide_ feeds SetZone2Hidden(). The arrays here and in the model's
// state go by the zone number.
QWidget* SettingsPageView::MakeZonePage(int zone) {
  static const char* const kTabs[] = {"pZoneTab", "Zone0Tab", "Zone1Tab", "Zone2Tab"};
  static const char* const kFixSizes[] = {"pZoneFixSize", "Zone0FixSize", "Zone1FixSize",
                                          "Zone2FixSize"};
  static const char* const kBars[] = {"pZoneBarSize", "Zone0BarSize", "Zone1BarSize",
                                      "Zone2BarSize"};
  static const char* const kRemaining[] = {
      "剩余空间=总容量- 私密区容量", "剩余空间=总容量- 私密区容量 - 分区一容量",
      "剩余空间=总容量- 私密区容量 - 分区一容量 - 分区二容量",
      "剩余空间=总容量- 私密区容量 - 分区一容量 - 分区二容量 - 分区三容量"};
  const auto z = static_cast<std::size_t>(zone);
  auto* page = new QWidget;
  page->setObjectName(QString::fromLatin1(kTabs[z]));
  auto* form = new QFormLayout(page);

  // Only partitions have a type and a label. The entries for zone 0 are not set here, and
  // ShowModel() leaves them alone.
  if (zone >= 1) {
    zone_types_[z] = new QButtonGroup(page);
    auto* types = new QHBoxLayout;
    // Zone 1 gets no suffix, zone 2 gets "_1" and zone 3 "_2". The labels below differ: they carry
    // a number from the start, "VolumLabel_0" for zone 1.
    const QString suffix = zone == 1 ? QString() : QStringLiteral("_%1").arg(zone - 1);
    const std::string remove = "RemoveDisk" + suffix.toStdString();
    const std::string local = "LocalDisk" + suffix.toStdString();
    types->addWidget(
        Choice(remove.c_str(), Caption("可移动盘"), zone_types_[z], kZoneRemovableDisk, page));
    types->addWidget(
        Choice(local.c_str(), Caption("本地盘"), zone_types_[z], kZoneLocalDisk, page));
    if (zone == 1) {
      types->addWidget(
          Choice("CdromDisk", QStringLiteral("CD-ROM"), zone_types_[z], kZoneCdrom, page));
    }
    form->addRow(types);
    // The zone is captured by value, as the parameter is gone by the time a click arrives.
    connect(zone_types_[z], &QButtonGroup::idClicked, this, [this, zone](int type) {
      model_.ChooseZoneType(zone, type);
      Changed();
    });
    const std::string label = "VolumLabel_" + std::to_string(zone - 1);
    labels_[z] = Edit(label.c_str(), 11, page);
    form->addRow(Caption("卷标设置"), labels_[z]);
    connect(labels_[z], &QLineEdit::textEdited, this,
            [this, zone](const QString& t) { model_.SetLabel(zone, t.toStdString()); });
  }
  if (zone == 1) {
    bootable_ = Check("Bootable", Caption("启动功能"), page);
    boot_types_ = new QButtonGroup(page);
    auto* boots = new QHBoxLayout;
    boots->addWidget(bootable_);
    boots->addWidget(Choice("ZIP32Boot", Caption("ZIP(32扇区)"), boot_types_, 0, page));
    boots->addWidget(Choice("ZIP63Boot", Caption("ZIP(63扇区)"), boot_types_, 1, page));
    boots->addWidget(Choice("HDDBoot", QStringLiteral("HDD"), boot_types_, 2, page));
    QRadioButton* cd_boot = Choice("CDBoot", QStringLiteral("CDBoot"), boot_types_, 3, page);
    // In the group but hidden and in no layout: the operator cannot pick it, yet a boot type of 3
    // from the model still finds its button. The three visible choices then all show unchecked.
    cd_boot->hide();
    form->addRow(boots);
    connect(bootable_, &QCheckBox::clicked, this, [this](bool on) {
      model_.SetBootable(on);
      Changed();
    });
    connect(boot_types_, &QButtonGroup::idClicked, this, [this](int type) {
      model_.ChooseBootType(type);
      Changed();
    });
    iso_file_ = Edit("IsoFile", 259, page);
    // The path changes only through the button beside it, so IsoFileButtonClick() decides the form
    // in which it is stored.
    iso_file_->setReadOnly(true);
    iso_button_ = new QPushButton(QStringLiteral("..."), page);
    iso_button_->setObjectName(QStringLiteral("IsoFileButton"));
    auto* iso_row = new QHBoxLayout;
    iso_row->addWidget(iso_file_);
    iso_row->addWidget(iso_button_);
    form->addRow(QStringLiteral("ISO:"), iso_row);
    connect(iso_button_, &QPushButton::clicked, this, [this] { IsoFileButtonClick(); });
    zone0_write_protect_ = Check("Zone0WriteProtect", Caption("写保护"), page);
    form->addRow(zone0_write_protect_);
    connect(zone0_write_protect_, &QCheckBox::clicked, this, [this](bool on) {
      model_.SetZone1WriteProtect(on);
      Changed();
    });
  }
  if (zone == 2) {
    zone1_hide_ = Check("Zone1Hide", Caption("隐藏"), page);
    h_zone_password_ = Edit("hZonePassword", 24, page);
    h_zone_password_->setEchoMode(QLineEdit::Password);
    form->addRow(zone1_hide_);
    form->addRow(Caption("隐藏时的登陆密码"), h_zone_password_);
    connect(zone1_hide_, &QCheckBox::clicked, this, [this](bool on) { model_.SetZone2Hidden(on); });
    connect(h_zone_password_, &QLineEdit::textEdited, this,
            [this](const QString& t) { model_.SetZone2Password(t.toStdString()); });
  }

  fix_size_[z] = Edit(kFixSizes[z], 0, page);
  fix_size_[z]->installEventFilter(this);
  auto* size_row = new QHBoxLayout;
  size_row->addWidget(fix_size_[z]);
  // The model receives just the typed digits, without a unit: 512 means kilobytes for zone 0 and
  // megabytes for the partitions.
  size_row->addWidget(
      new QLabel(zone == 0 ? QStringLiteral("KBytes") : QStringLiteral("MBytes"), page));
  form->addRow(Caption("指定容量  "), size_row);
  connect(fix_size_[z], &QLineEdit::textEdited, this,
          [this, zone](const QString& t) { model_.SetFixSize(zone, t.toStdString()); });
  if (zone == 0) {
    p_zone_password_ = Edit("pZonePassword", 24, page);
    p_zone_password_->setEchoMode(QLineEdit::Password);
    p_zone_password_->installEventFilter(this);
    form->addRow(Caption("用户密码"), p_zone_password_);
    connect(p_zone_password_, &QLineEdit::textEdited, this,
            [this](const QString& t) { model_.SetPrivatePassword(t.toStdString()); });
  }

  auto* frame = new QGroupBox(Caption("分区容量调节"), page);
  bars_[z] = new CapacityBar(frame);
  bars_[z]->setObjectName(QString::fromLatin1(kBars[z]));
  // Runs for every width change during a drag, so the other controls follow the bar while the
  // mouse is still moving.
  bars_[z]->OnResize = [this, zone](int width) {
    model_.SetBarWidth(zone, width);
    Changed();
  };
  auto* frame_layout = new QVBoxLayout(frame);
  frame_layout->addWidget(bars_[z]);
  frame_layout->addWidget(new QLabel(Caption(kRemaining[z]), frame));
  form->addRow(frame);
  return page;
}

// To be called after model_ has taken a value, so that whatever its rules altered elsewhere on the
// page appears as well.
void SettingsPageView::Changed() { ShowModel(); }

void SettingsPageView::ShowModel() {
  const SettingsPageState& s = model_.State();
  // Setting from the model runs no handler: the model's rules ran already.
  std::vector<std::unique_ptr<QSignalBlocker>> blockers;
  // The search goes through all nested children, button groups included. The blockers live until
  // the function returns and then restore each object's earlier state.
  for (QObject* o : findChildren<QObject*>())
    blockers.push_back(std::make_unique<QSignalBlocker>(o));

  CheckChoice(format_modes_, s.FormatMode);
  only_scan_->setChecked(s.OnlyScan);
  only_scan_->setEnabled(s.OnlyScanEnabled);
  // A value past the last item shows an empty box instead of a wrong item: with five items, 4
  // shows MODE_5 and 5 shows nothing. The other fixed lists are handled alike.
  scan_level_->setCurrentIndex(s.ScanLevel < scan_level_->count() ? s.ScanLevel : -1);
  scan_level_->setEnabled(s.ScanLevelEnabled);
  ecc_open_->setCurrentIndex(s.EccOpen < ecc_open_->count() ? s.EccOpen : -1);
  rsv_old_bad_blk_info_->setChecked(s.KeepOldBadBlocks);
  rsv_old_bad_blk_info_->setEnabled(s.KeepOldBadBlocksEnabled);

  QStringList names;
  for (const std::string& n : s.FlashTypeNames) names << Text(n);
  QStringList shown;
  for (int i = 0; i < flash_type_list_->count(); ++i) shown << flash_type_list_->itemText(i);
  // The list is refilled only when the names differ, so an ordinary redraw leaves its items in
  // place.
  if (shown != names) {
    flash_type_list_->clear();
    flash_type_list_->addItems(names);
  }
  // Has to follow the refill, since clear() drops the selection and adding items to an empty box
  // selects the first one.
  flash_type_list_->setCurrentIndex(s.FlashTypeSelection);
  flash_type_list_->setEnabled(s.FlashTypeEnabled);
  flash_count_->setValue(s.FlashCount);
  dis_auto_select_->setChecked(s.DisableAutoSelect);

  ShowText(vendor_code_, s.VendorCode);
  ShowText(product_code_, s.ProductCode);
  ShowText(vendor_info_, s.VendorInfo);
  ShowText(product_info_, s.ProductInfo);
  led_status_->setCurrentIndex(s.LedStatus < led_status_->count() ? s.LedStatus : -1);
  work_led_->setCurrentIndex(s.WorkLed < work_led_->count() ? s.WorkLed : -1);
  ShowText(serial_number_, s.SerialNumber);
  CheckChoice(serial_modes_, s.SerialMode);

  for (std::size_t z = 0; z < 4; ++z) {
    ShowText(fix_size_[z], s.FixSize[z]);
    bars_[z]->SetBarWidth(s.BarWidth[z]);
    bars_[z]->SetCaption(QStringLiteral("%1%").arg(s.Percent[z]));
    // A hidden tab keeps its index, so hiding one zone does not shift the numbers of those after
    // it.
    part_ctrl_->setTabVisible(static_cast<int>(z), s.ZonePageVisible[z]);
    if (z >= 1) {
      CheckChoice(zone_types_[z], s.ZoneType[z]);
      ShowText(labels_[z], s.Label[z]);
    }
  }
  ShowText(p_zone_password_, s.PrivatePassword);
  ShowText(h_zone_password_, s.Zone2Password);
  bootable_->setChecked(s.Bootable);
  bootable_->setEnabled(s.BootableEnabled);
  CheckChoice(boot_types_, s.BootType);
  for (QAbstractButton* b : boot_types_->buttons()) b->setEnabled(s.BootTypesEnabled);
  zone0_write_protect_->setChecked(s.Zone1WriteProtect);
  zone0_write_protect_->setEnabled(s.Zone1WriteProtectEnabled);
  zone1_hide_->setChecked(s.Zone2Hidden);
  ShowText(iso_file_, s.IsoFile);
  iso_file_->setEnabled(s.IsoEnabled);
  iso_button_->setEnabled(s.IsoEnabled);
}

// Sees a key before the edit does: returning true swallows it, false lets the edit handle it. Each
// kind of edit has its own branch, and what is no key press or belongs to no branch goes to the
// base class.
bool SettingsPageView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  auto* edit = qobject_cast<QLineEdit*>(watched);
  if (!edit) return QWidget::eventFilter(watched, event);
  const bool backspace = key->key() == Qt::Key_Backspace;
  const QString text = key->text();
  // The key as the rule functions take it: Backspace as kBackspaceKey, a single ASCII character as
  // itself, anything else as '\0'. A printable character outside ASCII therefore still reaches the
  // rules, but as '\0'.
  const char typed = backspace ? kBackspaceKey
                     : text.size() == 1 && text[0].unicode() < 0x80
                         ? static_cast<char>(text[0].unicode())
                         : '\0';
  const bool printable = !text.isEmpty() && text[0].isPrint();

  if (edit == p_zone_password_) {
    const Qt::KeyboardModifiers mods = key->modifiers();
    const int k = key->key();
    // Taken from the key code, because with Ctrl or Alt held text() need not be the plain letter.
    // Key_C is Key_A + 2 and gives 'C', with or without Shift.
    const char letter =
        k >= Qt::Key_A && k <= Qt::Key_Z ? static_cast<char>('A' + (k - Qt::Key_A)) : '\0';
    const ChordAction chord =
        PasswordChord(mods.testFlag(Qt::ControlModifier), mods.testFlag(Qt::AltModifier), letter);
    // A recognised chord is swallowed even when no OnChord is set, so it leaves no trace in the
    // password. Every other key goes on to the edit.
    if (chord != ChordAction::None) {
      if (OnChord) OnChord(chord);
      return true;
    }
    return false;
  }
  if (edit == vendor_code_ || edit == product_code_) {
    const std::string current = edit->text().toStdString();
    // The "0x" prefix stays: neither Backspace nor Delete reach it.
    if (key->key() == Qt::Key_Delete) return current == "0x" || edit->cursorPosition() < 2;
    // Backspace takes the character left of the cursor and Delete the one right of it, hence the
    // different limits. In "0x12" with the cursor at 2, Backspace would take the x and is
    // swallowed, while Delete takes the 1 and may pass.
    if (backspace) {
      return !HexCodeKeyAccepted(current, kBackspaceKey) ||
             (edit->cursorPosition() <= 2 && !edit->hasSelectedText());
    }
    if (!printable) return false;
    if (!HexCodeKeyAccepted(current, typed)) return true;
    // An accepted digit typed inside the prefix goes to the end instead: A typed at the start of
    // "0x12" gives "0x12A". The cursor moves first, then returning false lets the edit insert the
    // character there.
    if (edit->cursorPosition() < 2) edit->setCursorPosition(static_cast<int>(edit->text().size()));
    return false;
  }
  // Arrows, Tab, Enter and Ctrl shortcuts carry no printable text and skip the rules below.
  // Backspace is let through to them, so each rule must accept kBackspaceKey for deleting to work.
  if (!printable && !backspace) return false;
  if (edit == serial_number_) return !SerialKeyAccepted(typed);
  if (std::find(fix_size_.begin(), fix_size_.end(), edit) != fix_size_.end()) {
    return !DigitKeyAccepted(typed);
  }
  return QWidget::eventFilter(watched, event);
}

void SettingsPageView::IsoFileButtonClick() {
  // Relative names of the station resolve against the current folder: keep it.
  const QString folder = QDir::currentPath();
  const QString path = QFileDialog::getOpenFileName(
      this, QStringLiteral("ISO"), QString(), Caption("光盘映像文件 (*.iso);;所有文件 (*.*)"));
  // Comes before the check for a cancelled dialog, as browsing may have moved the current folder
  // even when no file was chosen.
  QDir::setCurrent(folder);
  if (path.isEmpty()) return;
  const QFileInfo chosen(path);
  const QString autoplay = QDir(StationFolder).filePath(QStringLiteral("autoplay"));
  // Matches only files lying directly in the station's autoplay folder; one in a subfolder is
  // stored with its full path. absolutePath() is absolute, so StationFolder has to be absolute as
  // well for the two to be equal.
  if (QDir::cleanPath(chosen.absolutePath())
          .compare(QDir::cleanPath(autoplay), Qt::CaseInsensitive) == 0) {
    // Stored relative to the station, with backslashes: disc.iso in that folder becomes
    // .\autoplay\disc.iso. The full path in the other branch keeps Qt's forward slashes.
    model_.SetIsoFile((QStringLiteral(".\\autoplay\\") + chosen.fileName()).toStdString());
  } else {
    model_.SetIsoFile(chosen.absoluteFilePath().toStdString());
  }
  Changed();
}

}  // namespace tamblin::gui
