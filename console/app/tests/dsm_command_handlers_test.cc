// The DSM life-cycle commands through the main view on Qt's offscreen
// platform: the page's buttons reach them, the modal dialogs they open are
// the real ones, the attach failure dialog shows while a macro runs, and
// Shutdown lets waiting events through before its refresh.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <fstream>

#include "admin_pages.h"
#include "client_view.h"
#include "detach_dsm_dlg.h"
#include "dsm_command_handlers.h"
#include "main_frame.h"
#include "operation_failed_dlg.h"
#include "qt_app_ports.h"
#include "recording_prompt.h"
#include "report_list.h"
#include "scripted_admin.h"
#include "support/temp_dir.h"
#include "sync_dsm_dlg.h"

namespace nim::varnel {
namespace {

using nim::test::FakeAnswer;
using testing::MakeDSM;
using testing::MakeSE;

// Open must run before Press or Status, because view_ and handlers_ are null until then. A test
// scripts the service through admin_, presses a page button, and then reads the row text, the
// recorded calls, the dialog titles and the cursor changes.
class DSMCommandHandlersTest : public ::testing::Test {
 protected:
  // PBX1 becomes row 0 (detached) and UM1 row 1 (running); the row numbers given to Press and
  // Status rely on this order.
  DSMCommandHandlersTest() {
    g_bShowViewMessages = true;
    admin_.config->definedSE = {MakeSE("SE1")};
    admin_.device->activeSE = {"SE1"};
    admin_.config->definedDS = {MakeDSM("PBX1", 0, "PBX", "pbxCfg"), MakeDSM("UM1", 0, "UM", "umCfg")};
    admin_.device->activeDS = {{"PBX1", Nim::detached}, {"UM1", Nim::running}};
    // The poll starts out agreeing with the active list. A test that needs a different state after
    // a command replaces polled.
    admin_.device->polled = admin_.device->activeDS;
  }
  ~DSMCommandHandlersTest() override {
    // This flag is global and some tests clear it, so it is set back here to keep it from reaching
    // the next test.
    g_bShowViewMessages = true;
    // The port callbacks use cursor_, dialogs_ and onDialog_, which are declared after frame_ and
    // would otherwise be destroyed before it. Resetting here takes the frame down while they still
    // exist.
    frame_.reset();
  }

  void Open() {
    ViewPorts ports;
    ports.prompt = &prompt_;
    ports.connected = [] { return true; };
    ports.services = admin_.Services();
    // Nothing here keeps the servant, so the callback only gives its reference back.
    ports.registerCallback = [](ServiceCB_i* servant) { servant->_remove_ref(); };
    frame_ = std::make_unique<CMainFrame>(prompt_, &ConsoleBitmap(128), FrameHooks());
    view_ = new CGWClientView(std::move(ports));
    frame_->SetView(view_, view_);
    frame_->FixSize();
    DSMCommandPorts dsm;
    dsm.prompt = &prompt_;
    dsm.clock = &clock_;
    dsm.logFolder = logs_.path();
    dsm.waitCursor = [this](bool on) { cursor_.push_back(on); };
    // The dialog is handed to the test instead of being executed, so no modal loop can block. Its
    // title is recorded first, and with no onDialog_ set it counts as rejected.
    dsm.runDialog = [this](QDialog& dialog) {
      dialogs_.push_back(dialog.windowTitle().toStdString());
      return onDialog_ ? onDialog_(dialog) : QDialog::Rejected;
    };
    handlers_ = new CDSMCommandHandlers(view_, std::move(dsm));
    frame_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
  }
  // Clicks a button of the DSM page and lets the posted command arrive.
  void Press(int command, std::vector<int> rows) {
    view_->dsmList()->SelectRows(rows);
    view_->dsmPage()->Button(command)->click();
    // The click only queues the command. Several passes give events queued by the command itself a
    // chance to run too.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  std::string Status(int row) { return view_->dsmList()->Text(row, 4); }

  nim::test::TempDir logs_;
  testing::ServedAdmin admin_;
  testing::RecordingPrompt prompt_;
  testing::ScriptedClock clock_;
  std::unique_ptr<CMainFrame> frame_;
  CGWClientView* view_ = nullptr;
  CDSMCommandHandlers* handlers_ = nullptr;
  std::vector<bool> cursor_;
  std::vector<std::string> dialogs_;
  std::function<int(QDialog&)> onDialog_;
};

TEST_F(DSMCommandHandlersTest, TheMacroSequenceReadsItsStatusTexts) {
  Open();
  // Each service call gets one successful answer, five in all for the four commands pressed below.
  admin_.device->ScriptAnswers("StopDS", {{true}});
  admin_.device->ScriptAnswers("StartDS", {{true}});
  admin_.device->ScriptAnswers("InitializeDS", {{true}});
  admin_.device->ScriptAnswers("AttachDS", {{true}});
  admin_.device->ScriptAnswers("RunDS", {{true}});
  {
    std::lock_guard<std::mutex> hold(admin_.device->lock);
    // PBX1 is left out of the poll, which is why row 0 reads Offline after the shutdown.
    admin_.device->polled = {{"UM1", Nim::running}};
  }
  {
    std::lock_guard<std::mutex> hold(admin_.config->expLock);
    admin_.config->expandedConfigurations["pbxCfg"] = {"[Connection]", "Server=x"};
  }
  g_bShowViewMessages = false;
  Press(CDSMCommandHandlers::kShutdown, {0});
  EXPECT_EQ(Status(0), "Offline");
  // The row after Activate reads what the service then reports.
  {
    std::lock_guard<std::mutex> hold(admin_.device->lock);
    admin_.device->polled = {{"PBX1", Nim::detached}, {"UM1", Nim::running}};
  }
  Press(CDSMCommandHandlers::kActivate, {0});
  EXPECT_EQ(Status(0), "Detached");
  Press(CDSMCommandHandlers::kAttach, {0});
  EXPECT_EQ(Status(0), "Ready");
  Press(CDSMCommandHandlers::kRun, {0});
  EXPECT_EQ(Status(0), "Running");
  // SE1 is the only active engine, so the attach has to name it as its router.
  EXPECT_EQ(admin_.device->CallsOf("AttachDS").at(0).rtrName, "SE1");
  EXPECT_TRUE(prompt_.asked.empty());
  EXPECT_TRUE(dialogs_.empty());
  // Each command held the wait cursor and let it go.
  EXPECT_EQ(cursor_.size(), 8u);
  // Four commands with one switch on and one switch off each give eight entries, four of them
  // true.
  EXPECT_EQ(std::count(cursor_.begin(), cursor_.end(), true), 4);
}

TEST_F(DSMCommandHandlersTest, AttachFailureShowsTheDialogWithTheLogEvenInAMacro) {
  // The log is found by the DSM's name inside logFolder. Of its two lines only the one marked -E:
  // is expected in the details box.
  std::ofstream(logs_.path() + "/PBX1.log") << "a -I: up\nb -E: no router\n";
  Open();
  g_bShowViewMessages = false;
  std::string shown;
  onDialog_ = [&](QDialog& dialog) {
    auto* failed = dynamic_cast<COperationFailedDlg*>(&dialog);
    EXPECT_NE(failed, nullptr);
    if (!failed) return 0;
    shown = failed->messageText()->text().toStdString();
    failed->OnDetails();
    EXPECT_EQ(failed->detailsBox()->toPlainText(), "b -E: no router");
    return 1;
  };
  // No AttachDS answer is scripted, so the attach fails and leads to the dialog.
  Press(CDSMCommandHandlers::kAttach, {0});
  EXPECT_EQ(dialogs_, (std::vector<std::string>{"Operation Failed!"}));
  EXPECT_EQ(shown,
            "Could not attach PBX1. Before checking log or Details below, make sure the DSM is in Detached state and "
            "your Sync Engine is running.");
  EXPECT_EQ(Status(0), "Detached");
  // The view keeps the one dialog.
  Press(CDSMCommandHandlers::kAttach, {0});
  EXPECT_EQ(dialogs_.size(), 2u);
  EXPECT_EQ(view_->findChildren<COperationFailedDlg*>().size(), 1);
}

TEST_F(DSMCommandHandlersTest, DetachAndSynchronizeRunTheirDialogs) {
  Open();
  // One callback serves both kinds of dialog, and the casts tell them apart. For detach, the label
  // decides: UM1 is accepted with its box checked, PBX1 is rejected.
  onDialog_ = [](QDialog& dialog) {
    if (auto* detach = dynamic_cast<CDetachDSMDlg*>(&dialog)) {
      if (detach->findChild<QLabel*>()->text() == "UM1") {
        detach->findChild<QCheckBox*>()->setChecked(true);
        detach->accept();
        return 1;
      }
      detach->reject();
      return 0;
    }
    auto* sync = dynamic_cast<CSyncDSMDlg*>(&dialog);
    EXPECT_NE(sync, nullptr);
    if (!sync) return 0;
    sync->show();
    EXPECT_EQ(sync->availableList()->count(), 2);
    sync->findChild<QPushButton*>("addAll")->click();
    sync->findChild<QPushButton*>("sync")->click();
    // The dialog was never executed, so its outcome is read from result(), which the sync button's
    // click has set.
    EXPECT_EQ(sync->result(), QDialog::Accepted);
    return sync->result();
  };
  admin_.device->ScriptAnswers("DetachDS", {{true}});
  // Two rows give two dialogs but only one service call, since only UM1 is confirmed. The checked
  // box arrives as that call's flag.
  Press(CDSMCommandHandlers::kDetach, {0, 1});
  EXPECT_EQ(dialogs_, (std::vector<std::string>{"Detach DSM?", "Detach DSM?"}));
  ASSERT_EQ(admin_.device->CallsOf("DetachDS").size(), 1u);
  EXPECT_EQ(admin_.device->CallsOf("DetachDS")[0].dsmName, "UM1");
  EXPECT_TRUE(admin_.device->CallsOf("DetachDS")[0].flag);
  EXPECT_EQ(clock_.pauses.size(), 1u);

  {
    std::lock_guard<std::mutex> hold(admin_.config->expLock);
    // The types keep the order of the lines, not of their numbers: type2 comes first, so the call
    // carries group, then user.
    admin_.config->expandedConfigurations["umCfg"] = {"[_publish_]", "type2=group", "type1=user"};
  }
  admin_.device->ScriptAnswers("Synchronize", {{true}});
  dialogs_.clear();
  Press(CDSMCommandHandlers::kSynchronize, {1});
  EXPECT_EQ(dialogs_, (std::vector<std::string>{"Synchronize Selected DSM"}));
  ASSERT_EQ(admin_.device->CallsOf("Synchronize").size(), 1u);
  EXPECT_EQ(admin_.device->CallsOf("Synchronize")[0].lines, (std::vector<std::string>{"group", "user"}));
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(DSMCommandHandlersTest, ShutdownLetsWaitingEventsThroughBeforeItsRefresh) {
  Open();
  admin_.device->ScriptAnswers("StopDS", {{true}});
  // Minus one is no possible poll count, so it would show that the queued event never ran.
  int pollsSeenByTheEvent = -1;
  view_->dsmList()->SelectRows({1});
  const int pollsBefore = admin_.device->pollCalls;
  // Waiting in the queue when the command starts.
  QMetaObject::invokeMethod(
      view_, [&] { pollsSeenByTheEvent = admin_.device->pollCalls; }, Qt::QueuedConnection);
  // Called directly instead of through Press, whose own event passes would run the queued lambda
  // anyway. Here it can run only if the command itself processes events.
  view_->OnFrameCommand(CDSMCommandHandlers::kShutdown);
  // The event saw the old count, so it ran before the refresh, which then adds exactly one poll.
  EXPECT_EQ(pollsSeenByTheEvent, pollsBefore);
  EXPECT_EQ(admin_.device->pollCalls, pollsBefore + 1);
}

TEST_F(DSMCommandHandlersTest, ACommandAfterTheHandlersAreGoneDoesNothing) {
  Open();
  // The view outlives the handlers here, so their destructor must withdraw the commands from it;
  // otherwise the click below would call into a deleted object.
  delete handlers_;
  Press(CDSMCommandHandlers::kRun, {1});
  EXPECT_TRUE(admin_.device->calls().empty());
  EXPECT_TRUE(prompt_.asked.empty());
}

}  // namespace
}  // namespace nim::varnel
