// The window on a bay of virtual drives, on Qt's offscreen platform.
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTreeWidget>
#include <memory>
#include <thread>
#include <vector>

#include "gui/captions.h"
#include "gui/main_form.h"
#include "gui/slot_bar.h"
#include "station/message_numbers.h"
#include "tests/gui/gui_fixture.h"

namespace tamblin::gui::testing {

namespace {

constexpr int kWait = 60000;  // ms: only a hang takes this long

// Goes by the window alone: an enabled drive button stands for a bound slot, a disabled one for an
// empty slot.
int BoundSlots(const TMainForm& form) {
  int bound = 0;
  for (int i = 0; i < kSlotCount; ++i) {
    if (form.Disk(i)->isEnabled()) ++bound;
  }
  return bound;
}

// Every bound drive identified, no worker running and no drive away for its reset.
bool Settled(const TMainForm& form, int drives) {
  // The count must match exactly: with `drives` 2, a window showing one bound slot or three is not
  // settled yet. A pending reset also means no, even when every slot looks quiet.
  if (BoundSlots(form) != drives || form.StationBackend()->ResetsPending() > 0) return false;
  for (int i = 0; i < kSlotCount; ++i) {
    if (form.StationCore()->WorkerRunning(i)) return false;
    // An enabled button comes before its bar text, so an empty text means the drive is still being
    // identified.
    if (form.Disk(i)->isEnabled() && form.Bar(i)->Template().isEmpty()) return false;
  }
  return true;
}

// Finds the question box on the screen, or nullptr, so a test can poll for a box to open as well
// as to go away. Hidden boxes are passed over, since an answered one may still be a child of the
// form.
QMessageBox* OpenQuestion(const TMainForm& form) {
  for (QMessageBox* box : form.findChildren<QMessageBox*>(QStringLiteral("Question"))) {
    if (box->isVisible()) return box;
  }
  return nullptr;
}

// Asks for the finished text and for the worker's end, as the text can show while the thread is
// still running. With no bound slot it is true at once, so it means something only after Settled.
bool AllFinished(const TMainForm& form) {
  for (int i = 0; i < kSlotCount; ++i) {
    if (!form.Disk(i)->isEnabled()) continue;
    if (!form.Bar(i)->Template().startsWith(QStringLiteral("Finished"))) return false;
    if (form.StationCore()->WorkerRunning(i)) return false;
  }
  return true;
}

// The bad-block view as lines, a tab per level, for messages.
QString TreeDump(const QTreeWidget& tree) {
  // One drive without bad blocks gives "D\n\tTotal Bad Blocks: 0\n", a form that a test can
  // compare as a whole.
  QString out;
  for (int r = 0; r < tree.topLevelItemCount(); ++r) {
    out += tree.topLevelItem(r)->text(0) + QLatin1Char('\n');
    for (int c = 0; c < tree.topLevelItem(r)->childCount(); ++c) {
      out += QLatin1Char('\t') + tree.topLevelItem(r)->child(c)->text(0) + QLatin1Char('\n');
    }
  }
  return out;
}

// Reads the station's own run flags and not the window, whose texts may lag behind the workers.
bool AnyRunning(const TMainForm& form) {
  for (int i = 0; i < kSlotCount; ++i) {
    if (form.StationCore()->Slot(i).RunFlag != 0) return true;
  }
  return false;
}

}  // namespace

// Tests on drives open a window on a folder of their own, poll Settled, click with the mouse and
// poll again for the result. The polling is needed because QTRY macros run the event loop, through
// which the workers' updates reach the window. The folder is declared before the form, so the form
// and its workers go first at the end of a test.
class MainFormTest : public QObject {
  Q_OBJECT

 private:
  // A window running on `drives` fresh virtual drives, settled after identification.
  std::unique_ptr<TMainForm> Open(StationFolder& folder, int drives, double time_scale = 0,
                                  const QStringList& drive_args = {}) {
    // Any failure gives nullptr, which the tests check before going on. Success returns as soon as
    // the window is shown, so the wait for identification is left to the caller.
    if (!folder.MakeStation() || !folder.MakeDrives(drives, drive_args)) return nullptr;
    auto form = std::make_unique<TMainForm>();
    StationSetup setup;
    setup.Folder = folder.Path().toStdString();
    setup.Backend.Bay = folder.Bay().toStdString();
    // Tests that must catch a slot while it runs pass 4; the others keep 0.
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
    // The English captions belong to the application, not to a form. Tests that install another
    // language put 1033 back for those after them.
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
      // The length is checked first because the range below compares whole strings: "DX" would
      // also lie between "D" and "Z".
      QCOMPARE(caption.size(), 1);
      QVERIFY2(caption >= QStringLiteral("D") && caption <= QStringLiteral("Z"),
               qPrintable(caption));
      letters.insert(caption);
    }
    // The set drops duplicates, so two slots showing the same letter would leave it one short.
    QCOMPARE(letters.size(), kSlotCount);
    QVERIFY(!form->StopAll()->isEnabled());

    QTest::mouseClick(form->StartAll(), Qt::LeftButton);
    // The text alone is enough here, as the checks that follow read bars and never depend on a
    // worker having ended.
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
  }

  void StopQuestionCancelledGoesOnAndConfirmedStops() {
    StationFolder folder;
    auto form = Open(folder, 2, 4);
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 2), kWait);
    QTest::mouseClick(form->StartAll(), Qt::LeftButton);
    // Both conditions matter: a click on a disabled button does nothing, and without a running
    // slot there would be nothing to stop.
    QTRY_VERIFY_WITH_TIMEOUT(form->StopAll()->isEnabled() && AnyRunning(*form), kWait);

    QTest::mouseClick(form->StopAll(), Qt::LeftButton);
    // The click returns while the question is open, so the test can go on to find the box and
    // answer it.
    QTRY_VERIFY_WITH_TIMEOUT(OpenQuestion(*form) != nullptr, kWait);
    QMessageBox* box = OpenQuestion(*form);
    const Station& station = *form->StationCore();
    // Compared with the station's own message and not a literal, so the test checks which message
    // is asked, whatever its wording.
    QCOMPARE(box->text(),
             QString::fromStdString(DisplayText(station.Table(), station.Message(kMsgStopAll))));
    QCOMPARE(box->windowTitle(), QString::fromStdString(DisplayText(
                                     station.Table(), station.Message(kMsgInformation))));
    QTest::mouseClick(box->button(QMessageBox::Cancel), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(OpenQuestion(*form) == nullptr, kWait);
    // Cancel leaves the production alone: at least one slot must still be running, and the next
    // step needs one.
    QVERIFY(AnyRunning(*form));

    // A running slot's own button asks whether to stop that slot alone.
    int running = -1;
    for (int i = 0; i < kSlotCount && running < 0; ++i) {
      if (form->StationCore()->Slot(i).RunFlag != 0) running = i;
    }
    QVERIFY(running >= 0);
    QTest::mouseClick(form->Disk(running), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(OpenQuestion(*form) != nullptr, kWait);
    QCOMPARE(OpenQuestion(*form)->text(),
             QString::fromStdString(DisplayText(station.Table(), station.Message(kMsgStopIt))));
    QTest::mouseClick(OpenQuestion(*form)->button(QMessageBox::Ok), Qt::LeftButton);
    // The bar is read only once the worker has ended, when it can no longer change the text. A
    // slot that completed before the stop took hold would fail the check below.
    QTRY_VERIFY_WITH_TIMEOUT(!form->StationCore()->WorkerRunning(running), kWait);
    QVERIFY(!form->Bar(running)->Template().startsWith(QStringLiteral("Finished")));
  }

  void ClosingWhileSlotsRunStopsThemAndEnds() {
    StationFolder folder;
    auto form = Open(folder, 2, 4);
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 2), kWait);
    // Page 3 is the exit page. Its cancel button leads back to page 0, the production page, and
    // its OK button closes the window.
    form->MainPageCtrl()->setCurrentIndex(3);
    QTest::mouseClick(form->SpeedButton1(), Qt::LeftButton);
    QCOMPARE(form->MainPageCtrl()->currentIndex(), 0);

    QTest::mouseClick(form->StartAll(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(AnyRunning(*form), kWait);
    form->MainPageCtrl()->setCurrentIndex(3);
    QTest::mouseClick(form->OkBtn(), Qt::LeftButton);
    // The window hides at once, without waiting for the workers; they stop while the form object
    // is still alive.
    QVERIFY(!form->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!AnyRunning(*form), kWait);
    form.reset();  // waits for the workers: returns because they stopped
  }

  void ARemovedDriveClearsItsButton() {
    StationFolder folder;
    auto form = Open(folder, 2);
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 2), kWait);
    QVERIFY(folder.Run({"sim", "unplug", "bay", "2"}));
    // The station must notice the unplugged drive by itself: nothing in the window is clicked.
    QTRY_COMPARE_WITH_TIMEOUT(BoundSlots(*form), 1, kWait);
    int cleared = 0;
    for (int i = 0; i < kSlotCount; ++i) {
      if (!form->Disk(i)->isEnabled() && form->Disk(i)->text().isEmpty()) ++cleared;
    }
    // Slots that never had a drive count as cleared too, so one bound slot leaves kSlotCount - 1.
    // Which slot lost its drive does not matter.
    QCOMPARE(cleared, kSlotCount - 1);
  }

  void ListedBadBlocksSaveByteForByte() {
    StationFolder folder;
    auto form = Open(folder, 2, 0, {"--bad-blocks", "9,77"});
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 2), kWait);
    form->ListWhileFormating()->setChecked(true);
    // The option must reach the station before the start, or the slots could begin with listing
    // off.
    QTRY_VERIFY(form->StationCore()->Page().ListWhileFormatting.load());
    QTest::mouseClick(form->StartAll(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(AllFinished(*form), kWait);

    QTreeWidget* tree = form->BadBlkView();
    QCOMPARE(tree->topLevelItemCount(), 2);
    // Rebuilt from what the view shows: drive lines flush left, their children after one tab, CRLF
    // after each, as in "\tTotal Bad Blocks: 2\r\n".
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

    // A file in a folder that does not exist is refused, with an error that names the path.
    QVERIFY(!form->SaveTreeTo(folder.Path() + QStringLiteral("/missing/x.txt"), &error));
    QVERIFY(error.contains(QStringLiteral("missing")));

    QTest::mouseClick(form->ClearBuffer(), Qt::LeftButton);
    QTRY_COMPARE(tree->topLevelItemCount(), 0);
  }

  void ReviewStartTouchesIdleDrivesOnly() {
    StationFolder folder;
    auto form = Open(folder, 2, 4, {"--bad-blocks", "9,77"});
    QVERIFY(form);
    QTRY_VERIFY_WITH_TIMEOUT(Settled(*form, 2), kWait);
    form->ListWhileFormating()->setChecked(true);
    // The first bound slot becomes busy and the next one idle; this works for exactly two drives,
    // as a third would overwrite idle.
    int busy = -1, idle = -1;
    for (int i = 0; i < kSlotCount; ++i) {
      if (!form->Disk(i)->isEnabled()) continue;
      (busy < 0 ? busy : idle) = i;
    }
    QTest::mouseClick(form->Disk(busy), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(form->StationCore()->Slot(busy).RunFlag != 0, kWait);
    // Waits for the busy drive's line, which shows that listing is on and gives the review
    // something to clear away.
    QTRY_VERIFY_WITH_TIMEOUT(form->BadBlkView()->topLevelItemCount() == 1, kWait);

    QTest::mouseClick(form->ReviewBadBlk(), Qt::LeftButton);
    QTreeWidget* tree = form->BadBlkView();
    // A fresh drive holds no bad-block record of an earlier run: the review lists none.
    const QString idle_lines =
        form->Disk(idle)->text() + QStringLiteral("\n\tTotal Bad Blocks: 0\n");
    // The whole tree is compared, so a single line from the busy slot makes it false.
    auto reviewed = [&] { return TreeDump(*tree) == idle_lines; };
    QTRY_VERIFY2_WITH_TIMEOUT(reviewed(), qPrintable(TreeDump(*tree)), kWait);
    // The running slot went on with its production, and its later lines went nowhere.
    QCOMPARE(form->StationCore()->Slot(busy).ReviewRequest.load(), uint8_t{0});
    QTRY_VERIFY_WITH_TIMEOUT(form->Bar(busy)->Template().startsWith(QStringLiteral("Finished")),
                             kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!form->StationCore()->WorkerRunning(busy), kWait);
    // Checked again after the busy worker has ended, when any late line of its would have arrived.
    // The station's own copy must then agree, with CRLF line ends.
    QVERIFY(reviewed());
    QCOMPARE(QString::fromStdString(form->StationCore()->Tree().SavedText()),
             form->Disk(idle)->text() + QStringLiteral("\r\n\tTotal Bad Blocks: 0\r\n"));
  }

  void ManualIsTheShippedOneUnlessTheStationHasItsOwn() {
    StationFolder folder;
    auto form = Open(folder, 1);
    QVERIFY(form);
    // Opens the manual, takes its text and deletes its window, so that the next call finds the new
    // text and not the old one. No manual gives an empty string, which fails the callers' checks.
    auto open_manual = [&]() -> QString {
      QTest::mouseClick(form->HelpMe(), Qt::LeftButton);
      auto* text = form->findChild<QTextBrowser*>(QStringLiteral("ManualText"));
      if (!text) return {};
      const QString shown = text->toPlainText();
      delete text->parentWidget();
      return shown;
    };
    // The language changes under an open form: the manual is chosen at each click, not when the
    // form is built.
    QVERIFY(InstallCaptions(*QCoreApplication::instance(), 2052));
    QVERIFY(open_manual().contains(QStringLiteral("全部开始")));
    QVERIFY(InstallCaptions(*QCoreApplication::instance(), 1033));
    QVERIFY(open_manual().contains(QStringLiteral("Start all")));
    QFile own(folder.Path() + QStringLiteral("/help.html"));
    QVERIFY(own.open(QIODevice::WriteOnly));
    own.write("<html><body><p>Station 7 instructions</p></body></html>");
    // Closing flushes the text to disk before the next click reads it.
    own.close();
    QCOMPARE(open_manual().trimmed(), QStringLiteral("Station 7 instructions"));
  }

  void PostsCoalesceIntoOneWakeUpPerPass() {
    QObject receiver;
    std::vector<PendingUpdates> passes;
    WindowView view(&receiver, [&](PendingUpdates u) { passes.push_back(std::move(u)); });
    // This thread sits in join while the posts are made, so its event loop cannot deliver a pass
    // in between and they all pile up into one.
    std::thread poster([&] {
      for (int p = 0; p <= 100; ++p) view.Post(BarPositionUpdate{3, p});
      view.Post(BarTextUpdate{3, "a", TextColour::Red});
      view.Post(BarTextUpdate{3, "b", TextColour::Blue});
      view.Post(TreeUpdate{false, 1, 0, "one"});
      // The clear drops "one", posted before it, and keeps "two", posted after: two tree entries
      // remain of three. Bar updates keep just the last for a slot, while both questions stay.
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

  // NOLINTNEXTLINE(readability-identifier-naming): QTest pairs it with its test by name
  void CaptionsFollowTheLocale_data() {
    QTest::addColumn<uint>("lcid");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("tabs");
    QTest::addColumn<QStringList>("buttons");
    // The code is the locale number as four hexadecimal digits: 2052 is 0x0804, 1028 is 0x0404 and
    // 1033 is 0x0409. Tabs are listed by index, buttons in the order in which the test collects
    // them.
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
    // Built after the captions are installed and never started: its captions need no station.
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

// Supplies main with a QApplication and runs the private slots in order of declaration. The moc
// file is included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(tamblin::gui::testing::MainFormTest)
#include "main_form_test.moc"
