#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <string>

#include "app/library_pages.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QWidget;

namespace tamblin {
class Station;
}

namespace tamblin::gui {

class HexView;

// The engineering page's "Code Config" and "Flash Config" sub-pages. The page models and
// the record live on the station thread: every edit is posted there, and the widgets show
// the models' state when the last edit in flight has come back, so what the operator is
// typing is never overwritten by an older answer.
class LibraryPagesView final : public QObject {
 public:
  explicit LibraryPagesView(QObject* parent = nullptr);

  QWidget* MakeCodePage();
  QWidget* MakeFlashPage();
  // Binds to the station and fills both pages from its record.
  void SetStation(Station* station, std::function<QString(uint32_t)> message);
  // The engineering page's sub-page changed: the code lists take the library's names again.
  void SubPageChanged();
  // What "Load Code From File" does once a file is chosen.
  void LoadCodeFrom(const QString& path);
  // True while edits are on their way to the station.
  bool Pending() const { return pending_ > 0; }

  QListWidget* CodeTypeList() const { return code_list_; }
  QLineEdit* CodeTypeEdit() const { return code_name_; }
  QLineEdit* CodeLength() const { return code_length_; }
  QPushButton* AddCodeType() const { return add_code_; }
  QPushButton* DelCodeType() const { return del_code_; }
  QPushButton* LoadCode() const { return load_code_; }
  HexView* CodeView() const { return code_view_; }
  QListWidget* FlashNameList() const { return flash_list_; }
  QLineEdit* FlashEdit(const std::string& field) const { return flash_edits_.at(field); }
  QSpinBox* FlashSpeed() const { return flash_speed_; }
  QCheckBox* FlashCheck(const std::string& field) const { return flash_checks_.at(field); }
  QComboBox* CodeType() const { return code_type_; }
  QComboBox* ScanCode() const { return scan_code_; }
  QPushButton* AddFlash() const { return add_flash_; }
  QPushButton* DelFlash() const { return del_flash_; }
  QLabel* CodeStatus() const { return code_status_; }
  QLabel* FlashStatus() const { return flash_status_; }

 private:
  using EditFn = std::function<void(ProductionSettings&, CodeLibraryPage&, FlashLibraryPage&)>;
  void Edit(EditFn edit);
  void Show(const CodeLibraryPage::State& code, const FlashLibraryPage::State& flash);
  void AskDelete(bool code);
  void LoadCodeClick();

  Station* station_ = nullptr;
  std::function<QString(uint32_t)> message_;
  CodeLibraryPage code_model_;    // station thread only
  FlashLibraryPage flash_model_;  // station thread only
  int pending_ = 0;
  QWidget* code_page_ = nullptr;
  QWidget* flash_page_ = nullptr;

  QListWidget* code_list_ = nullptr;
  QLineEdit* code_name_ = nullptr;
  QLineEdit* code_length_ = nullptr;
  QPushButton* add_code_ = nullptr;
  QPushButton* del_code_ = nullptr;
  QPushButton* load_code_ = nullptr;
  HexView* code_view_ = nullptr;
  QListWidget* flash_list_ = nullptr;
  std::map<std::string, QLineEdit*> flash_edits_;
  QSpinBox* flash_speed_ = nullptr;
  std::map<std::string, QCheckBox*> flash_checks_;
  QComboBox* code_type_ = nullptr;
  QComboBox* scan_code_ = nullptr;
  QPushButton* add_flash_ = nullptr;
  QPushButton* del_flash_ = nullptr;
  QLabel* code_status_ = nullptr;
  QLabel* flash_status_ = nullptr;
};

}  // namespace tamblin::gui
