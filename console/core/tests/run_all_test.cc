// Run All on its worker thread against the scripted managers served through
// the ORB and the recording service control: the order of the passes, the
// bar, the step texts, the waits, the state agent's service and goals file,
// cancellation, attach failures and the service's failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "recording_prompt.h"
#include "run_all.h"
#include "scripted_admin.h"
#include "service/testing/recording_service_control.h"
#include "support/temp_dir.h"

namespace nim::varnel {
namespace {

using nim::service::RecordingServiceControl;
using nim::service::ServiceStatus;
using nim::test::DeviceCall;
using nim::test::FakeAnswer;
using testing::MakeDSM;
using namespace std::chrono_literals;

// Records every call in order; called on the worker thread.
class RecordingRunAllView : public RunAllView {
 public:
  void OnRefresh() override { Note("refresh"); }
  // Note takes and releases the lock before onText runs, so a callback may itself use the view's
  // locked methods. The callback runs on the worker thread, in the middle of the run, and the run
  // goes on only when it returns.
  void ShowStepText(const std::string& text) override {
    Note("text " + text);
    if (onText) onText(text);
  }
  // The maximum goes into the events and the starting position into positions, so the front of
  // positions tells how full the bar was when the run set it up.
  void SetProgressRange(int maximum, int position) override {
    Note("range " + std::to_string(maximum));
    Position(position);
  }
  void SetProgressPosition(int position) override { Position(position); }
  // Works out the new position from the last one recorded, so 0 is followed by 1 and then 2. It
  // holds the lock for both the read and the push and therefore does not go through Position,
  // which would lock the same non-recursive mutex again.
  void StepProgress() override {
    std::lock_guard<std::mutex> hold(lock);
    positions.push_back(positions.empty() ? 1 : positions.back() + 1);
  }
  void SetMinimizeButton(bool shown) override { Note(shown ? "minimize on" : "minimize off"); }
  void SetCancelEnabled(bool enabled) override { Note(enabled ? "cancel on" : "cancel off"); }
  void SetRunAllEnabled(bool enabled) override { Note(enabled ? "run all on" : "run all off"); }
  // Note has to finish before the lock is taken here: std::mutex is not recursive, so calling it
  // with the lock held would hang the worker.
  void ShowAttachFailure(const std::string& message, const std::string& dsmName) override {
    Note("attach failure " + dsmName);
    std::lock_guard<std::mutex> hold(lock);
    failures.push_back(message);
  }
  void ShowMessage(const std::string& text, const std::string& caption) override {
    Note("box " + caption + " " + text);
  }
  void BringToFront() override { Note("front"); }

  // Only the texts, in order.
  std::vector<std::string> Texts() {
    // Cuts the five characters of "text " off each match. A cleared step text is recorded as "text
    // " alone and comes out as an empty string, which is why the expected lists hold "".
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> out;
    for (const std::string& e : events)
      if (e.rfind("text ", 0) == 0) out.push_back(e.substr(5));
    return out;
  }
  bool Has(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock);
    return std::find(events.begin(), events.end(), event) != events.end();
  }

  std::mutex lock;  // guards everything below
  std::vector<std::string> events;
  std::vector<int> positions;
  std::vector<std::string> failures;
  // Assigned before the run starts, because ShowStepText reads and calls it without holding the
  // lock.
  std::function<void(const std::string&)> onText;

 private:
  void Note(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(event);
  }
  void Position(int position) {
    std::lock_guard<std::mutex> hold(lock);
    positions.push_back(position);
  }
};

// The DSM commands' own view is not used by the per-DSM operations.
class UnusedCommandView : public DSMCommandView {
 public:
  std::vector<std::string> SelectedDSMs() override { return {}; }
  void FillDSMList() override {}
  void OnRefresh() override {}
  void WaitCursor(bool) override {}
  void KeepWindowAlive(int) override {}
  void ShowOperationFailed(const std::string&, const std::string&) override {}
  bool ConfirmDetach(const std::string&, bool*) override { return false; }
  void RunSyncDialog(Nim::DeviceMgr_ptr, const std::string&, const std::vector<std::string>&) override {}
};

// Holds a complete run without a window: the model reads from the served managers, the commands
// act on them, and the run reports to the recording view and service control. Each test calls
// Load, scripts the answers it needs and then calls RunToEnd.
class RunAllTest : public ::testing::Test {
 protected:
  RunAllTest()
      : model_(admin_.Services(), prompt_, timer_),
        commands_(model_, unused_, prompt_, clock_),
        goals_(files_.File("TERVAK.dat")) {
    g_bShowViewMessages = true;
    admin_.config->definedSE = {testing::MakeSE("SE1")};
    services_.Declare("TERVAK", true);
    // The file has to exist before the run, or a test could not tell that the run removed it from
    // its never having been there.
    std::ofstream(goals_) << "stale goals\n";
    RunAllSettings settings;
    settings.goalsFile = goals_;
    // Stands in for sleeping: it notes the length and returns at once, so a scripted wait of 17
    // seconds costs no time. It borrows the view's lock to guard waits_, as it is called from the
    // run while the test holds a reference to the same vector.
    run_ = std::make_unique<RunAll>(model_, commands_, view_, services_, settings, [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> hold(view_.lock);
      waits_.push_back(d);
    });
  }

  // Defined DSMs D1..Dn in these states, the engine SE1 running.
  void Load(const std::vector<int32_t>& states) {
    std::vector<std::pair<std::string, int32_t>> active;
    for (size_t i = 0; i < states.size(); ++i) {
      const std::string name = "D" + std::to_string(i + 1);
      admin_.config->definedDS.push_back(MakeDSM(name));
      active.emplace_back(name, states[i]);
    }
    {
      // The scope ends before the model loads below, so this lock is not held while they call the
      // served managers.
      std::lock_guard<std::mutex> hold(admin_.device->lock);
      admin_.device->activeSE = {"SE1"};
      admin_.device->activeDS = active;
      admin_.device->polled = active;
    }
    model_.LoadSEList();
    model_.LoadDSMCache();
    model_.LoadActiveDSMStates();
  }
  // Join makes the worker's records complete, which is why tests may read positions, failures and
  // waits_ afterwards without the lock. A failed ASSERT_TRUE leaves only this helper, and the
  // calling test goes on to its own checks.
  void RunToEnd() {
    ASSERT_TRUE(run_->Start());
    run_->Join();
    EXPECT_FALSE(run_->Running());
  }
  std::vector<std::string> Operations() {
    std::vector<std::string> out;
    for (const DeviceCall& call : admin_.device->calls()) out.push_back(call.operation + " " + call.dsmName);
    return out;
  }
  // Queues count successes for one operation, one for each DSM expected to reach it.
  void ScriptAll(const std::string& operation, int count) {
    admin_.device->ScriptAnswers(operation, std::vector<FakeAnswer>(count, FakeAnswer{true}));
  }

  // The order of these members matters. They are built from top to bottom, so goals_ can use
  // files_ and commands_ can use model_, and run_, being last, is destroyed first while everything
  // it refers to still exists.
  nim::test::TempDir files_;
  testing::ServedAdmin admin_;
  testing::RecordingPrompt prompt_;
  testing::ScriptedClock clock_;
  testing::IdleTimer timer_;
  ClientViewModel model_;
  UnusedCommandView unused_;
  DSMCommands commands_;
  RecordingRunAllView view_;
  RecordingServiceControl services_;
  std::string goals_;
  std::vector<std::chrono::milliseconds> waits_;
  std::unique_ptr<RunAll> run_;
};

// With no DSM to run, the service is neither stopped nor started and the goals file stays in
// place. The two zeros in positions are the empty bar being set up and then cleared.
TEST_F(RunAllTest, AnEmptyListAsksNoServiceAndIsDone) {
  Load({});
  RunToEnd();
  EXPECT_TRUE(services_.Calls().empty());
  EXPECT_TRUE(std::filesystem::exists(goals_));
  EXPECT_EQ(view_.Texts(), (std::vector<std::string>{"Done Running All DSMs!", ""}));
  EXPECT_EQ(view_.positions, (std::vector<int>{0, 0}));
  EXPECT_TRUE(view_.Has("minimize off"));
  // The minimise button comes back also when there was nothing to run.
  EXPECT_TRUE(view_.Has("minimize on"));
  EXPECT_TRUE(view_.Has("run all on"));
  EXPECT_TRUE(Operations().empty());
}

TEST_F(RunAllTest, ThreeOfflineDSMsRunPassByPassWithTheStateAgentStopped) {
  Load({Nim::null, Nim::null, Nim::null});
  // Each DSM needs one answer from each of the four operations, so three DSMs need three of each.
  for (const char* operation : {"StartDS", "InitializeDS", "AttachDS", "RunDS"}) ScriptAll(operation, 3);
  bool goalsGoneAtFirstStep = false;
  std::vector<std::string> servicesAtFirstStep;
  // Takes a snapshot on the worker thread just as the first step is announced, before D1 is
  // touched. The captured locals stay alive because RunToEnd joins the worker before the test
  // returns.
  view_.onText = [&](const std::string& text) {
    if (text != "Activating  D1...") return;
    goalsGoneAtFirstStep = !std::filesystem::exists(goals_);
    servicesAtFirstStep = services_.Calls();
  };
  RunToEnd();
  // Only the stop has been recorded by then and the goals file is gone, so the state agent is out
  // of the way before the first DSM changes state. The start follows once the run is over.
  EXPECT_EQ(servicesAtFirstStep, (std::vector<std::string>{"stop TERVAK"}));
  EXPECT_TRUE(goalsGoneAtFirstStep);
  EXPECT_EQ(services_.Calls(), (std::vector<std::string>{"stop TERVAK", "start TERVAK"}));
  EXPECT_TRUE(services_.Running("TERVAK"));
  // Starting and initialising belong to one pass and are done together for each DSM. Attaching
  // begins only after all three are activated, and running only after all three are attached.
  EXPECT_EQ(Operations(),
            (std::vector<std::string>{"StartDS D1", "InitializeDS D1", "StartDS D2", "InitializeDS D2", "StartDS D3",
                                      "InitializeDS D3", "AttachDS D1", "AttachDS D2", "AttachDS D3", "RunDS D1",
                                      "RunDS D2", "RunDS D3"}));
  EXPECT_EQ(admin_.device->CallsOf("AttachDS").at(0).rtrName, "SE1");
  EXPECT_EQ(view_.Texts(),
            (std::vector<std::string>{"Activating  D1...", "Activating  D2...", "Activating  D3...",
                                      "Attaching  D1...", "Attaching  D2...", "Attaching  D3...", "Running  D1...",
                                      "Running  D2...", "Running  D3...", "Updating DSM status...",
                                      "Done Running All DSMs!", ""}));
  // Three DSMs times three passes (activate, attach, run) gives a maximum of 9.
  EXPECT_TRUE(view_.Has("range 9"));
  // The bar starts at 0 and nine steps take it to 9. The second 9 sets it to full at the end, and
  // the last 0 clears it.
  EXPECT_EQ(view_.positions, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 0}));
  for (int i = 1; i <= 3; ++i) {
    Nim::DSInfo info;
    // Checks the model's own cache and not just the calls, since the rest of the console reads the
    // state from there.
    ASSERT_TRUE(model_.FindCached("D" + std::to_string(i), &info));
    EXPECT_EQ(info.state, Nim::running);
  }
  // Stop, start, "Updating", the final wait for three, the focus, "Done".
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{3000ms, 3000ms, 1000ms, 17000ms, 500ms, 2000ms}));
  EXPECT_TRUE(view_.Has("minimize on"));
  EXPECT_TRUE(view_.Has("cancel off"));
  EXPECT_TRUE(view_.Has("run all on"));
  EXPECT_TRUE(prompt_.asked.empty());
}

// A running DSM counts as having all three passes behind it, so three of them start the bar at 3 x
// 3 = 9 and no device call is made. The wait at index 3, the final one, is still 17 seconds, the
// same as when three DSMs really were started.
TEST_F(RunAllTest, RunningDSMsFillTheBarAndTheServiceIsStillRestarted) {
  Load({Nim::running, Nim::running, Nim::running});
  RunToEnd();
  EXPECT_TRUE(Operations().empty());
  EXPECT_EQ(services_.Calls(), (std::vector<std::string>{"stop TERVAK", "start TERVAK"}));
  EXPECT_EQ(view_.positions.front(), 9);
  EXPECT_EQ(waits_.at(3), 17000ms);
  EXPECT_EQ(view_.Texts(), (std::vector<std::string>{"Updating DSM status...", "Done Running All DSMs!", ""}));
}

// Cancel arrives from the step text, before StartDS D1 is sent. D1 still gets both of its
// activation calls, D2 gets none, and no "Done" text is shown. The service is started again all
// the same, or a cancelled run would leave it stopped.
TEST_F(RunAllTest, CancelDuringActivationFinishesTheCurrentDSMOnly) {
  Load({Nim::null, Nim::null});
  for (const char* operation : {"StartDS", "InitializeDS"}) ScriptAll(operation, 2);
  view_.onText = [this](const std::string& text) {
    if (text == "Activating  D1...") run_->Cancel();
  };
  RunToEnd();
  EXPECT_EQ(Operations(), (std::vector<std::string>{"StartDS D1", "InitializeDS D1"}));
  EXPECT_EQ(services_.Calls(), (std::vector<std::string>{"stop TERVAK", "start TERVAK"}));
  EXPECT_EQ(view_.Texts(), (std::vector<std::string>{"Activating  D1...", "Run All cancelled by user!", "",
                                                     "Updating DSM status...", ""}));
  EXPECT_TRUE(view_.Has("run all on"));
  EXPECT_TRUE(view_.Has("minimize on"));
}

// D2 fails to attach: its failure is handed to the GUI thread and the run
// goes on, without running D2.
TEST_F(RunAllTest, AnAttachFailureIsReportedAndTheRunGoesOn) {
  Load({Nim::detached, Nim::detached, Nim::detached});
  // The three answers go to D1, D2 and D3 in turn, so the refusal falls on D2.
  admin_.device->ScriptAnswers("AttachDS", {{true}, {false}, {true}});
  // Two answers are enough because D2, not attached, is skipped in the run pass.
  ScriptAll("RunDS", 2);
  RunToEnd();
  EXPECT_EQ(Operations(), (std::vector<std::string>{"AttachDS D1", "AttachDS D2", "AttachDS D3", "RunDS D1",
                                                    "RunDS D3"}));
  ASSERT_EQ(view_.failures.size(), 1u);
  EXPECT_EQ(view_.failures[0],
            "Could not attach D2. Before checking log or Details below, make sure the DSM is in Detached state and "
            "your Sync Engine is running.");
  // A detached DSM has only activation behind it, so three of them start the bar at 3 x 1 = 3 of
  // 9.
  EXPECT_EQ(view_.positions.front(), 3);
}

// Both the stop and the start fail, yet there is one box with one line for each. It is the last
// event of all, so it comes after the controls have been reset.
TEST_F(RunAllTest, ServiceFailuresAreReportedInOneBoxAfterTheRun) {
  Load({Nim::running});
  services_.ScriptNext(RecordingServiceControl::Verb::kStop, "TERVAK", ServiceStatus::kFailed,
                       "TERVAK did not end after SIGKILL");
  services_.ScriptNext(RecordingServiceControl::Verb::kStart, "TERVAK", ServiceStatus::kFailed,
                       "Tervak ended at once (exit code 1)");
  RunToEnd();
  std::lock_guard<std::mutex> hold(view_.lock);
  EXPECT_EQ(view_.events.back(),
            "box Warning! The service \"TERVAK\" could not be stopped: TERVAK did not end after SIGKILL\n"
            "The service \"TERVAK\" could not be started again: Tervak ended at once (exit code 1)");
}

TEST_F(RunAllTest, AServiceThatDidNotRunIsNoFailure) {
  Load({Nim::running});
  // The service is already stopped when the run begins. The run still starts it at the end, and
  // stopping a service that was not running adds no line to a warning box.
  services_.Stop("TERVAK");
  RunToEnd();
  EXPECT_TRUE(services_.Running("TERVAK"));
  std::lock_guard<std::mutex> hold(view_.lock);
  // Searching backwards from position 0 can match only at the start, so this looks for events that
  // begin with "box" and ignores the word elsewhere.
  for (const std::string& e : view_.events) EXPECT_EQ(e.rfind("box", 0), std::string::npos) << e;
}

}  // namespace
}  // namespace nim::varnel
