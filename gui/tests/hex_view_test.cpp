// The hex view alone: what typing, the keys and the mouse do to its buffer and selection.
#include <QApplication>
#include <QTest>
#include <numeric>
#include <vector>

#include "gui/hex_view.h"

namespace tamblin::gui::testing {

class HexViewTest : public QObject {
  Q_OBJECT

 private slots:
  void TypingHexDigitsEditsTheCallersBytesInPlace() {
    std::vector<uint8_t> bytes(64, 0);
    HexView view;
    view.resize(640, 200);
    view.show();
    std::vector<std::size_t> edited;
    view.OnEdited = [&](std::size_t at) { edited.push_back(at); };
    view.EditBuffer(bytes.data(), bytes.size(), true);
    QTest::keyClicks(&view, QStringLiteral("a5"));
    QCOMPARE(bytes[0], uint8_t{0xA5});
    QCOMPARE(view.Cursor(), std::size_t{1});
    // Half a byte: the high nibble changes, the cursor stays on the byte.
    QTest::keyClick(&view, Qt::Key_7);
    QCOMPARE(bytes[1], uint8_t{0x70});
    QCOMPARE(view.Cursor(), std::size_t{1});
    // Keys that are no hex digit change nothing.
    QTest::keyClicks(&view, QStringLiteral("g-"));
    QCOMPARE(bytes[1], uint8_t{0x70});
    QCOMPARE(edited, (std::vector<std::size_t>{0, 0, 1}));
  }

  void TextColumnTakesCharactersAndACopyLeavesTheCallerAlone() {
    std::vector<uint8_t> bytes(32, 0);
    HexView view;
    view.show();
    view.EditBuffer(bytes.data(), bytes.size(), false);
    QTest::keyClick(&view, Qt::Key_Tab);
    QVERIFY(view.InTextColumn());
    QTest::keyClicks(&view, QStringLiteral("Hi!"));
    QCOMPARE(view.Data()[0], uint8_t{'H'});
    QCOMPARE(view.Data()[2], uint8_t{'!'});
    QCOMPARE(view.Cursor(), std::size_t{3});
    QCOMPARE(bytes[0], uint8_t{0});  // the copy was edited, not the caller's bytes

    view.SetReadOnly(true);
    QTest::keyClick(&view, Qt::Key_X);
    QCOMPARE(view.Data()[3], uint8_t{0});
  }

  void KeysMoveTheCursorWithinTheBuffer() {
    std::vector<uint8_t> bytes(100);
    HexView view;
    view.resize(640, 120);
    view.show();
    view.EditBuffer(bytes.data(), bytes.size(), true);
    QTest::keyClick(&view, Qt::Key_Down);
    QCOMPARE(view.Cursor(), std::size_t{16});
    QTest::keyClick(&view, Qt::Key_End);
    QCOMPARE(view.Cursor(), std::size_t{31});
    QTest::keyClick(&view, Qt::Key_Right);
    QCOMPARE(view.Cursor(), std::size_t{32});
    QTest::keyClick(&view, Qt::Key_Home);
    QCOMPARE(view.Cursor(), std::size_t{32});
    QTest::keyClick(&view, Qt::Key_Left);
    QCOMPARE(view.Cursor(), std::size_t{31});
    QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(view.Cursor(), std::size_t{99});
    // The last line is short: down and right stop at the last byte.
    QTest::keyClick(&view, Qt::Key_Down);
    QTest::keyClick(&view, Qt::Key_Right);
    QCOMPARE(view.Cursor(), std::size_t{99});
    QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(view.Cursor(), std::size_t{0});
    QTest::keyClick(&view, Qt::Key_Up);
    QTest::keyClick(&view, Qt::Key_Left);
    QCOMPARE(view.Cursor(), std::size_t{0});
  }

  void ShiftAndTheMouseSelect() {
    std::vector<uint8_t> bytes(64);
    HexView view;
    view.resize(700, 200);
    view.show();
    view.EditBuffer(bytes.data(), bytes.size(), true);
    QTest::keyClick(&view, Qt::Key_Right);
    QTest::keyClick(&view, Qt::Key_Down, Qt::ShiftModifier);
    QCOMPARE(view.SelectionStart(), std::size_t{1});
    QCOMPARE(view.SelectionCount(), std::size_t{17});
    // Backwards over the anchor.
    QTest::keyClick(&view, Qt::Key_Home, Qt::ShiftModifier | Qt::ControlModifier);
    QCOMPARE(view.SelectionStart(), std::size_t{0});
    QCOMPARE(view.SelectionCount(), std::size_t{2});
    QTest::keyClick(&view, Qt::Key_Right);
    QCOMPARE(view.SelectionCount(), std::size_t{0});

    // A click on the second line's text column, then a shift-click further on.
    const int cw = view.fontMetrics().horizontalAdvance(QLatin1Char('0'));
    const int lh = view.fontMetrics().height();
    auto text_point = [&](int line, int column) {
      return QPoint(4 + (8 + 2 + 16 * 3 + 1 + column) * cw + cw / 2, 4 + line * lh + lh / 2);
    };
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, text_point(1, 2));
    QCOMPARE(view.Cursor(), std::size_t{18});
    QVERIFY(view.InTextColumn());
    QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::ShiftModifier, text_point(2, 0));
    QCOMPARE(view.SelectionStart(), std::size_t{18});
    QCOMPARE(view.SelectionCount(), std::size_t{15});
  }

  // 512 KiB: the last byte is reached and edited, and a paint covers only what is in sight.
  void HalfAMebibyteScrollsToItsEnd() {
    std::vector<uint8_t> bytes(524288);
    std::iota(bytes.begin(), bytes.end(), uint8_t{0});
    HexView view;
    view.resize(700, 400);
    view.show();
    view.EditBuffer(bytes.data(), bytes.size(), true);
    QTest::keyClick(&view, Qt::Key_PageDown);
    QVERIFY(view.Cursor() > 16);
    QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(view.Cursor(), bytes.size() - 1);
    QTest::keyClicks(&view, QStringLiteral("12"));
    QCOMPARE(bytes.back(), uint8_t{0x12});
    QVERIFY(!view.grab().isNull());
    view.Clear();
    QCOMPARE(view.Size(), std::size_t{0});
    QTest::keyClicks(&view, QStringLiteral("ff"));  // nothing to edit, nothing breaks
  }
};

}  // namespace tamblin::gui::testing

QTEST_MAIN(tamblin::gui::testing::HexViewTest)
#include "hex_view_test.moc"
