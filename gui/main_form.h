#pragma once

#include <QWidget>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "app/backend.h"
#include "app/production_recorder.h"
#include "engine/production_engine.h"
#include "gui/window_view.h"
#include "station/station.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace tamblin::gui {

class SlotBar;
class BlockPictureView;
class FlashBrowserView;
class LibraryPagesView;
class SettingsPageView;

struct StationSetup {
  std::filesystem::path Folder;  // the station folder: settings.dll, login, dos
  BackendOptions Backend;
  bool ShowEngineeringPage = false;
  std::string Database;     // empty: TAMBLIN_DATABASE, else SQLite in the station folder
  std::string StationName;  // empty: host and folder name
};

// The main window. It owns the station and its backend and shows what the station posts;
// every click goes to the station thread, never to the engine, the drives or the files.
class TMainForm final : public QWidget {
 public:
  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  // Opens the production records, makes the backend, starts the station (message table,
  // settings, drives already there) and brings the drives in. False with *error when the
  // station cannot run.
  bool Start(const StationSetup& setup, std::string* error);

  // The controls by their form names, and the station, for tests and screenshots.
  QPushButton* Disk(int slot) const { return disks_.at(static_cast<std::size_t>(slot)); }
  SlotBar* Bar(int slot) const { return bars_.at(static_cast<std::size_t>(slot)); }
  QLabel* Mark(int slot) const { return marks_.at(static_cast<std::size_t>(slot)); }
  // The slot's drive: its USB port (the socket), and its serial when the window is wide.
  QLabel* DriveLabel(int slot) const { return drive_labels_.at(static_cast<std::size_t>(slot)); }
  QLabel* CountsLine() const { return counts_line_; }
  QLabel* DriveNotes() const { return drive_notes_; }
  QLabel* RecordNote() const { return record_note_; }
  QPushButton* StartAll() const { return start_all_; }
  QPushButton* StopAll() const { return stop_all_; }
  QPushButton* HelpMe() const { return help_me_; }
  QPushButton* OkBtn() const { return ok_btn_; }
  QPushButton* SpeedButton1() const { return speed_button1_; }
  QTabWidget* MainPageCtrl() const { return pages_; }
  // Closes as the exit page's 确定 does: running slots are told to stop, and their records
  // are written when the window goes.
  void CloseConfirmed();
  QTabWidget* BrowserPageCtrl() const { return browser_; }
  QTreeWidget* BadBlkView() const { return bad_blk_view_; }
  QPushButton* ClearBuffer() const { return clear_buffer_; }
  QPushButton* ReviewBadBlk() const { return review_bad_blk_; }
  QCheckBox* ListWhileFormating() const { return list_while_formating_; }
  QCheckBox* VerifyDrives() const { return verify_drives_; }
  // A text of the station's code page, as the window shows it.
  QString StationText(std::string_view bytes) const;
  SettingsPageView* SettingsPageCtrl() const { return settings_page_; }
  FlashBrowserView* FlashBrowserPage() const { return flash_browser_; }
  LibraryPagesView* LibraryPages() const { return library_pages_; }
  BlockPictureView* BlockPictureCtrl() const { return block_picture_; }
  QScrollArea* BlockPictureScroll() const { return picture_scroll_; }
  Station* StationCore() const { return station_.get(); }
  Backend* StationBackend() const { return backend_.get(); }
  const WindowView* View() const { return view_.get(); }

  // Writes the bad-block tree to `path` as its text file (what SaveToFile does once a name
  // is chosen). False with *error when the file cannot be written.
  bool SaveTreeTo(const QString& path, QString* error) const;

 protected:
  // A close while slots work asks the exit page's question first; a close the operator
  // confirmed (or a stop signal) tells running slots to stop.
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* MakeProgressPage();
  QWidget* MakeSettingsPage();
  QWidget* MakeSetupPage();
  QWidget* MakeExitPage();
  void Apply(PendingUpdates updates);
  void ShowQuestion(const QuestionUpdate& question);
  // The marks, the counts line and the list of refused and lost drives, from the lives and
  // the station's notes.
  void ShowEnds();
  void ShowDrives();
  // Why a drive has no slot, in the window's language (the report and records keep English).
  static QString NoteCaption(const DriveNoteUpdate& note);
  // What the production records said last (a write that failed, the database lost or back).
  void ShowRecorderNote(const RecorderNote& note);
  void ApplyTreeLine(const TreeUpdate& line);
  void ShowBlockPicture(QTreeWidgetItem* item);
  void SaveToFileClick();
  void HelpMeClick();
  void StopPolling();
  // The settings page into the record and "settings.dll", on the station thread; what went
  // wrong comes back as a box.
  void StoreSettingsPage();
  void FlashTypeListChange(int index);
  void FlashCountChange(int count);
  void EccOpenChange(int index);
  void ShowStoreError(const std::string& error);
  // Tells the station whether the bad block view or the flash browser is in front: while
  // one is, no drive gets a loader pass and slot devices stay open for the tools.
  void DeviceToolsInFront();
  // A click that may start slots, on the station thread.
  void PostStart(std::function<void(Station&)> click);
  // Before the station goes: runs told to stop end, drives away are no longer waited for,
  // and every record is written.
  void RecordLastRuns();

  QTabWidget* pages_ = nullptr;
  bool close_confirmed_ = false;
  QTabWidget* browser_ = nullptr;  // the engineering page's sub-pages
  std::array<QPushButton*, kSlotCount> disks_{};
  std::array<SlotBar*, kSlotCount> bars_{};
  std::array<QLabel*, kSlotCount> marks_{};
  std::array<QLabel*, kSlotCount> drive_labels_{};
  QLabel* counts_line_ = nullptr;  // the slots' ends counted, as the CLI's summary has them
  QLabel* drive_notes_ = nullptr;  // drives refused or lost, with their reasons
  QLabel* record_note_ = nullptr;  // the production records' last word: written or not
  QPushButton* start_all_ = nullptr;
  QPushButton* stop_all_ = nullptr;
  QPushButton* help_me_ = nullptr;
  QPushButton* ok_btn_ = nullptr;
  QPushButton* speed_button1_ = nullptr;
  QTreeWidget* bad_blk_view_ = nullptr;
  QPushButton* save_to_file_ = nullptr;
  QPushButton* clear_buffer_ = nullptr;
  QPushButton* review_bad_blk_ = nullptr;
  QCheckBox* list_while_formating_ = nullptr;
  QCheckBox* verify_drives_ = nullptr;
  SettingsPageView* settings_page_ = nullptr;
  FlashBrowserView* flash_browser_ = nullptr;
  LibraryPagesView* library_pages_ = nullptr;
  BlockPictureView* block_picture_ = nullptr;
  QScrollArea* picture_scroll_ = nullptr;
  std::unordered_map<uint32_t, QTreeWidgetItem*> tree_items_;  // by the station's node id
  // Each slot's life as the station's updates have told it (GUI thread).
  std::array<SlotLife, kSlotCount> lives_{};

  // Destroyed bottom-up: the station (its threads post to the view) before the view, and
  // both before the backend whose services the station uses.
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<ProductionRecorder> recorder_;  // the station takes its serials from it
  std::unique_ptr<WindowView> view_;
  ProductionEngine engine_;
  std::filesystem::path folder_;
  std::unique_ptr<Station> station_;

  // Plugs and pulls in a bay are files, asked for from outside; they are looked for here,
  // off the GUI thread.
  std::thread poller_;
  std::mutex poller_mutex_;
  std::condition_variable poller_cv_;
  bool poller_stop_ = false;
};

}  // namespace tamblin::gui
