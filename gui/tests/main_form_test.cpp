// The window on a bay of virtual drives, on Qt's offscreen platform.
#include <unistd.h>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <csignal>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/production_report.h"
#include "gui/block_picture_view.h"
#include "gui/captions.h"
#include "gui/flash_browser_view.h"
#include "gui/hex_view.h"
#include "gui/library_pages_view.h"
#include "gui/main_form.h"
#include "gui/settings_page_view.h"
#include "gui/slot_bar.h"
#include "gui/stop_signals.h"
#include "gui/tests/gui_fixture.h"
#include "records/production_store.h"
#include "settings/settings_file.h"
#include "station/message_numbers.h"

namespace tamblin::gui::testing {

namespace {

constexpr int kWait = 60000;  // ms: only a hang takes this long

int BoundSlots(const TMainForm& form) {
  int bound = 0;
  for (int i = 0; i < kSlotCount; ++i) {
    if (form.Disk(i)->isEnabled()) ++bound;
  }
  return bound;
}

// The station settled (every bound drive identified, no slot running, no drive away for
// its reset) and the window showing it: each bound drive's button and its bar's text.
bool Settled(const TMainForm& form, int drives) {
  if (!form.StationCore()->Settled() || BoundSlots(form) != drives) return false;
  for (int i = 0; i < kSlotCount; ++i) {
    if (form.Disk(i)->isEnabled() && form.Bar(i)->Template().isEmpty()) return false;
  }
  return true;
}

QMessageBox* OpenQuestion(const TMainForm& form) {
  for (QMessageBox* box : form.findChildren<QMessageBox*>(QStringLiteral("Question"))) {
    if (box->isVisible()) return box;
  }
  return nullptr;
}

// Every bound slot's run finished, and its bar shows it.
bool AllFinished(const TMainForm& form) {
  for (int i = 0; i < kSlotCount; ++i) {
    if (!form.Disk(i)->isEnabled()) continue;
    if (!form.Bar(i)->Template().startsWith(QStringLiteral("Finished"))) return false;
    const SlotLife life = form.StationCore()->Life(i);
    if (!life.LastRun || !life.LastRun->Finished() || life.RunsStarted != life.RunsEnded) {
      return false;
    }
  }
  return true;
}

// The bad-block view as lines, a tab per level, for messages.
QString TreeDump(const QTreeWidget& tree) {
  QString out;
  for (int r = 0; r < tree.topLevelItemCount(); ++r) {
    out += tree.topLevelItem(r)->text(0) + QLatin1Char('\n');
    for (int c = 0; c < tree.topLevelItem(r)->childCount(); ++c) {
      out += QLatin1Char('\t') + tree.topLevelItem(r)->child(c)->text(0) + QLatin1Char('\n');
    }
  }
  return out;
}

bool Running(const TMainForm& form, int slot) {
  return form.StationCore()->Life(slot).Stage == SlotStage::Running;
}

bool AnyRunning(const TMainForm& form) {
  for (int i = 0; i < kSlotCount; ++i) {
    if (Running(form, i)) return true;
  }
  return false;
}

}  // namespace

class MainFormTest : public QObject {
  Q_OBJECT

 private:
  // A window running on `drives` fresh virtual drives, settled after identification.
  std::unique_ptr<TMainForm> Open(StationFolder& folder, int drives, double time_scale = 0,
                                  const QStringList& drive_args = {}) {
    if (!folder.MakeStation() || !folder.MakeDrives(drives, drive_args)) return nullptr;
    return Show(folder, time_scale);
  }
  // The store holds `count` records, none of a finished drive: runs that were stopped.
  static void ExpectStoppedRecords(const StationFolder& folder, std::size_t count) {
    std::string error;
    auto store = records::OpenStore("", folder.Path().toStdString(), &error);
    QVERIFY2(store, error.c_str());
    std::vector<records::ProductionRecord> found;
    QVERIFY(store->Find({}, &found, &error));
    QCOMPARE(found.size(), count);
    for (const records::ProductionRecord& r : found) QVERIFY2(!r.Finished, r.Json.c_str());
  }

  // A window on the station and bay the folder has.
  std::unique_ptr<TMainForm> Show(StationFolder& folder, double time_scale = 0) {
    auto form = std::make_unique<TMainForm>();
    StationSetup setup;
    setup.Folder = folder.Path().toStdString();
    setup.Backend.Bay = folder.Bay().toStdString();
    setup.Backend.TimeScale = time_scale;
    std::string error;
    if (!form->Start(setup, &error)) {
      qWarning("%s", error.c_str());
      return nullptr;
    }
    form->show();
    return form;
  }

 private slots:
  // NOLINTNEXTLINE(readability-identifier-naming): QTest calls it by this name
  void initTestCase() {
    // English texts from the station whatever the machine's locale.
    qputenv("TAMBLIN_LCID", "1033");
    QVERIFY(InstallCaptions(*QCoreApplication::instance(), 1033));
  }

  // A full bench: every slot bound and produced at once.
  void BoundDrivesShowTheirLettersAndStartAllFinishesThem() {
    StationFolder folder;
    auto form = Open(folder, kSlotCount);
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, kSlotCount), kWait);
    QSet<QString> letters;
    for (int i = 0; i < kSlotCount; ++i) {
      const QString caption = form->Disk(i)->text();
      if (!form->Disk(i)->isEnabled()) {
        QCOMPARE(caption, QString());
        continue;
      }
      QCOMPARE(caption.size(), 1);
      QVERIFY2(caption >= QStringLiteral("D") && caption <= QStringLiteral("Z"),
               qPrintable(caption));
      letters.insert(caption);
    }
    QCOMPARE(letters.size(), kSlotCount);
    QVERIFY(!form->StopAll()->isEnabled());
    // Each row names its drive: the port (the bay's drive name here) and, in its tool tip,
    // the serial (in the row too on a window wider than the offscreen screen allows).
    const SlotLife first = form->StationCore()->Life(0);
    QCOMPARE(form->DriveLabel(0)->text(), QString::fromStdString(first.Drive.Port));
    QVERIFY(QString::fromStdString(first.Drive.Port).startsWith(QStringLiteral("drive")));
    QVERIFY2(form->DriveLabel(0)->toolTip().contains(QString::fromStdString(first.Drive.Serial)),
             qPrintable(form->DriveLabel(0)->toolTip()));

    QTest::mouseClick(form->StartAll(), Qt::LeftButton);
    auto all_finished = [&] {
      for (int i = 0; i < kSlotCount; ++i) {
        if (!form->Disk(i)->isEnabled()) continue;
        if (!form->Bar(i)->Template().startsWith(QStringLiteral("Finished"))) return false;
      }
      return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(all_finished(), kWait);
    for (int i = 0; i < kSlotCount; ++i) {
      if (!form->Disk(i)->isEnabled()) continue;
      QCOMPARE(form->Bar(i)->Colour(), TextColour::Blue);
      // The finished text comes with the bar set back to 0, as the sequence leaves it.
      QCOMPARE(form->Bar(i)->value(), 0);
      // What the window shows is what the station holds.
      QCOMPARE(form->Bar(i)->Template(),
               QString::fromStdString(
                   DisplayText(form->StationCore()->Table(), form->StationCore()->BarText(i))));
    }
    // Marks and the counts line follow the runs' outcomes, which may come a moment after
    // the texts.
    QTRY_COMPARE_WITH_TIMEOUT(
        form->CountsLine()->text(),
        QStringLiteral("14 finished · 0 failed · 0 stopped · 0 refused · 0 not back"), kWait);
    for (int i = 0; i < kSlotCount; ++i) QCOMPARE(form->Mark(i)->text(), QStringLiteral("✓"));
  }

  // Every run the window starts, by 全部开始 or by its slot's button, leaves one record in the
  // store and in production.jsonl, with a serial the store handed out.
  void EachRunIsRecordedWithAServingStore() {
    StationFolder folder;
    auto form = Open(folder, 2);
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 2), kWait);
    std::string error;
    auto store = records::OpenStore("", folder.Path().toStdString(), &error);
    QVERIFY2(store, error.c_str());
    auto stored = [&] {
      std::vector<records::ProductionRecord> found;
      if (!store->Find({}, &found, &error)) qWarning("%s", error.c_str());
      return found;
    };
    QTest::mouseClick(form->StartAll(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(stored().size(), std::size_t{2}, kWait);
    QTest::mouseClick(form->Disk(0), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(stored().size(), std::size_t{3}, kWait);
    std::set<std::string> serials;
    for (const records::ProductionRecord& r : stored()) {
      QVERIFY2(r.Finished, r.Json.c_str());
      serials.insert(r.Serial);
    }
    QCOMPARE(serials.size(), std::size_t{3});
    form.reset();  // nothing more is written at the close
    QCOMPARE(stored().size(), std::size_t{3});
    QFile lines(QDir(folder.Path()).filePath(QStringLiteral("production.jsonl")));
    QVERIFY(lines.open(QIODevice::ReadOnly));
    QCOMPARE(lines.readAll().count('\n'), 3);
  }

  // No records, no production: the window does not start on a database it cannot reach.
  void AnUnreachableDatabaseKeepsTheStationFromStarting() {
    StationFolder folder;
    QVERIFY(folder.MakeStation());
    QVERIFY(folder.MakeDrives(1));
    TMainForm form;
    StationSetup setup;
    setup.Folder = folder.Path().toStdString();
    setup.Backend.Bay = folder.Bay().toStdString();
    setup.Database = "sqlite:" + folder.Path().toStdString() + "/no/such/folder/records.db";
    std::string error;
    QVERIFY(!form.Start(setup, &error));
    QVERIFY2(error.find("the production database cannot be reached") == 0, error.c_str());
    QVERIFY(form.StationCore() == nullptr);
  }

  void StopQuestionCancelledGoesOnAndConfirmedStops() {
    StationFolder folder;
    auto form = Open(folder, 2, 4);
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 2), kWait);
    QTest::mouseClick(form->StartAll(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(form->StopAll()->isEnabled() && AnyRunning(*form), kWait);

    QTest::mouseClick(form->StopAll(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(OpenQuestion(*form) != nullptr, kWait);
    QMessageBox* box = OpenQuestion(*form);
    const Station& station = *form->StationCore();
    QCOMPARE(box->text(),
             QString::fromStdString(DisplayText(station.Table(), station.Message(kMsgStopAll))));
    QCOMPARE(box->windowTitle(), QString::fromStdString(DisplayText(
                                     station.Table(), station.Message(kMsgInformation))));
    QTest::mouseClick(box->button(QMessageBox::Cancel), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(OpenQuestion(*form) == nullptr, kWait);
    QVERIFY(AnyRunning(*form));

    // A running slot's own button asks whether to stop that slot alone.
    int running = -1;
    for (int i = 0; i < kSlotCount && running < 0; ++i) {
      if (Running(*form, i)) running = i;
    }
    QVERIFY(running >= 0);
    QTest::mouseClick(form->Disk(running), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(OpenQuestion(*form) != nullptr, kWait);
    QCOMPARE(OpenQuestion(*form)->text(),
             QStringLiteral("Slot %1: ").arg(running + 1) +
                 QString::fromStdString(DisplayText(station.Table(), station.Message(kMsgStopIt))));
    QTest::mouseClick(OpenQuestion(*form)->button(QMessageBox::Ok), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!Running(*form, running), kWait);
    QVERIFY(!form->Bar(running)->Template().startsWith(QStringLiteral("Finished")));
    QCOMPARE(form->StationCore()->Life(running).LastRun->End, Verdict::Stopped);
  }

  // A drive pulled during its run and plugged back is identified anew, but its slot keeps
  // showing the failure, in red, until its next run starts.
  void AFailureStaysShownWhenItsDriveIsPluggedBack() {
    StationFolder folder;
    auto form = Open(folder, 1, 4);
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 1), kWait);
    QTest::mouseClick(form->StartAll(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(form->Bar(0)->Template().contains(QStringLiteral("ormat")), kWait);
    QVERIFY(folder.Run({"sim", "unplug", "bay", "1"}));
    QTRY_VERIFY_WITH_TIMEOUT(!AnyRunning(*form) && !form->Disk(0)->isEnabled(), kWait);
    const QString failure = form->Bar(0)->Template();
    QCOMPARE(form->Bar(0)->Colour(), TextColour::Red);
    QTRY_COMPARE_WITH_TIMEOUT(form->Mark(0)->text(), QStringLiteral("✗"), kWait);
    QVERIFY(folder.Run({"sim", "plug", "bay", "1"}));
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 1), kWait);
    QCOMPARE(form->StationCore()->Life(0).Identified, Identification::Found);
    QCOMPARE(form->Bar(0)->Template(), failure);
    QCOMPARE(form->Bar(0)->Colour(), TextColour::Red);
    QCOMPARE(form->Mark(0)->text(), QStringLiteral("✗"));
    QCOMPARE(form->CountsLine()->text(),
             QStringLiteral("0 finished · 1 failed · 0 stopped · 0 refused · 0 not back"));
    // The next run starts: the slot shows that run, and no mark until it ends.
    QTest::mouseClick(form->Disk(0), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(form->Bar(0)->Colour() == TextColour::Blue, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(form->Mark(0)->text(), QString(), kWait);
  }

  void ClosingWhileSlotsRunStopsThemAndEnds() {
    StationFolder folder;
    auto form = Open(folder, 2, 4);
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 2), kWait);
    form->MainPageCtrl()->setCurrentIndex(3);
    QTest::mouseClick(form->SpeedButton1(), Qt::LeftButton);
    QCOMPARE(form->MainPageCtrl()->currentIndex(), 0);

    QTest::mouseClick(form->StartAll(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(AnyRunning(*form), kWait);
    form->MainPageCtrl()->setCurrentIndex(3);
    QTest::mouseClick(form->OkBtn(), Qt::LeftButton);
    QVERIFY(!form->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!AnyRunning(*form), kWait);
    form.reset();  // waits for the workers: returns because they stopped
    // The stopped runs have their records too.
    ExpectStoppedRecords(folder, 2);
  }

  // A production record that cannot be written is said in the window, in red, while the
  // slots' texts say "Finished".
  void AFailedRecordWriteIsShown() {
    StationFolder folder;
    QVERIFY(folder.MakeStation() && folder.MakeDrives(1));
    QVERIFY(QDir(folder.Path()).mkdir(QStringLiteral("production.jsonl")));  // not a file
    auto form = Show(folder);
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 1), kWait);
    QVERIFY(form->RecordNote()->isHidden());
    QTest::mouseClick(form->StartAll(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(AllFinished(*form), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(form->RecordNote()->isVisible(), kWait);
    QVERIFY2(form->RecordNote()->text().startsWith(QStringLiteral("production record not written")),
             qPrintable(form->RecordNote()->text()));
    QVERIFY(form->RecordNote()->styleSheet().contains(QStringLiteral("red")));
  }

  // The title bar's close while drives are made asks the exit page's question and leaves
  // them running; a stop signal then ends the station as 确定 does: the runs stop and are
  // recorded.
  void TheTitleBarsCloseAsksAndAStopSignalStops() {
    StationFolder folder;
    auto form = Open(folder, 2, 4);
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 2), kWait);
    QVERIFY(form->close());  // idle: nothing to ask
    form->show();
    QTest::mouseClick(form->StartAll(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(Running(*form, 0) && Running(*form, 1), kWait);
    QVERIFY(!form->close());
    QVERIFY(form->isVisible());
    QCOMPARE(form->MainPageCtrl()->currentWidget()->objectName(), QStringLiteral("TabSheet3"));
    QVERIFY(Running(*form, 0) && Running(*form, 1));

    StopSignals stop([&form](int) { form->CloseConfirmed(); });
    QVERIFY(stop.Installed());
    ::kill(::getpid(), SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!AnyRunning(*form), kWait);
    form.reset();
    ExpectStoppedRecords(folder, 2);
  }

  // The verify switch is the station folder's: kept in its own file beside settings.dll,
  // which it leaves as it was, and shown again when the window opens on that folder. With it
  // on, every finished drive is read back before its run ends.
  void TheVerifySwitchIsKeptBesideTheSettings() {
    StationFolder folder;
    auto form = Open(folder, 2);
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 2), kWait);
    QVERIFY(!form->VerifyDrives()->isChecked());
    QFile settings(folder.Path() + QStringLiteral("/settings.dll"));
    QVERIFY(settings.open(QIODevice::ReadOnly));
    const QByteArray before = settings.readAll();
    settings.close();

    form->VerifyDrives()->setChecked(true);
    QVERIFY(form->StationCore()->VerifyDrives());
    QFile switches(folder.Path() + QStringLiteral("/window.ini"));
    QVERIFY(switches.open(QIODevice::ReadOnly));
    QCOMPARE(switches.readAll(), QByteArray("VerifyDrives=1\n"));
    QVERIFY(settings.open(QIODevice::ReadOnly));
    QCOMPARE(settings.readAll(), before);
    settings.close();
    QTest::mouseClick(form->StartAll(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(AllFinished(*form), kWait);
    for (int i = 0; i < kSlotCount; ++i) {
      if (!form->Disk(i)->isEnabled()) continue;
      const SlotLife life = form->StationCore()->Life(i);
      QCOMPARE(life.LastRun->Verified.End, VerifyEnd::Verified);
      QVERIFY2(form->Bar(i)->Template().endsWith(QStringLiteral(" Verified")),
               qPrintable(form->Bar(i)->Template()));
    }

    form.reset();
    auto again = std::make_unique<TMainForm>();
    StationSetup setup;
    setup.Folder = folder.Path().toStdString();
    setup.Backend.Bay = folder.Bay().toStdString();
    std::string error;
    QVERIFY2(again->Start(setup, &error), error.c_str());
    QVERIFY(again->VerifyDrives()->isChecked());
    QVERIFY(again->StationCore()->VerifyDrives());
  }

  void ARemovedDriveClearsItsButton() {
    StationFolder folder;
    auto form = Open(folder, 2);
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 2), kWait);
    QVERIFY(form->DriveNotes()->isHidden());
    QVERIFY(folder.Run({"sim", "unplug", "bay", "2"}));
    QTRY_COMPARE_WITH_TIMEOUT(BoundSlots(*form), 1, kWait);
    int cleared = 0;
    for (int i = 0; i < kSlotCount; ++i) {
      if (!form->Disk(i)->isEnabled() && form->Disk(i)->text().isEmpty()) ++cleared;
    }
    QCOMPARE(cleared, kSlotCount - 1);
    // Gone before its run: listed under the slots with its reason, counted as not back.
    QTRY_VERIFY_WITH_TIMEOUT(form->DriveNotes()->isVisible(), kWait);
    QVERIFY2(form->DriveNotes()->text().contains(QString::fromUtf8(kLeftUnrunText)),
             qPrintable(form->DriveNotes()->text()));
    QCOMPARE(form->CountsLine()->text(),
             QStringLiteral("0 finished · 0 failed · 0 stopped · 0 refused · 1 not back"));
    // Back again: bound, and no longer listed.
    QVERIFY(folder.Run({"sim", "plug", "bay", "2"}));
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 2), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(form->DriveNotes()->isHidden(), kWait);
  }

  void ListedBadBlocksSaveByteForByte() {
    StationFolder folder;
    auto form = Open(folder, 2, 0, {"--bad-blocks", "9,77"});
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 2), kWait);
    form->ListWhileFormating()->setChecked(true);
    QTRY_VERIFY(form->StationCore()->Live().ListWhileFormatting.load());
    QTest::mouseClick(form->StartAll(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(AllFinished(*form), kWait);

    QTreeWidget* tree = form->BadBlkView();
    QCOMPARE(tree->topLevelItemCount(), 2);
    QByteArray expected;
    for (int r = 0; r < tree->topLevelItemCount(); ++r) {
      QTreeWidgetItem* root = tree->topLevelItem(r);
      QVERIFY2(root->text(0).contains(QStringLiteral(": DiskSize: ")), qPrintable(root->text(0)));
      expected += root->text(0).toLatin1() + "\r\n";
      QStringList children;
      for (int c = 0; c < root->childCount(); ++c) {
        children << root->child(c)->text(0);
        expected += "\t" + root->child(c)->text(0).toLatin1() + "\r\n";
      }
      QCOMPARE(children, (QStringList{"Chip:0  Block:9  is bad block",
                                      "Chip:0  Block:77  is bad block", "Total Bad Blocks: 2"}));
    }
    const QString path = folder.Path() + QStringLiteral("/bad blocks.txt");
    QString error;
    QVERIFY2(form->SaveTreeTo(path, &error), qPrintable(error));
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), expected);

    QVERIFY(!form->SaveTreeTo(folder.Path() + QStringLiteral("/missing/x.txt"), &error));
    QVERIFY(error.contains(QStringLiteral("missing")));

    // A run chosen in the tree shows where it put the drive's blocks; a block line chooses
    // its run too. The drive's factory bad blocks are the picture's.
    BlockPictureView* picture = form->BlockPictureCtrl();
    QVERIFY(form->BlockPictureScroll()->isHidden());
    tree->setCurrentItem(tree->topLevelItem(1)->child(0));
    QTRY_VERIFY_WITH_TIMEOUT(!form->BlockPictureScroll()->isHidden(), kWait);
    QVERIFY(picture->Picture());
    const BlockPicture& shown = *picture->Picture();
    QCOMPARE(shown.Blocks.size(), std::size_t{StationFolder::kBlocks});
    std::vector<uint32_t> factory;
    for (uint32_t b = 0; b < shown.Blocks.size(); ++b) {
      if (shown.Blocks[b] == BlockClass::FactoryBad) factory.push_back(b);
    }
    QCOMPARE(factory, (std::vector<uint32_t>{9, 77}));
    QCOMPARE(shown.Blocks[0], BlockClass::Block0);
    QVERIFY(shown.Counts[static_cast<std::size_t>(BlockClass::Zone1)] > 0);
    QVERIFY2(picture->Title().startsWith(QStringLiteral("Slot ")), qPrintable(picture->Title()));
    QVERIFY(!picture->grab().isNull());

    QTest::mouseClick(form->ClearBuffer(), Qt::LeftButton);
    QTRY_COMPARE(tree->topLevelItemCount(), 0);
  }

  // Two chips of 8192 blocks in a short page: the picture is as tall as every block needs
  // and scrolls, down to the last block of the last chip.
  void ABigChipsPictureReachesItsLastBlock() {
    QScrollArea scroll;
    scroll.setWidgetResizable(true);
    scroll.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* view = new BlockPictureView;
    scroll.setWidget(view);
    scroll.resize(700, 300);
    scroll.show();
    BlockPicture picture;
    picture.BlocksPerChip = 8192;
    picture.Chips = 2;
    picture.Blocks.assign(16384, BlockClass::Zone1);
    picture.Blocks.back() = BlockClass::GrownBad;
    view->SetPicture(std::move(picture), QStringLiteral("big"));
    QTRY_VERIFY(view->height() >= view->heightForWidth(view->width()));
    QVERIFY(scroll.verticalScrollBar()->maximum() > 0);
    std::optional<uint32_t> lowest;
    for (int y = view->height() - 1; y >= 0 && !lowest; --y) lowest = view->BlockAt({7, y});
    QVERIFY(lowest);
    QVERIFY2(*lowest >= 16384 - 64, qPrintable(QString::number(*lowest)));
  }

  // A failure's reason longer than the bar wraps, and its row grows to show every line.
  void ALongReasonWrapsInsteadOfBeingCut() {
    QWidget row;
    auto* layout = new QVBoxLayout(&row);
    auto* bar = new SlotBar;
    layout->addWidget(bar);
    layout->addStretch();
    row.resize(320, 200);
    row.show();
    const QString reason = QStringLiteral(
        "Error: 0x8209 the block read back differs from what was written at chip 0 block 1234, "
        "the drive is not produced; a second line, and more words for a third one");
    bar->SetTemplate(reason);
    QCOMPARE(bar->text(), reason);  // whole, no ellipsis
    QTRY_VERIFY(bar->Lines() >= 3);
    QTRY_VERIFY(bar->height() >= bar->heightForWidth(bar->width()));
    QVERIFY(bar->height() > 22);
    bar->SetTemplate(QStringLiteral("Finished"));
    QCOMPARE(bar->Lines(), 1);
  }

  void ReviewStartTouchesIdleDrivesOnly() {
    StationFolder folder;
    auto form = Open(folder, 2, 4, {"--bad-blocks", "9,77"});
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 2), kWait);
    form->ListWhileFormating()->setChecked(true);
    int busy = -1, idle = -1;
    for (int i = 0; i < kSlotCount; ++i) {
      if (!form->Disk(i)->isEnabled()) continue;
      (busy < 0 ? busy : idle) = i;
    }
    QTest::mouseClick(form->Disk(busy), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(Running(*form, busy), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(form->BadBlkView()->topLevelItemCount() == 1, kWait);

    QTest::mouseClick(form->ReviewBadBlk(), Qt::LeftButton);
    QTreeWidget* tree = form->BadBlkView();
    // A fresh drive holds no bad-block record of an earlier run: the review lists none.
    const QString idle_lines =
        form->Disk(idle)->text() + QStringLiteral("\n\tTotal Bad Blocks: 0\n");
    auto reviewed = [&] { return TreeDump(*tree) == idle_lines; };
    QTRY_VERIFY2_WITH_TIMEOUT(reviewed(), qPrintable(TreeDump(*tree)), kWait);
    // The running slot went on with its production, and its later lines went nowhere.
    QVERIFY(form->StationCore()->Life(busy).Stage != SlotStage::Reviewing);
    QTRY_VERIFY_WITH_TIMEOUT(form->Bar(busy)->Template().startsWith(QStringLiteral("Finished")),
                             kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!Running(*form, busy), kWait);
    QVERIFY(reviewed());
    QCOMPARE(QString::fromStdString(form->StationCore()->Tree().SavedText()),
             form->Disk(idle)->text() + QStringLiteral("\r\n\tTotal Bad Blocks: 0\r\n"));
  }

  void ManualIsTheShippedOneUnlessTheStationHasItsOwn() {
    StationFolder folder;
    auto form = Open(folder, 1);
    QVERIFY(form);
    auto open_manual = [&]() -> QString {
      QTest::mouseClick(form->HelpMe(), Qt::LeftButton);
      auto* text = form->findChild<QTextBrowser*>(QStringLiteral("ManualText"));
      if (!text) return {};
      const QString shown = text->toPlainText();
      delete text->parentWidget();
      return shown;
    };
    QVERIFY(InstallCaptions(*QCoreApplication::instance(), 2052));
    QVERIFY(open_manual().contains(QStringLiteral("全部开始")));
    QVERIFY(InstallCaptions(*QCoreApplication::instance(), 1033));
    QVERIFY(open_manual().contains(QStringLiteral("Start all")));
    QFile own(folder.Path() + QStringLiteral("/help.html"));
    QVERIFY(own.open(QIODevice::WriteOnly));
    own.write("<html><body><p>Station 7 instructions</p></body></html>");
    own.close();
    QCOMPARE(open_manual().trimmed(), QStringLiteral("Station 7 instructions"));
  }

  void PostsCoalesceIntoOneWakeUpPerPass() {
    QObject receiver;
    std::vector<PendingUpdates> passes;
    WindowView view(&receiver, [&](PendingUpdates u) { passes.push_back(std::move(u)); });
    std::thread poster([&] {
      for (int p = 0; p <= 100; ++p) view.Post(BarPositionUpdate{3, p});
      view.Post(BarTextUpdate{3, "a", TextColour::Red});
      view.Post(BarTextUpdate{3, "b", TextColour::Blue});
      view.Post(TreeUpdate{false, 1, 0, "one"});
      view.Post(TreeUpdate{true, 0, 0, ""});
      view.Post(TreeUpdate{false, 2, 0, "two"});
      view.Post(QuestionUpdate{7, kMsgStopAll, kMsgInformation});
      view.Post(QuestionUpdate{8, kMsgStopIt, kMsgInformation});
    });
    poster.join();
    QCOMPARE(view.WakeUps(), uint64_t{1});
    QTRY_COMPARE(passes.size(), std::size_t{1});
    const PendingUpdates& pass = passes.front();
    QCOMPARE(pass.BarPositions[3]->Percent, 100);
    QVERIFY(!pass.BarPositions[2].has_value());
    QCOMPARE(pass.BarTexts[3]->Text, std::string("b"));
    QCOMPARE(pass.BarTexts[3]->Colour, TextColour::Blue);
    // The line of the tree that was cleared never reaches the window; the clear does.
    QCOMPARE(pass.TreeLines.size(), std::size_t{2});
    QVERIFY(pass.TreeLines[0].Cleared);
    QCOMPARE(pass.TreeLines[1].Text, std::string("two"));
    QCOMPARE(pass.Questions.size(), std::size_t{2});
    // The next post after a pass wakes the window again.
    view.Post(BarPositionUpdate{0, 5});
    QCOMPARE(view.WakeUps(), uint64_t{2});
    QTRY_COMPARE(passes.size(), std::size_t{2});
  }

  // The settings page shows the station's file, keeps the page's rules, and stores
  // "settings.dll" when the operator changes to another page.
  void SettingsPageShowsTheFileAndStoresOnPageChange() {
    StationFolder folder;
    auto form = Open(folder, 1);
    QVERIFY(form);
    form->MainPageCtrl()->setCurrentIndex(1);
    SettingsPageView* page = form->SettingsPageCtrl();
    auto child = [&]<typename T>(T*, const char* name) {
      T* w = page->findChild<T*>(QString::fromLatin1(name));
      if (!w) qWarning("no control %s", name);
      return w;
    };
    auto* fast = child(static_cast<QRadioButton*>(nullptr), "FastMode");
    auto* low = child(static_cast<QRadioButton*>(nullptr), "LowLevelMode");
    auto* only_scan = child(static_cast<QCheckBox*>(nullptr), "OnlyScan");
    auto* keep = child(static_cast<QCheckBox*>(nullptr), "RsvOldBadBlkInfo");
    auto* vendor = child(static_cast<QLineEdit*>(nullptr), "VendorCode");
    auto* serial = child(static_cast<QLineEdit*>(nullptr), "SerialNumber");
    auto* bar = child(static_cast<CapacityBar*>(nullptr), "Zone0BarSize");
    auto* bootable = child(static_cast<QCheckBox*>(nullptr), "Bootable");
    auto* protect = child(static_cast<QCheckBox*>(nullptr), "Zone0WriteProtect");
    auto* label = child(static_cast<QLineEdit*>(nullptr), "VolumLabel_0");
    auto* parts = child(static_cast<QTabWidget*>(nullptr), "PartCtrl");
    QVERIFY(fast && low && only_scan && keep && vendor && serial && bar && bootable && protect &&
            label && parts);

    // What the station's file holds (fast format, a removable zone 1 at 100 %).
    QVERIFY(fast->isChecked());
    QVERIFY(page->findChild<QRadioButton*>(QStringLiteral("RemoveDisk"))->isChecked());
    QCOMPARE(label->text(), QStringLiteral("TAMBLIN"));
    QCOMPARE(bar->BarWidth(), kBarFullWidth);
    QVERIFY(parts->isTabVisible(1));
    QVERIFY(!parts->isTabVisible(2));

    // Clicks go to the indicator: a button is hit on its indicator and caption only.
    auto click = [](QAbstractButton* b) {
      QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(6, b->height() / 2));
    };
    click(low);
    QVERIFY(only_scan->isEnabled());
    QVERIFY(!keep->isChecked() && !keep->isEnabled());

    // The filters: hex digits after a "0x" that stays; upper-case hex in the serial number.
    QCOMPARE(vendor->text(), QStringLiteral("0x"));
    vendor->setFocus();
    vendor->end(false);
    QTest::keyClicks(vendor, QStringLiteral("1g E3D"));
    QCOMPARE(vendor->text(), QStringLiteral("0x1E3D"));
    for (int i = 0; i < 6; ++i) QTest::keyClick(vendor, Qt::Key_Backspace);
    QCOMPARE(vendor->text(), QStringLiteral("0x"));
    QTest::keyClicks(vendor, QStringLiteral("1e3d"));
    serial->setFocus();
    serial->clear();
    QTest::keyClicks(serial, QStringLiteral("7aB9Z"));
    QCOMPARE(serial->text(), QStringLiteral("7B9"));

    // Half the bar: 50 %, and zone 2's page appears.
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(263, 10));
    QCOMPARE(page->Model().State().Percent[1], 50);
    QVERIFY(parts->isTabVisible(2));

    click(bootable);
    QVERIFY(bootable->isChecked());
    QVERIFY(!protect->isEnabled() && !protect->isChecked());

    form->MainPageCtrl()->setCurrentIndex(0);  // leaving the page stores it
    form->StationCore()->WaitIdle();
    auto record = ProductionSettings::Create();
    QVERIFY(LoadSettings(*record, folder.Path().toStdString() + "/settings.dll"));
    const ProductionOptions& o = record->Options;
    QCOMPARE(int{o.FormatMode()}, 1);
    QCOMPARE(o.VendorIdText(), std::string("0x1e3d"));
    QCOMPARE(o.SerialTextSetting(), std::string("7B9"));
    QCOMPARE(int{o.Zone1Percent()}, 50);
    QCOMPARE(int{o.ZoneCount()}, 1);
    QCOMPARE(int{o.Bootable()}, 1);
    QCOMPARE(int{o.Zone1WriteProtect()}, 0);
  }

  // Ctrl+Alt+E in the private-zone password shows the engineering page, Ctrl+Alt+Q hides it;
  // other keys are the password's.
  void PasswordChordShowsAndHidesTheEngineeringPage() {
    StationFolder folder;
    auto form = Open(folder, 1);
    QVERIFY(form);
    form->MainPageCtrl()->setCurrentIndex(1);
    auto* password =
        form->SettingsPageCtrl()->findChild<QLineEdit*>(QStringLiteral("pZonePassword"));
    QVERIFY(password);
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QVERIFY(!form->MainPageCtrl()->isTabVisible(2));
    QTest::keyClick(password, Qt::Key_E, Qt::ControlModifier | Qt::AltModifier);
    QVERIFY(form->MainPageCtrl()->isTabVisible(2));
    QTest::keyClick(password, Qt::Key_Q, Qt::ControlModifier | Qt::AltModifier);
    QVERIFY(!form->MainPageCtrl()->isTabVisible(2));
    QTest::keyClicks(password, QStringLiteral("eq"));
    QCOMPARE(password->text(), QStringLiteral("eq"));
  }

  // With the bad block view or the flash browser in front, a blank drive plugged in is
  // identified as it is, and its flash keeps what it had; before any other page it gets its
  // loader pass. Checked from outside, once the window has gone.
  void NoLoaderPassWhileADeviceToolIsInFront() {
    StationFolder folder;
    QVERIFY(folder.MakeStation() && folder.MakeDrives(5));
    for (const char* drive : {"2", "3", "4", "5"})
      QVERIFY(folder.Run({"sim", "unplug", "bay", drive}));
    auto form = Show(folder);
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 1), kWait);
    form->MainPageCtrl()->setTabVisible(2, true);
    QTabWidget* tools = form->BrowserPageCtrl();
    QWidget* bad_block_view = tools->findChild<QWidget*>(QStringLiteral("TabBadBlkView"));
    QVERIFY(bad_block_view);
    struct Step {
      int MainPage;
      QWidget* Tool;
    };
    // The engineering page with each tool, then with the code library, then the progress
    // page with the flash browser behind it.
    int drive = 1;
    for (const Step& step : {Step{2, bad_block_view}, Step{2, form->FlashBrowserPage()},
                             Step{2, tools->widget(0)}, Step{0, form->FlashBrowserPage()}}) {
      tools->setCurrentWidget(step.Tool);
      form->MainPageCtrl()->setCurrentIndex(step.MainPage);
      QVERIFY(folder.Run({"sim", "plug", "bay", QString::number(++drive)}));
      QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, drive), kWait);
    }
    form.reset();
    QString listing;
    QVERIFY(folder.Run({"sim", "list", "bay"}, &listing));
    const QStringList lines = listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 5);
    const std::vector<bool> loader_pass = {true, false, false, true, true};
    for (int d = 0; d < 5; ++d) {
      QVERIFY2(
          lines[d].contains(QStringLiteral("  rom  ")) != loader_pass[static_cast<std::size_t>(d)],
          qPrintable(listing));
    }
  }

  // Slot 0's raw pages: read, edited in the hex view, written back, erased; nothing is sent
  // while the slot runs.
  void FlashBrowserEditsAndWritesSlotZerosFlash() {
    StationFolder folder;
    auto form = Open(folder, 1);
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 1), kWait);
    FlashBrowserView* page = form->FlashBrowserPage();
    HexView* hex = page->Browser();
    page->BlkNo()->setText(QStringLiteral("200"));
    page->PageCount()->setText(QStringLiteral("100"));
    QTest::mouseClick(page->FlashRead(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->Busy(), kWait);
    QVERIFY2(page->Status()->text().startsWith(QStringLiteral("Read 131072 bytes")),
             qPrintable(page->Status()->text()));
    QCOMPARE(page->PageCount()->text(), QStringLiteral("64"));  // a block's pages at most
    QCOMPARE(hex->Size(), std::size_t{131072});
    QCOMPARE(hex->Data()[0], uint8_t{0xFF});

    // Typed into the view, written as the block's first bytes, read back from the flash.
    hex->setFocus();
    QTest::keyClicks(hex, QStringLiteral("c0ffee"));
    page->PageCount()->setText(QStringLiteral("1"));
    QTest::mouseClick(page->FlashWrite(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->Busy(), kWait);
    QVERIFY2(page->Status()->text().startsWith(QStringLiteral("Block written")),
             qPrintable(page->Status()->text()));
    QCOMPARE(hex->Size(), std::size_t{2048});
    QCOMPARE(hex->Data()[0], uint8_t{0xC0});
    QCOMPARE(hex->Data()[1], uint8_t{0xFF});
    QCOMPARE(hex->Data()[2], uint8_t{0xEE});

    // While slot 0 runs the browser refuses and the view keeps its bytes.
    form->StationCore()->Slot(0).RunFlag = 1;
    QTest::mouseClick(page->BlockErase(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->Busy(), kWait);
    form->StationCore()->Slot(0).RunFlag = 0;
    QVERIFY2(page->Status()->text().contains(QStringLiteral("slot 0 is running")),
             qPrintable(page->Status()->text()));
    QTest::mouseClick(page->FlashRead(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->Busy(), kWait);
    QCOMPARE(hex->Data()[0], uint8_t{0xC0});

    QTest::mouseClick(page->BlockErase(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->Busy(), kWait);
    QCOMPARE(page->Status()->text(), QStringLiteral("Erased 1 block(s)"));
    QTest::mouseClick(page->FlashRead(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->Busy(), kWait);
    QCOMPARE(hex->Data()[0], uint8_t{0xFF});
  }

  // The code and flash library pages over the station's record: the rules, the delete
  // question, and the flash page's code lists following the code library.
  void LibraryPagesEditTheStationsLibraries() {
    StationFolder folder;
    auto form = Open(folder, 1);
    QVERIFY(form);
    LibraryPagesView* pages = form->LibraryPages();
    QTRY_VERIFY_WITH_TIMEOUT(!pages->Pending(), kWait);
    QCOMPARE(pages->CodeTypeList()->count(), 2);
    QCOMPARE(pages->CodeTypeList()->currentRow(), 0);
    QCOMPARE(pages->CodeTypeEdit()->text(), QStringLiteral("vc_production"));
    QCOMPARE(pages->CodeLength()->text(), QStringLiteral("16"));
    QFile image(QStringLiteral(TAMBLIN_SIM_FIRMWARE "/vc_production.img"));
    QVERIFY(image.open(QIODevice::ReadOnly));
    const QByteArray first = image.read(16384);
    QCOMPARE(pages->CodeView()->Size(), std::size_t{16384});
    QCOMPARE(std::memcmp(first.constData(), pages->CodeView()->Data(), 16384), 0);

    auto settings = [&] {
      auto copy = ProductionSettings::Create();
      form->StationCore()->RunSynchronized([&] { *copy = form->StationCore()->Settings(); });
      return copy;
    };
    pages->CodeTypeList()->setCurrentRow(1);
    QTRY_VERIFY_WITH_TIMEOUT(!pages->Pending(), kWait);
    pages->CodeLength()->clear();
    QTest::keyClicks(pages->CodeLength(), QStringLiteral("30"));
    QTRY_VERIFY_WITH_TIMEOUT(!pages->Pending(), kWait);
    QCOMPARE(pages->CodeLength()->text(), QStringLiteral("24"));
    QCOMPARE(settings()->CodeTypes[1].CodeLength(), 24);

    QTest::mouseClick(pages->AddCodeType(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!pages->Pending(), kWait);
    QCOMPARE(pages->CodeTypeList()->count(), 3);
    QCOMPARE(pages->CodeTypeEdit()->text(), QStringLiteral("not_named_code_type2"));
    QCOMPARE(pages->CodeLength()->text(), QStringLiteral("4"));

    // The delete asks; Cancel keeps the row, OK deletes it and selects the one before.
    for (auto button : {QMessageBox::Cancel, QMessageBox::Ok}) {
      QTest::mouseClick(pages->DelCodeType(), Qt::LeftButton);
      QMessageBox* box = nullptr;
      QTRY_VERIFY((box = form->findChild<QMessageBox*>(QStringLiteral("DeleteQuestion"))));
      QCOMPARE(box->text(), QStringLiteral("Delete selected code type?"));
      QTest::mouseClick(box->button(button), Qt::LeftButton);
      QTRY_VERIFY(!form->findChild<QMessageBox*>(QStringLiteral("DeleteQuestion")));
      QTRY_VERIFY_WITH_TIMEOUT(!pages->Pending(), kWait);
    }
    QCOMPARE(pages->CodeTypeList()->count(), 2);
    QCOMPARE(pages->CodeTypeList()->currentRow(), 1);

    // The flash page shows the row as the original wrote it.
    QCOMPARE(pages->FlashNameList()->count(), 1);
    QCOMPARE(pages->FlashEdit("MainFlashId")->text(), QStringLiteral("ECDA1095"));
    QCOMPARE(pages->FlashEdit("BlocksPerChip")->text(), QStringLiteral("256"));
    QCOMPARE(pages->ScanCode()->currentText(), QStringLiteral("vc_scan"));
    QLineEdit* range = pages->FlashEdit("RangeEnd1[2]");
    QCOMPARE(range->objectName(), QStringLiteral("Chip2_BlkEnd_1"));
    range->setFocus();
    QTest::keyClicks(range, QStringLiteral("12"));
    QTRY_VERIFY_WITH_TIMEOUT(!pages->Pending(), kWait);
    QCOMPARE(settings()->FlashTypes[0].RangeEnd1(2), 12);
    QTest::keyClick(range, Qt::Key_Backspace);
    QTest::keyClick(range, Qt::Key_Backspace);
    QTRY_VERIFY_WITH_TIMEOUT(!pages->Pending(), kWait);
    QCOMPARE(range->text(), QStringLiteral("0"));

    // A renamed code type reaches the flash page's lists on the next sub-page change.
    pages->CodeTypeEdit()->clear();
    QTest::keyClicks(pages->CodeTypeEdit(), QStringLiteral("scan2"));
    QTRY_VERIFY_WITH_TIMEOUT(!pages->Pending(), kWait);
    pages->SubPageChanged();
    QTRY_VERIFY_WITH_TIMEOUT(!pages->Pending(), kWait);
    QCOMPARE(pages->ScanCode()->currentText(), QStringLiteral("scan2"));
    QCOMPARE(settings()->CodeTypes[1].CodeName(), std::string("scan2"));
  }

  // The chip count and the chosen flash type reach the slots that are not running.
  void FlashCountAndTypeReachTheIdleSlots() {
    StationFolder folder;
    auto form = Open(folder, 1);
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 1), kWait);  // no slot runs
    form->MainPageCtrl()->setCurrentIndex(1);
    SettingsPageView* page = form->SettingsPageCtrl();
    auto* count = page->findChild<QSpinBox*>(QStringLiteral("FlashCount"));
    auto* list = page->findChild<QComboBox*>(QStringLiteral("FlashTypeList"));
    auto* auto_select = page->findChild<QCheckBox*>(QStringLiteral("DisAutoSelect"));
    QVERIFY(count && list && auto_select);
    QVERIFY(!list->isEnabled());  // detection chooses
    QTest::mouseClick(auto_select, Qt::LeftButton, {}, QPoint(6, auto_select->height() / 2));
    QVERIFY(list->isEnabled());
    QCOMPARE(list->count(), 1);
    count->setValue(3);
    list->setCurrentIndex(0);
    emit list->activated(0);
    Station* station = form->StationCore();
    station->WaitIdle();
    for (int i = 0; i < kSlotCount; ++i) {
      QCOMPARE(int{station->Slot(i).ChipCount}, 3);
      QCOMPARE(station->Slot(i).FlashTypeIndex, 0);
    }
    form->MainPageCtrl()->setCurrentIndex(0);
    station->WaitIdle();
    auto record = ProductionSettings::Create();
    QVERIFY(LoadSettings(*record, folder.Path().toStdString() + "/settings.dll"));
    QCOMPARE(int{record->Options.DisableAutoSelect()}, 1);
    QCOMPARE(int{record->Options.FlashTypeIndex()}, 0);
    QCOMPARE(int{record->Options.FlashCount()}, 3);
  }

  // Detection's choice shows on the page and is what leaving the page stores; the ECC list
  // reaches the file at once; the flash speed is a spin edit of 1 to 44 read as hex.
  void ThePageFollowsDetectionAndTakesEccAtOnce() {
    StationFolder folder;
    auto form = Open(folder, 1);
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 1), kWait);
    SettingsPageView* page = form->SettingsPageCtrl();
    auto* list = page->findChild<QComboBox*>(QStringLiteral("FlashTypeList"));
    auto* count = page->findChild<QSpinBox*>(QStringLiteral("FlashCount"));
    auto* ecc = page->findChild<QComboBox*>(QStringLiteral("EccOpen"));
    QVERIFY(list && count && ecc);
    QTRY_COMPARE_WITH_TIMEOUT(list->currentIndex(), 0, kWait);
    QCOMPARE(count->value(), 1);
    const std::string file = folder.Path().toStdString() + "/settings.dll";
    auto stored = [&] {
      auto record = ProductionSettings::Create();
      if (!LoadSettings(*record, file)) qWarning("settings.dll unreadable");
      return record;
    };

    form->MainPageCtrl()->setCurrentIndex(1);
    QCOMPARE(int{stored()->Options.EccOpen()}, 0);
    ecc->setCurrentIndex(1);
    emit ecc->activated(1);
    form->StationCore()->WaitIdle();
    QCOMPARE(int{stored()->Options.EccOpen()}, 1);  // before any page change

    form->MainPageCtrl()->setCurrentIndex(0);
    form->StationCore()->WaitIdle();
    QCOMPARE(int{stored()->Options.FlashTypeIndex()}, 0);  // not 255 over the detected row
    QCOMPARE(int{stored()->Options.EccOpen()}, 1);

    LibraryPagesView* pages = form->LibraryPages();
    QTRY_VERIFY_WITH_TIMEOUT(!pages->Pending(), kWait);
    QSpinBox* speed = pages->FlashSpeed();
    QCOMPARE(speed->maximum(), 44);
    speed->setValue(20);
    emit speed->editingFinished();
    QTRY_VERIFY_WITH_TIMEOUT(!pages->Pending(), kWait);
    auto settings = ProductionSettings::Create();
    form->StationCore()->RunSynchronized([&] { *settings = form->StationCore()->Settings(); });
    QCOMPARE(int{settings->FlashTypes[0].FlashSpeed()}, 0x20);
    QCOMPARE(speed->text(), QStringLiteral("20"));
  }

  // A CD-ROM zone 1 whose image is not there: the warning box, and zone 1's content 0.
  void AMissingImageWarnsAtTheStore() {
    StationFolder folder;
    auto form = Open(folder, 1);
    QVERIFY(form);
    SettingsPageView* page = form->SettingsPageCtrl();
    form->MainPageCtrl()->setCurrentIndex(1);
    auto* cdrom = page->findChild<QRadioButton*>(QStringLiteral("CdromDisk"));
    QTest::mouseClick(cdrom, Qt::LeftButton, {}, QPoint(6, cdrom->height() / 2));
    QVERIFY(page->findChild<QLineEdit*>(QStringLiteral("IsoFile"))->isEnabled());
    page->Model().SetIsoFile(".\\autoplay\\missing.iso");  // as the file dialog names it
    page->ShowModel();
    form->MainPageCtrl()->setCurrentIndex(0);
    QMessageBox* box = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((box = form->findChild<QMessageBox*>(QStringLiteral("IsoWarning"))),
                             kWait);
    QCOMPARE(box->text(), QStringLiteral("Autoplay file not exists"));
    box->accept();
    auto record = ProductionSettings::Create();
    QVERIFY(LoadSettings(*record, folder.Path().toStdString() + "/settings.dll"));
    QCOMPARE(int{record->Options.Zone1Type()}, 133);
    QCOMPARE(record->Options.IsoPath(), std::string(".\\autoplay\\missing.iso"));
    QCOMPARE(record->Options.Zone1ContentSectors(), 0u);
  }

  // NOLINTNEXTLINE(readability-identifier-naming): QTest pairs it with its test by name
  void CaptionsFollowTheLocale_data() {
    QTest::addColumn<uint>("lcid");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("tabs");
    QTest::addColumn<QStringList>("buttons");
    QTest::newRow("2052") << 2052u << "0804"
                          << QStringList{"量产进度", "量产信息设置", "配置及查看工具",
                                         "退出量产工具"}
                          << QStringList{"全部开始", "全部停止", "使用手册", "确定", "取消"};
    QTest::newRow("1028") << 1028u << "0404"
                          << QStringList{"量產進度", "量產資訊設定", "配置及檢視工具",
                                         "退出量產工具"}
                          << QStringList{"全部開始", "全部停止", "使用手冊", "確定", "取消"};
    QTest::newRow("1033") << 1033u << "0409"
                          << QStringList{"Production", "Settings", "Tools", "Exit"}
                          << QStringList{"Start all", "Stop all", "Manual", "OK", "Cancel"};
  }

  void CaptionsFollowTheLocale() {
    QFETCH(uint, lcid);
    QFETCH(QString, code);
    QFETCH(QStringList, tabs);
    QFETCH(QStringList, buttons);
    QCOMPARE(CaptionFileCode(lcid), code);
    QVERIFY(InstallCaptions(*QCoreApplication::instance(), lcid));
    TMainForm form;
    for (int i = 0; i < tabs.size(); ++i) QCOMPARE(form.MainPageCtrl()->tabText(i), tabs.at(i));
    const QStringList shown = {form.StartAll()->text(), form.StopAll()->text(),
                               form.HelpMe()->text(), form.OkBtn()->text(),
                               form.SpeedButton1()->text()};
    QCOMPARE(shown, buttons);
    QVERIFY(InstallCaptions(*QCoreApplication::instance(), 1033));
  }
};

}  // namespace tamblin::gui::testing

QTEST_MAIN(tamblin::gui::testing::MainFormTest)
#include "main_form_test.moc"
