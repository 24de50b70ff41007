// The Synchronize Selected DSM and Operation Failed dialogs on Qt's
// offscreen platform: their buttons, lists and geometry, the first against
// the scripted device manager served through the ORB.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fstream>

#include "operation_failed_dlg.h"
#include "recording_prompt.h"
#include "scripted_admin.h"
#include "support/temp_dir.h"
#include "sync_dsm_dlg.h"

namespace nim::varnel {
namespace {

using Types = std::vector<std::string>;

// Returns the rows in display order, so comparing the result with a literal list checks sorting as
// well as content.
Types Entries(const QListWidget* list) {
  Types out;
  for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
  return out;
}

// Finds the button by object name. A failed ASSERT here returns from this helper alone; the
// calling test carries on with the failure recorded.
void Click(QWidget* dialog, const char* button) {
  QPushButton* b = dialog->findChild<QPushButton*>(button);
  ASSERT_NE(b, nullptr) << button;
  QTest::mouseClick(b, Qt::LeftButton);
}

// Members are built in declaration order, and dlg_ takes a device reference from admin_ and a
// reference to prompt_, so dlg_ must stay last. Destruction runs in reverse, which lets the dialog
// go before what it uses.
class SyncDSMDlgTest : public ::testing::Test {
 protected:
  SyncDSMDlgTest() : dlg_(nullptr, admin_.deviceRef.in(), "WOLVIN_L", prompt_) {
    // Given unsorted on purpose: the lists are expected to show group, phone, user.
    dlg_.SetTypes({"user", "phone", "group"});
  }
  testing::ServedAdmin admin_;
  testing::RecordingPrompt prompt_;
  CSyncDSMDlg dlg_;
};

TEST_F(SyncDSMDlgTest, TheButtonsMoveTypesAndAddAllLeavesEachOnceSorted) {
  dlg_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg_));
  EXPECT_EQ(dlg_.windowTitle(), "Synchronize Selected DSM");
  EXPECT_EQ(Entries(dlg_.availableList()), (Types{"group", "phone", "user"}));
  auto* target = dlg_.findChild<QLineEdit*>();
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->text(), "WOLVIN_L");
  EXPECT_TRUE(target->isReadOnly());
  // The Optimize box is there but hidden.
  auto* optimize = dlg_.findChild<QCheckBox*>();
  ASSERT_NE(optimize, nullptr);
  EXPECT_FALSE(optimize->isVisible());
  Click(&dlg_, "add");  // nothing selected: nothing moves
  EXPECT_EQ(Entries(dlg_.selectedList()), Types{});
  // Row 2 of the sorted list is user, the last of group, phone, user.
  dlg_.availableList()->setCurrentRow(2);
  Click(&dlg_, "add");
  EXPECT_EQ(Entries(dlg_.selectedList()), (Types{"user"}));
  EXPECT_EQ(Entries(dlg_.availableList()), (Types{"group", "phone"}));
  // user is already on the right, so this adds group and phone and must neither repeat user nor
  // leave it ahead of them.
  Click(&dlg_, "addAll");
  EXPECT_EQ(Entries(dlg_.selectedList()), (Types{"group", "phone", "user"}));
  EXPECT_TRUE(Entries(dlg_.availableList()).empty());
  // Row 0 is group after the sort, so group alone goes back.
  dlg_.selectedList()->setCurrentRow(0);
  Click(&dlg_, "remove");
  EXPECT_EQ(Entries(dlg_.availableList()), (Types{"group"}));
  Click(&dlg_, "removeAll");
  EXPECT_EQ(Entries(dlg_.availableList()), (Types{"group", "phone", "user"}));
  EXPECT_TRUE(Entries(dlg_.selectedList()).empty());
}

TEST_F(SyncDSMDlgTest, SyncClosesOnlyAfterTheServiceAccepted) {
  // Answers are used in call order: the first request is refused, the second accepted. The click
  // with nothing selected must not reach the service, or it would use up the refusal.
  admin_.device->ScriptAnswers("Synchronize", {{false}, {true}});
  // Queued before exec, because exec does not return until the last click closes the dialog.
  QTimer::singleShot(0, &dlg_, [this] {
    Click(&dlg_, "sync");  // nothing selected
    Click(&dlg_, "addAll");
    Click(&dlg_, "sync");  // refused by the service
    // A refusal keeps both the window and the chosen types, so the user can press the button again
    // without selecting anew.
    EXPECT_TRUE(dlg_.isVisible());
    EXPECT_EQ(Entries(dlg_.selectedList()), (Types{"group", "phone", "user"}));
    Click(&dlg_, "sync");
  });
  EXPECT_EQ(dlg_.exec(), QDialog::Accepted);
  // Three clicks give two prompts: one for the empty selection and one for the refusal. The
  // accepted request closes without asking.
  ASSERT_EQ(prompt_.asked.size(), 2u);
  EXPECT_EQ(prompt_.asked[0].text, "You must select one or more types.");
  EXPECT_EQ(prompt_.asked[1].text, "Synchronization request has failed at the Service level.");
  const auto calls = admin_.device->CallsOf("Synchronize");
  // Two calls for three clicks, since the empty selection is stopped in the dialog.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].dsmName, "WOLVIN_L");
  EXPECT_EQ(calls[1].lines, (Types{"group", "phone", "user"}));
  // The Optimize box stays hidden, yet the request carries a true flag and a false block; a change
  // to either default shows up here.
  EXPECT_TRUE(calls[1].flag);
  EXPECT_FALSE(calls[1].block);
}

TEST_F(SyncDSMDlgTest, CancelSendsNothing) {
  QTimer::singleShot(0, &dlg_, [this] {
    Click(&dlg_, "addAll");
    Click(&dlg_, "cancel");
  });
  EXPECT_EQ(dlg_.exec(), QDialog::Rejected);
  // Checks every recorded call, not just Synchronize, so moving types between the lists must not
  // contact the device either.
  EXPECT_TRUE(admin_.device->calls().empty());
}

// Gives the dialog a private log directory. dir_ is declared before dlg_ because the dialog's
// constructor receives its path.
class OperationFailedDlgTest : public ::testing::Test {
 protected:
  OperationFailedDlgTest() : dlg_(nullptr, dir_.path()) {}
  void WriteLog(const std::string& name, const std::string& text) {
    // The dialog looks for the DSM's name plus .log. The temporary stream closes at the end of the
    // statement, so the text is on disk before the dialog reads it, and an existing log is
    // replaced.
    std::ofstream(dir_.path() + "/" + name + ".log", std::ios::binary) << text;
  }
  nim::test::TempDir dir_;
  COperationFailedDlg dlg_;
};

TEST_F(OperationFailedDlgTest, DetailsShowTheErrorLinesBelowTheMessageAndGrowDownward) {
  WriteLog("PBX1", "1 -I: started\n2 -E: first failure\n3 -W: slow\n4 -E: second failure\n");
  dlg_.SetMessage("Could not attach PBX1.", "PBX1");
  dlg_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg_));
  EXPECT_EQ(dlg_.windowTitle(), "Operation Failed!");
  EXPECT_EQ(dlg_.messageText()->text(), "Could not attach PBX1.");
  EXPECT_FALSE(dlg_.detailsBox()->isVisible());
  // Of the four lines the two marked -E are kept, with an empty line between them and no break
  // after the last.
  EXPECT_EQ(dlg_.LoadDetails(), "2 -E: first failure\r\n\r\n4 -E: second failure");
  // Taken while collapsed; the later size and position checks are measured against it.
  const QRect before = dlg_.geometry();

  Click(&dlg_, "details");
  EXPECT_TRUE(dlg_.expanded());
  EXPECT_TRUE(dlg_.detailsBox()->isVisible());
  EXPECT_EQ(dlg_.detailsButton()->text(), "Details <<");
  // The same text as LoadDetails returned, but the text box gives its line breaks back as a bare
  // newline.
  EXPECT_EQ(dlg_.detailsBox()->toPlainText(), "2 -E: first failure\n\n4 -E: second failure");
  EXPECT_EQ(dlg_.geometry().topLeft(), before.topLeft());
  EXPECT_EQ(dlg_.height(), before.height() + COperationFailedDlg::kGrowth);
  EXPECT_EQ(dlg_.width(), before.width());
  const QRect box = dlg_.detailsBox()->geometry();
  // The box must lie wholly below the message and inside the grown window, so neither covers the
  // other or is cut off.
  EXPECT_GT(box.top(), dlg_.messageText()->geometry().bottom());
  EXPECT_LE(box.bottom(), dlg_.height());

  // The log changes; the box keeps what it read and its place.
  WriteLog("PBX1", "9 -E: later\n");
  Click(&dlg_, "details");
  EXPECT_FALSE(dlg_.detailsBox()->isVisible());
  EXPECT_EQ(dlg_.detailsButton()->text(), "Details >>");
  EXPECT_EQ(dlg_.height(), before.height());
  Click(&dlg_, "details");
  EXPECT_EQ(dlg_.detailsBox()->geometry(), box);
  EXPECT_EQ(dlg_.detailsBox()->toPlainText(), "2 -E: first failure\n\n4 -E: second failure");
  // One load is counted although LoadDetails was called directly and the box was opened twice;
  // this is why the rewritten log does not show.
  EXPECT_EQ(dlg_.loads(), 1);
}

TEST_F(OperationFailedDlgTest, MovedWhileCollapsedItGrowsFromItsNewPlace) {
  dlg_.SetMessage("Could not attach UM1.", "UM1");
  dlg_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg_));
  dlg_.move(dlg_.pos() + QPoint(40, 30));
  // Lets the move event be handled, since windowRect() is expected to have followed the window.
  QTest::qWait(20);
  const QRect moved = dlg_.geometry();
  EXPECT_EQ(dlg_.windowRect(), moved);
  Click(&dlg_, "details");
  // Growing from a rectangle remembered at show time would make the window jump back by 40 and 30
  // pixels.
  EXPECT_EQ(dlg_.geometry().topLeft(), moved.topLeft());
  EXPECT_EQ(dlg_.height(), moved.height() + COperationFailedDlg::kGrowth);
  // No log at all.
  EXPECT_EQ(dlg_.detailsBox()->toPlainText(), "No details available.");
}

TEST_F(OperationFailedDlgTest, AReusedDialogStartsCollapsedAndReadsTheNewDSMsLog) {
  WriteLog("A1", "x -E: from A1\n");
  // The second line is over 3000 characters long and must arrive uncut.
  WriteLog("B1", "y -E: from B1\n" + std::string("z -E: ") + std::string(3000, 'q') + "\n");
  dlg_.SetMessage("Could not attach A1.", "A1");
  dlg_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg_));
  const int collapsedHeight = dlg_.height();
  Click(&dlg_, "details");
  dlg_.accept();  // closed expanded
  // The new message alone must collapse the dialog and drop the details of A1; no click does it.
  dlg_.SetMessage("Could not attach B1.", "B1");
  EXPECT_FALSE(dlg_.expanded());
  EXPECT_EQ(dlg_.height(), collapsedHeight);
  dlg_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg_));
  Click(&dlg_, "details");
  EXPECT_EQ(dlg_.detailsBox()->toPlainText().toStdString(),
            "y -E: from B1\n\nz -E: " + std::string(3000, 'q'));
  // One load per message: A1 and then B1.
  EXPECT_EQ(dlg_.loads(), 2);
  EXPECT_EQ(dlg_.height(), collapsedHeight + COperationFailedDlg::kGrowth);
}

}  // namespace
}  // namespace nim::varnel
