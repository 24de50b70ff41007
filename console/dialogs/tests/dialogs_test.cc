/*
 * Drives small Qt dialogs and the table that switches buttons by right, reading results through
 * the real widgets. The dialog tests queue their clicks and checks with WhenShown before calling
 * exec, since exec blocks until the dialog closes, and look at the stored answers afterwards. The
 * rights test needs no loop: it applies prefixes to a bare page of numbered buttons. The main at
 * the end prepares the platform, a runtime directory and the application before a test builds a
 * widget.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <functional>
#include <map>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "admin_connection_dlg.h"
#include "apply_rights.h"
#include "detach_dsm_dlg.h"
#include "last_run_info_dlg.h"
#include "support/runtime_dir.h"

namespace nim::varnel {
namespace {

// Runs `act` once the dialog's modal loop has started.
void WhenShown(QDialog& dlg, std::function<void()> act) {
  // A zero timer fires when an event loop next turns, here the one exec starts, so it must be
  // queued first. With the dialog as context, the call is dropped if the dialog dies earlier.
  QTimer::singleShot(0, &dlg, [&dlg, act] {
    EXPECT_TRUE(dlg.isVisible());
    act();
  });
}

TEST(DetachDSMDlg, CancelAfterTickingQueueIsNotConfirmed) {
  CDetachDSMDlg dlg;
  dlg.SetLabel("PBX1");
  WhenShown(dlg, [&] {
    dlg.findChild<QCheckBox*>()->setChecked(true);
    QTest::mouseClick(dlg.findChild<QPushButton*>("cancel"), Qt::LeftButton);
  });
  EXPECT_EQ(dlg.exec(), QDialog::Rejected);
  EXPECT_FALSE(dlg.confirmed());
  // The tick outlives the cancel, so a caller must test confirmed() before acting on the flag.
  EXPECT_EQ(dlg.queueAtRouter(), 1);
}

TEST(DetachDSMDlg, LongNameIsShownWholeAndConfirmedWithItsFlag) {
  const std::string name(40, 'D');
  CDetachDSMDlg dlg;
  dlg.SetLabel(name);
  EXPECT_EQ(dlg.windowTitle(), "Detach DSM?");
  WhenShown(dlg, [&] {
    EXPECT_EQ(dlg.findChild<QLabel*>()->text().toStdString(), name);
    dlg.findChild<QCheckBox*>()->setChecked(true);
    QTest::mouseClick(dlg.findChild<QPushButton*>("detach"), Qt::LeftButton);
  });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  EXPECT_TRUE(dlg.confirmed());
  EXPECT_EQ(dlg.queueAtRouter(), 1);
}

TEST(DetachDSMDlg, EscapeIsCancel) {
  CDetachDSMDlg dlg;
  dlg.SetLabel("UM1");
  WhenShown(dlg, [&] { QTest::keyClick(&dlg, Qt::Key_Escape); });
  EXPECT_EQ(dlg.exec(), QDialog::Rejected);
  EXPECT_FALSE(dlg.confirmed());
  EXPECT_EQ(dlg.queueAtRouter(), 0);
}

TEST(LastRunInfoDlg, ShowsTheCallersTexts) {
  CLastRunInfoDlg dlg;
  dlg.lastRun = "12/12/2026 10:00:00";
  dlg.lastResults = "Success";
  WhenShown(dlg, [&] {
    QStringList shown;
    for (auto* e : dlg.findChildren<QLineEdit*>()) shown << e->text();
    EXPECT_TRUE(shown.contains("12/12/2026 10:00:00"));
    EXPECT_TRUE(shown.contains("Success"));
    dlg.accept();
  });
  dlg.exec();
  EXPECT_EQ(dlg.windowTitle(), "Last Run Info");
}

TEST(AdminConnectionDlg, OkTakesTheEditedHost) {
  CAdminConnectionDlg dlg;
  std::string host = "oldhost";
  WhenShown(dlg, [&] {
    EXPECT_EQ(dlg.markerEdit()->text(), "ZQM:Server");
    EXPECT_FALSE(dlg.markerEdit()->isEnabled());
    dlg.hostEdit()->setText("newhost");
    dlg.accept();
  });
  EXPECT_TRUE(dlg.Run(&host, "ZQM:Server"));
  EXPECT_EQ(host, "newhost");
}

TEST(ApplyRights, SePrefixTouchesOnlyTheSixEngineControls) {
  CSecurityRights table;
  DefineRights(table);
  // With this one line applied, the SE pass leaves 1001 enabled and disables the other five engine
  // buttons.
  ApplyRightLines(table, {"SE.LIFE.ACTIVATE=1"});
  QWidget page;
  std::map<int, QPushButton*> buttons;
  for (int id : {1001, 1002, 1003, 1004, 1031, 1005, 1013, 1019}) {
    buttons[id] = new QPushButton(&page);
    buttons[id]->setProperty("controlId", id);
  }
  auto* plain = new QPushButton(&page);
  ApplyRights("SE", &page, table);
  EXPECT_TRUE(buttons[1001]->isEnabled());
  for (int id : {1002, 1003, 1004, 1031, 1005}) EXPECT_FALSE(buttons[id]->isEnabled()) << id;
  EXPECT_TRUE(buttons[1013]->isEnabled());
  EXPECT_TRUE(buttons[1019]->isEnabled());
  EXPECT_TRUE(plain->isEnabled());

  // A second pass on the same page adds to the first: 1013 goes off now, though SE left it alone.
  ApplyRights("DSM", &page, table);
  EXPECT_FALSE(buttons[1013]->isEnabled());
  EXPECT_TRUE(buttons[1019]->isEnabled());  // DSM.LIFE.RUNALL, allowed when unnamed
  // A null page must simply be survived; no expectation follows.
  ApplyRights("SE", nullptr, table);
}

}  // namespace
}  // namespace nim::varnel

int main(int argc, char** argv) {
  // Qt picks its platform plugin while QApplication is constructed, so the default must be set
  // before that. A value already in the environment wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const nim::test::ScopedRuntimeDir runtime;
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
