// The sync-engine commands, the DSM definitions and Run All through the main
// view on Qt's offscreen platform: the pages' buttons reach them, the
// definition dialogs are the real ones, and Run All's worker reaches the
// window only through queued calls: the bar, the buttons, the minimise
// button and one non-modal Operation Failed dialog per attach failure.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <atomic>

#include "admin_pages.h"
#include "admin_sheet.h"
#include "client_view.h"
#include "definition_dlgs.h"
#include "dsm_definition_handlers.h"
#include "main_frame.h"
#include "operation_failed_dlg.h"
#include "qt_app_ports.h"
#include "recording_prompt.h"
#include "list_clicks.h"
#include "report_list.h"
#include "run_all_handler.h"
#include "scripted_admin.h"
#include "se_command_handlers.h"
#include "service/testing/recording_service_control.h"
#include "support/temp_dir.h"

namespace nim::varnel {
namespace {

using nim::test::FakeAnswer;
using testing::MakeDSM;
using testing::MakeSE;
using namespace std::chrono_literals;

// The fixture scripts the managers and the service in its constructor, and Open() then builds the
// frame, the view and the three command handlers over them. What is read while the window is
// built, such as rights_, has to be set before Open(). onDialog_ and onWait_ can be set later,
// because the ports look them up at each call; onWait_ is called from Run All's worker.
class ViewHandlersTest : public ::testing::Test {
 protected:
  ViewHandlersTest() {
    // The flag is global and one test switches it off, so it is set here and again in the
    // destructor. A test that leaves early through a fatal check then can't pass its setting on to
    // the next.
    g_bShowViewMessages = true;
    admin_.config->definedSE = {MakeSE("SE1"), MakeSE("SE2", "h2", "cfg2")};
    admin_.device->activeSE = {"SE1"};
    admin_.config->definedDS = {MakeDSM("D1"), MakeDSM("D2"), MakeDSM("D3")};
    // Each DSM starts in another state so that Run All treats each differently: the test below
    // expects an attach for D2 and a run for D3 alone.
    admin_.device->activeDS = {{"D1", Nim::null}, {"D2", Nim::detached}, {"D3", Nim::ready}};
    // `polled` is what later polls answer. It begins equal to the loaded states, and a test may
    // change it under the manager's lock.
    admin_.device->polled = admin_.device->activeDS;
    services_.Declare("TERVAK", true);
  }
  ~ViewHandlersTest() override {
    // The window goes before the other members. Its handlers point to the prompt, the service and
    // the hooks, and a run still at work may call onWait_ until it is joined.
    frame_.reset();
    g_bShowViewMessages = true;
  }

  // Fatal gtest checks need a void function, and a failed one leaves only Open(), not the test
  // that called it.
  void Open() {
    ViewPorts ports;
    ports.prompt = &prompt_;
    ports.connected = [] { return true; };
    ports.services = admin_.Services();
    ports.registerCallback = [](ServiceCB_i* servant) { servant->_remove_ref(); };
    ports.rights = rights_;
    frame_ = std::make_unique<CMainFrame>(prompt_, &ConsoleBitmap(128), FrameHooks());
    view_ = new CGWClientView(std::move(ports));
    frame_->SetView(view_, view_);
    frame_->FixSize();
    DSMCommandPorts commandPorts;
    commandPorts.prompt = &prompt_;
    // No dialog is executed. Its title is recorded and onDialog_ plays the user, returning the
    // dialog's result; without a hook the dialog counts as cancelled.
    commandPorts.runDialog = [this](QDialog& dialog) {
      dialogs_.push_back(dialog.windowTitle().toStdString());
      return onDialog_ ? onDialog_(dialog) : QDialog::Rejected;
    };
    se_ = new CSECommandHandlers(view_, commandPorts);
    definitions_ = new CDSMDefinitionHandlers(view_, commandPorts);
    RunAllPorts runAllPorts;
    runAllPorts.prompt = &prompt_;
    runAllPorts.services = &services_;
    // The goals file and the logs lie in the test's own temporary folder, so nothing is read from
    // or written to a real installation.
    runAllPorts.goalsFile = files_.File("TERVAK.dat");
    runAllPorts.logFolder = files_.path();
    // This stands in for the worker's real waiting. It returns at once unless a test sets onWait_,
    // which makes runs quick and lets a test hold the worker at a known point.
    runAllPorts.wait = [this](std::chrono::milliseconds wait) {
      if (onWait_) onWait_(wait);
    };
    runAll_ = new CRunAllHandler(view_, std::move(runAllPorts));
    frame_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
  }
  void Click(QPushButton* button) {
    button->click();
    // Several rounds are needed because a queued call can queue another; one round might leave the
    // last change undone.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  std::string SEStatus(int row) { return view_->seList()->Text(row, 3); }
  std::vector<COperationFailedDlg*> OpenFailureDialogs() {
    std::vector<COperationFailedDlg*> open;
    // findChildren also returns dialogs that were closed but not yet deleted, so only the visible
    // ones are counted.
    for (COperationFailedDlg* dialog : view_->findChildren<COperationFailedDlg*>())
      if (dialog->isVisible()) open.push_back(dialog);
    return open;
  }

  nim::test::TempDir files_;
  testing::ServedAdmin admin_;
  testing::RecordingPrompt prompt_;
  nim::service::RecordingServiceControl services_;
  std::unique_ptr<CMainFrame> frame_;
  CGWClientView* view_ = nullptr;
  CSECommandHandlers* se_ = nullptr;
  CDSMDefinitionHandlers* definitions_ = nullptr;
  CRunAllHandler* runAll_ = nullptr;
  std::vector<std::string> dialogs_;
  std::function<int(QDialog&)> onDialog_;
  std::function<void(std::chrono::milliseconds)> onWait_;
  const CSecurityRights* rights_ = nullptr;  // the process's table when null
};

using testing::DoubleClickRow;

TEST_F(ViewHandlersTest, TheEnginePagesButtonsActivateAndDefine) {
  Open();
  EXPECT_EQ(SEStatus(0), "Active");
  admin_.device->ScriptAnswers("StopSyncEngine", {{true}});
  admin_.device->ScriptAnswers("StartSyncEngine", {{true}});
  admin_.device->ScriptAnswers("InitializeSE", {{true}});
  {
    // The expanded configurations have a lock of their own, since the scripted manager may read
    // them from another thread.
    std::lock_guard<std::mutex> hold(admin_.config->expLock);
    admin_.config->expandedConfigurations["cfg2"] = {"[router]"};
  }
  // As the macro runner does: the row, then the handler.
  g_bShowViewMessages = false;
  ASSERT_TRUE(se_->SelectSE("SE2"));
  se_->OnActivateSE();
  g_bShowViewMessages = true;
  // Activating SE2 must also take the former engine offline; both rows change without a reload by
  // the test.
  EXPECT_EQ(SEStatus(0), "Offline");
  EXPECT_EQ(SEStatus(1), "Active");
  EXPECT_EQ(view_->model().activeSEName(), "SE2");

  admin_.config->configurations[Nim::se] = {"cfgX"};
  admin_.config->ScriptAnswers("DefineSE", {{true}});
  onDialog_ = [](QDialog& dialog) {
    // Any dialog other than the expected one gives null and is answered with 0, which is
    // QDialog::Rejected, so the checks on DefineSE below would fail.
    auto* define = dynamic_cast<CSEDefinitionDlg*>(&dialog);
    if (!define) return 0;
    define->show();
    define->nameEdit()->setText("SE3");
    define->configurationBox()->setCurrentIndex(0);
    define->OnOK();
    // OnOK() was called directly, and result() now holds what exec() would have returned.
    return define->result();
  };
  Click(view_->sePage()->Button(CSECommandHandlers::kDefine));
  // The trailing blank is part of the title and has to match.
  EXPECT_EQ(dialogs_, (std::vector<std::string>{"SE Definition "}));
  ASSERT_EQ(admin_.config->CallsOf("DefineSE").size(), 1u);
  EXPECT_STREQ(admin_.config->CallsOf("DefineSE")[0].engine.rtrName.in(), "SE3");
  EXPECT_STREQ(admin_.config->CallsOf("DefineSE")[0].engine.configurationID.in(), "cfgX");
  // This covers the activation above as well: with the message flag off it must run without a
  // question.
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(ViewHandlersTest, DefineDSMRunsTheDialogThenDefinesAndRegisters) {
  Open();
  admin_.config->configurations[Nim::ds] = {"dcfg"};
  admin_.config->ScriptAnswers("DefineDS", {{true}});
  admin_.config->ScriptAnswers("RegisterDSM", {{true}});
  onDialog_ = [](QDialog& dialog) {
    auto* define = dynamic_cast<CDSMDefinitionDlg*>(&dialog);
    if (!define) return 0;
    define->show();
    define->nameEdit()->setText("WOLVIN_Q");
    define->Edit(1245)->setText("PBX");
    define->configurationList()->setCurrentIndex(0);
    define->OnOK();
    return define->result();
  };
  Click(view_->dsmPage()->Button(CDSMDefinitionHandlers::kDefine));
  EXPECT_EQ(dialogs_, (std::vector<std::string>{"DSM Definition"}));
  // The definition has to exist before the DSM is registered, so the order counts here, as does
  // the absence of any further operation.
  EXPECT_EQ(admin_.config->Operations(), (std::vector<std::string>{"DefineDS", "RegisterDSM"}));
  EXPECT_STREQ(admin_.config->CallsOf("RegisterDSM")[0].dsm.server.in(), "WOLVIN_Q");
  EXPECT_TRUE(prompt_.asked.empty());
}

// A double-click on a row is a second route to Modify: without the right
// it opens no dialog and changes no definition, and says why; with the
// right it opens the dialog as the button does.
TEST_F(ViewHandlersTest, ADoubleClickOnARowPassesTheModifyRightsCheck) {
  CSecurityRights rights;
  DefineRights(rights);
  // Every right is granted but the two for modifying, so a refusal below can come from nothing
  // else.
  std::vector<std::string> names;
  rights.GetNames(&names);
  for (const std::string& name : names)
    rights.SetAllowed(RightInfo{name, -1, name != "DSM.DEF.MODIFY" && name != "SE.DEF.MODIFY"});
  rights_ = &rights;
  // The table must be filled and rights_ set by now, because Open() hands the pointer to the view
  // and the buttons are enabled or disabled from it.
  Open();
  admin_.config->configurations[Nim::ds] = {"cfg1"};
  admin_.config->configurations[Nim::se] = {"cfg1"};
  EXPECT_FALSE(view_->dsmPage()->Button(CDSMDefinitionHandlers::kModify)->isEnabled());
  EXPECT_FALSE(view_->sePage()->Button(CSECommandHandlers::kModify)->isEnabled());
  // Any dialog that did open would be accepted, so a missing check would show up both in dialogs_
  // and in the define calls.
  onDialog_ = [](QDialog&) { return QDialog::Accepted; };

  view_->sheet()->setCurrentIndex(1);
  DoubleClickRow(view_->dsmList(), 0);
  view_->sheet()->setCurrentIndex(0);
  DoubleClickRow(view_->seList(), 1);
  EXPECT_TRUE(dialogs_.empty());
  ASSERT_EQ(prompt_.asked.size(), 2u);
  EXPECT_EQ(prompt_.asked[0].text, RefusedText("DSM.DEF.MODIFY"));
  EXPECT_EQ(prompt_.asked[1].text, RefusedText("SE.DEF.MODIFY"));
  EXPECT_TRUE(admin_.config->CallsOf("DefineDS").empty());
  EXPECT_TRUE(admin_.config->CallsOf("DefineSE").empty());

  // The view holds a pointer to this table, so the change takes effect at the next double-click
  // without opening the window again.
  rights.SetAllowed(RightInfo{"DSM.DEF.MODIFY", -1, true});
  prompt_.asked.clear();
  // With no hook the dialog is recorded and then cancelled, which is enough to prove that it
  // opened.
  onDialog_ = nullptr;
  view_->sheet()->setCurrentIndex(1);
  DoubleClickRow(view_->dsmList(), 0);
  EXPECT_EQ(dialogs_, (std::vector<std::string>{"DSM Definition"}));
}

// Run All reached without its button (the button is disabled) still
// checks the right: no question, no worker, the reason said.
TEST_F(ViewHandlersTest, RunAllChecksItsRightWhereItRuns) {
  CSecurityRights rights;
  // DefineRights alone leaves DSM.LIFE.RUNALL not allowed, so nothing more has to be set for the
  // refusal.
  DefineRights(rights);
  rights_ = &rights;
  Open();
  EXPECT_FALSE(view_->dsmPage()->Button(CRunAllHandler::kRunAll)->isEnabled());
  // Calling the handler directly goes round the disabled button and reaches the handler's own
  // check.
  runAll_->OnRunAll();
  EXPECT_FALSE(runAll_->runAll().Running());
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, RefusedText("DSM.LIFE.RUNALL"));
  // The refusal has to come before the service is touched: it was neither stopped nor started.
  EXPECT_TRUE(services_.Calls().empty());
}

// D2 fails to attach: its dialog opens, from the GUI thread, while the
// worker is still in its final wait, and a second one stays open beside it
// on the next run.
TEST_F(ViewHandlersTest, RunAllWorksBesideTheWindowAndOpensAFailureDialogPerAttach) {
  Open();
  admin_.device->ScriptAnswers("StartDS", {{true}});
  admin_.device->ScriptAnswers("InitializeDS", {{true}});
  // The poll keeps answering D1 offline: only D2 is attached, and fails.
  admin_.device->ScriptAnswers("AttachDS", {{false}});
  admin_.device->ScriptAnswers("RunDS", {{true}});
  const Qt::WindowFlags before = frame_->windowFlags();
  // The GUI thread and the worker share these two flags, hence the atomics.
  std::atomic<bool> dialogSeenDuringRun{false};
  std::atomic<bool> windowUntouchedByWorker{true};
  std::thread::id gui = std::this_thread::get_id();
  onWait_ = [&](std::chrono::milliseconds wait) {
    // A wait on the GUI thread would freeze the window, so every wait has to come from another
    // thread.
    if (std::this_thread::get_id() == gui) windowUntouchedByWorker = false;
    // The final wait for three DSMs: the GUI thread opens the dialog meanwhile.
    if (wait == 17000ms) {
      // The loop gives up after 2000 x 10 ms, or 20 seconds. If the dialog never opens, the test
      // fails instead of hanging.
      for (int i = 0; i < 2000 && !dialogSeenDuringRun; ++i) std::this_thread::sleep_for(10ms);
    }
  };
  view_->sheet()->setCurrentIndex(1);
  Click(view_->dsmPage()->Button(CRunAllHandler::kRunAll));
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "Run All DSMs?");
  EXPECT_EQ(prompt_.asked[0].caption, "Confirm!");
  // During a run only Cancel is on offer; Run All and the page's other button, 1102, come back
  // when the run ends.
  EXPECT_TRUE(view_->dsmPage()->Button(CRunAllHandler::kCancel)->isEnabled());
  EXPECT_FALSE(view_->dsmPage()->Button(CRunAllHandler::kRunAll)->isEnabled());
  EXPECT_FALSE(view_->dsmPage()->Button(1102)->isEnabled());

  bool minimiseOffSeen = false;
  // qWaitFor handles events while it waits, and that is what delivers the worker's queued calls.
  // The condition also takes samples of things that last only as long as the run, such as the
  // missing minimise button.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        if (frame_->windowFlags().testFlag(Qt::CustomizeWindowHint) &&
            !frame_->windowFlags().testFlag(Qt::WindowMinimizeButtonHint))
          minimiseOffSeen = true;
        if (!OpenFailureDialogs().empty()) dialogSeenDuringRun = true;
        return !runAll_->runAll().Running();
      },
      20000));
  // Calls queued just before the worker ended may still be pending, so events are handled for a
  // little longer before the final state is checked.
  QTest::qWait(50);
  EXPECT_TRUE(dialogSeenDuringRun);
  EXPECT_TRUE(windowUntouchedByWorker);
  EXPECT_TRUE(minimiseOffSeen);
  EXPECT_EQ(frame_->windowFlags(), before);
  // Qt hides a window when its flags change, so the frame has to be shown again each time the
  // minimise button goes or returns.
  EXPECT_TRUE(frame_->isVisible());
  // The service is restarted once for the whole run, not once for each DSM.
  EXPECT_EQ(services_.Calls(), (std::vector<std::string>{"stop TERVAK", "start TERVAK"}));

  std::vector<COperationFailedDlg*> open = OpenFailureDialogs();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_FALSE(open[0]->isModal());
  EXPECT_EQ(open[0]->messageText()->text().toStdString(),
            "Could not attach D2. Before checking log or Details below, make sure the DSM is in Detached state and "
            "your Sync Engine is running.");
  // D1 is still offline and D2 could not be attached, so D3 is the only one to be run.
  ASSERT_EQ(admin_.device->CallsOf("RunDS").size(), 1u);
  EXPECT_EQ(admin_.device->CallsOf("RunDS")[0].dsmName, "D3");

  EXPECT_EQ(view_->dsmPage()->stepText()->text(), "");
  EXPECT_EQ(view_->dsmPage()->progressBar()->value(), 0);
  EXPECT_FALSE(view_->dsmPage()->Button(CRunAllHandler::kCancel)->isEnabled());
  EXPECT_TRUE(view_->dsmPage()->Button(CRunAllHandler::kRunAll)->isEnabled());
  EXPECT_TRUE(view_->dsmPage()->Button(1102)->isEnabled());

  // Another run with D2 failing again: a second dialog beside the first.
  {
    std::lock_guard<std::mutex> hold(admin_.device->lock);
    // D1 and D3 now poll as running, which leaves D2 as the only DSM to attach, and it fails as
    // before.
    admin_.device->polled = {{"D1", Nim::running}, {"D2", Nim::detached}, {"D3", Nim::running}};
  }
  // The hook refers to this test's first run; no worker is alive here, and without it the second
  // run waits for nothing.
  onWait_ = nullptr;
  Click(view_->dsmPage()->Button(CRunAllHandler::kRunAll));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !runAll_->runAll().Running(); }, 20000));
  QTest::qWait(50);
  // The first dialog was never closed, so the new run must add one and not reuse it.
  EXPECT_EQ(OpenFailureDialogs().size(), 2u);
}

TEST_F(ViewHandlersTest, CancelAndTheViewsEndStopTheWorker) {
  Open();
  admin_.device->ScriptAnswers("StartDS", {{true}});
  admin_.device->ScriptAnswers("InitializeDS", {{true}});
  std::atomic<bool> inFirstWait{false};
  std::atomic<bool> release{false};
  // The hook reports that the worker has reached a wait and then holds it there until the test
  // lets go.
  onWait_ = [&](std::chrono::milliseconds) {
    inFirstWait = true;
    while (!release) std::this_thread::sleep_for(5ms);
  };
  Click(view_->dsmPage()->Button(CRunAllHandler::kRunAll));
  // The worker waits after stopping the service; cancel meanwhile.
  ASSERT_TRUE(QTest::qWaitFor([&] { return inFirstWait.load(); }, 20000));
  // Cancel is pressed while the worker is still held, so the request is already in place when the
  // wait returns.
  Click(view_->dsmPage()->Button(CRunAllHandler::kCancel));
  release = true;
  onWait_ = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !runAll_->runAll().Running(); }, 20000));
  QTest::qWait(50);
  // The cancel came before any DSM was touched, so the device manager has seen no call at all.
  EXPECT_TRUE(admin_.device->calls().empty());
  // Cancelling must not leave the service down: the stop is still followed by a start.
  EXPECT_EQ(services_.Calls(), (std::vector<std::string>{"stop TERVAK", "start TERVAK"}));
  EXPECT_TRUE(view_->dsmPage()->Button(CRunAllHandler::kRunAll)->isEnabled());

  // A run still working when the window goes is stopped and joined first.
  inFirstWait = false;
  release = false;
  onWait_ = [&](std::chrono::milliseconds) {
    inFirstWait = true;
    // Nobody sets `release` this time, because the GUI thread is busy joining the worker inside
    // reset(). The limit of 100 x 5 ms, half a second, lets the wait end; an endless loop here
    // would hang both threads.
    for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(5ms);
  };
  Click(view_->dsmPage()->Button(CRunAllHandler::kRunAll));
  ASSERT_TRUE(QTest::qWaitFor([&] { return inFirstWait.load(); }, 20000));
  frame_.reset();
  // Even a run cut short by the closing window starts the service again.
  EXPECT_TRUE(services_.Running("TERVAK"));
}

}  // namespace
}  // namespace nim::varnel
