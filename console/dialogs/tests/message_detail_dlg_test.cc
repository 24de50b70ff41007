/*
 * Tests the message and log viewer along with the rich text and time edits. A single entry is
 * shown at once, while a file is loaded in pieces, so the file tests wait with WaitLoaded before
 * reading the view. The loader's sizes and delays are public fields set before show, which lets
 * small files reach the limits and lets a load be caught halfway. The search tests work on one
 * fixed text whose character offsets they rely on.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

#include "message_detail_dlg.h"
#include "rich_edit_ex.h"
#include "support/temp_dir.h"
#include "time_edit.h"

namespace nim::varnel {
namespace {

using namespace std::chrono_literals;

QPushButton* Button(CMessageDetailDlg& dlg, int id) { return qobject_cast<QPushButton*>(dlg.control(id)); }

// Both conditions are needed: loading() is also false before a load begins and after one fails,
// and the view is enabled only once the text is there. Gives up after ten seconds and returns
// false.
bool WaitLoaded(CMessageDetailDlg& dlg) {
  return QTest::qWaitFor([&] { return dlg.view()->isEnabled() && !dlg.loading(); }, 10000);
}

TEST(MessageDetailDlg, SingleEntryShowsTheMessageAtOnce) {
  CMessageDetailDlg dlg;
  dlg.content = "broke\nbadly";
  dlg.singleEntry = true;
  dlg.titleSuffix = "dsmA";
  dlg.show();
  EXPECT_EQ(dlg.windowTitle(), "Detail View - Single Entry Message:  dsmA");
  EXPECT_EQ(dlg.view()->toPlainText(), "broke\nbadly");
  EXPECT_TRUE(dlg.view()->isEnabled());
  EXPECT_FALSE(dlg.control(CMessageDetailDlg::kLoadingLabelId)->isVisible());
  EXPECT_EQ(dlg.font().pointSize(), 8);
  EXPECT_FALSE(dlg.view()->currentCharFormat().font().bold());
}

// Open returns the dialog unshown, so a test can still change its limits; loading starts with
// show.
class MessageDetailFileTest : public ::testing::Test {
 protected:
  MessageDetailFileTest() : dir_("detail") {}
  std::unique_ptr<CMessageDetailDlg> Open(const std::string& path) {
    auto dlg = std::make_unique<CMessageDetailDlg>();
    dlg->content = path;
    dlg->singleEntry = false;
    dlg->titleSuffix = "ZURA";
    // Far below the 3000-character line used in the next test, so text has to arrive in several
    // pieces.
    dlg->pieceChars = 64;
    return dlg;
  }
  nim::test::TempDir dir_;
};

TEST_F(MessageDetailFileTest, AWholeFileArrivesAsItStandsWithLongLinesInOnePiece) {
  const std::string longLine(3000, 'x');
  // Mixes a CRLF, a bare newline and an unterminated last line. The view must show three blocks,
  // with the long line kept as one.
  const std::string path = dir_.Write("zura.log", "first\r\n" + longLine + "\nlast without a break");
  auto dlg = Open(path);
  dlg->show();
  EXPECT_EQ(dlg->windowTitle(), "Full View - All Log Entries:  ZURA");
  ASSERT_TRUE(WaitLoaded(*dlg));
  EXPECT_EQ(dlg->view()->toPlainText().toStdString(), "first\n" + longLine + "\nlast without a break");
  EXPECT_EQ(dlg->view()->document()->blockCount(), 3);
  EXPECT_TRUE(dlg->view()->isVisible());
  EXPECT_FALSE(dlg->control(CMessageDetailDlg::kLoadingLabelId)->isVisible());
  EXPECT_TRUE(Button(*dlg, CMessageDetailDlg::kCloseId)->isEnabled());
  // The busy cursor is application-wide, so a load that failed to restore it would affect the
  // other windows and tests too.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// The full view keeps the log list's bounds, shrunk here: a line over
// its bound keeps its head and its last bytes with " [...] " between (its
// CR dropped as for any line), and of a file over the total only the lines
// that start in its newest part are shown, after a note.
TEST_F(MessageDetailFileTest, LongLinesAndLargeFilesAreShownWithinTheBounds) {
  const std::string head(100, 'h');
  const std::string middle(5000, 'm');
  const std::string tail(30, 't');
  {
    // The middle line has 100 + 5000 + 30 bytes before its CR, well over lineBytes. The first 100
    // and the last 30 are kept, so the result shows every h and t and no m.
    auto dlg = Open(dir_.Write("one-line.log", "short\n" + head + middle + tail + "\r\nend"));
    // Seven bytes a read splits lines, and may split the CR from its newline, across reads; the
    // result must not depend on where they fall.
    dlg->readBytes = 7;
    dlg->lineBytes = 100;
    dlg->tailBytes = 30;
    dlg->show();
    ASSERT_TRUE(WaitLoaded(*dlg));
    EXPECT_EQ(dlg->view()->toPlainText().toStdString(), "short\n" + head + " [...] " + tail + "\nend");
  }
  {
    std::string log;
    for (int i = 0; i < 100; ++i) log += "line " + std::to_string(1000 + i) + "\n";  // 10 bytes each
    auto dlg = Open(dir_.Write("large.log", log));
    dlg->totalBytes = 95;
    dlg->show();
    ASSERT_TRUE(WaitLoaded(*dlg));
    std::string expected = CMessageDetailDlg::kOlderLeftOut;
    for (int i = 91; i < 100; ++i) expected += "line " + std::to_string(1000 + i) + "\n";
    EXPECT_EQ(dlg->view()->toPlainText().toStdString(), expected);
  }
}

TEST_F(MessageDetailFileTest, AnEmptyFileGivesAnEmptyEnabledView) {
  auto dlg = Open(dir_.Write("empty.log", ""));
  dlg->show();
  // An empty file counts as loaded: the view becomes enabled with no text, unlike the unreadable
  // path below.
  ASSERT_TRUE(WaitLoaded(*dlg));
  EXPECT_TRUE(dlg->view()->toPlainText().isEmpty());
  EXPECT_TRUE(dlg->view()->isVisible());
}

TEST_F(MessageDetailFileTest, AnUnreadablePathLeavesTheLabelAndAWorkingClose) {
  // A missing file and a directory must end alike, although a directory does exist at its path.
  for (const std::string& path : {dir_.File("missing.log"), dir_.path()}) {
    auto dlg = Open(path);
    dlg->show();
    // There is no finished state to wait for here, so the test gives the loader time to do
    // something wrong.
    QTest::qWait(100);
    QLabel* label = qobject_cast<QLabel*>(dlg->control(CMessageDetailDlg::kLoadingLabelId));
    EXPECT_TRUE(label->isVisible()) << path;
    EXPECT_EQ(label->text(), "Loading data. Please wait...");
    EXPECT_FALSE(dlg->view()->isEnabled()) << path;
    EXPECT_TRUE(dlg->view()->toPlainText().isEmpty());
    QPushButton* close = Button(*dlg, CMessageDetailDlg::kCloseId);
    ASSERT_TRUE(close->isEnabled());
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_FALSE(dlg->isVisible());
  }
}

TEST_F(MessageDetailFileTest, ClosingDuringAThrottledLoadStopsTheLoader) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "-E:01/02/24-10:00:00 line " + std::to_string(i) + "|DSM|dsmA|TID:1\n";
  // Escape and close() reach the dialog by different routes, and both have to stop the loader.
  for (bool byEscape : {true, false}) {
    auto dlg = Open(dir_.Write("slow.log", text));
    dlg->pieceChars = 1;
    // Slows the load so that the close lands inside it. Even at one line a piece, 2000 pieces 5 ms
    // apart would take about ten seconds, and the close comes some 30 ms in.
    dlg->pieceDelay = 5ms;
    dlg->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->loading(); }, 10000));
    QTest::qWait(30);
    EXPECT_FALSE(Button(*dlg, CMessageDetailDlg::kCloseId)->isEnabled());
    EXPECT_NE(QApplication::overrideCursor(), nullptr);
    if (byEscape)
      QTest::keyClick(dlg.get(), Qt::Key_Escape);
    else
      dlg->close();
    EXPECT_FALSE(dlg->isVisible());
    // Checked without waiting: the loader must have stopped by the time the close returns.
    EXPECT_FALSE(dlg->loading());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    const int lines = dlg->view()->document()->blockCount();
    EXPECT_LT(lines, 2000);
    // Nothing arrives after the close.
    QTest::qWait(50);
    EXPECT_EQ(dlg->view()->document()->blockCount(), lines);
  }
  // Destroyed in the middle of a load, without a close first.
  auto dlg = Open(dir_.Write("slow.log", text));
  dlg->pieceChars = 1;
  dlg->pieceDelay = 5ms;
  dlg->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->loading(); }, 10000));
  // The destructor must stop the load by itself. The wait after it gives a late delivery to the
  // destroyed dialog the chance to show up.
  dlg.reset();
  QTest::qWait(20);
}

// Leaves singleEntry at its default, so the content is shown as text at once. The hits are at
// known offsets: Error at 3, error at 22 and ERROR at 37.
class FindTest : public ::testing::Test {
 protected:
  FindTest() {
    dlg_.content = "An Error here\nanother error there\nno ERROR";
    dlg_.show();
  }
  // Goes through the search field and the buttons as a user would. With next false it presses
  // Find, which starts from the top; with next true it goes on from the current selection.
  void Search(const char* what, bool next) {
    qobject_cast<QLineEdit*>(dlg_.control(CMessageDetailDlg::kSearchTextId))->setText(what);
    QTest::mouseClick(Button(dlg_, next ? CMessageDetailDlg::kFindNextId : CMessageDetailDlg::kFindId),
                      Qt::LeftButton);
  }
  QTextCursor Selection() const { return dlg_.view()->textCursor(); }
  CMessageDetailDlg dlg_;
};

TEST_F(FindTest, FindIgnoresCaseUnlessAskedAndFindNextMovesOn) {
  Search("error", false);
  EXPECT_EQ(Selection().selectionStart(), 3);
  EXPECT_EQ(Selection().selectedText(), "Error");
  Search("error", true);
  EXPECT_EQ(Selection().selectionStart(), 22);
  Search("error", true);
  EXPECT_EQ(Selection().selectedText(), "ERROR");
  // No further hit: the selection stays.
  Search("error", true);
  EXPECT_EQ(Selection().selectedText(), "ERROR");
  qobject_cast<QCheckBox*>(dlg_.control(CMessageDetailDlg::kCaseId))->setChecked(true);
  // The selection is on ERROR at 37, so reaching 22 shows that Find starts again from the top, and
  // that Error at 3 is passed over once case counts.
  Search("error", false);
  EXPECT_EQ(Selection().selectionStart(), 22);
  EXPECT_EQ(Selection().selectedText(), "error");
}

TEST_F(FindTest, HighlightColoursTheHitRed) {
  qobject_cast<QCheckBox*>(dlg_.control(CMessageDetailDlg::kHighlightId))->setChecked(true);
  Search("Error", false);
  Search("there", false);
  QTextCursor at(dlg_.view()->document());
  // A cursor's charFormat describes the character before its position, so 4 reads the E at offset
  // 3.
  at.setPosition(4);  // inside the first hit: the colour stays after the next search
  EXPECT_EQ(at.charFormat().foreground().color(), QColor(255, 20, 0));
  // The word there covers 28 to 32, so this reads a character inside the second hit.
  at.setPosition(30);
  EXPECT_EQ(at.charFormat().foreground().color(), QColor(255, 20, 0));
  // Reads the A at offset 0, which belongs to no hit and must keep its own colour.
  at.setPosition(1);
  EXPECT_NE(at.charFormat().foreground().color(), QColor(255, 20, 0));
}

TEST_F(FindTest, TheTextMenuOpensForARightClickInTheViewOnly) {
  QWidget* viewport = dlg_.view()->viewport();
  // The menu key sends a context menu event as well, and that one must open nothing.
  QContextMenuEvent keyboard(QContextMenuEvent::Keyboard, QPoint(5, 5), viewport->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(dlg_.view(), &keyboard);
  EXPECT_EQ(dlg_.contextMenu(), nullptr);
  QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5), viewport->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(viewport, &click);
  QMenu* menu = dlg_.contextMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->title(), "Text");
  QStringList items;
  for (QAction* action : menu->actions()) items << action->text();
  EXPECT_EQ(items, (QStringList{"Copy", "Paste", "Select All"}));
  // Index 2 is Select All, in the order just checked.
  menu->actions()[2]->trigger();
  menu->close();
  // Sizes are compared because selectedText() separates lines with U+2029 where toPlainText() has
  // a newline, so the strings themselves differ.
  EXPECT_EQ(Selection().selectedText().size(), dlg_.view()->toPlainText().size());
}

// StreamText replaces the text when its second argument is true and appends when it is false.
// Appending must leave the reader's selection and scroll position alone, as text keeps arriving
// while a log loads.
TEST(RichEditEx, AppendingKeepsTheSelectionAndTheFirstVisibleLine) {
  CRichEditEx edit;
  edit.resize(300, 200);
  edit.show();
  QString text;
  for (int i = 0; i < 300; ++i) text += QString("line %1\n").arg(i);
  edit.StreamText(text, true, true);
  EXPECT_EQ(edit.textCursor().position(), 0);
  QTextCursor selection(edit.document());
  selection.setPosition(800);
  // Anchor and caret are checked apart later, so a selection restored the wrong way round would
  // fail.
  selection.setPosition(810, QTextCursor::KeepAnchor);
  edit.setTextCursor(selection);
  edit.verticalScrollBar()->setValue(100);
  for (int i = 0; i < 50; ++i) edit.StreamText(std::string("more text\n"), false, true);
  EXPECT_EQ(edit.textCursor().anchor(), 800);
  EXPECT_EQ(edit.textCursor().position(), 810);
  EXPECT_EQ(edit.verticalScrollBar()->value(), 100);
  // The scroll bar value alone could hold while the text shifted, so the block at the top of the
  // view is checked as well.
  EXPECT_EQ(edit.cursorForPosition(QPoint(2, 2)).blockNumber(), 100);
  // 300 lines and 50 appended ones, plus the empty block after the last newline.
  EXPECT_EQ(edit.document()->blockCount(), 351);
  // A replace puts the caret at the start.
  edit.StreamText(QString("new"), true, false);
  EXPECT_EQ(edit.toPlainText(), "new");
  EXPECT_EQ(edit.textCursor().position(), 0);
}

TEST(TimeEdit, AClickSelectsThePartOfTheTimeUnderIt) {
  CTimeEdit edit;
  edit.resize(200, 40);
  edit.setPlainText("03:45:10 PM");
  edit.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
  // One row for each of the 11 characters, giving the selection its click must make. Digits select
  // their pair and either letter selects PM, while -1 marks the colons and the space, which select
  // nothing. A click on the 4 at index 3 selects 3 to 5, that is 45.
  const int expected[][2] = {{0, 2}, {0, 2}, {-1, -1}, {3, 5}, {3, 5}, {-1, -1},
                             {6, 8}, {6, 8}, {-1, -1}, {9, 11}, {9, 11}};
  for (int index = 0; index < 11; ++index) {
    QTextCursor before(edit.document());
    before.setPosition(index);
    QTextCursor after(edit.document());
    after.setPosition(index + 1);
    const QRect left = edit.cursorRect(before);
    // Halfway between the caret places before and after a character lies inside its glyph in any
    // font.
    const QPoint middle((left.left() + edit.cursorRect(after).left()) / 2, left.center().y());
    ASSERT_EQ(edit.CharacterAt(middle), index);
    // Start from a caret without a selection.
    edit.setTextCursor(QTextCursor(edit.document()));
    // The caret was reset just before, so a selection found afterwards comes from this click.
    QTest::mouseClick(edit.viewport(), Qt::LeftButton, {}, middle);
    const QTextCursor cursor = edit.textCursor();
    if (expected[index][0] < 0) {
      EXPECT_FALSE(cursor.hasSelection()) << index;
    } else {
      EXPECT_EQ(cursor.selectionStart(), expected[index][0]) << index;
      EXPECT_EQ(cursor.selectionEnd(), expected[index][1]) << index;
    }
  }
  // Past the end of the text: nothing.
  EXPECT_EQ(edit.CharacterAt(QPoint(190, 10)), -1);
}

TEST_F(MessageDetailFileTest, Screenshot) {
  // The picture is worth taking only with a real window system, so the default offscreen run skips
  // it.
  if (QGuiApplication::platformName() == "offscreen") GTEST_SKIP() << "taken under xvfb-run";
  std::string log;
  for (int i = 0; i < 40; ++i)
    log += std::string(i % 4 == 3 ? "-E:" : "-I:") + "12/12/26-19:" + (i < 10 ? "0" : "") + std::to_string(i) +
           ":00 " + (i % 4 == 3 ? "Error: the directory did not answer" : "change applied") + "|DSM|dsmA|TID:" +
           std::to_string(2000 + i) + "\n";
  // A line past the view's bound keeps its head and its end.
  log += "-E:12/12/26-19:40:00 " + std::string(400, 'x') + "|DSM|dsmA|TID:2040\n";
  auto dlg = Open(dir_.Write("dsmA.log", log));
  dlg->lineBytes = 120;
  dlg->tailBytes = 30;
  dlg->titleSuffix = "dsmA";
  dlg->show();
  ASSERT_TRUE(WaitLoaded(*dlg));
  qobject_cast<QCheckBox*>(dlg->control(CMessageDetailDlg::kHighlightId))->setChecked(true);
  qobject_cast<QLineEdit*>(dlg->control(CMessageDetailDlg::kSearchTextId))->setText("error");
  // The slots are called directly. Highlighting is on, so the picture shows two coloured hits.
  dlg->OnFind();
  dlg->OnFindNext();
  QTest::qWait(100);
  // Saving an image does not create missing directories.
  QDir().mkpath(VARNEL_SCREENSHOTS);
  EXPECT_TRUE(dlg->grab().save(QString(VARNEL_SCREENSHOTS) + "/message_detail_dlg.png"));
}

}  // namespace
}  // namespace nim::varnel
