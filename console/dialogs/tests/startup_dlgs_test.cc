/*
 * Tests the dialogs for naming a new configuration and for logging in. Most tests queue their
 * typing and clicks on a timer before exec, which blocks until the dialog closes; the length test
 * shows the dialog and accepts it directly. Refusals are collected by a recording prompt, and the
 * accepted texts are read from the dialog's public fields.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "new_config_dlg.h"
#include "recording_prompt.h"
#include "startup_dlgs.h"

namespace nim::varnel {
namespace {

TEST(NewConfigDlg, RefusesEmptyAndTakenNamesAndAcceptsAnotherCase) {
  testing::RecordingPrompt prompt;
  CNewConfigDlg dlg(prompt);
  dlg.namesInUse = {"Main", "Backup"};
  EXPECT_EQ(dlg.windowTitle(), "New Configuration");
  // Three attempts in one run: an empty name, a taken one and a free one. The first two must leave
  // the dialog open for the next.
  QTimer::singleShot(0, &dlg, [&] {
    auto* ok = dlg.findChild<QPushButton*>("ok");
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_TRUE(dlg.isVisible());
    dlg.nameEdit()->setText("Main");
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_TRUE(dlg.isVisible());
    // Names are compared with case, so main is free although Main is in use.
    dlg.nameEdit()->setText("main");
    QTest::mouseClick(ok, Qt::LeftButton);
  });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  EXPECT_EQ(dlg.name, "main");
  // One prompt for each refusal, in click order, and none for the accepted name.
  ASSERT_EQ(prompt.asked.size(), 2u);
  EXPECT_EQ(prompt.asked[0].text, "You must supply a new Configuration name!");
  EXPECT_EQ(prompt.asked[0].caption, "Error!");
  EXPECT_EQ(prompt.asked[1].text, "The specified name is in use, choose another!");
  EXPECT_EQ(prompt.asked[1].caption, "Error!");
}

TEST(NewConfigDlg, TakesNoThirtyFirstCharacter) {
  testing::RecordingPrompt prompt;
  CNewConfigDlg dlg(prompt);
  dlg.show();
  dlg.nameEdit()->setFocus();
  // Sends real key presses, since the limit concerns typing: the 31st x is dropped and no prompt
  // is involved.
  QTest::keyClicks(dlg.nameEdit(), QString(31, 'x'));
  EXPECT_EQ(dlg.nameEdit()->text().size(), 30);
  dlg.accept();
  EXPECT_EQ(dlg.name, std::string(30, 'x'));
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST(LoginDlg, ShowsThePresetHostAndHidesThePassword) {
  CLoginDlg dlg;
  // Set before exec, as the host field is expected to show it when the dialog opens.
  dlg.host = "adminhost";
  EXPECT_EQ(dlg.windowTitle(), "Vellmar Nimbrel Administrator Login");
  QTimer::singleShot(0, &dlg, [&] {
    EXPECT_EQ(dlg.hostEdit()->text(), "adminhost");
    EXPECT_EQ(dlg.passwordEdit()->echoMode(), QLineEdit::Password);
    dlg.hostEdit()->setText("otherhost");
    dlg.userEdit()->setText("admin");
    dlg.passwordEdit()->setText("pw");
    QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);
  });
  ASSERT_EQ(dlg.exec(), QDialog::Accepted);
  EXPECT_EQ(dlg.host, "otherhost");
  EXPECT_EQ(dlg.userName, "admin");
  EXPECT_EQ(dlg.password, "pw");

  CLoginDlg cancelled;
  cancelled.host = "h";
  QTimer::singleShot(0, &cancelled, [&] {
    cancelled.userEdit()->setText("typed");
    QTest::mouseClick(cancelled.findChild<QPushButton*>("cancel"), Qt::LeftButton);
  });
  EXPECT_EQ(cancelled.exec(), QDialog::Rejected);
  // Typed text reaches userName only through OK, so after a cancel it is still empty.
  EXPECT_EQ(cancelled.userName, "");
}

}  // namespace
}  // namespace nim::varnel
