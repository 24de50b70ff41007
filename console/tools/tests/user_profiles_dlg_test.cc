/*
 * Drives the user profile dialogs through their real widgets against an in-memory security
 * service. The rights lines are set before a dialog is built, because its constructor decides what
 * to hide. Since exec() blocks, each test that runs a dialog queues its typing and clicks with a
 * zero timer beforehand, and they run once the dialog's event loop turns. The results are then
 * read from the recorded prompts, the calls the service received and the dialog's own fields.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "recording_prompt.h"
#include "rights.h"
#include "tools_fakes.h"
#include "user_profiles_dlg.h"

namespace nim::varnel {
namespace {

using ::testing::ElementsAre;

// The table is shared by the whole process, so these lines outlast the test that sets them. A test
// that depends on rights has to set its own.
void SetRights(const std::vector<std::string>& lines) {
  CSecurityRights& table = CSecurityRights::Instance();
  DefineRights(table);
  ApplyRightLines(table, lines);
}

// The profiles are stored with bob first, while the dialog sorts by name: amy is row 0 and bob is
// row 1.
class UserProfilesDlgTest : public ::testing::Test {
 protected:
  UserProfilesDlgTest() {
    svc_.servant.AddProfile("bob", {"B=1"});
    svc_.servant.AddProfile("amy", {"Z=0", "A=1"});
  }
  UserProfilesPorts Ports() {
    UserProfilesPorts ports;
    ports.securityMgr = svc_.ref.in();
    ports.prompt = &prompt_;
    return ports;
  }
  testing::ServedSecurityMgr svc_;
  testing::RecordingPrompt prompt_;
};

TEST_F(UserProfilesDlgTest, ListWithoutProfileRightShowsAccessNotAuthorized) {
  SetRights({"SEC.ULIST=1", "SEC.PROFILE=0", "SEC.ADDUSER=1", "SEC.DELUSER=1", "SEC.CHGPWD=1"});
  CUserProfilesDlg dlg(Ports());
  EXPECT_FALSE(dlg.userList()->isHidden());
  EXPECT_EQ(dlg.userList()->count(), 2);
  EXPECT_TRUE(dlg.profileText()->isHidden());
  // These three buttons vanish although their own rights are granted, because losing the profile
  // text hides them too.
  for (int id : {1198, 1199, 1202}) EXPECT_TRUE(dlg.button(id)->isHidden()) << id;
  EXPECT_FALSE(dlg.notAuthorizedLabel()->isHidden());
  EXPECT_EQ(dlg.notAuthorizedLabel()->text(), "Access Not Authorized.");
}

TEST_F(UserProfilesDlgTest, ProfileWithoutListRightHidesTheListAndEditsTheFirstUser) {
  SetRights({"SEC.ULIST=0", "SEC.PROFILE=1", "SEC.ADDUSER=1", "SEC.DELUSER=1", "SEC.CHGPWD=1"});
  CUserProfilesDlg dlg(Ports());
  EXPECT_TRUE(dlg.userList()->isHidden());
  EXPECT_TRUE(dlg.notAuthorizedLabel()->isHidden());
  // With the list hidden, the model's initial selection stays on amy. Her stored Z=0, A=1 appear
  // sorted, one to a line.
  EXPECT_EQ(dlg.profileText()->toPlainText(), "A=1\nZ=0\n");
  QTimer::singleShot(0, &dlg, [&] {
    dlg.profileText()->setPlainText("A=1\n\nno equals\n");
    QTest::mouseClick(dlg.button(1200), Qt::LeftButton);
  });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  // The blank line is dropped and a line without "=" is sent as typed. The two spaces surround
  // amy's empty password, and bob, who was not edited, is not sent.
  EXPECT_THAT(svc_.servant.calls, ElementsAre("add amy  A=1 no equals"));
}

TEST_F(UserProfilesDlgTest, CancelSendsNothing) {
  SetRights({"SEC.ULIST=1", "SEC.PROFILE=1", "SEC.ADDUSER=1", "SEC.DELUSER=1", "SEC.CHGPWD=1"});
  CUserProfilesDlg dlg(Ports());
  QTimer::singleShot(0, &dlg, [&] {
    dlg.profileText()->setPlainText("X=1");
    // Moving to row 1 leaves amy's edit pending in the model, so both an edit and a deletion are
    // waiting when Cancel is pressed.
    dlg.userList()->setCurrentRow(1);
    QTest::mouseClick(dlg.button(1199), Qt::LeftButton);  // delete bob
    QTest::mouseClick(dlg.findChild<QPushButton*>("cancel"), Qt::LeftButton);
  });
  EXPECT_EQ(dlg.exec(), QDialog::Rejected);
  EXPECT_EQ(prompt_.asked.back().text, "Delete bob?");
  EXPECT_EQ(dlg.userList()->count(), 1);
  EXPECT_TRUE(svc_.servant.calls.empty());
}

TEST_F(UserProfilesDlgTest, AFailedListingClosesTheDialog) {
  svc_.servant.listFault = nim::test::FakeFault::kCommFailure;
  // No rights are set here, because the constructor returns before applying them when the listing
  // fails.
  CUserProfilesDlg dlg(Ports());
  EXPECT_TRUE(dlg.loadFailed());
  // Nothing is queued to close the dialog: exec() returns at once without showing it.
  EXPECT_EQ(dlg.exec(), QDialog::Rejected);
  EXPECT_EQ(prompt_.asked.at(0).text, "Error connecting to Security service: the service stopped");
}

TEST(AddUserDlgTest, PasswordIsMaskedAndTheChecksKeepItOpen) {
  testing::RecordingPrompt prompt;
  CAddUserDlg dlg(prompt, {"amy"});
  EXPECT_EQ(dlg.passwordEdit()->echoMode(), QLineEdit::Password);
  // A refused OK leaves the event loop running, so one queued function can go through all four
  // attempts in turn.
  QTimer::singleShot(0, &dlg, [&] {
    QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);  // no name
    dlg.userEdit()->setText("amy");
    QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);  // no password
    dlg.passwordEdit()->setText("pw");
    QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);  // in use
    // IsNameInUse looks at entry, which the OK click just above filled from the fields.
    EXPECT_TRUE(dlg.IsNameInUse());
    // Names are compared with case, so "Amy" is free although "amy" is taken.
    dlg.userEdit()->setText("Amy");
    dlg.superuserBox()->setChecked(true);
    QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);
  });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  // Three refusals and one success: the accepted attempt shows no prompt.
  ASSERT_EQ(prompt.asked.size(), 3u);
  EXPECT_EQ(prompt.asked[0].text, "Please provide a user name!");
  EXPECT_EQ(prompt.asked[1].text, "Please provide a password!");
  EXPECT_EQ(prompt.asked[2].text, "The selected name is in use. Try another!");
  EXPECT_EQ(prompt.asked[2].caption, "Error!");
  EXPECT_EQ(dlg.entry.user, "Amy");
  EXPECT_TRUE(dlg.entry.superuser);
}

TEST(PasswordDlgTest, BothFieldsMaskedAndAnEmptyNewPasswordRefused) {
  testing::RecordingPrompt prompt;
  CPasswordDlg dlg(prompt);
  EXPECT_EQ(dlg.currentEdit()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dlg.newEdit()->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(dlg.currentEdit()->text().isEmpty());
  QTimer::singleShot(0, &dlg, [&] {
    QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);
    // The empty password was refused, so the dialog is still open for the second attempt.
    EXPECT_TRUE(dlg.isVisible());
    dlg.newEdit()->setText("n3w");
    QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);
  });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  ASSERT_EQ(prompt.asked.size(), 1u);
  EXPECT_EQ(prompt.asked[0].text, "Please provide a password!");
  EXPECT_EQ(dlg.newPassword, "n3w");
}

}  // namespace
}  // namespace nim::varnel
