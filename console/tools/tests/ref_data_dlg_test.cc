/*
 * Drives the reference data editor and list dialogs through their own widgets, with a served fake
 * configuration service behind them and a prompt that records each question. The list dialog loads
 * its rows while it is constructed, so rights, stored rows and faults have to be set up first.
 * Clicks then go through the scripted editor into pending changes, which reach the service when
 * the dialog is accepted. The fake's call log shows what was sent, and the prompt shows what was
 * refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "recording_prompt.h"
#include "ref_data_dlg.h"
#include "report_list.h"
#include "rights.h"
#include "tools_fakes.h"

namespace nim::varnel {
namespace {

using ::testing::ElementsAre;

// The table is one instance for the whole process, so a test sets its rights before it builds a
// dialog. Cases that leave a right out count on it being refused even when the previous case
// granted it.
void SetRights(const std::vector<std::string>& lines) {
  CSecurityRights& table = CSecurityRights::Instance();
  DefineRights(table);
  ApplyRightLines(table, lines);
}

// Answers at once with the preset entry, whatever row it is given, so Add and Modify run to their
// end without a second modal loop.
class OneEntry : public RefDataEditor {
 public:
  bool Run(RefDataEntry& e, bool) override {
    e = entry;
    return true;
  }
  RefDataEntry entry{"S", "1", "a", "v"};
};

TEST(RefDataEditorDlgTest, KeyPartsAreRequiredAndTheEditorStaysOpen) {
  testing::RecordingPrompt prompt;
  CRefDataEditorDlg dlg(prompt);
  dlg.entry = {"S", "1", "a", "old"};
  // exec() blocks in its own event loop, so the steps are queued before it and run once that loop
  // turns.
  QTimer::singleShot(0, &dlg, [&] {
    EXPECT_EQ(dlg.valueEdit()->text(), "old");
    dlg.majorEdit()->clear();
    QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);
    EXPECT_TRUE(dlg.isVisible());
    dlg.majorEdit()->setText("2");
    // Only the key parts are required: with the value cleared the second click on ok closes the
    // dialog, and the prompt count stays at one.
    dlg.valueEdit()->clear();
    QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);
  });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  ASSERT_EQ(prompt.asked.size(), 1u);
  EXPECT_EQ(prompt.asked[0].text, "You must specify a Major Code");
  EXPECT_EQ(prompt.asked[0].caption, "Error!");
  EXPECT_EQ(dlg.entry.major, "2");
  EXPECT_EQ(dlg.entry.value, "");
}

TEST(RefDataDlgTest, ListsAddsAndSendsOnEsc) {
  SetRights({"REF.ADD=1", "REF.MOD=1", "REF.DEL=1", "REF.LIST=1"});
  testing::ServedConfigMgr svc;
  svc.servant.refData[{"S", "1", "a"}] = "one";
  testing::RecordingPrompt prompt;
  OneEntry editor;
  // An added row with an empty value is stored as a single blank, so column 3 shows " " and the
  // service receives "T/2/b= ".
  editor.entry = {"T", "2", "b", ""};
  CRefDataDlg dlg(svc.ref.in(), prompt, nullptr, &editor);
  EXPECT_EQ(dlg.windowTitle(), "Map Rule Reference Data");
  ASSERT_EQ(dlg.list()->RowCount(), 1);
  EXPECT_EQ(dlg.list()->Text(0, 3), "one");
  EXPECT_EQ(dlg.list()->items()->headerData(1, Qt::Horizontal).toString(), "Major Key");
  QTimer::singleShot(0, &dlg, [&] {
    QTest::mouseClick(dlg.findChild<QPushButton*>("add"), Qt::LeftButton);
    EXPECT_EQ(dlg.list()->RowCount(), 2);
    EXPECT_EQ(dlg.list()->Text(1, 3), " ");
    // Escape ends this dialog as Accepted, where a plain QDialog would reject, so the pending add
    // is still sent.
    QTest::keyClick(&dlg, Qt::Key_Escape);
  });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  // Set carries just the changed row; S/1/a was loaded, left alone and is not sent back.
  EXPECT_THAT(svc.servant.calls, ElementsAre("Get", "Set [T/2/b= ]"));
}

TEST(RefDataDlgTest, RightsDisableButtonsAndHideARefusedList) {
  SetRights({"REF.ADD=0", "REF.MOD=1", "REF.DEL=0", "REF.LIST=0"});
  testing::ServedConfigMgr svc;
  testing::RecordingPrompt prompt;
  CRefDataDlg dlg(svc.ref.in(), prompt);
  EXPECT_FALSE(dlg.findChild<QPushButton*>("add")->isEnabled());
  EXPECT_TRUE(dlg.findChild<QPushButton*>("modify")->isEnabled());
  EXPECT_FALSE(dlg.findChild<QPushButton*>("delete")->isEnabled());
  // The dialog is never shown here, so isVisible() would be false for any child; isHidden() is
  // true only for a widget hidden explicitly.
  EXPECT_TRUE(dlg.list()->isHidden());
}

// Every route to a command checks its right where the command runs: the
// double-click runs Modify as the button does, and a key edited into a new
// one adds a row and removes one.
TEST(RefDataDlgTest, TheDoubleClickAndTheButtonsPassTheSameRights) {
  const struct {
    std::vector<std::string> rights;
    // The stored row is S/1/a=one. Keeping that key makes a plain modify; minor b instead of a
    // changes the key and needs the add and delete rights as well.
    RefDataEntry edited;
    const char* refused;  // null: the change is sent
    // A refused edit leaves nothing pending, yet accepting still sends "Set []", so the log tells
    // a refusal from a change by the empty list.
    std::vector<std::string> calls;
  } cases[] = {
      {{"REF.LIST=1", "REF.ADD=1", "REF.DEL=1"}, {"S", "1", "a", "two"}, "REF.MOD", {"Get", "Set []"}},
      {{"REF.LIST=1", "REF.MOD=1"}, {"S", "1", "a", "two"}, nullptr, {"Get", "Set [S/1/a=two]"}},
      {{"REF.LIST=1", "REF.MOD=1", "REF.DEL=1"}, {"S", "1", "b", "one"}, "REF.ADD", {"Get", "Set []"}},
      {{"REF.LIST=1", "REF.MOD=1", "REF.ADD=1"}, {"S", "1", "b", "one"}, "REF.DEL", {"Get", "Set []"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused ? c.refused : "allowed");
    SetRights(c.rights);
    testing::ServedConfigMgr svc;
    svc.servant.refData[{"S", "1", "a"}] = "one";
    testing::RecordingPrompt prompt;
    OneEntry editor;
    editor.entry = c.edited;
    CRefDataDlg dlg(svc.ref.in(), prompt, nullptr, &editor);
    dlg.show();
    // The cell's rectangle is only dependable once the window is on screen and laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    const QRect cell = dlg.list()->visualRect(dlg.list()->model()->index(0, 0));
    // The view takes a double-click as one only on the cell it last saw pressed, so a single click
    // on that cell goes first. Both go to the viewport, whose coordinates visualRect uses.
    QTest::mouseClick(dlg.list()->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(dlg.list()->viewport(), Qt::LeftButton, {}, cell.center());
    dlg.accept();
    EXPECT_EQ(svc.servant.calls, c.calls);
    if (c.refused) {
      ASSERT_FALSE(prompt.asked.empty());
      EXPECT_EQ(prompt.asked[0].text, RefusedText(c.refused));
    }
  }
}

TEST(RefDataDlgTest, AFailedLoadOpensAnEmptyListThatSaysSo) {
  SetRights({"REF.LIST=1"});
  testing::ServedConfigMgr svc;
  svc.servant.refData[{"S", "1", "a"}] = "one";
  // Set before the dialog exists, because its constructor does the load.
  svc.servant.getFault = nim::test::FakeFault::kCommFailure;
  testing::RecordingPrompt prompt;
  CRefDataDlg dlg(svc.ref.in(), prompt);
  EXPECT_EQ(dlg.list()->RowCount(), 0);
  ASSERT_EQ(prompt.asked.size(), 1u);
  EXPECT_EQ(prompt.asked[0].text, "Error retrieving reference data: the service stopped");
  EXPECT_FALSE(dlg.loadNote()->isHidden());
  EXPECT_EQ(dlg.loadNote()->text(),
            "Not loaded: the list shows none of the stored reference data.\nthe service stopped");

  svc.servant.getFault = nim::test::FakeFault::kNone;
  CRefDataDlg loaded(svc.ref.in(), prompt);
  EXPECT_TRUE(loaded.loadNote()->isHidden());
}

}  // namespace
}  // namespace nim::varnel
