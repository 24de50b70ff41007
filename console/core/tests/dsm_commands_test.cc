// The DSM life-cycle commands against the scripted managers served through
// the ORB: the per-DSM operations, the expected states written into the
// cache, the boxes (quiet and not), the failure dialog, the pauses between
// rows and the early end of Synchronize.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <stdexcept>
#include <thread>

#include "dsm_commands.h"
#include "exception_id.h"
#include "orb_session.h"
#include "giving_up_waiter.h"
#include "recording_prompt.h"
#include "remote_call.h"
#include "scripted_admin.h"

namespace nim::varnel {
namespace {

using nim::test::DeviceCall;
using nim::test::FakeAnswer;
using nim::test::FakeFault;
using testing::MakeDSM;
using testing::MakeSE;

constexpr const char* kLaunchFailed =
    "DSM: D1 failed to launch properly.  If this DSM continues\nto fail to activate, consult the section "
    "entitled\n\"Troubleshooting DataStore Managers\" in the ZQM\nAdmin Guide. ";
constexpr const char* kAttachFailed =
    "Could not attach D1. Before checking log or Details below, make sure the DSM is in Detached state and your "
    "Sync Engine is running.";
constexpr const char* kNotReadyToAttach = "DSM not ready to attach! Make sure it is in the Detached state.";

class NullTimer : public ViewTimer {
 public:
  void SetTimer(int) override {}
  void KillTimer() override {}
};

// The view's side, recording each step in `events` in the order it came.
class RecordingView : public DSMCommandView {
 public:
  explicit RecordingView(ClientViewModel& model) : model_(model) {}
  std::vector<std::string> SelectedDSMs() override { return selected; }
  void FillDSMList() override { events.push_back("fill"); }
  void OnRefresh() override {
    model_.PollDSMStates();
    events.push_back("refresh");
  }
  void WaitCursor(bool on) override { events.push_back(on ? "wait" : "unwait"); }
  void KeepWindowAlive(int rounds) override { events.push_back("alive " + std::to_string(rounds)); }
  void ShowOperationFailed(const std::string& message, const std::string& dsmName) override {
    events.push_back("failed " + dsmName);
    failures.push_back(message);
  }
  bool ConfirmDetach(const std::string& dsmName, bool* queueAtRouter) override {
    events.push_back("confirm " + dsmName);
    auto it = detachAnswers.find(dsmName);
    if (it == detachAnswers.end()) return false;
    *queueAtRouter = it->second;
    return true;
  }
  void RunSyncDialog(Nim::DeviceMgr_ptr deviceMgr, const std::string& dsmName,
                     const std::vector<std::string>& types) override {
    events.push_back("sync " + dsmName);
    syncTypes[dsmName] = types;
    syncHadManager = !CORBA::is_nil(deviceMgr);
  }

  std::vector<std::string> selected;
  std::vector<std::string> events;
  std::vector<std::string> failures;
  std::map<std::string, bool> detachAnswers;  // name: queue flag; others cancelled
  std::map<std::string, std::vector<std::string>> syncTypes;
  bool syncHadManager = false;

 private:
  ClientViewModel& model_;
};

class DSMCommandsTest : public ::testing::Test {
 protected:
  DSMCommandsTest()
      : model_(admin_.Services(), prompt_, timer_), view_(model_), commands_(model_, view_, prompt_, clock_) {
    g_bShowViewMessages = true;
    admin_.config->definedSE = {MakeSE("SE1")};
    admin_.config->definedDS = {MakeDSM("D1", 0, "PBX", "cfg1"), MakeDSM("D2", 0, "PBX", "cfg2"),
                                MakeDSM("D3", 0, "PBX", "cfg3")};
  }
  ~DSMCommandsTest() override { g_bShowViewMessages = true; }

  // The cache loaded with these states; the poll answers the same.
  void Load(std::vector<std::pair<std::string, int32_t>> states, bool activeEngine = true) {
    {
      std::lock_guard<std::mutex> hold(admin_.device->lock);
      admin_.device->activeSE = activeEngine ? std::vector<std::string>{"SE1"} : std::vector<std::string>{};
      admin_.device->activeDS = states;
      admin_.device->polled = states;
    }
    model_.LoadSEList();
    model_.LoadDSMCache();
    model_.LoadActiveDSMStates();
  }
  void SetPolled(std::vector<std::pair<std::string, int32_t>> states) {
    std::lock_guard<std::mutex> hold(admin_.device->lock);
    admin_.device->polled = std::move(states);
  }
  std::string Status(const std::string& name) {
    for (const DSMRow& row : model_.DSMRows()) {
      if (row.name == name) return row.status;
    }
    return "";
  }
  std::vector<std::string> Operations() {
    std::vector<std::string> out;
    for (const DeviceCall& call : admin_.device->calls()) out.push_back(call.operation + " " + call.dsmName);
    return out;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& asked : prompt_.asked) out.push_back(asked.text);
    return out;
  }
  void Configure(const std::string& id, std::vector<std::string> lines) {
    std::lock_guard<std::mutex> hold(admin_.config->expLock);
    admin_.config->expandedConfigurations[id] = std::move(lines);
  }

  testing::ServedAdmin admin_;
  testing::RecordingPrompt prompt_;
  testing::ScriptedClock clock_;
  NullTimer timer_;
  ClientViewModel model_;
  RecordingView view_;
  DSMCommands commands_;
};

TEST_F(DSMCommandsTest, ActivateRetriesStartAndInitializeOnceAndKeepsTheConfigurationForTheRetry) {
  Load({{"D1", Nim::null}});
  SetPolled({{"D1", Nim::detached}});
  Configure("cfg1", {"[_publish_]", "type1=user"});
  admin_.device->ScriptAnswers("StartDS", {{false}, {true}});
  admin_.device->ScriptAnswers("InitializeDS", {{false}, {true}});
  view_.selected = {"D1"};
  commands_.OnActivateDSM();

  EXPECT_EQ(Operations(), (std::vector<std::string>{"StartDS D1", "StartDS D1", "InitializeDS D1", "InitializeDS D1"}));
  EXPECT_EQ(admin_.config->getConfigurationExpCalls, (std::vector<std::string>{"cfg1/1"}));
  // The second attempt gets the same lines: they were not released before it.
  for (const DeviceCall& call : admin_.device->CallsOf("InitializeDS")) {
    EXPECT_EQ(call.lines, (std::vector<std::string>{"[_publish_]", "type1=user"}));
  }
  // Read back from the service, which answers detached for it now.
  EXPECT_EQ(Status("D1"), "Detached");
  EXPECT_TRUE(prompt_.asked.empty());
  EXPECT_EQ(view_.events, (std::vector<std::string>{"wait", "refresh", "unwait"}));
}

// A failed Activate says so and the row shows what the service reports of
// the DSM, not a state the console takes for granted: offline when the
// service lists it no more, running when it runs on.
TEST_F(DSMCommandsTest, ActivateFailuresShowTheQuietBoxAndTheStateTheServiceReports) {
  struct Case {
    const char* name;
    std::vector<FakeAnswer> start;
    std::vector<FakeAnswer> initialize;
    std::vector<std::string> operations;
  } cases[] = {
      {"two false starts", {{false}, {false}}, {}, {"StartDS D1", "StartDS D1"}},
      {"two false initialisations",
       {{true}},
       {{false}, {false}},
       {"StartDS D1", "InitializeDS D1", "InitializeDS D1"}},
  };
  for (const Case& c : cases) {
    for (const bool stillRunning : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stillRunning ? ", the DSM runs on" : ", the DSM is gone"));
      admin_.device->ClearCalls();
      prompt_.asked.clear();
      Load({{"D1", Nim::running}});
      if (!stillRunning) SetPolled({});
      admin_.device->ScriptAnswers("StartDS", c.start);
      admin_.device->ScriptAnswers("InitializeDS", c.initialize);
      view_.selected = {"D1"};
      commands_.OnActivateDSM();
      EXPECT_EQ(Operations(), c.operations);
      EXPECT_EQ(Status("D1"), stillRunning ? "Running" : "Offline");
      ASSERT_EQ(prompt_.asked.size(), 1u);
      EXPECT_EQ(prompt_.asked[0].text, kLaunchFailed);
      EXPECT_EQ(prompt_.asked[0].caption, "Error!");
      EXPECT_EQ(prompt_.asked[0].icon, PromptIcon::kWarning);
      EXPECT_FALSE(commands_.lastCommandSucceeded());
    }
  }
}

// The console's Activate makes the service's calls whatever the DSM's
// state, and writes no state of its own: a DSM the service leaves running
// reads "Running", one it brought up "Detached", each as the poll after the
// command reads it. Rows the service has not answered for since the list
// was loaded read "Unknown", never "Offline".
TEST_F(DSMCommandsTest, ActivateShowsWhatTheServiceReportsAfterItRunningDSMsIncluded) {
  admin_.config->definedDS.push_back(MakeDSM("D4", 0, "PBX", "cfg4"));
  Load({{"D1", Nim::running}, {"D2", Nim::detached}, {"D3", Nim::null}});
  // The list loaded again; the service has answered for D1 and D2 only.
  model_.LoadDSMCache();
  model_.SetCachedState("D1", Nim::running);
  model_.SetCachedState("D2", Nim::detached);
  EXPECT_EQ(Status("D4"), "Unknown");
  // What the service reports after the Activate: it left D1 running.
  SetPolled({{"D1", Nim::running}, {"D2", Nim::detached}, {"D3", Nim::detached}});
  admin_.device->ScriptAnswers("StartDS", {{true}, {true}, {true}});
  admin_.device->ScriptAnswers("InitializeDS", {{true}, {true}, {true}});
  view_.selected = {"D1", "D2", "D3"};
  commands_.OnActivateDSM();
  EXPECT_EQ(Operations(), (std::vector<std::string>{"StartDS D1", "InitializeDS D1", "StartDS D2", "InitializeDS D2",
                                                    "StartDS D3", "InitializeDS D3"}));
  EXPECT_EQ(Status("D1"), "Running");
  EXPECT_EQ(Status("D2"), "Detached");
  EXPECT_EQ(Status("D3"), "Detached");
  EXPECT_EQ(Status("D4"), "Offline") << "the poll lists every DSM whose host runs";
  EXPECT_EQ(view_.events, (std::vector<std::string>{"wait", "refresh", "unwait"}));
  EXPECT_TRUE(commands_.lastCommandSucceeded());
  // The poll after the command failed: the row it was to read says its
  // state is not known.
  admin_.device->pollFault = FakeFault::kCommFailure;
  view_.selected = {"D1"};
  commands_.OnActivateDSM();
  EXPECT_EQ(Status("D1"), "Unknown");
  EXPECT_EQ(Status("D2"), "Detached");
}

TEST_F(DSMCommandsTest, ActivateExceptionsShowTheStandardBoxesEvenInQuietMode) {
  Load({{"D1", Nim::null}});
  admin_.device->ScriptAnswers("StartDS", {{false, FakeFault::kTransient}});
  g_bShowViewMessages = false;
  view_.selected = {"D1"};
  commands_.OnActivateDSM();
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, kServiceNotReachedText);
  EXPECT_EQ(prompt_.asked[0].caption, kAppTitle);
  EXPECT_EQ(Status("D1"), "Offline");
}

TEST_F(DSMCommandsTest, AttachPollsFirstAndRefusesOfflineAndSynchronizingDSMsWithoutACall) {
  for (int32_t state : {static_cast<int32_t>(Nim::null), static_cast<int32_t>(Nim::synchronizing)}) {
    SCOPED_TRACE(state);
    prompt_.asked.clear();
    view_.events.clear();
    view_.failures.clear();
    // The cache says detached; the poll of the command says otherwise.
    Load({{"D1", Nim::detached}});
    SetPolled({{"D1", state}});
    view_.selected = {"D1"};
    commands_.OnAttachDSM();
    EXPECT_TRUE(admin_.device->CallsOf("AttachDS").empty());
    EXPECT_EQ(Texts(), (std::vector<std::string>{kNotReadyToAttach}));
    EXPECT_EQ(prompt_.asked[0].caption, "Error!");
    EXPECT_EQ(view_.events.at(1), "refresh");
    ASSERT_EQ(view_.failures.size(), 1u);
  }
}

TEST_F(DSMCommandsTest, AttachWithoutAnActiveEngineSendsAnEmptyNameAndShowsTheFailureDialog) {
  Load({{"D1", Nim::detached}}, /*activeEngine=*/false);
  view_.selected = {"D1"};
  commands_.OnAttachDSM();
  const std::vector<DeviceCall> attaches = admin_.device->CallsOf("AttachDS");
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0].rtrName, "");
  EXPECT_EQ(view_.failures, (std::vector<std::string>{kAttachFailed}));
  EXPECT_EQ(view_.events,
            (std::vector<std::string>{"wait", "refresh", "refresh", "failed D1", "fill", "unwait"}));
  EXPECT_TRUE(prompt_.asked.empty());
  EXPECT_EQ(Status("D1"), "Detached");
}

// Every attachable state is attached with the active engine's name; the
// rows then show what the service reports (a running DSM attached again
// goes on running), read by a poll, not the state an attach is expected to
// leave.
TEST_F(DSMCommandsTest, AttachNamesTheActiveEngineAndShowsTheStatesTheServiceReports) {
  Load({{"D1", Nim::detached}, {"D2", Nim::running}, {"D3", Nim::deviceError}});
  admin_.device->ScriptAnswers("AttachDS", {{true}, {true}, {true}});
  view_.selected = {"D1", "D2", "D3"};
  commands_.OnAttachDSM();
  const std::vector<DeviceCall> attaches = admin_.device->CallsOf("AttachDS");
  ASSERT_EQ(attaches.size(), 3u);
  for (const DeviceCall& call : attaches) EXPECT_EQ(call.rtrName, "SE1");
  EXPECT_EQ(view_.events, (std::vector<std::string>{"wait", "refresh", "refresh", "unwait"}));
  EXPECT_EQ(Status("D1"), "Ready");
  EXPECT_EQ(Status("D2"), "Running");
  EXPECT_EQ(Status("D3"), "Ready");
  EXPECT_TRUE(view_.failures.empty());
  EXPECT_TRUE(commands_.lastCommandSucceeded());
}

// A selected row whose DSM the console does not hold (its list not loaded
// again since) is said, and the command is not taken as done for it; the
// other rows are acted on.
TEST_F(DSMCommandsTest, ARowTheConsoleDoesNotHoldIsSaidNeverSkippedInSilence) {
  struct Case {
    const char* name;
    void (DSMCommands::*command)();
    const char* operation;
  } cases[] = {{"Activate", &DSMCommands::OnActivateDSM, "StartDS"},
               {"Run", &DSMCommands::OnRunDSM, "RunDS"},
               {"Shutdown", &DSMCommands::OnShutdownDSM, "StopDS"}};
  Configure("cfg1", {"[x]"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load({{"D1", Nim::ready}});
    admin_.device->ScriptAnswers(c.operation, {{true}, {true}});
    admin_.device->ScriptAnswers("InitializeDS", {{true}});
    prompt_.asked.clear();
    const size_t before = admin_.device->CallsOf(c.operation).size();
    view_.selected = {"GONE", "D1"};
    (commands_.*c.command)();
    EXPECT_EQ(admin_.device->CallsOf(c.operation).size(), before + 1);
    ASSERT_FALSE(prompt_.asked.empty());
    EXPECT_EQ(prompt_.asked[0].text,
              "The console holds no definition of DSM GONE: nothing was done for it. Press Refresh to load the DSMs "
              "again.");
    EXPECT_TRUE(commands_.lastCommandRan());
    EXPECT_FALSE(commands_.lastCommandSucceeded());
  }
}

TEST_F(DSMCommandsTest, AttachExceptionCountsAsFalseWithoutABox) {
  Load({{"D1", Nim::detached}});
  admin_.device->ScriptAnswers("AttachDS", {{false, FakeFault::kCommFailure}});
  view_.selected = {"D1"};
  commands_.OnAttachDSM();
  EXPECT_TRUE(prompt_.asked.empty());
  EXPECT_EQ(view_.failures, (std::vector<std::string>{kAttachFailed}));
}

// Run of a DSM whose state the console does not know (its last call given
// up, its list not loaded since) reads the state first: a ready DSM runs,
// and one that still cannot be read is said to be not known, never "Could
// not run" without asking.
TEST_F(DSMCommandsTest, RunReadsAStateNotKnownBeforeItDecides) {
  Load({{"D1", Nim::ready}, {"D2", Nim::ready}});
  model_.SetCachedState("D1", kStateUnknown);
  admin_.device->ScriptAnswers("RunDS", {{true}, {true}});
  view_.selected = {"D1", "D2"};
  commands_.OnRunDSM();
  EXPECT_EQ(view_.events, (std::vector<std::string>{"wait", "refresh", "fill", "unwait"}));
  EXPECT_EQ(Operations(), (std::vector<std::string>{"RunDS D1", "RunDS D2"}));
  EXPECT_EQ(Status("D1"), "Running");
  EXPECT_TRUE(prompt_.asked.empty());
  EXPECT_TRUE(commands_.lastCommandSucceeded());

  // The service does not answer the poll: nothing is run on a guess.
  admin_.device->ClearCalls();
  view_.events.clear();
  model_.SetCachedState("D1", kStateUnknown);
  admin_.device->pollFault = FakeFault::kTransient;
  view_.selected = {"D1"};
  commands_.OnRunDSM();
  EXPECT_EQ(Operations(), std::vector<std::string>{});
  EXPECT_EQ(Texts(),
            std::vector<std::string>{"Could not run D1: its state is not known. Refresh reads it from the service."});
  EXPECT_EQ(Status("D1"), "Unknown");
  EXPECT_FALSE(commands_.lastCommandSucceeded());
}

TEST_F(DSMCommandsTest, RunCallsOnlyForAReadyDSM) {
  Load({{"D1", Nim::detached}, {"D2", Nim::running}, {"D3", Nim::ready}});
  admin_.device->ScriptAnswers("RunDS", {{true}});
  view_.selected = {"D1", "D2", "D3"};
  commands_.OnRunDSM();
  EXPECT_EQ(Operations(), (std::vector<std::string>{"RunDS D3"}));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Could not run D1"}));
  EXPECT_EQ(Status("D1"), "Detached");
  EXPECT_EQ(Status("D2"), "Running");
  EXPECT_EQ(Status("D3"), "Running");
}

TEST_F(DSMCommandsTest, RunAndShutdownExceptionsAreQuietBoxes) {
  Load({{"D1", Nim::ready}});
  admin_.device->ScriptAnswers("RunDS", {{false, FakeFault::kTransient}});
  admin_.device->ScriptAnswers("StopDS", {{false, FakeFault::kTransient}});
  view_.selected = {"D1"};
  commands_.OnRunDSM();
  commands_.OnShutdownDSM();
  EXPECT_EQ(Texts(), (std::vector<std::string>{kServiceNotReachedText, "Could not run D1",
                                               kServiceNotReachedText, "Could not stop D1"}));
  for (const auto& asked : prompt_.asked) EXPECT_EQ(asked.caption, "Error!");
}

TEST_F(DSMCommandsTest, ShutdownKeepsTheWindowAliveThenRefreshes) {
  Load({{"D1", Nim::running}, {"D2", Nim::running}});
  admin_.device->ScriptAnswers("StopDS", {{false}, {true}});
  SetPolled({{"D1", Nim::running}});
  view_.selected = {"D1", "D2"};
  commands_.OnShutdownDSM();
  EXPECT_EQ(Operations(), (std::vector<std::string>{"StopDS D1", "StopDS D2"}));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Could not stop D1"}));
  EXPECT_EQ(view_.events, (std::vector<std::string>{"wait", "alive 25000", "refresh", "unwait"}));
  EXPECT_EQ(Status("D1"), "Running");
  EXPECT_EQ(Status("D2"), "Offline");
}

TEST_F(DSMCommandsTest, NothingSelectedAsksForADSMAndCallsNothing) {
  Load({{"D1", Nim::ready}});
  using Command = void (DSMCommands::*)();
  for (Command command : {&DSMCommands::OnActivateDSM, &DSMCommands::OnAttachDSM, &DSMCommands::OnRunDSM,
                          &DSMCommands::OnSynchronizeDSM, &DSMCommands::OnDetachDSM,
                          &DSMCommands::OnReinitializeDSM, &DSMCommands::OnShutdownDSM}) {
    prompt_.asked.clear();
    (commands_.*command)();
    ASSERT_EQ(prompt_.asked.size(), 1u);
    EXPECT_EQ(prompt_.asked[0].text, "You must first select a DSM");
    EXPECT_EQ(prompt_.asked[0].buttons, PromptButtons::kOk);
  }
  EXPECT_TRUE(admin_.device->calls().empty());
}

TEST_F(DSMCommandsTest, SynchronizeStopsAtTheFirstDSMThatIsNotReady) {
  Load({{"D1", Nim::running}, {"D2", Nim::detached}, {"D3", Nim::ready}});
  Configure("cfg1", {"[_publish_]", "type2=group", "type1=user"});
  Configure("cfg3", {"[_publish_]", "type1=phone"});
  view_.selected = {"D1", "D2", "D3"};
  commands_.OnSynchronizeDSM();
  EXPECT_EQ(view_.events, (std::vector<std::string>{"wait", "refresh", "sync D1", "unwait"}));
  EXPECT_EQ(view_.syncTypes["D1"], (std::vector<std::string>{"user", "group"}));
  EXPECT_TRUE(view_.syncHadManager);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"The DSM is not ready to synchronize"}));
  EXPECT_EQ(clock_.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250)}));
  EXPECT_EQ(admin_.config->getConfigurationExpCalls, (std::vector<std::string>{"cfg1/1"}));
}

TEST_F(DSMCommandsTest, SynchronizeOffersEachPublishedTypeOnceAndPausesBetweenRows) {
  Load({{"D1", Nim::running}, {"D3", Nim::ready}});
  Configure("cfg1", {"[other]", "type1=nope", "[_publish_]", "type10=fax", "type2=group", "type1=user",
                     "type3=", "type4=user", "[next]"});
  Configure("cfg3", {"[_publish_]", "type1=phone"});
  view_.selected = {"D1", "D3"};
  commands_.OnSynchronizeDSM();
  // Keys in byte order: type1, type10, type2, type4.
  EXPECT_EQ(view_.syncTypes["D1"], (std::vector<std::string>{"user", "fax", "group"}));
  EXPECT_EQ(view_.syncTypes["D3"], (std::vector<std::string>{"phone"}));
  EXPECT_EQ(view_.events, (std::vector<std::string>{"wait", "refresh", "sync D1", "sync D3", "fill", "unwait"}));
  EXPECT_EQ(clock_.pauses.size(), 1u);
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(DSMCommandsTest, SynchronizeWithoutPublishedTypesEndsTheCommand) {
  // The box says what Synchronize needs and where to add it.
  const std::string noTypes = NoPublishedTypesText("D1");
  EXPECT_EQ(noTypes.rfind("The DSM configuration has no \"[_publish_]\" section", 0), 0u);
  for (const char* named : {" for D1", "type1=<object type>", "Actions, Configurations"})
    EXPECT_NE(noTypes.find(named), std::string::npos) << named;
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> texts;
  } cases[] = {
      {"no section", {"[Connection]", "Server=x"}, {noTypes}},
      {"empty section", {"[_publish_]", "[Connection]"}, {noTypes}},
      {"only empty values", {"[_publish_]", "type1="}, {noTypes}},
      // Nothing read is no claim about the section.
      {"no lines", {}, {"Configuration data not found!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompt_.asked.clear();
    view_.events.clear();
    Load({{"D1", Nim::ready}, {"D2", Nim::ready}});
    Configure("cfg1", c.lines);
    view_.selected = {"D1", "D2"};
    commands_.OnSynchronizeDSM();
    EXPECT_EQ(Texts(), c.texts);
    EXPECT_EQ(view_.events, (std::vector<std::string>{"wait", "refresh", "unwait"}));
  }
}

TEST_F(DSMCommandsTest, DetachCancelledForOneOfTwoDetachesTheOtherWithItsQueueFlag) {
  Load({{"D1", Nim::running}, {"D2", Nim::running}});
  admin_.device->ScriptAnswers("DetachDS", {{true}});
  view_.detachAnswers = {{"D2", true}};
  view_.selected = {"D1", "D2"};
  commands_.OnDetachDSM();
  const std::vector<DeviceCall> detaches = admin_.device->CallsOf("DetachDS");
  ASSERT_EQ(detaches.size(), 1u);
  EXPECT_EQ(detaches[0].dsmName, "D2");
  EXPECT_TRUE(detaches[0].flag);
  EXPECT_EQ(Status("D1"), "Running");
  EXPECT_EQ(Status("D2"), "Detached");
  EXPECT_EQ(view_.events,
            (std::vector<std::string>{"wait", "refresh", "confirm D1", "confirm D2", "fill", "unwait"}));
  EXPECT_EQ(clock_.pauses.size(), 1u);
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(DSMCommandsTest, DetachRefusedOrFailingShowsItsBoxes) {
  Load({{"D1", Nim::running}, {"D2", Nim::running}});
  admin_.device->ScriptAnswers("DetachDS", {{false}, {false, FakeFault::kTransient}});
  view_.detachAnswers = {{"D1", false}, {"D2", false}};
  view_.selected = {"D1", "D2"};
  commands_.OnDetachDSM();
  EXPECT_FALSE(admin_.device->CallsOf("DetachDS")[0].flag);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Unable to detach selected DSM", kServiceNotReachedText,
                                               "Unable to detach selected DSM"}));
}

TEST_F(DSMCommandsTest, ReinitializeInitializesOnceWithoutRetry) {
  Load({{"D1", Nim::running}, {"D2", Nim::running}});
  Configure("cfg1", {"[a]", "k=v"});
  Configure("cfg2", {"[b]", "k=v"});
  admin_.device->ScriptAnswers("InitializeDS", {{true}, {false}});
  view_.selected = {"D1", "D2"};
  commands_.OnReinitializeDSM();
  EXPECT_EQ(Operations(), (std::vector<std::string>{"InitializeDS D1", "InitializeDS D2"}));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Error re-initializing DSM: D2"}));
  EXPECT_EQ(Status("D1"), "Running");
  EXPECT_EQ(view_.events, (std::vector<std::string>{"wait", "refresh", "fill", "unwait"}));
}

// With the view's messages off (a macro runs) the quiet boxes are not shown;
// the others and the attach failure dialog are.
TEST_F(DSMCommandsTest, QuietModeHidesOnlyTheQuietBoxes) {
  Load({{"D1", Nim::null}, {"D2", Nim::detached}, {"D3", Nim::running}});
  Configure("cfg3", {"[x]", "k=v"});
  g_bShowViewMessages = false;
  view_.selected = {"D1"};
  commands_.OnActivateDSM();  // launch failure
  commands_.OnAttachDSM();    // not ready to attach
  view_.selected = {"D2"};
  commands_.OnAttachDSM();  // refused: the dialog
  commands_.OnRunDSM();     // could not run
  commands_.OnShutdownDSM();  // could not stop
  EXPECT_TRUE(prompt_.asked.empty());
  EXPECT_EQ(view_.failures.size(), 2u);
  view_.selected = {"D3"};
  commands_.OnReinitializeDSM();  // not quiet
  view_.selected = {};
  commands_.OnRunDSM();  // not quiet
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Error re-initializing DSM: D3", "You must first select a DSM"}));
}

TEST_F(DSMCommandsTest, AnUnreachableServiceFailsEachOperationWithItsBox) {
  ViewServices broken;
  broken.deviceMgr = []() -> Nim::DeviceMgr_ptr { throw std::runtime_error("no session"); };
  broken.configMgr = []() -> Nim::ConfigMgr_ptr { throw std::runtime_error("no session"); };
  NullTimer timer;
  ClientViewModel model(broken, prompt_, timer);
  RecordingView view(model);
  DSMCommands commands(model, view, prompt_, clock_);
  Nim::DSInfo info = MakeDSM("D1", Nim::ready);
  EXPECT_FALSE(commands.ActivateDSM(info));
  EXPECT_FALSE(commands.AttachDSM(info));
  EXPECT_FALSE(commands.RunDSM(info));
  EXPECT_FALSE(commands.StopDSM(info));
  EXPECT_FALSE(commands.DetachDSM(info, false));
  EXPECT_FALSE(commands.ReinitializeDSM(info));
  EXPECT_FALSE(commands.GetPublishedTypes(info).has_value());
  EXPECT_EQ(Texts(), std::vector<std::string>(6, "Unknown Exception!"));
  EXPECT_EQ(info.state, Nim::ready);
}

// Every DSM life-cycle command checks its right where it runs, so the
// macro runner's route passes the same check as the page's buttons.
TEST_F(DSMCommandsTest, ARefusedRightStopsEachCommandBeforeItCallsTheService) {
  Load({{"D1", Nim::running}});
  const std::pair<void (DSMCommands::*)(), const char*> guarded[] = {
      {&DSMCommands::OnActivateDSM, "DSM.LIFE.ACTIVATE"}, {&DSMCommands::OnAttachDSM, "DSM.LIFE.ATTACH"},
      {&DSMCommands::OnRunDSM, "DSM.LIFE.RUN"},           {&DSMCommands::OnSynchronizeDSM, "DSM.LIFE.SYNC"},
      {&DSMCommands::OnDetachDSM, "DSM.LIFE.DETACH"},     {&DSMCommands::OnReinitializeDSM, "DSM.LIFE.REINIT"},
      {&DSMCommands::OnShutdownDSM, "DSM.LIFE.SHUTDOWN"}};
  CSecurityRights rights;
  DefineRights(rights);
  commands_.SetRights(&rights);
  view_.selected = {"D1"};
  view_.detachAnswers["D1"] = false;
  const size_t calls = admin_.device->calls().size();
  for (const auto& [command, right] : guarded) {
    SCOPED_TRACE(right);
    prompt_.asked.clear();
    view_.events.clear();
    (commands_.*command)();
    EXPECT_TRUE(view_.events.empty());
    EXPECT_EQ(Texts(), (std::vector<std::string>{RefusedText(right)}));
  }
  EXPECT_EQ(admin_.device->calls().size(), calls);
  EXPECT_EQ(Status("D1"), "Running");
}


using testing::GivingUpWaiter;

// Stop Waiting on a command's call: the operator is told the outcome is not
// known (not that the command failed), the DSM shows Unknown, and the
// command ends there (no further row, no poll after Shutdown). The command
// ran, so a macro item goes by the list's Unknown.
TEST_F(DSMCommandsTest, AGivenUpCallSaysTheOutcomeIsUnknownAndEndsTheCommand) {
  struct Case {
    const char* name;
    void (DSMCommands::*command)();
  } cases[] = {{"Activate", &DSMCommands::OnActivateDSM},
               {"Shutdown", &DSMCommands::OnShutdownDSM},
               {"Run", &DSMCommands::OnRunDSM}};
  int argc = 1;
  char name[] = "core";
  char* argv[] = {name};
  QCoreApplication app(argc, argv);
  GivingUpWaiter waiter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetCallWaiter(nullptr);
    Load({{"D1", Nim::ready}, {"D2", Nim::ready}});
    SetCallWaiter(&waiter);
    prompt_.asked.clear();
    view_.events.clear();
    view_.selected = {"D1", "D2"};
    // The call is still running when the waiter gives up on it.
    admin_.device->gate.Hold(true);
    (commands_.*c.command)();
    admin_.device->gate.Hold(false);
    SetCallWaiter(nullptr);
    EXPECT_EQ(Texts(), (std::vector<std::string>{kStoppedWaitingText}));
    EXPECT_EQ(Status("D1"), "Unknown");
    EXPECT_EQ(Status("D2"), "Ready");
    EXPECT_TRUE(commands_.lastCommandRan());
    EXPECT_FALSE(commands_.lastCommandSucceeded());
    EXPECT_EQ(std::count(view_.events.begin(), view_.events.end(), "refresh"), 0);
  }
  // Nor do the engines turn Offline when their poll is given up.
  SetCallWaiter(&waiter);
  model_.UpdateSEStatus();
  SetCallWaiter(nullptr);
  ASSERT_EQ(model_.SERows().size(), 1u);
  EXPECT_EQ(model_.SERows()[0].status, kSEActive);
  // The calls given up return on their own threads.
  for (int i = 0; i < 500 && AbandonedCalls::Count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Stop Waiting on the refresh Synchronize makes first gives up the command:
// the configuration is not read (no second wait) and nothing is said of its
// "[_publish_]" section; a configuration whose read is given up is no
// reason to say it either.
TEST_F(DSMCommandsTest, AGivenUpSynchronizeReadsNothingMoreAndConcludesNothing) {
  int argc = 1;
  char name[] = "core";
  char* argv[] = {name};
  QCoreApplication app(argc, argv);
  GivingUpWaiter waiter;
  Load({{"D1", Nim::ready}});
  Configure("cfg1", {"[Connection]", "Server=x"});
  view_.selected = {"D1"};
  SetCallWaiter(&waiter);
  admin_.device->gate.Hold(true);  // each call still runs when it is given up
  commands_.OnSynchronizeDSM();
  admin_.device->gate.Hold(false);
  SetCallWaiter(nullptr);
  EXPECT_EQ(waiter.waited, std::vector<std::string>{"the DSMs' states"});
  for (const std::string& text : Texts()) EXPECT_EQ(text.find("_publish_"), std::string::npos) << text;
  EXPECT_EQ(std::count(view_.events.begin(), view_.events.end(), "sync D1"), 0);

  // The refresh answered, the configuration's read given up.
  prompt_.asked.clear();
  waiter.waited.clear();
  view_.events.clear();
  DSMCommands direct(model_, view_, prompt_, clock_);
  Nim::DSInfo info;
  ASSERT_TRUE(model_.FindCached("D1", &info));
  SetCallWaiter(&waiter);
  admin_.config->gate.Hold(true);
  EXPECT_FALSE(direct.GetPublishedTypes(info).has_value());
  admin_.config->gate.Hold(false);
  SetCallWaiter(nullptr);
  EXPECT_EQ(Texts(), std::vector<std::string>{kStoppedWaitingText});
  for (int i = 0; i < 500 && AbandonedCalls::Count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
}  // namespace
}  // namespace nim::varnel
