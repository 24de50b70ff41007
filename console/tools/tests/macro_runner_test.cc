// The macro runner against a view that records what it is asked and a
// device manager served in the test process: the tree, the actions' checks
// of the status the view writes, critical and non-critical failures, the
// view's quiet boxes off during a run and on again on every path.
#include "macro_runner.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>

#include "call_wait_dlg.h"
#include "call_waiter.h"
#include "client_view_model.h"
#include "macro_dialogs.h"
#include "macro_items.h"
#include "recording_prompt.h"
#include "scripted_admin.h"
#include "support/test_orb.h"

namespace nim::varnel {
namespace {

using nim::test::FakeAnswer;
using nim::test::FakeFault;

constexpr int kImageRole = Qt::UserRole + 1;

// The two lists of a view: a row is a name and a status; each command sets
// the status of the selected rows to its scripted text.
class FakeMacroView : public MacroView {
 public:
  std::vector<std::string> RowNames(MacroPage page) override {
    std::vector<std::string> names;
    for (const auto& row : Rows(page)) names.push_back(row.first);
    return names;
  }
  std::string StatusText(MacroPage page, int row) override { return Rows(page).at(row).second; }
  void SelectRows(MacroPage page, const std::vector<int>& rows) override { selected[page] = rows; }
  bool Invoke(MacroCommand command, std::string* failure) override {
    quietDuringCalls.push_back(!g_bShowViewMessages);
    std::string call = Name(command);
    MacroPage page = command == MacroCommand::kActivateSE || command == MacroCommand::kShutdownSE ? MacroPage::kSE
                                                                                                   : MacroPage::kDSM;
    for (int row : selected[page]) call += " " + Rows(page).at(row).first;
    calls.push_back(call);
    if (auto it = unwired.find(command); it != unwired.end()) {
      *failure = it->second;
      return false;
    }
    if (auto it = before.find(command); it != before.end() && it->second && !it->second()) return true;
    if (throws.count(command)) throw std::runtime_error("handler failed");
    for (int row : selected[page]) Rows(page).at(row).second = results[command];
    return true;
  }
  Nim::DeviceMgr_ptr CheckedDeviceMgr(MacroCommand command) override {
    checkedFor.push_back(command);
    return refused.count(command) ? Nim::DeviceMgr::_nil() : device;
  }

  static std::string Name(MacroCommand c) {
    switch (c) {
      case MacroCommand::kActivateDSM: return "ActivateDSM";
      case MacroCommand::kAttachDSM: return "AttachDSM";
      case MacroCommand::kRunDSM: return "RunDSM";
      case MacroCommand::kShutdownDSM: return "ShutdownDSM";
      case MacroCommand::kActivateSE: return "ActivateSE";
      case MacroCommand::kShutdownSE: return "ShutdownSE";
      case MacroCommand::kSyncDSM: return "SyncDSM";
      case MacroCommand::kDetachDSM: return "DetachDSM";
    }
    return "?";
  }
  std::vector<std::pair<std::string, std::string>>& Rows(MacroPage page) { return page == MacroPage::kSE ? se : dsm; }

  std::vector<std::pair<std::string, std::string>> se{{"SE1", "Offline"}, {"SE2", "Active"}};
  std::vector<std::pair<std::string, std::string>> dsm{{"D1", "Offline"}, {"D2", "Running"}};
  std::map<MacroPage, std::vector<int>> selected;
  std::vector<MacroCommand> checkedFor;
  std::set<MacroCommand> refused;
  std::map<MacroCommand, std::string> results{{MacroCommand::kActivateDSM, "Detached"},
                                              {MacroCommand::kAttachDSM, "Ready"},
                                              {MacroCommand::kRunDSM, "Running"},
                                              {MacroCommand::kShutdownDSM, "Offline"},
                                              {MacroCommand::kActivateSE, "Active"},
                                              {MacroCommand::kShutdownSE, "Offline"}};
  // Runs before a command; false ends the command without a change.
  std::map<MacroCommand, std::function<bool()>> before;
  std::map<MacroCommand, std::string> unwired;
  std::set<MacroCommand> throws;
  std::vector<std::string> calls;
  std::vector<bool> quietDuringCalls;
  Nim::DeviceMgr_ptr device = Nim::DeviceMgr::_nil();
};

using testing::MacroItem;

class MacroRunnerTest : public ::testing::Test {
 protected:
  MacroRunnerTest() {
    g_bShowViewMessages = true;
    view_.device = admin_.deviceRef.in();
  }
  ~MacroRunnerTest() override { g_bShowViewMessages = true; }

  // A runner dialog over the macro, opened as the macros dialog opens it.
  CMacroRunnerDlg& Open(std::vector<ActionItem> items, const std::string& name = "Macro") {
    ActionProfile profile;
    profile.name = name;
    profile.items = std::move(items);
    CMacroRunner runner(&view_, &prompt_);
    runner.SetProfile(profile);
    dialog_ = std::make_unique<CMacroRunnerDlg>(&prompt_);
    dialog_->SetRunner(runner);
    dialog_->OnInitDialog();
    return *dialog_;
  }
  QTreeWidgetItem* Root() { return dialog_->tree()->topLevelItem(0); }
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (int i = 0; i < Root()->childCount(); ++i) texts.push_back(Root()->child(i)->text(0).toStdString());
    return texts;
  }
  std::vector<int> Images() {
    std::vector<int> images;
    for (int i = 0; i < Root()->childCount(); ++i) images.push_back(Root()->child(i)->data(0, kImageRole).toInt());
    return images;
  }
  // Run with the root selected, or with an entry, or with none.
  std::string RunAll() {
    dialog_->tree()->setCurrentItem(Root());
    dialog_->OnRun();
    return dialog_->status()->text().toStdString();
  }
  std::string RunEntry(int child) {
    if (child < 0) {
      dialog_->tree()->clearSelection();
    } else {
      dialog_->tree()->setCurrentItem(Root()->child(child));
    }
    dialog_->OnRun();
    return dialog_->status()->text().toStdString();
  }
  std::vector<std::string> Boxes() {
    std::vector<std::string> texts;
    for (const auto& asked : prompt_.asked) texts.push_back(asked.text);
    return texts;
  }

  testing::ServedAdmin admin_;
  testing::RecordingPrompt prompt_;
  FakeMacroView view_;
  std::unique_ptr<CMacroRunnerDlg> dialog_;
};

TEST_F(MacroRunnerTest, TheTreeListsTheItemsByNumberUnderTheMacro) {
  Open({MacroItem(3, 3, "DSM", "D1"), MacroItem(1, 0, "Sync. Engine", "SE1"), MacroItem(1, 9, "DSM", "D2"), MacroItem(-2, 5, "DSM", "D1")},
       "Nightly");
  EXPECT_EQ(Root()->text(0).toStdString(), "Nightly");
  EXPECT_EQ(Root()->data(0, kImageRole).toInt(), CMacroRunner::kImageMacro);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"-2: Detach DSM: D1", "1: Activate Sync. Engine: SE1", "1: ??? DSM: D2",
                                               "3: Run DSM: D1"}));
  EXPECT_EQ(Images(), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(dialog_->tree()->currentItem(), Root());
  EXPECT_EQ(dialog_->runner().images().size(), 8u);
  // An entry of a number kept twice: the first one carries its images.
  dialog_->runner().SetItemImage(1, 1);
  EXPECT_EQ(Images(), (std::vector<int>{0, 2, 0, 0}));
  dialog_->runner().SetItemImage(99, 0);
  dialog_->runner().SetItemImage(1, 7);
  EXPECT_EQ(Images(), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(MacroRunnerTest, AMacroDrivesTheViewsHandlersAndReadsTheirStatus) {
  Open({MacroItem(1, 0, "DSM", "D1"), MacroItem(2, 1, "DSM", "D1"), MacroItem(3, 3, "DSM", "D1")});
  EXPECT_EQ(Texts(), (std::vector<std::string>{"1: Activate DSM: D1", "2: Attach DSM: D1", "3: Run DSM: D1"}));
  EXPECT_EQ(RunAll(), "Macro run Complete.");
  EXPECT_EQ(Images(), (std::vector<int>{3, 3, 3}));
  EXPECT_EQ(view_.calls, (std::vector<std::string>{"ActivateDSM D1", "AttachDSM D1", "RunDSM D1"}));
  EXPECT_EQ(view_.quietDuringCalls, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(g_bShowViewMessages);
  EXPECT_TRUE(prompt_.asked.empty());
}

// The success texts of each page action, and a device the list lacks.
TEST_F(MacroRunnerTest, EachActionSucceedsOnlyOnItsStatus) {
  struct Case {
    ActionItem item;
    std::string statusAfter;  // what the command writes
    int image;
  } cases[] = {
      {MacroItem(1, 0, "DSM", "D1"), "Detached", 3},    {MacroItem(1, 0, "DSM", "D1"), "Ready", 3},
      // The service leaves a running DSM running at Activate; the row reads it back.
      {MacroItem(1, 0, "DSM", "D1"), "Running", 3},     {MacroItem(1, 0, "DSM", "D1"), "Unknown", 2},
      {MacroItem(1, 0, "DSM", "D1"), "Offline", 2},     {MacroItem(1, 0, "Sync. Engine", "SE1"), "Active", 3},
      {MacroItem(1, 0, "dsm", "SE1"), "Active", 3},     {MacroItem(1, 1, "Sync. Engine", "D1"), "Ready", 3},
      {MacroItem(1, 3, "DSM", "D1"), "Ready", 2},       {MacroItem(1, 4, "DSM", "D2"), "Offline", 3},
      {MacroItem(1, 4, "Sync. Engine", "SE2"), "Offline", 3}, {MacroItem(1, 4, "Sync. Engine", "SE2"), "Active", 2},
  };
  for (const Case& c : cases) {
    view_ = FakeMacroView();
    view_.device = admin_.deviceRef.in();
    for (auto& [command, text] : view_.results) text = c.statusAfter;
    Open({c.item});
    EXPECT_EQ(RunEntry(0), c.image == 3 ? "Macro item Complete." : "Macro item Failed.") << Texts()[0];
    EXPECT_EQ(Images(), (std::vector<int>{c.image})) << Texts()[0] << " -> " << c.statusAfter;
  }

  // Not listed: failed without a call to the view.
  view_ = FakeMacroView();
  Open({MacroItem(1, 0, "DSM", "D9"), MacroItem(2, 4, "Sync. Engine", "SE9")});
  EXPECT_EQ(RunAll(), "Macro run Complete.");
  EXPECT_EQ(Images(), (std::vector<int>{2, 2}));
  EXPECT_TRUE(view_.calls.empty());
}

TEST_F(MacroRunnerTest, ACriticalFailureStopsTheMacroAndAnOtherGoesOn) {
  Open({MacroItem(1, 0, "DSM", "D9"), MacroItem(2, 0, "DSM", "D1", true), MacroItem(3, 3, "DSM", "D1"), MacroItem(4, 1, "DSM", "D1")});
  view_.results[MacroCommand::kActivateDSM] = "Offline";
  EXPECT_EQ(RunAll(), "Macro failed.");
  EXPECT_EQ(Images(), (std::vector<int>{2, 2, 0, 0}));
  EXPECT_EQ(view_.calls, (std::vector<std::string>{"ActivateDSM D1"}));
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Critical Item failure!"}));
  EXPECT_EQ(prompt_.asked[0].icon, PromptIcon::kWarning);
  EXPECT_TRUE(g_bShowViewMessages);

  // A handler that raises fails its item like any failure.
  prompt_.asked.clear();
  view_.throws.insert(MacroCommand::kRunDSM);
  view_.results[MacroCommand::kActivateDSM] = "Ready";
  EXPECT_EQ(RunAll(), "Macro run Complete.");
  EXPECT_EQ(Images(), (std::vector<int>{2, 3, 2, 3}));
  EXPECT_TRUE(g_bShowViewMessages);
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(MacroRunnerTest, SyncAndDetachGoToTheDeviceManager) {
  admin_.device->ScriptAnswers("Synchronize", {{true}, {false, FakeFault::kTimeout}, {false, FakeFault::kTimeout}});
  admin_.device->ScriptAnswers("DetachDS", {{true}, {true}, {true}, {true}});
  Open({MacroItem(1, 2, "DSM", "D1", false, {"user", "group"}), MacroItem(2, 2, "DSM", "D2"),
        MacroItem(3, 5, "DSM", "D1", false, {"True", "x"}), MacroItem(4, 5, "DSM", "D1"), MacroItem(5, 5, "DSM", "D1", false, {"false"}),
        MacroItem(6, 5, "DSM", "D1", false, {"t"}), MacroItem(7, 2, "DSM", "D1", true)});
  dialog_->runner().syncCallBound = std::chrono::seconds(5);
  EXPECT_EQ(RunAll(), "Macro failed.");
  EXPECT_EQ(Images(), (std::vector<int>{3, 2, 3, 3, 3, 3, 2}));
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Critical Item failure!"}));
  EXPECT_TRUE(g_bShowViewMessages);
  EXPECT_TRUE(view_.calls.empty());

  const auto syncs = admin_.device->CallsOf("Synchronize");
  ASSERT_EQ(syncs.size(), 3u);
  EXPECT_EQ(syncs[0].dsmName, "D1");
  EXPECT_EQ(syncs[0].lines, (std::vector<std::string>{"user", "group"}));
  EXPECT_TRUE(syncs[0].flag);
  EXPECT_TRUE(syncs[0].block);
  EXPECT_TRUE(syncs[1].lines.empty());
  std::vector<bool> queued;
  for (const auto& call : admin_.device->CallsOf("DetachDS")) queued.push_back(call.flag);
  EXPECT_EQ(queued, (std::vector<bool>{true, false, false, true}));
}

// Sync and Detach ask the view for the device manager of their command,
// which the view hands out only when the right allows it: refused, the
// item fails and no call reaches the service.
TEST_F(MacroRunnerTest, SyncAndDetachRefusedByTheViewCallNothing) {
  admin_.device->ScriptAnswers("DetachDS", {{true}});
  view_.refused = {MacroCommand::kSyncDSM, MacroCommand::kDetachDSM};
  Open({MacroItem(1, 2, "DSM", "D1"), MacroItem(2, 5, "DSM", "D1")});
  EXPECT_EQ(RunAll(), "Macro run Complete.");
  EXPECT_EQ(Images(), (std::vector<int>{2, 2}));
  EXPECT_EQ(view_.checkedFor, (std::vector<MacroCommand>{MacroCommand::kSyncDSM, MacroCommand::kDetachDSM}));
  EXPECT_TRUE(admin_.device->CallsOf("Synchronize").empty());
  EXPECT_TRUE(admin_.device->CallsOf("DetachDS").empty());
}

// A device manager whose Synchronize holds until the test releases it.
class HeldSync : public nim::test::FakeDeviceMgr {
 public:
  CORBA::Boolean Synchronize(const Nim::DSInfo&, const Nim::SeqStr&, CORBA::Boolean, CORBA::Boolean) override {
    std::unique_lock<std::mutex> hold(lock_);
    ++entered_;
    released_.wait_for(hold, std::chrono::seconds(20), [this] { return open_; });
    ++returned_;
    released_.notify_all();
    return open_;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    released_.notify_all();
  }
  // Waits until every call that came in has returned.
  void WaitForReturns() {
    std::unique_lock<std::mutex> hold(lock_);
    released_.wait_for(hold, std::chrono::seconds(20), [this] { return returned_ == entered_; });
  }

 private:
  std::mutex lock_;  // guards open_, entered_ and returned_
  std::condition_variable released_;
  bool open_ = false;
  int entered_ = 0;
  int returned_ = 0;
};

// Sync's long call never runs on the window's thread: the window waits in
// a box that closes when the call returns, and "Stop Waiting" fails the
// item at once while the call goes on by itself.
TEST_F(MacroRunnerTest, SyncWaitsOffTheWindowsThreadAndStopWaitingFailsTheItem) {
  HeldSync held;
  PortableServer::ObjectId_var id = nim::test::RootPoa()->activate_object(&held);
  CORBA::Object_var object = nim::test::RootPoa()->id_to_reference(id.in());
  Nim::DeviceMgr_var device = Nim::DeviceMgr::_narrow(object.in());
  view_.device = device.in();
  Open({MacroItem(1, 2, "DSM", "D1")});
  // "Stop Waiting" is clicked once the window's thread has served the
  // ticker six times while the call is held; a thread that did not serve
  // events would never get there and the ten-second click would end it.
  int ticks = 0;
  QPushButton* stop = nullptr;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (++ticks == 6 && stop != nullptr) stop->click();
  });
  ticker.start(20);
  std::vector<std::string> waits;
  ScopedCallWaiter waiter;
  waiter.waiter().onShown = [&](CCallWaitDlg& wait) {
    waits.push_back(wait.windowTitle().toStdString());
    stop = wait.stopButton();
    QTimer::singleShot(10000, wait.stopButton(), &QPushButton::click);
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunEntry(0), "Macro item Failed.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "the window's thread did not go on serving events";
  stop = nullptr;
  EXPECT_EQ(waits, (std::vector<std::string>{"Please Wait"}));
  EXPECT_GE(ticks, 6) << "the window's thread went on serving events";
  EXPECT_EQ(Images(), (std::vector<int>{2}));

  // A call that returns while the box is up closes it and succeeds.
  waiter.waiter().onShown = [&](CCallWaitDlg&) { QTimer::singleShot(200, [&held] { held.Release(); }); };
  EXPECT_EQ(RunEntry(0), "Macro item Complete.");
  EXPECT_EQ(Images(), (std::vector<int>{3}));
  held.Release();
  held.WaitForReturns();
  nim::test::RootPoa()->deactivate_object(id.in());
}

// The console has no command for Init, Pause or Resume: such an item is not
// run and fails (a critical one stops the macro), never counted as done.
TEST_F(MacroRunnerTest, InitPauseAndResumeItemsFailAsNotRun) {
  Open({MacroItem(1, 6, "DSM", "D1"), MacroItem(2, 8, "DSM", "D1"), MacroItem(3, 7, "DSM", "D1", true),
        MacroItem(4, 3, "DSM", "D1")});
  EXPECT_EQ(RunAll(), "Macro failed.");
  EXPECT_EQ(Images(), (std::vector<int>{2, 2, 2, 0}));
  EXPECT_TRUE(view_.calls.empty());
  ASSERT_EQ(Boxes().size(), 4u);
  EXPECT_EQ(Boxes()[0], "1: Init DSM: D1: " + std::string(CMacroRunner::kNotRunHere));
  EXPECT_EQ(Boxes()[3], CMacroRunner::kCriticalFailure);
}

TEST_F(MacroRunnerTest, ShuttingDownAnEngineAsksDuringTheRunAndNoFailsTheItem) {
  view_.before[MacroCommand::kShutdownSE] = [this] {
    // The view asks with an ordinary box, shown even while a macro runs.
    return prompt_.Show("Are you sure you want to shutdown SE2", "Confirm!", PromptButtons::kYesNo,
                        PromptIcon::kQuestion) == PromptAnswer::kYes;
  };
  Open({MacroItem(1, 4, "Sync. Engine", "SE2"), MacroItem(2, 1, "DSM", "D1")});
  prompt_.answers = {PromptAnswer::kNo};
  EXPECT_EQ(RunAll(), "Macro run Complete.");
  EXPECT_EQ(Images(), (std::vector<int>{2, 3}));
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Are you sure you want to shutdown SE2"}));
  EXPECT_EQ(view_.se[1].second, "Active");

  prompt_.asked.clear();
  prompt_.answers = {PromptAnswer::kYes};
  EXPECT_EQ(RunEntry(0), "Macro item Complete.");
  EXPECT_EQ(view_.se[1].second, "Offline");
}

TEST_F(MacroRunnerTest, ACommandTheViewCannotRunFailsItsItemWithTheReason) {
  view_.unwired[MacroCommand::kActivateSE] = "The sync engine commands are not available.";
  Open({MacroItem(1, 0, "Sync. Engine", "SE1")});
  EXPECT_EQ(RunEntry(0), "Macro item Failed.");
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"The sync engine commands are not available."}));
  EXPECT_EQ(Images(), (std::vector<int>{2}));
}

TEST_F(MacroRunnerTest, SingleItemsAndEntriesThatNameNoItem) {
  Open({MacroItem(1, 0, "DSM", "D1"), MacroItem(2, 3, "DSM", "D2")});
  EXPECT_EQ(RunEntry(1), "Macro item Complete.");
  EXPECT_EQ(view_.calls, (std::vector<std::string>{"RunDSM D2"}));
  EXPECT_EQ(RunEntry(-1), "Macro item Failed.");
  EXPECT_TRUE(g_bShowViewMessages);

  // A macro without items: its root runs as an item.
  Open({}, "Plain");
  EXPECT_EQ(RunAll(), "Macro item Failed.");
  Open({}, "5: Activate DSM: D1");
  EXPECT_EQ(RunAll(), "Macro item Failed.");
  EXPECT_EQ(view_.calls.size(), 1u);

  // The texts' leading numbers.
  CMacroRunner& runner = dialog_->runner();
  ActionProfile numbered;
  numbered.items = {MacroItem(-4, 3, "DSM", "D2"), MacroItem(12, 3, "DSM", "D2")};
  runner.SetProfile(numbered);
  EXPECT_TRUE(runner.RunItem("  -4: Run DSM: D2"));
  EXPECT_TRUE(runner.RunItem("12abc: x"));
  EXPECT_FALSE(runner.RunItem("no colon"));
  EXPECT_FALSE(runner.RunItem("99999999999: far"));
}

TEST_F(MacroRunnerTest, ARunnerWithoutAViewRunsNothing) {
  ActionProfile profile;
  profile.name = "M";
  profile.items = {MacroItem(1, 0, "DSM", "D1")};
  CMacroRunner runner(nullptr, &prompt_);
  runner.SetProfile(profile);
  EXPECT_FALSE(runner.RunProfile());
  CMacroRunnerDlg dialog(&prompt_);
  dialog.SetRunner(runner);
  dialog.OnInitDialog();
  EXPECT_FALSE(dialog.runner().RunProfile());
  EXPECT_TRUE(g_bShowViewMessages);
}

}  // namespace
}  // namespace nim::varnel
