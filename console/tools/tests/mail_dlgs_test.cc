/*
 * Drives the two mail dialogs as a user would, with clicks and typed text, and checks the prompts
 * raised, the manual settings file and the calls that reach the fake configuration service. Each
 * dialog runs modally, so the steps are queued on a zero timer before exec() and run inside its
 * event loop. Those steps must end by closing the dialog, or exec() does not return. Service calls
 * pile up in one list across the dialogs of a test, so later expectations include the earlier
 * calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "mail_settings_dlg.h"
#include "mail_targets_dlg.h"
#include "mail_targets_setup.h"
#include "orb_session.h"
#include "recording_prompt.h"
#include "report_list.h"
#include "support/temp_dir.h"
#include "tools_fakes.h"
#include "varnel_client_doc.h"

namespace nim::varnel {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Fills in a manual target that passes validation. Manual mode is chosen first because the manual
// fields are disabled in Auto mode. The bar in the password is accepted, though one in the subject
// is refused: the record stores the password scrambled, so it cannot be taken for a separator.
void FillManual(CMailSettingsDlg& dlg) {
  dlg.manualRadio()->click();
  dlg.sslBox()->setChecked(true);
  dlg.Edit(1677)->setText("acct");
  dlg.Edit(1678)->setText("pw|1");
  dlg.Edit(1679)->setText("from@x.org");
  dlg.Edit(1676)->setText("25");
  dlg.Edit(1675)->setText("smtp.x.org");
  dlg.Edit(1683)->setText("msg");
  dlg.Edit(1682)->setText("subj");
  dlg.Edit(1680)->setText("a@b.org,c@d.org");
}

// Every test gets its own folder, so the manual file does not exist until a dialog writes it. dir_
// must stay declared before file_, whose initializer uses it.
class MailSettingsDlgTest : public ::testing::Test {
 protected:
  nim::test::TempDir dir_{"maildlg"};
  std::string file_ = dir_.File(kManualMailFileName);
  testing::RecordingPrompt prompt_;
};

TEST_F(MailSettingsDlgTest, NewTargetOpensInAutoWithTheDefaults) {
  CMailSettingsDlg dlg(prompt_, file_);
  dlg.fields.number = "4";
  dlg.newTarget = true;
  QTimer::singleShot(0, &dlg, [&] {
    EXPECT_TRUE(dlg.autoRadio()->isChecked());
    EXPECT_EQ(dlg.Edit(1231)->text(), "SMTP:");
    EXPECT_EQ(dlg.Edit(1232)->text(), "ZQM Administrator");
    EXPECT_EQ(dlg.Edit(1676)->text(), "25");
    EXPECT_EQ(dlg.messageTypeBox()->currentText(), "All");
    EXPECT_EQ(dlg.severityBox()->currentText(), "Error");
    EXPECT_EQ(dlg.deviceClassBox()->currentText(), "All");
    EXPECT_EQ(dlg.Edit(1237)->text(), "All");
    EXPECT_TRUE(dlg.Edit(1231)->isEnabled());
    EXPECT_FALSE(dlg.Edit(1675)->isEnabled());
    EXPECT_FALSE(dlg.sslBox()->isEnabled());
    EXPECT_EQ(dlg.Edit(1678)->echoMode(), QLineEdit::Password);
    // The first OK is refused and leaves the dialog open with one prompt recorded; the second,
    // with a full address, ends exec().
    QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);  // "SMTP:" alone
    EXPECT_TRUE(dlg.isVisible());
    dlg.Edit(1231)->setText("SMTP:ops@x.org");
    QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);
  });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "Invalid recipient email address specified");
  EXPECT_EQ(dlg.fields.recipientAddress, "SMTP:ops@x.org");
  // An Auto target lives in the service alone, so accepting it creates no manual file.
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(MailSettingsDlgTest, ManualTargetIsWrittenRefusedWithABarAndReadBack) {
  {
    CMailSettingsDlg dlg(prompt_, file_);
    dlg.fields.number = "4";
    dlg.newTarget = true;
    QTimer::singleShot(0, &dlg, [&] {
      FillManual(dlg);
      EXPECT_FALSE(dlg.Edit(1231)->isEnabled());
      EXPECT_TRUE(dlg.Edit(1675)->isEnabled());
      // The refusal must leave the other fields as typed, since only the subject is corrected
      // before the second OK.
      dlg.Edit(1682)->setText("sub|ject");
      QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);
      EXPECT_TRUE(dlg.isVisible());
      dlg.Edit(1682)->setText("subj");
      QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);
    });
    EXPECT_EQ(dlg.exec(), QDialog::Accepted);
    ASSERT_EQ(prompt_.asked.size(), 1u);
    EXPECT_EQ(prompt_.asked[0].text, "The field \"Subject\" cannot contain \"|\" or a line break.");
    EXPECT_EQ(dlg.fields.recipientName, "");
  }
  // A second dialog on the same file stands for reopening the target. It is given just the number
  // and an address, so the manual mode and the values checked below can come only from record 4 in
  // the file.
  CMailSettingsDlg again(prompt_, file_);
  again.fields.number = "4";
  again.fields.recipientAddress = "SMTP:";
  QTimer::singleShot(0, &again, [&] {
    EXPECT_TRUE(again.manualRadio()->isChecked());
    EXPECT_EQ(again.Edit(1678)->text(), "pw|1");
    EXPECT_EQ(again.Edit(1680)->text(), "a@b.org,c@d.org");
    EXPECT_TRUE(again.sslBox()->isChecked());
    // FillManual does not touch these two edits, and they come back empty.
    EXPECT_EQ(again.Edit(1686)->text(), "");
    EXPECT_EQ(again.Edit(1002)->text(), "");
    again.reject();
  });
  EXPECT_EQ(again.exec(), QDialog::Rejected);
}

TEST(MailTargetsDlgTest, ListsSendsAndCancels) {
  testing::MailTargetsSetup setup;
  auto& svc = setup.svc;
  auto& doc = setup.doc;
  auto& ports = setup.ports;
  // The targets are handed over as 2, 1 and listed as 1, 2. Type code 7 has no text of its own, so
  // target 2 shows "Unknown" in the second row.
  svc.servant.targets = {testing::MakeTarget(2, "b", 7), testing::MakeTarget(1, "a", 0)};
  {
    CMailTargetsDlg dlg(&doc, ports);
    EXPECT_EQ(dlg.windowTitle(), "Mail Notification Recipients");
    ASSERT_EQ(dlg.list()->RowCount(), 2);
    EXPECT_EQ(dlg.list()->Text(0, 0), "1");
    EXPECT_EQ(dlg.list()->Text(0, 3), "Information");
    EXPECT_EQ(dlg.list()->Text(1, 3), "Unknown");
    QTimer::singleShot(0, &dlg, [&] {
      dlg.list()->SelectRows({1});
      QTest::mouseClick(dlg.findChild<QPushButton*>("delete"), Qt::LeftButton);
      // The deletion changes the list at once but is held back from the service until OK, so after
      // Cancel the service has seen nothing but "List".
      EXPECT_EQ(dlg.list()->RowCount(), 1);
      QTest::mouseClick(dlg.findChild<QPushButton*>("cancel"), Qt::LeftButton);
    });
    EXPECT_EQ(dlg.exec(), QDialog::Rejected);
    EXPECT_THAT(svc.servant.calls, ElementsAre("List"));
  }
  {
    CMailTargetsDlg dlg(&doc, ports);
    QTimer::singleShot(0, &dlg, [&] { QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton); });
    EXPECT_EQ(dlg.exec(), QDialog::Accepted);
    // The second "List" comes from this dialog's constructor. OK without changes still sends a
    // set, an empty one.
    EXPECT_THAT(svc.servant.calls, ElementsAre("List", "List", "SetTargets []"));
  }
  {
    // Without a document: nothing loaded, nothing sent.
    CMailTargetsDlg dlg(nullptr, ports);
    EXPECT_EQ(dlg.list()->RowCount(), 0);
    dlg.accept();
    // The count stays at the three calls made by the two dialogs before.
    EXPECT_EQ(svc.servant.calls.size(), 3u);
  }
}

TEST(MailTargetsDlgTest, AddRunsTheSettingsDialog) {
  testing::MailTargetsSetup setup;
  auto& svc = setup.svc;
  auto& doc = setup.doc;
  auto& ports = setup.ports;
  svc.servant.targets = {testing::MakeTarget(1, "a"), testing::MakeTarget(2, "b"), testing::MakeTarget(5, "e")};
  CMailTargetsDlg dlg(&doc, ports);
  // Clicking "add" blocks in the settings dialog's own event loop, so the inner timer has to be
  // queued before that click; queued after it, nothing would fill or close the settings dialog.
  QTimer::singleShot(0, &dlg, [&] {
    // The settings dialog opens modal on top; fill it once it shows.
    QTimer::singleShot(0, &dlg, [&] {
      auto* settings = dynamic_cast<CMailSettingsDlg*>(QApplication::activeModalWidget());
      ASSERT_NE(settings, nullptr);
      FillManual(*settings);
      settings->severityBox()->setEditText("Warning");
      QTest::mouseClick(settings->findChild<QPushButton*>("ok"), Qt::LeftButton);
    });
    QTest::mouseClick(dlg.findChild<QPushButton*>("add"), Qt::LeftButton);
    EXPECT_EQ(dlg.list()->RowCount(), 4);
    // The highest number in use is 5, so the new target gets 6. Its name column is empty, which
    // marks a manual target.
    EXPECT_EQ(dlg.list()->Text(3, 0), "6");
    EXPECT_EQ(dlg.list()->Text(3, 2), "");
    QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);
  });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  // The three targets that were loaded and left alone are not sent again.
  EXPECT_THAT(svc.servant.calls, ElementsAre("List", "SetTargets [6]"));
  ASSERT_EQ(svc.servant.targets.size(), 4u);
  EXPECT_EQ(svc.servant.targets[3].severity, 1);
  EXPECT_STREQ(svc.servant.targets[3].recipientName.in(), "");
  MailSettingsFields back;
  // The number selects the record, so it must be set before reading.
  back.number = "6";
  ReadManualRecord(ports.manualFile, &back);
  EXPECT_EQ(back.account, "acct");
}

}  // namespace
}  // namespace nim::varnel
