/*
 * Builds the station's window and carries data between its widgets and a Station that works on a
 * thread of its own. Clicks and edits go to the station as closures through Post; results come
 * back as PendingUpdates for Apply, or as calls queued onto the window's thread. The constructor
 * only makes widgets, and Start opens the record, the backend and the station, so handlers that
 * need the station test station_ first. A further thread polls the backend and the recorder. On
 * the way out that thread ends first, then the last runs are recorded, then the station goes.
 */
#include "gui/main_form.h"

#include <iostream>

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "common/text_encoding.h"

#include "app/block_picture.h"
#include "app/production_report.h"
#include "app/slot_control.h"
#include "app/socket_map.h"
#include "app/station_check.h"
#include "app/window_switches.h"
#include "gui/block_picture_view.h"
#include "gui/captions.h"
#include "gui/flash_browser_view.h"
#include "gui/library_pages_view.h"
#include "gui/settings_page_view.h"
#include "gui/slot_bar.h"
#include "settings/settings_file.h"
#include "station/message_numbers.h"
#include "station/message_table.h"

namespace tamblin::gui {

namespace {

// A free function has no tr(), so the class's context is spelled out. Where no translation is
// found Qt returns the source text, so the Chinese strings in this file are both lookup keys and
// fallback: changing one loses its translations.
QString Caption(const char* source) {
  return QCoreApplication::translate("tamblin::gui::TMainForm", source);
}

// Whether a run or review of the slot goes on: its record is its worker's then.
bool RunsOn(Station& station, int slot) {
  // Either sign is enough, so a slot counts as free only when its life is no longer working and
  // its worker has ended as well.
  return station.Life(slot).Working() || station.WorkerRunning(slot);
}

// Alternating slot colours, light enough that the station's blue and red texts stay
// readable over the filled part of a bar.
constexpr QRgb kEvenSlot = 0xFF9CDB9C;  // green
constexpr QRgb kOddSlot = 0xFF9CC3EE;   // blue

}  // namespace

// Builds every page with no station behind it. The currentChanged handler is connected after the
// tabs are added, so adding them does not set it off, and both methods it calls return at once
// until Start has made a station.
TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("TMainForm"));
  setWindowTitle(QStringLiteral("Tamblin " TAMBLIN_VERSION));
  // CustomizeWindowHint switches the default title bar hints off, so each button the window should
  // have must be listed.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
  pages_ = new QTabWidget(this);
  pages_->setObjectName(QStringLiteral("MainPageCtrl"));
  pages_->addTab(MakeProgressPage(), Caption("量产进度"));
  pages_->addTab(MakeSettingsPage(), Caption("量产信息设置"));
  pages_->addTab(MakeSetupPage(), Caption("配置及查看工具"));
  pages_->addTab(MakeExitPage(), Caption("退出量产工具"));
  // Index 2 is the setup page, by the order of the addTab calls above. Start and the settings
  // page's chord use the same number, so a tab put in before it would make them show or hide the
  // wrong page.
  pages_->setTabVisible(2, false);
  // Leaving a page, whichever, stores the settings page.
  connect(pages_, &QTabWidget::currentChanged, this, [this] {
    DeviceToolsInFront();
    StoreSettingsPage();
  });
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(pages_);
  // Not resizable: the size the platform's fonts give the pages.
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

// The order is needed: the polling thread uses the backend and the recorder, so it is joined
// first, and RecordLastRuns still reads from the station, so that comes before the reset.
TMainForm::~TMainForm() {
  StopPolling();
  RecordLastRuns();
  // The station's destructor waits for the slot workers; their last posts go nowhere.
  station_.reset();
}

// Each slot is one grid row with button, mark, drive label and bar in columns 0 to 3; the common
// buttons stand in column 4 beside them. The widgets are also kept in arrays indexed by slot,
// through which Apply, ShowEnds and ShowDrives reach them.
QWidget* TMainForm::MakeProgressPage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("TabSheet1"));
  auto* grid = new QGridLayout(page);
  grid->setHorizontalSpacing(4);
  grid->setVerticalSpacing(2);
  for (int i = 0; i < kSlotCount; ++i) {
    auto* disk = new QPushButton(page);
    disk->setObjectName(QStringLiteral("Disk%1").arg(i));
    disk->setFixedWidth(28);
    disk->setMinimumHeight(22);
    disk->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    // Disabled until Apply brings a button update for the slot.
    disk->setEnabled(false);
    QPalette button_palette = disk->palette();
    button_palette.setColor(QPalette::Button, QColor(i % 2 == 0 ? kEvenSlot : kOddSlot));
    disk->setPalette(button_palette);
    // The slot number is captured by value, since the loop variable is gone when the click comes.
    // DiskClick itself runs on the station's thread, through PostStart.
    connect(disk, &QPushButton::clicked, this,
            [this, i] { PostStart([i](Station& station) { DiskClick(station, i); }); });
    auto* bar = new SlotBar(page);
    bar->setObjectName(QStringLiteral("p%1").arg(i));
    bar->setMinimumWidth(600);
    bar->SetTemplate(QString());
    QPalette bar_palette = bar->palette();
    bar_palette.setColor(QPalette::Highlight, QColor(i % 2 == 0 ? kEvenSlot : kOddSlot));
    bar->setPalette(bar_palette);
    // How the slot's last run ended, readable without its colour.
    auto* mark = new QLabel(page);
    mark->setObjectName(QStringLiteral("Mark%1").arg(i));
    mark->setFixedWidth(18);
    mark->setAlignment(Qt::AlignCenter);
    auto* drive = new QLabel(page);
    drive->setObjectName(QStringLiteral("Drive%1").arg(i));
    // Port and serial are read from the drive; as plain text, markup characters in them are shown
    // and not interpreted.
    drive->setTextFormat(Qt::PlainText);
    grid->addWidget(disk, i, 0);
    grid->addWidget(mark, i, 1);
    grid->addWidget(drive, i, 2);
    grid->addWidget(bar, i, 3);
    disks_.at(static_cast<std::size_t>(i)) = disk;
    marks_.at(static_cast<std::size_t>(i)) = mark;
    drive_labels_.at(static_cast<std::size_t>(i)) = drive;
    bars_.at(static_cast<std::size_t>(i)) = bar;
  }
  // Lines under the slots, across the page; the notes only when there is something to say.
  int line_row = kSlotCount;
  // Each call takes the next free row, because line_row is captured by reference: the counts land
  // in row kSlotCount, the drive notes one below, the record note two below. The order of the
  // calls is the order on the page.
  auto under_slots = [&](const char* name, bool shown) {
    auto* label = new QLabel(page);
    label->setObjectName(QLatin1String(name));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setVisible(shown);
    grid->addWidget(label, line_row++, 0, 1, 4);
    return label;
  };
  counts_line_ = under_slots("CountsLine", true);
  drive_notes_ = under_slots("DriveNotes", false);
  record_note_ = under_slots("RecordNote", false);
  auto* side = new QVBoxLayout;
  start_all_ = new QPushButton(Caption("全部开始"), page);
  start_all_->setObjectName(QStringLiteral("StartAll"));
  stop_all_ = new QPushButton(Caption("全部停止"), page);
  stop_all_->setObjectName(QStringLiteral("StopAll"));
  stop_all_->setEnabled(false);
  help_me_ = new QPushButton(Caption("使用手册"), page);
  help_me_->setObjectName(QStringLiteral("HelpMe"));
  for (QPushButton* b : {start_all_, stop_all_, help_me_}) {
    b->setMinimumSize(96, 32);
    side->addWidget(b);
  }
  verify_drives_ = new QCheckBox(Caption("校验产品"), page);
  verify_drives_->setObjectName(QStringLiteral("VerifyDrives"));
  verify_drives_->setToolTip(
      Caption("每个完成的设备复位后按主机方式读回校验：序列号、容量、文件系统和复制的文件"));
  side->addWidget(verify_drives_);
  side->addStretch();
  grid->addLayout(side, 0, 4, kSlotCount, 1);
  connect(start_all_, &QPushButton::clicked, this,
          [this] { PostStart([](Station& station) { StartAllClick(station); }); });
  connect(help_me_, &QPushButton::clicked, this, [this] { HelpMeClick(); });
  // The switch is the station folder's, kept beside its settings, not in their record.
  connect(verify_drives_, &QCheckBox::toggled, this, [this](bool on) {
    // Without a station there is no folder to save to. Start sets the box from the folder's file
    // later, so an earlier click has no lasting effect.
    if (!station_) return;
    station_->SetVerifyDrives(on);
    std::string error;
    if (!SaveWindowSwitches(folder_, {.VerifyDrives = on}, &error)) std::cerr << error << '\n';
  });
  // A stop must not wait behind the station thread's work: the CLI's way, from here.
  connect(stop_all_, &QPushButton::clicked, this, [this] {
    if (station_) StopAllClick(*station_);
  });
  return page;
}

QWidget* TMainForm::MakeSettingsPage() {
  settings_page_ = new SettingsPageView;
  settings_page_->OnChord = [this](ChordAction chord) {
    // A chord with any other action hides the page again, even one that Start had shown for the
    // engineering option.
    pages_->setTabVisible(2, chord == ChordAction::ShowEngineering);
  };
  settings_page_->OnFlashTypeChange = [this](int index) { FlashTypeListChange(index); };
  settings_page_->OnFlashCountChange = [this](int count) { FlashCountChange(count); };
  settings_page_->OnEccOpenChange = [this](int index) { EccOpenChange(index); };
  return settings_page_;
}

// A round trip: the page's model is copied on the window's thread, the copy is stored into the
// record and the file on the station's thread, and the flash type names come back to refresh the
// page. Since a copy travels, the operator can go on editing meanwhile without a race.
void TMainForm::StoreSettingsPage() {
  if (!station_) return;
  Station* station = station_.get();
  station->Post([this, station, page = settings_page_->Model()] {
    ProductionSettings& settings = station->Settings();
    PageStoreResult stored = page.Store(settings.Options, station->Folder());
    station->OptionsChanged();
    std::string error = stored.Error;
    // The file is written only if the page was stored in full. Either step leaves its text in the
    // same error string, so the window needs one report for both.
    if (stored.Ok && !SaveSettings(settings, station->SettingsFile(), &error)) stored.Ok = false;
    std::vector<std::string> names;
    for (int i = 0; i < settings.UsedFlashTypes(); ++i) {
      // The record holds the names in GBK and the page's model takes UTF-8.
      names.push_back(ToUtf8(settings.FlashTypes[i].FlashName(), kGbk));
    }
    const int index = settings.Options.FlashTypeIndex();
    // An index past the types in use becomes -1, no selection: with 3 types, 2 stays 2 and 3 turns
    // into -1.
    station->Page().FlashTypeSelection = index < settings.UsedFlashTypes() ? index : -1;
    station->Page().FlashCountSpin = page.State().FlashCount;
    // Widgets may be touched only on the window's thread, so the result is queued there. With this
    // as the context object, Qt drops the call if the window is gone by then.
    QMetaObject::invokeMethod(
        this,
        [this, stored, error, names = std::move(names), index]() mutable {
          settings_page_->Model().SetFlashTypeNames(std::move(names), index);
          settings_page_->ShowModel();
          if (!station_) return;
          if (!stored.Ok) {
            ShowStoreError(error);
          } else if (stored.IsoMissing) {
            auto* box = new QMessageBox(
                QMessageBox::Warning, StationText(station_->Message(kMsgWarning)),
                StationText(station_->Message(kMsgAutoplayFileMissing)), QMessageBox::Ok, this);
            box->setObjectName(QStringLiteral("IsoWarning"));
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
          }
        },
        Qt::QueuedConnection);
  });
}

// open() returns at once, so the window goes on showing progress while the error stands. The box
// deletes itself when closed.
void TMainForm::ShowStoreError(const std::string& error) {
  auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), QString::fromStdString(error),
                              QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("StoreError"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

// The chosen flash type and chip count reach every slot that is not running, a double-die
// type counting two chips per package (at most eight).
void TMainForm::FlashTypeListChange(int index) {
  if (!station_) return;
  station_->Post([station = station_.get(), index] {
    ProductionSettings& settings = station->Settings();
    station->Page().FlashTypeSelection = index;
    // The range is tested before the type is read, because index may be negative or past the types
    // in use.
    const bool double_die =
        index >= 0 && index < settings.UsedFlashTypes() && settings.FlashTypes[index].DoubleDie();
    // A count of 3 becomes 6 for a double-die type; 6 would become 12 and is cut to 8. For other
    // types the count passes unchanged up to 8.
    const int chips = std::min(8, station->Page().FlashCountSpin * (double_die ? 2 : 1));
    for (int i = 0; i < kSlotCount; ++i) {
      // A busy slot keeps the type and chip count its run started with, as the worker is using
      // that record.
      if (RunsOn(*station, i)) continue;
      SlotContext& slot = station->Slot(i);
      slot.FlashTypeIndex = index;
      slot.ChipCount = static_cast<uint8_t>(chips);
    }
  });
}

// The list writes the record at once (running scans follow it) and the file with it, so
// the choice holds whatever happens before the page is left.
void TMainForm::EccOpenChange(int index) {
  // A combo box reports -1 when nothing is selected, which the cast to uint8_t below would turn
  // into 255.
  if (!station_ || index < 0) return;
  station_->Post([this, station = station_.get(), index] {
    ProductionSettings& settings = station->Settings();
    settings.Options.SetEccOpen(static_cast<uint8_t>(index));
    station->OptionsChanged();
    std::string error;
    // Success needs no answer; only a failed save travels back to the window.
    if (SaveSettings(settings, station->SettingsFile(), &error)) return;
    QMetaObject::invokeMethod(
        this, [this, error] { ShowStoreError(error); }, Qt::QueuedConnection);
  });
}

void TMainForm::FlashCountChange(int count) {
  if (!station_) return;
  station_->Post([station = station_.get(), count] {
    // Kept besides being handed to the slots, because FlashTypeListChange works out its chip count
    // from this value when the type changes later.
    station->Page().FlashCountSpin = count;
    for (int i = 0; i < kSlotCount; ++i) {
      if (RunsOn(*station, i)) continue;
      station->Slot(i).ChipCount = static_cast<uint8_t>(count);
    }
  });
}

// Tells the station whether the bad block view or the flash browser is what the operator sees.
// Both tab widgets call it on a change, and Start calls it once, since the inner tab widget keeps
// its current sub-page while the outer one shows another page: both levels must agree.
void TMainForm::DeviceToolsInFront() {
  if (!station_ || !browser_) return;
  const QWidget* sub_page = browser_->currentWidget();
  const bool in_front =
      pages_->currentWidget() == browser_->parentWidget() && sub_page &&
      (sub_page->objectName() == QLatin1String("TabBadBlkView") || sub_page == flash_browser_);
  station_->Post(
      [station = station_.get(), in_front] { station->Page().DeviceToolShown = in_front; });
}

QWidget* TMainForm::MakeSetupPage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("SetupTab"));
  auto* browser = new QTabWidget(page);
  browser_ = browser;
  browser->setObjectName(QStringLiteral("BrowserPageCtrl"));
  // This is a plain QObject owned by the window. The two pages it makes are widgets of their own
  // and belong to the tab widget.
  library_pages_ = new LibraryPagesView(this);
  browser->addTab(library_pages_->MakeCodePage(), QStringLiteral("Code Config"));
  browser->addTab(library_pages_->MakeFlashPage(), QStringLiteral("Flash Config"));
  connect(browser, &QTabWidget::currentChanged, this, [this] {
    DeviceToolsInFront();
    library_pages_->SubPageChanged();
  });
  auto* view_page = new QWidget;
  view_page->setObjectName(QStringLiteral("TabBadBlkView"));
  bad_blk_view_ = new QTreeWidget(view_page);
  bad_blk_view_->setObjectName(QStringLiteral("BadBlkView"));
  bad_blk_view_->setHeaderHidden(true);
  bad_blk_view_->setIndentation(19);
  bad_blk_view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  bad_blk_view_->setStyleSheet(QStringLiteral("QTreeWidget { background: black; color: white; }"));
  save_to_file_ = new QPushButton(QStringLiteral("SaveToFile"), view_page);
  save_to_file_->setObjectName(QStringLiteral("SaveToFile"));
  clear_buffer_ = new QPushButton(QStringLiteral("Clear Buffer"), view_page);
  clear_buffer_->setObjectName(QStringLiteral("ClearBuffer"));
  review_bad_blk_ = new QPushButton(QStringLiteral("Review BadBlk"), view_page);
  review_bad_blk_->setObjectName(QStringLiteral("ReviewBadBlk"));
  list_while_formating_ = new QCheckBox(QStringLiteral("ListWhileFormating"), view_page);
  list_while_formating_->setObjectName(QStringLiteral("ListWhileFormating"));
  auto* side = new QVBoxLayout;
  for (QPushButton* b : {save_to_file_, clear_buffer_, review_bad_blk_}) side->addWidget(b);
  side->addWidget(list_while_formating_);
  side->addStretch();
  block_picture_ = new BlockPictureView;
  // A chip of 8192 blocks is taller than the page: the picture scrolls.
  picture_scroll_ = new QScrollArea(view_page);
  picture_scroll_->setObjectName(QStringLiteral("BlockPictureScroll"));
  // The picture takes the width of the viewport, so it scrolls only downwards and needs no
  // horizontal bar.
  picture_scroll_->setWidgetResizable(true);
  picture_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  picture_scroll_->setWidget(block_picture_);
  // Stays hidden until ShowBlockPicture has a picture; until then the tree has the whole column.
  picture_scroll_->hide();
  auto* left = new QVBoxLayout;
  left->addWidget(bad_blk_view_, 1);
  left->addWidget(picture_scroll_, 2);
  auto* row = new QHBoxLayout(view_page);
  row->addLayout(left, 1);
  row->addLayout(side);
  connect(bad_blk_view_, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current) { ShowBlockPicture(current); });
  browser->addTab(view_page, QStringLiteral("Bad Block View"));
  flash_browser_ = new FlashBrowserView;
  browser->addTab(flash_browser_, QStringLiteral("Flash Browser"));
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(browser);

  connect(save_to_file_, &QPushButton::clicked, this, [this] { SaveToFileClick(); });
  connect(clear_buffer_, &QPushButton::clicked, this, [this] {
    // Only the station's tree is cleared here. The widget follows when ApplyTreeLine receives an
    // update with Cleared set.
    if (station_) station_->Post([station = station_.get()] { station->Tree().Clear(); });
  });
  connect(review_bad_blk_, &QPushButton::clicked, this, [this] {
    if (station_) station_->Post([station = station_.get()] { ReviewBadBlkClick(*station); });
  });
  connect(list_while_formating_, &QCheckBox::toggled, this, [this](bool on) {
    if (station_) {
      station_->SetListWhileFormatting(on);
    }
  });
  return page;
}

// The OK button must remain a direct child of this page: closeEvent finds the tab to show through
// the button's parent.
QWidget* TMainForm::MakeExitPage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("TabSheet3"));
  auto* layout = new QVBoxLayout(page);
  auto* question = new QLabel(Caption("真的要退出量产工具吗？"), page);
  question->setAlignment(Qt::AlignCenter);
  QFont big = question->font();
  big.setPointSizeF(big.pointSizeF() * 1.5);
  question->setFont(big);
  ok_btn_ = new QPushButton(Caption("确定"), page);
  ok_btn_->setObjectName(QStringLiteral("OkBtn"));
  speed_button1_ = new QPushButton(Caption("取消"), page);
  speed_button1_->setObjectName(QStringLiteral("SpeedButton1"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  for (QPushButton* b : {ok_btn_, speed_button1_}) {
    b->setMinimumSize(96, 32);
    buttons->addWidget(b);
  }
  buttons->addStretch();
  layout->addStretch();
  layout->addWidget(question);
  layout->addSpacing(24);
  layout->addLayout(buttons);
  layout->addStretch();
  connect(ok_btn_, &QPushButton::clicked, this, [this] { CloseConfirmed(); });
  connect(speed_button1_, &QPushButton::clicked, this, [this] { pages_->setCurrentIndex(0); });
  return page;
}

// Tests whatever can refuse a start before the station is built, and fills error whenever it
// returns false. A second call is refused while a station exists. A failed start may leave some
// members made; the destructor copes with that, as its steps check what is there.
bool TMainForm::Start(const StationSetup& setup, std::string* error) {
  if (station_) {
    *error = "the station runs already";
    return false;
  }
  // No production without its records: a database that cannot be reached stops it here.
  recorder_ = ProductionRecorder::Open(setup.Folder, setup.Database, setup.StationName, error);
  if (!recorder_) {
    *error = "the production database cannot be reached, production is not started: " + *error;
    return false;
  }
  // A settings file the station cannot write would lose the serial counter and the page.
  if (std::string unwritable = SettingsUnwritable(setup.Folder); !unwritable.empty()) {
    *error = unwritable;
    return false;
  }
  // A socket map that cannot be read would bind drives to the wrong slots.
  SocketMapFile sockets = LoadSocketMap(setup.Folder);
  if (!sockets.Error.empty()) {
    *error = sockets.Error;
    return false;
  }
  backend_ = MakeBackend(setup.Backend, error);
  if (!backend_) return false;
  // The view and the backend are made before the station because it is built from both.
  view_ = std::make_unique<WindowView>(this, [this](PendingUpdates u) { Apply(std::move(u)); });
  station_ = std::make_unique<Station>(backend_->Services(), *view_, setup.Folder,
                                       Station::Options{.Sockets = std::move(sockets.Sockets)});
  // The recorder is tied in before StartStation and Attach, so it is in place before the station
  // begins its work.
  recorder_->ServeSerials(*station_);
  recorder_->Follow(*station_);
  pages_->setTabVisible(2, setup.ShowEngineeringPage);
  folder_ = setup.Folder;
  StartStation(*station_, engine_);
  flash_browser_->SetStation(station_.get());
  library_pages_->SetStation(station_.get(),
                             [this](uint32_t n) { return StationText(station_->Message(n)); });
  settings_page_->StationFolder = QString::fromStdString(setup.Folder.string());
  DeviceToolsInFront();
  {
    const bool verify = LoadWindowSwitches(setup.Folder).VerifyDrives;
    station_->SetVerifyDrives(verify);
    // Without the blocker, setChecked would fire toggled and write the value just read straight
    // back to the folder.
    const QSignalBlocker quiet(verify_drives_);
    verify_drives_->setChecked(verify);
  }
  // The settings belong to the station's thread, and the next line shows the model, so this must
  // have finished before going on; a plain Post would return too early.
  station_->RunSynchronized([this] { settings_page_->Model().Show(station_->Settings()); });
  settings_page_->ShowModel();
  // Storing the page just filled looks redundant, but the round trip is what brings the flash type
  // names into the list and sets the station's own selection and chip count.
  StoreSettingsPage();
  // Last of the steps that can fail, so that the recorder and the pages are bound before drives
  // are attached. On failure no polling thread has been started.
  if (!backend_->Attach(error)) return false;
  // Runs a round every 100 ms until poller_stop_ is set. The mutex is released only during the
  // wait, so StopPolling cannot set the flag in the middle of a round: once it has the lock, no
  // poll is in progress.
  poller_ = std::thread([this] {
    std::unique_lock lock(poller_mutex_);
    while (!poller_cv_.wait_for(lock, std::chrono::milliseconds(100),
                                [this] { return poller_stop_; })) {
      backend_->Poll();
      // The window has no log of its own: what the backend tells the operator goes to stderr.
      for (const std::string& note : backend_->TakeNotes()) std::cerr << note << '\n';
      std::vector<RecorderNote> notes = recorder_->TakeNotes();
      for (const RecorderNote& note : notes) std::cerr << note.Text << '\n';
      // All notes go to stderr, but the window's line has room for one, so the newest is shown. It
      // is queued because this thread must not touch widgets.
      if (!notes.empty()) {
        QMetaObject::invokeMethod(
            this, [this, note = notes.back()] { ShowRecorderNote(note); }, Qt::QueuedConnection);
      }
    }
  });
  return true;
}

// The click runs later on the station's thread, so the function passed in must not touch widgets
// or hold references to locals of the caller.
void TMainForm::PostStart(std::function<void(Station&)> click) {
  if (!station_) return;
  station_->Post([station = station_.get(), click = std::move(click)] { click(*station); });
}

// Called from the destructor once polling has stopped. It returns at once if Start never got as
// far as a station and a recorder.
void TMainForm::RecordLastRuns() {
  if (!station_ || !recorder_) return;
  // The close told running slots to stop; they end at their next look at RunFlag.
  station_->WaitForRunsToEnd(std::chrono::seconds(10));
  // Done on the station's thread and before DriveNotes is read below, so that anything it notes
  // about a drive still awaited gets into the record.
  station_->RunSynchronized([station = station_.get()] {
    for (int i = 0; i < kSlotCount; ++i) station->GiveUpWait(i);
  });
  recorder_->RecordLostDrives(station_->DriveNotes());
  std::string error;
  // The window is going, so a failure can only be reported on stderr.
  if (!recorder_->Flush(&error)) std::cerr << "production record not written: " << error << '\n';
  recorder_->Unfollow();
  // The polling thread that normally collects these notes has ended, so the last ones are fetched
  // here or they would be lost.
  for (const RecorderNote& note : recorder_->TakeNotes()) std::cerr << note.Text << '\n';
}

// The flag is set under the mutex so the poller cannot test it, miss the change and then sleep
// through the notification. The thread is not joinable if Start failed before creating it.
void TMainForm::StopPolling() {
  {
    std::lock_guard lock(poller_mutex_);
    poller_stop_ = true;
  }
  poller_cv_.notify_all();
  if (poller_.joinable()) poller_.join();
}

// Reads the station's message table without testing station_, so callers must make sure there is a
// station.
QString TMainForm::StationText(std::string_view bytes) const {
  return QString::fromStdString(DisplayText(station_->Table(), bytes));
}

// Carries one batch of station changes into the widgets. The entries for buttons, bars and lives
// are optional, and an empty one leaves that widget as it is.
void TMainForm::Apply(PendingUpdates updates) {
  if (!station_) return;
  for (const auto& b : updates.Buttons) {
    if (!b) continue;
    QPushButton* disk = Disk(b->Slot);
    disk->setText(QString::fromStdString(b->Caption));
    disk->setEnabled(b->Enabled);
  }
  for (const auto& t : updates.BarTexts) {
    if (!t) continue;
    Bar(t->Slot)->SetTemplate(StationText(t->Text));
    Bar(t->Slot)->SetTextColour(t->Colour);
  }
  for (const auto& p : updates.BarPositions) {
    if (p) Bar(p->Slot)->setValue(p->Percent);
  }
  if (updates.StopAll) stop_all_->setEnabled(updates.StopAll->Enabled);
  if (updates.FlashChoice) {
    // The page follows detection, so that leaving it stores the type found, not the old one.
    settings_page_->Model().SelectFlashType(updates.FlashChoice->Item);
    settings_page_->Model().SetFlashCount(updates.FlashChoice->ChipCount);
    settings_page_->ShowModel();
  }
  // The marks and totals depend on lives and drive notes together, so a change in either is
  // remembered and ShowEnds runs once for the batch, after all new lives are in.
  bool ends_changed = updates.DriveNotesChanged;
  for (std::size_t i = 0; i < lives_.size(); ++i) {
    if (updates.Lives.at(i)) {
      lives_.at(i) = std::move(*updates.Lives.at(i));
      ends_changed = true;
    }
  }
  if (ends_changed) ShowEnds();
  // Taken in the order given, because ApplyTreeLine drops a child whose parent is not yet known.
  for (const TreeUpdate& line : updates.TreeLines) ApplyTreeLine(line);
  for (const QuestionUpdate& q : updates.Questions) ShowQuestion(q);
}

// Each note replaces the one before. The empty style sheet for an ordinary note takes away the red
// a previous one may have left.
void TMainForm::ShowRecorderNote(const RecorderNote& note) {
  record_note_->setText(QString::fromStdString(note.Text));
  record_note_->setStyleSheet(note.Red ? QStringLiteral("color: red;") : QString());
  record_note_->show();
}

QString TMainForm::NoteCaption(const DriveNoteUpdate& note) {
  switch (note.Reason) {
    case DriveNoteReason::UnsupportedRevision:
      return Caption("拒绝：固件版本“%1”不是本站认识的版本（1.0A、1.1A）")
          .arg(QString::fromStdString(note.Detail));
    case DriveNoteReason::NotAStationDrive:
      return Caption("拒绝：不是一个独立的 USB 存储盘（没有接口路径，或与另一个盘相同）");
    case DriveNoteReason::NoFreeSlot:
      return Caption("拒绝：每个槽都已绑定了驱动器");
    case DriveNoteReason::UnmappedSocket:
      return Caption("拒绝：USB 端口 %1 不在本站的插座表中")
          .arg(note.Detail.empty() ? QStringLiteral("-") : QString::fromStdString(note.Detail));
    case DriveNoteReason::LeftBeforeRun:
      return Caption("驱动器在量产开始前离开了");
    case DriveNoteReason::NotBack:
      return Caption("驱动器未从加载过程返回");
  }
  // Reached only for a value outside the cases above. The switch has no default, so compilers that
  // check enum switches can warn when a reason is added without a caption.
  return {};
}

// Which drive is in which slot: the port tells the socket; the serial, shown when the
// window is wide enough, tells the drive. Both are always in the tool tips.
void TMainForm::ShowDrives() {
  constexpr int kWideEnough = 1200;
  // A resize event may come before MakeProgressPage has filled the array.
  if (!drive_labels_.front()) return;
  const bool wide = width() >= kWideEnough;
  for (std::size_t i = 0; i < lives_.size(); ++i) {
    const platform::DriveIdentity& drive = lives_.at(i).Drive;
    const QString port = QString::fromStdString(drive.Port);
    const QString serial = QString::fromStdString(drive.Serial);
    // Port "1-2" with serial "A7" gives "1-2  A7" in a wide window and "1-2" in a narrow one. With
    // no port the serial stands alone, without the gap.
    QString text = port;
    if (wide && !serial.isEmpty())
      text += (text.isEmpty() ? QString() : QStringLiteral("  ")) + serial;
    drive_labels_.at(i)->setText(text);
    // Both values go into one arg call, which replaces the two places in a single pass; chained
    // calls could take a "%2" inside the port for a place marker.
    const QString tip = Caption("端口 %1 · 序列号 %2")
                            .arg(port.isEmpty() ? QStringLiteral("-") : port,
                                 serial.isEmpty() ? QStringLiteral("-") : serial);
    drive_labels_.at(i)->setToolTip(port.isEmpty() && serial.isEmpty() ? QString() : tip);
    disks_.at(i)->setToolTip(drive_labels_.at(i)->toolTip());
  }
}

// The width may have crossed the limit at which ShowDrives adds the serial.
void TMainForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  ShowDrives();
}

// Counts everything anew from the window's lives and the station's drive notes, so calling it
// again never counts a drive twice over. Needs a station, which Apply has tested.
void TMainForm::ShowEnds() {
  // The slots as their last runs ended; a slot in a new run shows no mark until it ends.
  int finished = 0, failed = 0, stopped = 0, refused = 0, lost = 0;
  for (std::size_t i = 0; i < lives_.size(); ++i) {
    const SlotLife& life = lives_.at(i);
    QString mark;
    if (life.LastRun && !life.Working()) {
      switch (EndOf(life.LastRun->End)) {
        case DriveEnd::Finished:
          mark = QStringLiteral("✓");
          ++finished;
          break;
        case DriveEnd::Failed:
          mark = QStringLiteral("✗");
          ++failed;
          break;
        case DriveEnd::Stopped:
          mark = QStringLiteral("■");
          ++stopped;
          break;
        // A run with either of these ends had a slot, so it goes under lost; the refused total
        // takes only notes that carry no slot.
        case DriveEnd::Refused:
        case DriveEnd::NotBack:
          mark = QStringLiteral("✗");
          ++lost;
          break;
      }
    }
    marks_.at(i)->setText(mark);
  }
  ShowDrives();
  QStringList notes;
  for (const DriveNoteUpdate& note : station_->DriveNotes()) {
    // As the report counts them: refused at arrival without a slot, lost from one.
    const bool refusal = note.Slot < 0;
    ++(refusal ? refused : lost);
    // For letter E in slot index 3 the line starts "槽 4, E: ", as slots are numbered from 1 for
    // the operator. Without a slot or a letter that part is left out.
    QString where = note.Letter ? QStringLiteral("%1: ").arg(QLatin1Char(note.Letter)) : QString();
    if (note.Slot >= 0) where = Caption("槽 %1").arg(note.Slot + 1) + QStringLiteral(", ") + where;
    notes << where + QString::fromStdString(DriveText(note.Drive)) + QLatin1Char(' ') +
                 NoteCaption(note);
  }
  counts_line_->setText(Caption("%1 完成 · %2 失败 · %3 停止 · %4 拒绝 · %5 未返回")
                            .arg(finished)
                            .arg(failed)
                            .arg(stopped)
                            .arg(refused)
                            .arg(lost));
  drive_notes_->setText(notes.join(QLatin1Char('\n')));
  drive_notes_->setVisible(!notes.isEmpty());
}

// Shows one question and sends the reply back under its id, so several boxes can be open and each
// answer still reaches its own question.
void TMainForm::ShowQuestion(const QuestionUpdate& question) {
  auto* box = new QMessageBox(this);
  box->setObjectName(QStringLiteral("Question"));
  box->setIcon(QMessageBox::Question);
  box->setWindowTitle(StationText(station_->Message(question.CaptionNumber)));
  QString text = StationText(station_->Message(question.TextNumber));
  // A slot's question names it: with fourteen bars, "stop it?" alone could be any of them.
  if (question.Slot >= 0) text = Caption("槽 %1：%2").arg(question.Slot + 1).arg(text);
  box->setText(text);
  box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
  box->button(QMessageBox::Ok)->setText(Caption("确定"));
  box->button(QMessageBox::Cancel)->setText(Caption("取消"));
  // Enter pressed by accident then declines.
  box->setDefaultButton(QMessageBox::Cancel);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Modal, but without a nested event loop: the bars go on moving behind the box.
  box->setWindowModality(Qt::WindowModal);
  // Copied, because the question belongs to a batch of updates that is gone when the operator
  // answers.
  const uint64_t id = question.Id;
  connect(box, &QMessageBox::finished, this, [this, box, id](int) {
    // Only OK counts as yes; Cancel, Escape and closing the box all answer no.
    if (station_) station_->Answer(id, box->clickedButton() == box->button(QMessageBox::Ok));
  });
  box->open();
}

// An update clears the tree, rewrites the text of a known node or adds a new one. tree_items_ maps
// the station's node numbers to items the widget owns.
void TMainForm::ApplyTreeLine(const TreeUpdate& line) {
  if (line.Cleared) {
    // clear() deletes the items, so the map of pointers to them has to be emptied along with it.
    bad_blk_view_->clear();
    tree_items_.clear();
    return;
  }
  const QString text = StationText(line.Text);
  if (auto known = tree_items_.find(line.Node); known != tree_items_.end()) {
    known->second->setText(0, text);
    return;
  }
  QTreeWidgetItem* item = nullptr;
  // Parent 0 stands for the top level.
  if (line.Parent == 0) {
    item = new QTreeWidgetItem(bad_blk_view_, QStringList{text});
  } else {
    auto parent = tree_items_.find(line.Parent);
    if (parent == tree_items_.end()) return;  // under a node that a clear removed
    item = new QTreeWidgetItem(parent->second, QStringList{text});
    parent->second->setExpanded(true);
  }
  // ShowBlockPicture reads the node number back from here to find the slot the run belongs to.
  item->setData(0, Qt::UserRole, QVariant::fromValue(line.Node));
  tree_items_[line.Node] = item;
}

// A slot's run chosen in the tree: the picture of where that run put the drive's blocks,
// while the node is the slot's latest run.
void TMainForm::ShowBlockPicture(QTreeWidgetItem* item) {
  while (item && item->parent()) item = item->parent();
  if (!item || !station_) {
    block_picture_->Clear();
    picture_scroll_->hide();
    return;
  }
  // Only the number goes to the station's thread: the item belongs to the widget and may be
  // deleted before the answer returns.
  const auto node = item->data(0, Qt::UserRole).value<uint32_t>();
  station_->Post([this, node, station = station_.get(), backend = backend_.get()] {
    std::optional<BlockPicture> picture;
    QString title;
    for (int i = 0; i < kSlotCount; ++i) {
      // Node 0 is ruled out so that it cannot match a slot whose TreeNode is 0. An older run's
      // node matches no slot, picture stays empty and the view is cleared.
      if (node == 0 || station->Slot(i).TreeNode != node) continue;
      // A copy, which must stay in scope until the title is built, because layout points to data
      // held through it.
      const SlotLife life = station->Life(i);
      if (!life.LastRun || !life.LastRun->Layout) break;
      const BlockLayout* layout = life.LastRun->Layout.get();
      const platform::DriveIdentity drive = life.LastRun->Drive;
      picture = ClassifyBlocks(*layout, backend->FactoryBadBlocks(drive));
      title = QStringLiteral("Slot %1  %2  %3 blocks, %4 bad")
                  .arg(i + 1)
                  .arg(QString::fromStdString(DriveText(drive)))
                  .arg(layout->TotalBlocks)
                  .arg(layout->BadBlocks.size());
      break;
    }
    QMetaObject::invokeMethod(
        this,
        [this, picture = std::move(picture), title]() mutable {
          if (picture) {
            block_picture_->SetPicture(std::move(*picture), title);
            picture_scroll_->show();
          } else {
            block_picture_->Clear();
            picture_scroll_->hide();
          }
        },
        Qt::QueuedConnection);
  });
}

// The one file the window writes itself: the operator asked for it, by name.
bool TMainForm::SaveTreeTo(const QString& path, QString* error) const {
  const std::string text = station_->Tree().SavedText();
  QFile file(path);
  // The size check and the flush both matter: buffered data can fail to reach a full disk after
  // write has accepted it, and without the flush this would report success. No text mode is set,
  // so the bytes are written as they are.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !file.flush()) {
    *error = path + QStringLiteral(": ") + file.errorString();
    return false;
  }
  file.close();
  return true;
}

void TMainForm::SaveToFileClick() {
  if (!station_ || bad_blk_view_->topLevelItemCount() == 0) return;
  // Relative names of the station resolve against the current folder: keep it.
  const QString folder = QDir::currentPath();
  QString path = QFileDialog::getSaveFileName(this, QStringLiteral("SaveToFile"), QString(),
                                              QStringLiteral("Text file (*.txt)"));
  // Restored before the test for a cancelled dialog, so leaving without a choice puts the folder
  // back too.
  QDir::setCurrent(folder);
  if (path.isEmpty()) return;
  // "run" becomes "run.txt", while "run.log" keeps its own suffix.
  if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".txt");
  QString error;
  if (!SaveTreeTo(path, &error)) QMessageBox::critical(this, windowTitle(), error);
}

// The station's own help.html when it has one (read here, on the operator's click), else
// the manual shipped with the program.
void TMainForm::HelpMeClick() {
  QString source = ManualResource();
  const QString own = QString::fromStdString((folder_ / "help.html").string());
  // Before Start folder_ is empty, and "help.html" would then be looked for in the current folder.
  if (!folder_.empty() && QFileInfo(own).isFile()) source = own;
  auto* manual = new QDialog(this);
  manual->setObjectName(QStringLiteral("Manual"));
  manual->setAttribute(Qt::WA_DeleteOnClose);
  manual->setWindowTitle(Caption("使用手册"));
  auto* browser = new QTextBrowser(manual);
  browser->setObjectName(QStringLiteral("ManualText"));
  browser->setOpenExternalLinks(false);
  // A resource path such as ":/a.html" has to become "qrc:/a.html" to be a URL; anything else is a
  // file on disk.
  browser->setSource(source.startsWith(QLatin1Char(':')) ? QUrl(QStringLiteral("qrc") + source)
                                                         : QUrl::fromLocalFile(source));
  auto* layout = new QVBoxLayout(manual);
  layout->addWidget(browser);
  manual->resize(640, 520);
  manual->show();
}

// The flag is set first because close() calls closeEvent before it returns, and closeEvent reads
// it to skip the question.
void TMainForm::CloseConfirmed() {
  close_confirmed_ = true;
  close();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  if (station_ && !close_confirmed_) {
    bool working = false;
    for (int i = 0; i < kSlotCount && !working; ++i) working = RunsOn(*station_, i);
    if (working) {
      // Drives are being made: the title bar's close asks first, as the exit page does.
      event->ignore();
      // Looked up through the button's parent, so it stays right if the order of the tabs changes.
      pages_->setCurrentIndex(pages_->indexOf(ok_btn_->parentWidget()));
      raise();
      activateWindow();
      return;
    }
  }
  // Running slots are told to stop; nothing waits for them here. The station's end, when
  // the window goes, waits for the workers, which stop at their next look at RunFlag.
  if (station_) station_->Post([station = station_.get()] { CloseStation(*station); });
  // By default closing the last window ends exec() in main, and the form's destructor then waits
  // for the runs and writes the record.
  event->accept();
}

}  // namespace tamblin::gui
