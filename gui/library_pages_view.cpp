/*
 * Builds the code page and the flash page and connects their widgets to two page models that are
 * worked on in tasks posted to the station. A user's change becomes a small function given to
 * Edit, which posts it, runs it on the settings and models, and sends copies of both models'
 * states back to the view's thread. Show then fills the widgets of both pages from those copies,
 * so the models decide what is displayed and the widgets hold no state of record. Both pages must
 * therefore exist before the first answer arrives. pending_ counts the edits still unanswered, and
 * an answer is shown only when it reaches zero.
 */
#include "gui/library_pages_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>
#include <utility>

#include "gui/hex_view.h"
#include "station/message_numbers.h"
#include "station/station.h"

namespace tamblin::gui {

namespace {

// A free function has no tr() of its own, so the translation context is named here. Without a
// matching translation the source text itself comes back.
QString Caption(const char* source) {
  return QCoreApplication::translate("tamblin::gui::LibraryPagesView", source);
}

QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }

// Sets a text only when it differs, so an edit being typed in keeps its cursor.
void ShowText(QLineEdit* edit, const std::string& utf8) {
  const QString text = Text(utf8);
  if (edit->text() != text) edit->setText(text);
}

// Signals are blocked because setCurrentRow would otherwise look like a choice by the user and
// post another Select. The items are rebuilt only when a name or the count differs, which leaves
// the list's scroll position alone; a selection of -1 leaves no row current.
void ShowList(QListWidget* list, const std::vector<std::string>& names, int selection) {
  const QSignalBlocker block(list);
  bool same = list->count() == static_cast<int>(names.size());
  for (int i = 0; same && i < list->count(); ++i) {
    same = list->item(i)->text() == Text(names[static_cast<std::size_t>(i)]);
  }
  if (!same) {
    list->clear();
    for (const std::string& n : names) list->addItem(Text(n));
  }
  list->setCurrentRow(selection);
}

// Rebuilt on each call, with signals blocked: adding the first item to an empty combo makes index
// 0 current, which would be posted as the user's choice.
void ShowCombo(QComboBox* combo, const std::vector<std::string>& names, int selection) {
  const QSignalBlocker block(combo);
  combo->clear();
  for (const std::string& n : names) combo->addItem(Text(n));
  combo->setCurrentIndex(selection);
}

// An empty error clears the text and also the red style left by an earlier one.
void ShowStatus(QLabel* label, const std::string& error) {
  label->setText(Text(error));
  label->setStyleSheet(error.empty() ? QString() : QStringLiteral("color: red;"));
}

enum class Filter { Digits, Hex, None };

// Field is the key shared with the flash model, in SetText and in the state's Texts; Name is only
// the widget's object name. The two may differ, as in "ReservedBlocks" and "RsvBlks", so changing
// Field alone cuts the edit off from its value.
struct FlashEditSpec {
  const char* Field;
  const char* Name;
  const char* Label;
  int MaxLength;
  Filter Kind;
};

// The flash page's edits: field, form name, label, length, input filter.
const std::vector<FlashEditSpec>& FlashEditSpecs() {
  static const std::vector<FlashEditSpec> kSpecs = {
      {"FlashName", "FlashNameEdit", "FlashName", 30, Filter::None},
      {"MainFlashId", "MainFlashID", "Flash ID", 8, Filter::Hex},
      {"ExtFlashId", "ExtFlashID", "", 2, Filter::Hex},
      {"BlocksPerChip", "BlockPerChip", "BlockPerChip", 11, Filter::Digits},
      {"PagesPerBlock", "PagePerBlock", "PagePerBlock", 11, Filter::Digits},
      {"SectorsPerPage", "SectorPerPage", "SecsPerPage", 11, Filter::Digits},
      {"BlocksPerChip2", "BlockPerChip2", "BlockPerChip2", 11, Filter::Digits},
      {"PagesPerBlock2", "PagePerBlock2", "PagePerBlock2", 11, Filter::Digits},
      {"SectorsPerPage2", "SectorPerPage2", "SecsPerPage2", 11, Filter::Digits},
      {"ColumnCycles", "ColumCycle", "ColCycle", 1, Filter::Digits},
      {"RowCycles", "RowCycle", "RowCycle", 1, Filter::Digits},
      // Read in decimal, so only digits are let in (the original's hex filter let a
      // letter through to a conversion error).
      {"ReservedBlocks", "RsvBlks", "RsvBlks", 8, Filter::Digits},
      {"BlocksPerScanStep", "BlkPerScanStep", "BlkPerScanStep", 11, Filter::Digits},
  };
  return kSpecs;
}

// Both patterns accept an empty text, so a field can be cleared while typing. The edit is the
// validator's parent and deletes it.
void SetFilter(QLineEdit* edit, Filter kind) {
  if (kind == Filter::None) return;
  const QString pattern =
      kind == Filter::Digits ? QStringLiteral("[0-9]*") : QStringLiteral("[0-9A-Fa-f]*");
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression(pattern), edit));
}

}  // namespace

LibraryPagesView::LibraryPagesView(QObject* parent) : QObject(parent) {}

// The page is made without a parent, so the caller has to place or own it; the widgets on it
// belong to the page. Edit does nothing until a station is set, so the signals connected here have
// no effect before that.
QWidget* LibraryPagesView::MakeCodePage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("TabCodeConfig"));
  code_list_ = new QListWidget(page);
  code_list_->setObjectName(QStringLiteral("CodeTypeList"));
  code_name_ = new QLineEdit(page);
  code_name_->setObjectName(QStringLiteral("CodeTypeEdit"));
  code_name_->setMaxLength(60);
  code_length_ = new QLineEdit(QStringLiteral("0"), page);
  code_length_->setObjectName(QStringLiteral("CodeLength"));
  code_length_->setMaxLength(2);
  SetFilter(code_length_, Filter::Digits);
  add_code_ = new QPushButton(QStringLiteral("Add Code"), page);
  add_code_->setObjectName(QStringLiteral("AddCodeType"));
  del_code_ = new QPushButton(QStringLiteral("Delete Code"), page);
  del_code_->setObjectName(QStringLiteral("DelCodeType"));
  load_code_ = new QPushButton(QStringLiteral("Load Code From File"), page);
  load_code_->setObjectName(QStringLiteral("LoadCode"));
  code_view_ = new HexView(page);
  code_view_->setObjectName(QStringLiteral("CodeView"));
  code_view_->SetColours(Qt::black, QColor(0, 255, 0), QColor(0, 255, 255));
  code_status_ = new QLabel(page);
  code_status_->setObjectName(QStringLiteral("CodeStatus"));
  code_status_->setWordWrap(true);

  auto* side = new QVBoxLayout;
  side->addWidget(code_list_, 1);
  side->addWidget(code_name_);
  auto* length = new QHBoxLayout;
  length->addWidget(new QLabel(QStringLiteral("Code Length(KB)"), page));
  length->addWidget(code_length_);
  side->addLayout(length);
  for (QPushButton* b : {add_code_, del_code_, load_code_}) side->addWidget(b);
  side->addWidget(code_status_);
  auto* layout = new QHBoxLayout(page);
  layout->addLayout(side);
  layout->addWidget(code_view_, 1);

  connect(code_list_, &QListWidget::currentRowChanged, this, [this](int row) {
    Edit([row](ProductionSettings& s, CodeLibraryPage& c, FlashLibraryPage&) { c.Select(s, row); });
  });
  // textEdited comes from typing and not from setText, so filling the edit in Show does not post a
  // change.
  connect(code_name_, &QLineEdit::textEdited, this, [this](const QString& text) {
    Edit([t = text.toStdString()](ProductionSettings& s, CodeLibraryPage& c, FlashLibraryPage&) {
      c.NameChange(s, t);
    });
  });
  // Typing sends NameChange for each change of the text; NameExit follows when Enter is pressed or
  // the edit loses focus.
  connect(code_name_, &QLineEdit::editingFinished, this, [this] {
    Edit([](ProductionSettings& s, CodeLibraryPage& c, FlashLibraryPage&) { c.NameExit(s); });
  });
  connect(code_length_, &QLineEdit::textEdited, this, [this](const QString& text) {
    Edit([t = text.toStdString()](ProductionSettings& s, CodeLibraryPage& c, FlashLibraryPage&) {
      c.LengthChange(s, t);
    });
  });
  connect(add_code_, &QPushButton::clicked, this, [this] {
    Edit([](ProductionSettings& s, CodeLibraryPage& c, FlashLibraryPage&) { c.Add(s); });
  });
  connect(del_code_, &QPushButton::clicked, this, [this] { AskDelete(true); });
  connect(load_code_, &QPushButton::clicked, this, [this] { LoadCodeClick(); });
  code_page_ = page;
  return page;
}

// Edits and check boxes are kept in maps under the model's field names, so one loop can connect or
// fill them. A new plain text field needs a row in FlashEditSpecs and a model that knows the same
// name.
QWidget* LibraryPagesView::MakeFlashPage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("TabFlashConfig"));
  flash_list_ = new QListWidget(page);
  flash_list_->setObjectName(QStringLiteral("FlashNameList"));
  flash_list_->setStyleSheet(QStringLiteral("QListWidget { background: black; color: lime; }"));
  auto* grid = new QGridLayout;
  int row = 0;
  int column = 0;
  for (const FlashEditSpec& spec : FlashEditSpecs()) {
    auto* edit = new QLineEdit(page);
    edit->setObjectName(QString::fromLatin1(spec.Name));
    edit->setMaxLength(spec.MaxLength);
    SetFilter(edit, spec.Kind);
    flash_edits_[spec.Field] = edit;
    grid->addWidget(new QLabel(QString::fromLatin1(spec.Label), page), row, column);
    grid->addWidget(edit, row, column + 1);
    // Seven rows to a column pair: the 13 specs fill rows 0 to 6 on the left and 0 to 5 on the
    // right, which leaves row 6 on the right for the speed. A fourteenth spec would wrap again to
    // row 0 on the right and put the speed on top of an edit already there.
    if (++row == 7) {
      row = 0;
      column = 2;
    }
  }
  // A spin edit of 1 to 44 whose text is read as hex digits when it is left.
  flash_speed_ = new QSpinBox(page);
  flash_speed_->setObjectName(QStringLiteral("FlashSpeed"));
  flash_speed_->setRange(1, 44);
  grid->addWidget(new QLabel(QStringLiteral("Flash Speed"), page), row, column);
  grid->addWidget(flash_speed_, row, column + 1);
  code_type_ = new QComboBox(page);
  code_type_->setObjectName(QStringLiteral("CodeType"));
  scan_code_ = new QComboBox(page);
  scan_code_->setObjectName(QStringLiteral("ScanCode"));
  // Row 7 lies just below the two columns of seven, so the grid loop above must not grow past it.
  grid->addWidget(new QLabel(QStringLiteral("CodeType"), page), 7, 0);
  grid->addWidget(code_type_, 7, 1);
  grid->addWidget(new QLabel(QStringLiteral("ScanCode"), page), 7, 2);
  grid->addWidget(scan_code_, 7, 3);
  auto* checks = new QHBoxLayout;
  // Maps a model field to its object name and label. CheckFields decides which boxes are made and
  // in what order, and a field of its that has no entry here makes at() throw while the page is
  // built.
  const std::map<std::string, std::pair<const char*, const char*>> check_names = {
      {"Flash2", {"Flash2", "Flash2"}},
      {"Fat2K", {"Fat2K", "FAT2K"}},
      {"IsSameFlashId", {"IsSameFlashID", "IsSameFlashID"}},
      {"DoubleDie", {"DoubleDie", "Double Die"}},
      {"DoubleDataPort", {"DoubleDataPort", "DoubleDataPort"}},
      {"Cache", {"Cache", "Cache"}},
      {"Copyback", {"Copyback", "Copyback"}}};
  for (const std::string& field : FlashLibraryPage::CheckFields()) {
    const auto& [name, label] = check_names.at(field);
    auto* box = new QCheckBox(QString::fromLatin1(label), page);
    box->setObjectName(QString::fromLatin1(name));
    box->setVisible(field != "Fat2K");  // not shown, as on the original page
    flash_checks_[field] = box;
    checks->addWidget(box);
    // clicked is raised by the user and not by setChecked, so filling the boxes does not post an
    // edit.
    connect(box, &QCheckBox::clicked, this, [this, field](bool on) {
      Edit([field, on](ProductionSettings& s, CodeLibraryPage&, FlashLibraryPage& f) {
        f.SetCheck(s, field, on);
      });
    });
  }
  auto* ranges = new QGridLayout;
  for (int chip = 0; chip < FlashTypeEntry::kRangeChips; ++chip) {
    ranges->addWidget(new QLabel(QStringLiteral("Chip%1_Blk--").arg(chip), page), chip, 0);
    int col = 1;
    // The last character is the number of the range, and the rest tells start from end. For chip
    // 2, "RangeEnd1" gives the object name "Chip2_BlkEnd_1" and the map key "RangeEnd1[2]".
    for (const char* kind : {"RangeStart0", "RangeEnd0", "RangeStart1", "RangeEnd1"}) {
      const std::string k(kind);
      const QString name =
          QStringLiteral("Chip%1_Blk%2_%3")
              .arg(chip)
              .arg(k.starts_with("RangeStart") ? QStringLiteral("Start") : QStringLiteral("End"))
              .arg(k.back());
      // Labels and edits take turns: edits stand in columns 1, 3, 5 and 7, with "->", "and" and
      // "->" in 2, 4 and 6.
      if (col > 1) {
        const char* between = k == "RangeStart1" ? "and" : "->";
        ranges->addWidget(new QLabel(QString::fromLatin1(between), page), chip, col++);
      }
      auto* edit = new QLineEdit(QStringLiteral("0"), page);
      edit->setObjectName(name);
      edit->setMaxLength(11);
      SetFilter(edit, Filter::Digits);
      // The chip index in brackets is part of the field name that SetText receives and that Show
      // looks up in the state's Texts.
      flash_edits_[k + "[" + std::to_string(chip) + "]"] = edit;
      ranges->addWidget(edit, chip, col++);
    }
  }
  add_flash_ = new QPushButton(QStringLiteral("+"), page);
  add_flash_->setObjectName(QStringLiteral("AddFlash"));
  add_flash_->setToolTip(Caption("增加一种闪存"));
  del_flash_ = new QPushButton(QStringLiteral("-"), page);
  del_flash_->setObjectName(QStringLiteral("DelFlash"));
  del_flash_->setToolTip(Caption("删除当前显示的闪存"));
  flash_status_ = new QLabel(page);
  flash_status_->setObjectName(QStringLiteral("FlashStatus"));
  flash_status_->setWordWrap(true);

  auto* side = new QVBoxLayout;
  side->addWidget(flash_list_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(add_flash_);
  buttons->addWidget(del_flash_);
  side->addLayout(buttons);
  auto* fields = new QVBoxLayout;
  fields->addLayout(grid);
  fields->addLayout(checks);
  fields->addLayout(ranges);
  fields->addWidget(flash_status_);
  fields->addStretch();
  auto* layout = new QHBoxLayout(page);
  layout->addLayout(side);
  layout->addLayout(fields, 1);

  // The speed is taken when the spin is left; an empty text stores nothing.
  connect(flash_speed_, &QSpinBox::editingFinished, this, [this] {
    Edit([t = flash_speed_->cleanText().toStdString()](ProductionSettings& s, CodeLibraryPage&,
                                                       FlashLibraryPage& f) {
      f.SetText(s, "FlashSpeed", t);
    });
  });
  for (auto& [field_name, edit] : flash_edits_) {
    // A copy for the lambda to capture by value, as it runs long after this loop has ended. The
    // loop also covers the range edits, which are in the same map by now.
    const std::string field = field_name;
    connect(edit, &QLineEdit::textEdited, this, [this, field](const QString& text) {
      Edit([field, t = text.toStdString()](ProductionSettings& s, CodeLibraryPage&,
                                           FlashLibraryPage& f) { f.SetText(s, field, t); });
    });
  }
  connect(flash_list_, &QListWidget::currentRowChanged, this, [this](int r) {
    Edit([r](ProductionSettings& s, CodeLibraryPage&, FlashLibraryPage& f) { f.Select(s, r); });
  });
  connect(code_type_, &QComboBox::currentIndexChanged, this, [this](int i) {
    Edit(
        [i](ProductionSettings& s, CodeLibraryPage&, FlashLibraryPage& f) { f.SetCodeType(s, i); });
  });
  connect(scan_code_, &QComboBox::currentIndexChanged, this, [this](int i) {
    Edit(
        [i](ProductionSettings& s, CodeLibraryPage&, FlashLibraryPage& f) { f.SetScanCode(s, i); });
  });
  connect(add_flash_, &QPushButton::clicked, this, [this] {
    Edit([](ProductionSettings& s, CodeLibraryPage&, FlashLibraryPage& f) { f.Add(s); });
  });
  connect(del_flash_, &QPushButton::clicked, this, [this] { AskDelete(false); });
  flash_page_ = page;
  return page;
}

// Fills both models in one edit, so a single answer shows both pages. With a null station nothing
// is posted and the widgets keep what they show. `message` is called for the delete questions, and
// calling an empty function would throw.
void LibraryPagesView::SetStation(Station* station, std::function<QString(uint32_t)> message) {
  station_ = station;
  message_ = std::move(message);
  Edit([](ProductionSettings& s, CodeLibraryPage& c, FlashLibraryPage& f) {
    c.Fill(s);
    f.Fill(s);
  });
}

// The answer fills both code combos again from the state that CodeListsChange leaves.
void LibraryPagesView::SubPageChanged() {
  Edit([](ProductionSettings& s, CodeLibraryPage&, FlashLibraryPage& f) { f.CodeListsChange(s); });
}

// To be called on the view's thread: pending_ is changed here and in the queued answer, both on
// that thread, so it needs no lock. The station, settings and models are a different matter, and
// an edit function must not touch widgets, as it runs inside the posted task.
void LibraryPagesView::Edit(EditFn edit) {
  if (!station_) return;
  ++pending_;
  // Becomes null when the view is destroyed, and the answer is then dropped.
  QPointer<LibraryPagesView> self(this);
  // The edit is moved into the task, which outlives this call; edit functions therefore capture
  // their values and not references to locals.
  station_->Post([this, self, edit = std::move(edit)] {
    edit(station_->Settings(), code_model_, flash_model_);
    // The states are copied into the answer while still inside the posted task, so Show never
    // reads a model that a later edit is changing.
    QMetaObject::invokeMethod(
        self,
        [self, code = code_model_.Get(), flash = flash_model_.Get()] {
          if (!self) return;
          // Older answers are skipped. After typing "A" and then "B" two edits are pending; the
          // first answer, which knows only "A", brings the count to 1 and is not shown, so it
          // cannot overwrite "AB". The second brings it to 0 and is shown.
          if (--self->pending_ == 0) self->Show(code, flash);
        },
        Qt::QueuedConnection);
  });
}

// Uses the widgets of both pages without a null check. Changes made here must not count as user
// input, or each answer would post a new edit; hence the signal blockers.
void LibraryPagesView::Show(const CodeLibraryPage::State& code,
                            const FlashLibraryPage::State& flash) {
  ShowList(code_list_, code.Names, code.Selection);
  {
    const QSignalBlocker b1(code_name_);
    const QSignalBlocker b2(code_length_);
    ShowText(code_name_, code.NameText);
    ShowText(code_length_, code.LengthText);
  }
  add_code_->setEnabled(code.AddEnabled);
  del_code_->setEnabled(code.DeleteEnabled);
  load_code_->setEnabled(code.LoadEnabled);
  // Only a changed image is shown again, so the view keeps its place otherwise.
  const bool same_image = code_view_->Size() == code.Image.size() &&
                          std::equal(code.Image.begin(), code.Image.end(), code_view_->Data());
  // An empty image has no bytes to point at, so the view is cleared. The comparison above tests
  // the sizes first and so reads no further than the view's own bytes.
  if (code.Image.empty()) {
    code_view_->Clear();
  } else if (!same_image) {
    // EditBuffer takes a pointer to writable bytes and the state is const, hence the local copy.
    // With in_place false the view copies the bytes again, so this one may go at the end of the
    // block.
    std::vector<uint8_t> copy = code.Image;
    code_view_->EditBuffer(copy.data(), copy.size(), false);
  }
  ShowStatus(code_status_, code.Error);

  ShowList(flash_list_, flash.Names, flash.Selection);
  for (const auto& [field, text] : flash.Texts) {
    auto it = flash_edits_.find(field);
    // Texts may hold fields without a line edit, such as FlashSpeed, which goes to the spin box
    // below.
    if (it == flash_edits_.end()) continue;
    const QSignalBlocker block(it->second);
    ShowText(it->second, text);
  }
  if (auto speed = flash.Texts.find("FlashSpeed"); speed != flash.Texts.end()) {
    const QSignalBlocker block(flash_speed_);
    // Shown as its two hex digits; a speed the spin cannot hold (letters, above 44) leaves
    // it empty, so that leaving it changes nothing.
    bool digits = false;
    // Read in base 10 so that the spin shows the same digits: "18" shows as 18, while "2A" fails
    // to convert and "45" is out of range, and both leave the spin empty.
    const int shown = QString::fromStdString(speed->second).toInt(&digits, 10);
    if (digits && shown >= 1 && shown <= 44) {
      flash_speed_->setValue(shown);
    } else {
      flash_speed_->clear();
    }
  }
  for (const auto& [field, on] : flash.Checks) {
    // at() throws for a check without a box, so the state's Checks must not go beyond CheckFields.
    const QSignalBlocker block(flash_checks_.at(field));
    flash_checks_.at(field)->setChecked(on);
  }
  // Both combos list the same names and differ only in the selected row.
  ShowCombo(code_type_, flash.CodeNames, flash.CodeType);
  ShowCombo(scan_code_, flash.CodeNames, flash.ScanCode);
  add_flash_->setEnabled(flash.AddEnabled);
  del_flash_->setEnabled(flash.DeleteEnabled);
  ShowStatus(flash_status_, flash.Error);
}

// Serves both delete buttons; `code` picks the page, the question and the edit. The answer arrives
// through the finished signal, since open() returns at once, and the box deletes itself when
// closed.
void LibraryPagesView::AskDelete(bool code) {
  if (!station_) return;
  QWidget* page = code ? code_page_ : flash_page_;
  auto* box = new QMessageBox(QMessageBox::Question, message_(kMsgWarning),
                              message_(code ? kMsgDeleteCodeType : kMsgDeleteFlashType),
                              QMessageBox::Ok | QMessageBox::Cancel, page);
  box->setObjectName(QStringLiteral("DeleteQuestion"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this, [this, box, code] {
    // Anything but the OK button, such as Cancel or closing the box, leaves the settings alone.
    if (box->clickedButton() != box->button(QMessageBox::Ok)) return;
    if (code) {
      // The flash model has to follow a change in the code list. Both steps run in one edit, so
      // the states sent back already agree and no other edit comes between them. A successful
      // delete passes on the removed row; otherwise only the lists are refreshed.
      Edit([](ProductionSettings& s, CodeLibraryPage& c, FlashLibraryPage& f) {
        LibraryResult r = c.Delete(s);
        if (r.Ok && r.Row >= 0) {
          f.RowRemoved(s, r.Row);
        } else {
          f.CodeListsChange(s);
        }
      });
    } else {
      Edit([](ProductionSettings& s, CodeLibraryPage&, FlashLibraryPage& f) { f.Delete(s); });
    }
  });
  box->open();
}

void LibraryPagesView::LoadCodeClick() {
  // The station's files are named relative to the current folder: it is kept.
  const QString current = QDir::currentPath();
  // Blocks until the dialog is closed, but events are still handled meanwhile, so answers to
  // earlier edits can be shown behind it.
  const QString file =
      QFileDialog::getOpenFileName(code_page_, QStringLiteral("Load Code From File"), current,
                                   Caption("代码文件") + QStringLiteral(" (*.img);;") +
                                       Caption("所有文件") + QStringLiteral(" (*)"));
  QDir::setCurrent(current);
  // The name is empty when the dialog was cancelled.
  if (!file.isEmpty()) LoadCodeFrom(file);
}

// Loads without asking, for a path already known. Load runs in the posted task, so this returns
// before the file is read; whatever error the model's state then holds appears in the status
// label.
void LibraryPagesView::LoadCodeFrom(const QString& path) {
  Edit([p = path.toStdString()](ProductionSettings& s, CodeLibraryPage& c, FlashLibraryPage&) {
    c.Load(s, p);
  });
}

}  // namespace tamblin::gui
