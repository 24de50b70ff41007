// Screenshots of the tools' windows, taken on a real X server (run under
// xvfb-run with the xcb platform) and saved for a person to look at.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScreen>
#include <QTest>

#include "event_scheduling_dlg.h"
#include "mail_settings_dlg.h"
#include "mail_targets_dlg.h"
#include "mail_targets_setup.h"
#include "orb_session.h"
#include "protocol/text_scrambler.h"
#include "recording_prompt.h"
#include "ref_data_dlg.h"
#include "report_list.h"
#include "rights.h"
#include "scheduler_fakes.h"
#include "support/temp_dir.h"
#include "tools_fakes.h"
#include "user_profiles_dlg.h"
#include "varnel_client_doc.h"

namespace nim::varnel {
namespace {

// A failed ASSERT_TRUE leaves only this function, so the calling test carries on with its next
// step and is still marked as failed.
void Capture(QWidget& window, const QString& name) {
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Exposure only says that the window is on screen. This wait keeps the event loop turning for
  // 200 ms so that pending paints can land before the grab.
  QTest::qWait(200);
  QImage image = window.screen()->grabWindow(window.winId()).toImage();
  // Grabbing from the screen can yield a null pixmap. The widget then renders itself instead,
  // which gives its contents without relying on the screen.
  if (image.isNull()) image = window.grab().toImage();
  EXPECT_GE(image.width(), 200);
  EXPECT_GE(image.height(), 100);
  // mkpath makes missing parent folders and succeeds if the folder exists. QImage::save does not
  // create folders, so this has to come first.
  QDir().mkpath(VARNEL_SCREENSHOTS);
  const QString path = QString(VARNEL_SCREENSHOTS) + "/" + name + ".png";
  EXPECT_TRUE(image.save(path)) << path.toStdString();
  window.hide();
}

// Grants every defined right in the process-wide table, turning a name such as "REF.TOP" into the
// line "REF.TOP=1". DefineRights has to run before GetNames, which lists what is defined. Call
// this before building a dialog, since CUserProfilesDlg reads the rights in its constructor.
void AllowAll() {
  CSecurityRights& table = CSecurityRights::Instance();
  DefineRights(table);
  std::vector<std::string> names;
  table.GetNames(&names);
  for (std::string& name : names) name += "=1";
  ApplyRightLines(table, names);
}

// Event Scheduling whose events could not be listed: the "Not loaded" line
// over the empty tree.
TEST(ToolsScreenshot, EventSchedulingNotLoaded) {
  AllowAll();
  testing::ServedEventsConfigMgr config;
  config.servant.AddDsm("WOLVIN_B", "B.ini");
  testing::ServedScheduler scheduler;
  // The fault is scripted before the dialog is built, because the note is checked straight after
  // construction.
  scheduler.servant.listFault = nim::test::FakeFault::kCommFailure;
  testing::RecordingPrompt prompt;
  EventSchedulingPorts ports;
  ports.configMgr = config.ref.in();
  ports.scheduler = scheduler.ref.in();
  ports.prompt = &prompt;
  CEventSchedulingDlg dialog(ports);
  EXPECT_FALSE(dialog.loadNote()->isHidden());
  Capture(dialog, "varnel_event_scheduling_not_loaded");
}

TEST(ToolsScreenshot, RefData) {
  AllowAll();
  testing::ServedConfigMgr svc;
  svc.servant.refData[{"PBX", "COS", "1"}] = "Standard";
  svc.servant.refData[{"PBX", "COS", "2"}] = "Executive";
  svc.servant.refData[{"VM", "Site", "Berlin"}] = "ber-vm-01";
  testing::RecordingPrompt prompt;
  CRefDataDlg list(svc.ref.in(), prompt);
  // Makes the second row current so that the picture shows a selection.
  list.list()->setCurrentIndex(list.list()->model()->index(1, 0));
  Capture(list, "ref_data_dlg");
  CRefDataEditorDlg editor(prompt);
  editor.entry = {"PBX", "COS", "2", "Executive"};
  Capture(editor, "ref_data_editor_dlg");
}

TEST(ToolsScreenshot, UserProfiles) {
  AllowAll();
  testing::ServedSecurityMgr svc;
  // Stored before the dialog exists, since its constructor reads the list. The mix of "=1" and
  // "=0" lines belongs to "operator", but the picture opens on "admin", which sorts first.
  svc.servant.AddProfile("operator", {"REF.TOP=1", "DSM.LIFE.SYNC=1", "SEC.TOP=0", "CFG.EXPORT=1"});
  svc.servant.AddProfile("admin", {"SEC.TOP=1", "SEC.ULIST=1", "SEC.PROFILE=1"});
  testing::RecordingPrompt prompt;
  UserProfilesPorts ports;
  ports.securityMgr = svc.ref.in();
  ports.prompt = &prompt;
  CUserProfilesDlg profiles(ports);
  Capture(profiles, "user_profiles_dlg");
  CAddUserDlg add(prompt, {"admin"});
  // The fields are filled without pressing OK, so the name and password checks do not run.
  add.userEdit()->setText("clerk");
  add.passwordEdit()->setText("secret");
  Capture(add, "add_user_dlg");
  CPasswordDlg password(prompt);
  password.newEdit()->setText("n3w");
  Capture(password, "password_dlg");
}

TEST(ToolsScreenshot, MailTargetsAndManualSettings) {
  testing::MailTargetsSetup setup;
  auto& svc = setup.svc;
  auto& prompt = setup.prompt;
  auto& doc = setup.doc;
  auto& ports = setup.ports;
  svc.servant.targets = {testing::MakeTarget(1, "ops", -1, 1), testing::MakeTarget(2, "dsm-team", 2, 2),
                         testing::MakeTarget(5, "", 0, 3)};
  // MakeTarget builds the address from the name, so the empty name gave "@example.org". The row is
  // changed here to hold a bare "SMTP:".
  svc.servant.targets[2].address = "SMTP:";
  CMailTargetsDlg targets(&doc, ports);
  Capture(targets, "mail_targets_dlg");

  MailSettingsFields manual;
  manual.number = "5";
  manual.mode = MailMode::kManual;
  manual.useSSL = true;
  manual.account = "nimbrel";
  manual.password = "secret";
  manual.fromAddress = "nimbrel@example.org";
  manual.mailPort = "587";
  manual.mailServer = "smtp.example.org";
  manual.message = "Nimbrel reports a problem.";
  manual.subject = "Nimbrel alert";
  manual.toAddresses = "ops@example.org,lead@example.org";
  // The record must be on disk before the dialog is built on the same path. Both the record and
  // the dialog's fields use number "5".
  ASSERT_TRUE(WriteManualRecord(ports.manualFile, manual));
  CMailSettingsDlg settings(prompt, ports.manualFile);
  settings.fields.number = "5";
  settings.fields.recipientAddress = "SMTP:";
  settings.fields.messageType = "Informational";
  settings.fields.severity = "Severe";
  settings.fields.deviceClass = "All";
  settings.fields.deviceId = "All";
  Capture(settings, "mail_settings_dlg_manual");
  // The fields set above name no mode, so a checked manual button is expected to come from the
  // stored record.
  EXPECT_TRUE(settings.manualRadio()->isChecked());
}

}  // namespace
}  // namespace nim::varnel
