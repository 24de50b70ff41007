// Screenshots of the console's start-up windows and main frame, taken on a
// real X server (run under xvfb-run with the xcb platform) and saved for a
// person to look at.
#include <gtest/gtest.h>

#include <QDir>
#include <QHash>
#include <QImage>
#include <QLineEdit>
#include <QScreen>
#include <QTest>

#include "client_view.h"
#include "dsm_commands.h"
#include "giving_up_waiter.h"
#include "orb_session.h"
#include "remote_call.h"
#include "main_frame.h"
#include "new_config_dlg.h"
#include "qt_app_ports.h"
#include "recording_prompt.h"
#include "report_list.h"
#include "scripted_admin.h"
#include "admin_sheet.h"
#include "startup_dlgs.h"
#include "operation_failed_dlg.h"
#include "support/temp_dir.h"
#include "sync_dsm_dlg.h"
#include "relay_messages_dlg.h"
#include "call_wait_dlg.h"
#include "gui_thread_prompt.h"
#include "qt_ports.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <thread>

#include <QListWidget>
#include <QPushButton>
#include <fstream>

namespace nim::varnel {
namespace {

// Waits for the window to be exposed, gives it 200 ms more to paint, then saves what the screen
// shows as <name>.png in VARNEL_SCREENSHOTS. A missed exposure or a failed save marks the test as
// failed but does not end it, so the caller still gets an image to hand to ExpectPicture.
QImage Capture(QWidget& window, const QString& name) {
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::qWait(200);
  QImage image = window.screen()->grabWindow(window.winId()).toImage();
  // The screen grab can come back null; grab() renders the widget itself instead, without the
  // screen.
  if (image.isNull()) image = window.grab().toImage();
  // mkpath also succeeds when the folder is there already. A folder that can't be made shows up as
  // the failed save below.
  QDir().mkpath(VARNEL_SCREENSHOTS);
  const QString path = QString(VARNEL_SCREENSHOTS) + "/" + name + ".png";
  EXPECT_TRUE(image.save(path)) << path.toStdString();
  return image;
}

// The share of sampled pixels that have the picture's commonest colour.
double CommonestShare(const QImage& image) {
  // Every second pixel in both directions is counted, about a quarter of the picture, which is
  // enough to tell a painted window from a blank one.
  QHash<QRgb, int> counts;
  int total = 0;
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) {
      ++counts[image.pixel(x, y)];
      ++total;
    }
  }
  int most = 0;
  for (int n : counts) most = std::max(most, n);
  // An empty image has nothing to count. Answering 1.0 avoids the division by zero and fails the
  // caller's check, since 1.0 is below neither 0.97 nor 0.995. With 90 of 100 samples in one
  // colour the result is 0.9.
  return total ? 1.0 * most / total : 1.0;
}

// `maxShare`: a window of one short text on its background is mostly background.
void ExpectPicture(const QImage& image, int minWidth, int minHeight, double maxShare = 0.97) {
  EXPECT_GE(image.width(), minWidth);
  EXPECT_GE(image.height(), minHeight);
  EXPECT_LT(CommonestShare(image), maxShare) << "the picture is (nearly) one colour";
}

TEST(VarnelScreenshot, LoginDialog) {
  CLoginDlg dialog(&ConsoleBitmap(1632));
  dialog.host = "adminhost";
  dialog.userName = "operator";
  dialog.password = "secret";
  dialog.show();
  ExpectPicture(Capture(dialog, "varnel_login_dialog"), 300, 120);
}

TEST(VarnelScreenshot, StartupWindows) {
  // Each window is hidden before the next is captured, because Capture reads the screen and an
  // overlapping window could end up in the picture.
  CLoadingDlg loading;
  loading.show();
  // This window is almost all background, so the limit is raised from 0.97 to 0.995; a picture of
  // one colour still fails.
  ExpectPicture(Capture(loading, "varnel_loading"), 200, 50, 0.995);
  loading.hide();
  CSplashDlg splash(&ConsoleBitmap(170));
  // There is no show() for the splash. Capture expects an exposed window, so the test relies on
  // the constructor having shown it.
  ExpectPicture(Capture(splash, "varnel_splash"), 400, 240);
  splash.hide();
  CAboutDlg about(&ConsoleBitmap(170));
  about.show();
  ExpectPicture(Capture(about, "varnel_about"), 400, 240);
  about.hide();
  testing::RecordingPrompt prompt;
  CNewConfigDlg config(prompt);
  config.show();
  config.nameEdit()->setText("Main_copy");
  ExpectPicture(Capture(config, "varnel_new_configuration"), 150, 80);
}

TEST(VarnelScreenshot, MainFrame) {
  testing::RecordingPrompt prompt;
  CMainFrame frame(prompt, &ConsoleBitmap(128), FrameHooks());
  auto* view = new CGWClientView;
  frame.SetView(view, view);
  frame.FixSize();
  frame.show();
  ExpectPicture(Capture(frame, "varnel_main_frame"), 600, 400);
}

// The main view over scripted managers: both pages with their lists filled.
TEST(VarnelScreenshot, MainView) {
  testing::ServedAdmin admin;
  // Definitions come from the configuration manager and activity from the device manager. SE2 is
  // defined but not active, so the two engine rows differ in the picture.
  admin.config->definedSE = {testing::MakeSE("SE1", "adminhost", "Main"), testing::MakeSE("SE2", "standby", "Spare")};
  admin.device->activeSE = {"SE1"};
  admin.config->definedDS = {testing::MakeDSM("WOLVIN_A", 0, "Korvath PBX", "PbxMain", "Switch room 2"),
                             testing::MakeDSM("WOLVIN_B", 0, "Vomax", "VmMain", "Voice mail"),
                             testing::MakeDSM("WOLVIN_L", 0, "LDAP", "LdapMain", "Directory"),
                             testing::MakeDSM("WOLVIN_T", 0, "Vomax", "VmTest", "Test system"),
                             testing::MakeDSM("WOLVIN_X", 0, "Korvath PBX", "PbxOld", "Retired")};
  // The mix of running, detached and deviceError puts different states into one picture of the
  // list.
  admin.device->activeDS = {{"WOLVIN_A", Nim::running}, {"WOLVIN_B", Nim::running}, {"WOLVIN_L", Nim::running},
                            {"WOLVIN_T", Nim::detached}, {"WOLVIN_X", Nim::deviceError}};
  testing::RecordingPrompt prompt;
  ViewPorts ports;
  ports.prompt = &prompt;
  ports.connected = [] { return true; };
  ports.services = admin.Services();
  ports.sePicture = &ConsoleBitmap(168);
  // No ORB takes the callback servant over here, so the reference handed in is dropped at once.
  ports.registerCallback = [](ServiceCB_i* servant) { servant->_remove_ref(); };
  CMainFrame frame(prompt, &ConsoleBitmap(128), FrameHooks());
  auto* view = new CGWClientView(std::move(ports));
  frame.SetView(view, view);
  frame.FixSize();
  frame.show();
  // The lists are filled by now without an explicit load. The fatal checks stop the test before it
  // selects rows that do not exist.
  ASSERT_EQ(view->seList()->RowCount(), 2);
  ASSERT_EQ(view->dsmList()->RowCount(), 5);
  view->seList()->SelectRows({0});
  ExpectPicture(Capture(frame, "varnel_main_view_engines"), 600, 400);
  // The engines' page is the one shown first; index 1 is the page with the DSM list.
  view->sheet()->setCurrentIndex(1);
  view->dsmList()->SelectRows({1, 2});
  ExpectPicture(Capture(frame, "varnel_main_view_dsms"), 600, 400);
  // An empty record means that filling and showing both pages raised no box.
  EXPECT_TRUE(prompt.asked.empty());
}

// The main view after a File, Restart whose loads did not come: both pages
// keep the rows loaded before, reading "Unknown", under their "Not loaded"
// line.
TEST(VarnelScreenshot, MainViewNotLoaded) {
  testing::ServedAdmin admin;
  admin.config->definedSE = {testing::MakeSE("SE1", "adminhost", "Main"), testing::MakeSE("SE2", "standby", "Spare")};
  admin.device->activeSE = {"SE1"};
  admin.config->definedDS = {testing::MakeDSM("WOLVIN_A", 0, "Korvath PBX", "PbxMain", "Switch room 2"),
                             testing::MakeDSM("WOLVIN_B", 0, "Vomax", "VmMain", "Voice mail"),
                             testing::MakeDSM("WOLVIN_L", 0, "LDAP", "LdapMain", "Directory")};
  // WOLVIN_L is defined but has no entry here, and WOLVIN_B is busy, so the rows start out with
  // unlike states before the failed reload.
  admin.device->activeDS = {{"WOLVIN_A", Nim::running}, {"WOLVIN_B", Nim::busy}};
  testing::RecordingPrompt prompt;
  ViewPorts ports;
  ports.prompt = &prompt;
  ports.connected = [] { return true; };
  ports.services = admin.Services();
  ports.sePicture = &ConsoleBitmap(168);
  ports.registerCallback = [](ServiceCB_i* servant) { servant->_remove_ref(); };
  CMainFrame frame(prompt, &ConsoleBitmap(128), FrameHooks());
  auto* view = new CGWClientView(std::move(ports));
  frame.SetView(view, view);
  frame.FixSize();
  frame.show();
  // The first load must have worked, or there would be no earlier rows for the failed reload to
  // keep.
  ASSERT_EQ(view->seList()->RowCount(), 2);
  // File, Restart, and the operator stops waiting for the engines' list.
  testing::GivingUpWaiter waiter;
  SetCallWaiter(&waiter);
  {
    // Holding the manager's lock keeps it from answering, so the call is still pending when the
    // waiter gives up. The lock goes at the end of the block, which lets the abandoned call finish
    // later.
    std::lock_guard<std::mutex> held(admin.config->lock);
    view->OnInitialUpdate();
  }
  // The waiter is a local object and is set for the whole process, so it is taken out before it
  // can dangle or give up on later calls.
  SetCallWaiter(nullptr);
  ASSERT_EQ(view->seList()->RowCount(), 2);
  // Column 3 holds the engine's status.
  EXPECT_EQ(view->seList()->Text(0, 3), "Unknown");
  ExpectPicture(Capture(frame, "varnel_main_view_engines_not_loaded"), 600, 400);
  view->sheet()->setCurrentIndex(1);
  ExpectPicture(Capture(frame, "varnel_main_view_dsms_not_loaded"), 600, 400);
  // Two pages stay unloaded, yet the operator is told only once.
  ASSERT_EQ(prompt.asked.size(), 1u);
  EXPECT_EQ(prompt.asked[0].text, kStoppedWaitingText);
  // An abandoned call may still be using the scripted managers, which die with this scope. The
  // loop gives such calls up to 500 x 10 ms, or 5 seconds, to end.
  for (int i = 0; i < 500 && AbandonedCalls::Count() > 0; ++i) QTest::qWait(10);
}

// Synchronize's box for a DSM whose configuration lists no type to
// synchronise, as the console's prompt shows it.
TEST(VarnelScreenshot, SynchronizeWithoutTypesBox) {
  QMessageBox box(QMessageBox::NoIcon, "Error!", QString::fromStdString(NoPublishedTypesText("WOLVIN_L")),
                  QMessageBox::Ok);
  // show() returns at once; exec() would block here until somebody pressed the button.
  box.show();
  ExpectPicture(Capture(box, "varnel_synchronize_without_types"), 300, 100);
}

// The Synchronize Selected DSM dialog with a type chosen, beside the main view.
TEST(VarnelScreenshot, SyncDSMDialog) {
  testing::ServedAdmin admin;
  testing::RecordingPrompt prompt;
  CSyncDSMDlg dialog(nullptr, admin.deviceRef.in(), "WOLVIN_L", prompt);
  dialog.SetTypes({"user", "group", "korvathAbbrdialpers", "phone"});
  dialog.show();
  dialog.availableList()->setCurrentRow(3);
  // The button is found by its object name, so renaming it in the dialog makes findChild return
  // null here.
  dialog.findChild<QPushButton*>("add")->click();
  dialog.availableList()->setCurrentRow(0);
  ExpectPicture(Capture(dialog, "varnel_sync_dsm"), 300, 150);
  EXPECT_TRUE(prompt.asked.empty());
}

// The Operation Failed dialog expanded over the host log's error lines.
TEST(VarnelScreenshot, OperationFailedDialog) {
  nim::test::TempDir logs;
  // The temporary stream is closed at the end of this statement, so the lines are on disk before
  // the dialog looks for them. The file carries the DSM name that SetMessage is given below.
  std::ofstream(logs.path() + "/WOLVIN_B.log")
      << "2026-12-12 20:01:10 WOLVIN_B -I: host started\n"
         "2026-12-12 20:01:12 WOLVIN_B -E: AttachRouter: no router named \"\" is active\n"
         "2026-12-12 20:01:12 WOLVIN_B -W: state stays detached\n"
         "2026-12-12 20:01:13 WOLVIN_B -E: attach refused: the sync engine ZURA cannot be reached\n";
  COperationFailedDlg dialog(nullptr, logs.path());
  dialog.SetMessage("Could not attach WOLVIN_B. Before checking log or Details below, make sure the DSM is in "
                    "Detached state and your Sync Engine is running.",
                    "WOLVIN_B");
  dialog.show();
  ExpectPicture(Capture(dialog, "varnel_operation_failed"), 300, 100);
  // The same window is captured a second time, and the least height rises from 100 to 250 to prove
  // that the details take up room.
  dialog.OnDetails();
  ASSERT_TRUE(dialog.expanded());
  ExpectPicture(Capture(dialog, "varnel_operation_failed_details"), 300, 250);
}

// A burst of the service's relayed failures, gathered in one box.
TEST(VarnelScreenshot, RelayMessagesDialog) {
  CRelayMessagesDlg dialog(nullptr);
  dialog.Add("WOLVIN_B: the DSM could not reach its store: connection refused by 127.0.0.1:389");
  dialog.Add("WOLVIN_B: AttachRouter failed: the sync engine ZURA cannot be reached");
  dialog.Add("ZURA: Required Master not found.Make sure DSM is running: phone, Transaction ID: 41");
  // No show() follows, so it is Flush that has to bring the box up for Capture.
  dialog.Flush();
  ExpectPicture(Capture(dialog, "varnel_relay_messages"), 250, 120);
  EXPECT_EQ(dialog.Texts().size(), 3u);
}

// Run All's failures from its worker, gathered in one box.
TEST(VarnelScreenshot, RunAllFailuresInOneBox) {
  QtUserPrompt boxes;
  QObject context;
  GuiThreadPrompt prompt(boxes, &context, true);
  // The worker is joined before the GUI thread handles events again. Show must therefore only
  // queue its message: if it waited for the box to be answered, join would never return.
  std::thread([&] {
    for (const char* dsm : {"WOLVIN_A", "WOLVIN_B", "WOLVIN_L"})
      prompt.Show(std::string("Could not run ") + dsm, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
  }).join();
  int shown = 0;
  std::string text;
  QTimer poll;
  // The box is looked for from a timer, because a modal box runs its own event loop and the code
  // after qWait would not get its turn until the box had closed.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    // Capture handles events while it waits, so a timer left running would fire again inside it
    // and count the same box twice.
    poll.stop();
    ++shown;
    text = box->text().toStdString();
    ExpectPicture(Capture(*box, "varnel_run_all_failures"), 150, 80);
    // Closing the box ends its modal loop and lets the qWait below run out.
    box->accept();
  });
  poll.start(50);
  QTest::qWait(1500);
  EXPECT_EQ(shown, 1);
  // The three texts arrive in the order they were sent, with a blank line between them.
  EXPECT_EQ(text, "Could not run WOLVIN_A\n\nCould not run WOLVIN_B\n\nCould not run WOLVIN_L");
}

// The wait box a long synchronisation shows, with its way out.
TEST(VarnelScreenshot, CallWaitDialog) {
  CCallWaitDlg dialog("Synchronize WOLVIN_A", [] { return false; });
  dialog.show();
  ExpectPicture(Capture(dialog, "varnel_call_wait"), 150, 60);
  EXPECT_TRUE(dialog.stopButton()->isVisible());
}

}  // namespace
}  // namespace nim::varnel
