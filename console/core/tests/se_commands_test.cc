// The sync-engine commands against the scripted managers served through the
// ORB: which engines are started and stopped, the active record, the rows'
// status, the boxes (quiet during a macro or not) and the definitions sent.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <thread>

#include "giving_up_waiter.h"
#include "recording_prompt.h"
#include "exception_id.h"
#include "scripted_admin.h"
#include "se_commands.h"
#include "orb_session.h"
#include "remote_call.h"

namespace nim::varnel {
namespace {

using nim::test::DeviceCall;
using nim::test::FakeAnswer;
using nim::test::FakeFault;
using testing::MakeSE;

// Compared as a whole with the text of the box, so the line breaks have to match as well as the
// words.
constexpr const char* kUnableToStart =
    "Unable to start engine! If the Sync Engine continues\nto fail to start, consult the section entitled\n"
    "\"Troubleshooting the Synchronization Engine\" in\nthe ZQM Admin Guide.";

// Plays both the engine list and the definition dialog. Cell texts come from the model's current
// rows, so the commands see what a real list would show, and LoadSEList really reloads the model.
// The other methods return preset values or record that they were called, and events keeps the
// order.
class RecordingSEView : public SECommandView {
 public:
  explicit RecordingSEView(ClientViewModel& model) : model_(model) {}
  int SelectedSERow() override { return selected; }
  // Columns 0 to 3 are name, host, configuration and status. A row out of range throws from at(),
  // while the column is not checked, so a fifth column needs a fifth text here.
  std::string SEText(int row, int column) override {
    const SERow r = model_.SERows().at(row);
    const std::string texts[] = {r.name, r.host, r.configuration, r.status};
    return texts[column];
  }
  void ShowSEStatus(int row) override { events.push_back("show " + std::to_string(row)); }
  void LoadSEList() override {
    events.push_back("load");
    model_.LoadSEList();
  }
  void WaitCursor(bool on) override { events.push_back(on ? "wait" : "unwait"); }
  // Keeps what the dialog was given before deciding the outcome, so a test can check the presets
  // even when the dialog is cancelled. An empty answer means Cancel and leaves values untouched. A
  // set answer stays in force for later dialogs until it is reset.
  bool RunSEDefinition(bool modify, const std::vector<std::string>& configurations, SEDefinition* values) override {
    events.push_back(modify ? "dialog modify" : "dialog define");
    offered = configurations;
    presets = *values;
    if (!answer) return false;
    *values = *answer;
    return true;
  }
  std::string ComputerName() override { return "console-pc"; }

  // -1 means that no row is selected.
  int selected = -1;
  std::vector<std::string> events;
  std::vector<std::string> offered;
  SEDefinition presets;
  std::optional<SEDefinition> answer;

 private:
  ClientViewModel& model_;
};

// Two engines are defined, each with its own host and configuration, so names and sent lines show
// which engine a command used. Tests call Load with the running engines, pick a row through
// view_.selected, script the managers' answers and then call the command.
class SECommandsTest : public ::testing::Test {
 protected:
  SECommandsTest() : model_(admin_.Services(), prompt_, timer_), view_(model_), commands_(model_, view_, prompt_) {
    g_bShowViewMessages = true;
    admin_.config->definedSE = {MakeSE("SE1", "h1", "cfg1"), MakeSE("SE2", "h2", "cfg2")};
    // The expanded configurations have a lock of their own, which is held here until the
    // constructor ends.
    std::lock_guard<std::mutex> hold(admin_.config->expLock);
    admin_.config->expandedConfigurations["cfg1"] = {"[router]", "a=1"};
    admin_.config->expandedConfigurations["cfg2"] = {"[router]", "a=2"};
  }
  // The flag is global. Resetting it here keeps a test that leaves early through an ASSERT from
  // silencing the boxes of the tests after it.
  ~SECommandsTest() override { g_bShowViewMessages = true; }

  // The list loaded with these engines running.
  void Load(std::vector<std::string> active) {
    {
      // The lock is dropped before LoadSEList, which calls the served managers.
      std::lock_guard<std::mutex> hold(admin_.device->lock);
      admin_.device->activeSE = std::move(active);
    }
    model_.LoadSEList();
  }
  std::string Status(int row) { return model_.SERows().at(row).status; }
  // Gives operation and engine name in call order. The configuration lines sent along are left out
  // and are checked through CallsOf.
  std::vector<std::string> Operations() {
    std::vector<std::string> out;
    for (const DeviceCall& call : admin_.device->calls()) out.push_back(call.operation + " " + call.rtrName);
    return out;
  }
  // Joins caption and text, so a test checks the kind of box along with its words and the order of
  // the boxes.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& asked : prompt_.asked) out.push_back(asked.caption + ": " + asked.text);
    return out;
  }

  // model_ is declared before view_ and commands_ because both keep working on it: it has to be
  // built first and destroyed last.
  testing::ServedAdmin admin_;
  testing::RecordingPrompt prompt_;
  testing::IdleTimer timer_;
  ClientViewModel model_;
  RecordingSEView view_;
  SECommands commands_;
};

TEST_F(SECommandsTest, ActivateStopsTheRecordedEngineAndStartsTheSelectedOne) {
  Load({"SE1"});
  // Everything below rests on SE1 being the recorded engine. Without that, no stop would be
  // expected.
  ASSERT_EQ(model_.activeSEName(), "SE1");
  admin_.device->ScriptAnswers("StopSyncEngine", {{true}});
  admin_.device->ScriptAnswers("StartSyncEngine", {{true}});
  admin_.device->ScriptAnswers("InitializeSE", {{true}});
  view_.selected = 1;
  commands_.OnActivateSE();
  // The old engine is stopped before the new one is started, so the two do not run side by side.
  // Initialising comes last, with the lines of cfg2, the configuration of the selected engine.
  EXPECT_EQ(Operations(), (std::vector<std::string>{"StopSyncEngine SE1", "StartSyncEngine SE2", "InitializeSE SE2"}));
  EXPECT_EQ(admin_.device->CallsOf("InitializeSE").at(0).lines, (std::vector<std::string>{"[router]", "a=2"}));
  EXPECT_EQ(Status(0), "Offline");
  EXPECT_EQ(Status(1), "Active");
  EXPECT_EQ(model_.SERows()[1].image, 3);
  EXPECT_EQ(model_.activeSERow(), 1);
  EXPECT_EQ(model_.activeSEName(), "SE2");
  EXPECT_TRUE(prompt_.asked.empty());
  // The wait cursor spans the whole command. Row 0 is redrawn after the stop and row 1 after the
  // start, so each change of status reaches the list.
  EXPECT_EQ(view_.events, (std::vector<std::string>{"wait", "show 0", "show 1", "unwait"}));
}

// After a new document whose engine list did not load, the rows kept from
// before read "Unknown" and no record says which engine runs: Activate,
// Shutdown, Re-Initialize and Remove say the list is not loaded and call
// nothing, never "You must first select an SE" or "There are no active SE
// instances." on a guess; once the list loads they act again.
TEST_F(SECommandsTest, EngineCommandsOnAListNotLoadedSaySoAndCallNothing) {
  // A good load comes first so that there are rows to keep. Reset and the failing load after it
  // then produce rows without a record of the active engine.
  Load({"SE1"});
  model_.Reset();
  admin_.config->listDefinedSEFault = nim::test::FakeFault::kTransient;
  model_.LoadSEList();
  // Drops whatever the failed load itself put up, so the four notes below can come only from the
  // four commands.
  prompt_.asked.clear();
  view_.selected = 0;
  for (void (SECommands::*command)() : {&SECommands::OnActivateSE, &SECommands::OnShutdownSE,
                                         &SECommands::OnReinitializeSE, &SECommands::OnRemoveSE}) {
    (commands_.*command)();
  }
  // Built with the same function the commands' text comes from, so a change of its wording does
  // not break this test.
  const std::string note = std::string(kAppTitle) + ": " + SELoadNote(false, true);
  EXPECT_EQ(Texts(), (std::vector<std::string>{note, note, note, note}));
  // Neither manager was called, so no command acted on the kept rows even though one of them is
  // selected.
  EXPECT_TRUE(admin_.device->calls().empty());
  EXPECT_TRUE(admin_.config->Operations().empty());
  EXPECT_FALSE(commands_.lastCommandSucceeded());

  // Clearing the fault is not enough on its own: the list has to be loaded again before Activate
  // may act.
  admin_.config->listDefinedSEFault = nim::test::FakeFault::kNone;
  model_.LoadSEList();
  admin_.device->ScriptAnswers("StartSyncEngine", {{true}});
  admin_.device->ScriptAnswers("InitializeSE", {{true}});
  admin_.device->ScriptAnswers("StopSyncEngine", {{true}});
  commands_.OnActivateSE();
  EXPECT_TRUE(commands_.lastCommandSucceeded());
}

using testing::GivingUpWaiter;

// Stop Waiting on the stop of the recorded engine ends Activate: no second
// engine is started beside one that may still run, and the old one is not
// said to be offline.
TEST_F(SECommandsTest, AGivenUpStopEndsActivate) {
  // QCoreApplication keeps references to argc and argv, so these locals have to outlive it and are
  // declared first.
  int argc = 1;
  char name[] = "core";
  char* argv[] = {name};
  QCoreApplication app(argc, argv);
  Load({"SE1"});
  view_.selected = 1;
  GivingUpWaiter waiter;
  // The waiter is a local, so it is taken out again below before it goes out of scope. Otherwise
  // later calls would use a dangling pointer.
  SetCallWaiter(&waiter);
  admin_.device->gate.Hold(true);  // the stop still runs when it is given up
  commands_.OnActivateSE();
  // Lets the abandoned stop come to its end. With the gate still held, the loop below would run
  // out its time for nothing.
  admin_.device->gate.Hold(false);
  SetCallWaiter(nullptr);
  // One wait only: the command ended at the stop and did not go on to wait for a start.
  EXPECT_EQ(waiter.waited, std::vector<std::string>{"Shutdown SE1"});
  EXPECT_EQ(Texts(), (std::vector<std::string>{std::string(kAppTitle) + ": " + kStoppedWaitingText}));
  EXPECT_EQ(Status(0), "Active");
  EXPECT_EQ(model_.activeSEName(), "SE1");
  // Gives the abandoned call up to 500 x 10 ms = 5 seconds to finish. Checking for a start earlier
  // would prove little, because one could still follow when the stop returns.
  for (int i = 0; i < 500 && AbandonedCalls::Count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(admin_.device->CallsOf("StartSyncEngine").empty());
}

// When the selected row is the recorded one there is no other engine to get out of the way, so
// Activate goes straight to start and initialise. The record stays on SE1.
TEST_F(SECommandsTest, ActivateOfTheRecordedRowRestartsItWithoutAStop) {
  Load({"SE1"});
  admin_.device->ScriptAnswers("StartSyncEngine", {{true}});
  admin_.device->ScriptAnswers("InitializeSE", {{true}});
  view_.selected = 0;
  commands_.OnActivateSE();
  EXPECT_EQ(Operations(), (std::vector<std::string>{"StartSyncEngine SE1", "InitializeSE SE1"}));
  EXPECT_EQ(Status(0), "Active");
  EXPECT_EQ(model_.activeSEName(), "SE1");
}

// A start that fails at any step shows the quiet box, leaves the old record
// and never shows the engine "Active"; during a macro no box is shown.
TEST_F(SECommandsTest, AFailedStartKeepsTheOldRecordAndNeverShowsActive) {
  // One way for the start to fail: the answers for the two start steps and the calls expected up
  // to the failure.
  struct Case {
    const char* name;
    std::vector<FakeAnswer> start;
    std::vector<FakeAnswer> init;
    std::vector<std::string> operations;
  };
  // In the first two cases the start itself fails, so no InitializeSE answer is scripted and none
  // may be asked for. In the third the engine starts but refuses its configuration, which counts
  // as a failed start too.
  const Case cases[] = {
      {"start refused", {{false}}, {}, {"StopSyncEngine SE1", "StartSyncEngine SE2"}},
      {"start raises", {{false, FakeFault::kNoPermission}}, {}, {"StopSyncEngine SE1", "StartSyncEngine SE2"}},
      {"initialisation refused", {{true}}, {{false}},
       {"StopSyncEngine SE1", "StartSyncEngine SE2", "InitializeSE SE2"}},
  };
  for (const Case& c : cases) {
    for (bool macro : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (macro ? " in a macro" : ""));
      // Each round changes the rows' status, so the list is loaded again with SE1 running, and the
      // calls and boxes of the round before are dropped.
      Load({"SE1"});
      admin_.device->ClearCalls();
      prompt_.asked.clear();
      admin_.device->ScriptAnswers("StopSyncEngine", {{true}});
      admin_.device->ScriptAnswers("StartSyncEngine", c.start);
      admin_.device->ScriptAnswers("InitializeSE", c.init);
      // Turned off only around the command, in the way a macro does it, and put back before the
      // checks.
      g_bShowViewMessages = !macro;
      view_.selected = 1;
      commands_.OnActivateSE();
      g_bShowViewMessages = true;
      EXPECT_EQ(Operations(), c.operations);
      // SE1 reads "Offline" because its stop succeeded before the start of SE2 failed. The record
      // checked below still names SE1 in row 0: it moves only when a start has gone through
      // completely.
      EXPECT_EQ(Status(0), "Offline");
      EXPECT_EQ(Status(1), "Offline");
      EXPECT_EQ(model_.activeSERow(), 0);
      EXPECT_EQ(model_.activeSEName(), "SE1");
      std::vector<std::string> boxes;
      if (!macro) {
        // A fault brings two boxes outside a macro, first the error itself and then the advice. A
        // plain refusal brings only the advice.
        if (c.start.at(0).fault != FakeFault::kNone) boxes.push_back("VarnelClient: IDL:omg.org/CORBA/NO_PERMISSION:1.0");
        boxes.push_back(std::string("VarnelClient: ") + kUnableToStart);
      } else if (c.start.at(0).fault != FakeFault::kNone) {
        // The standard error box of a start is not quiet.
        boxes.push_back("VarnelClient: IDL:omg.org/CORBA/NO_PERMISSION:1.0");
      }
      EXPECT_EQ(Texts(), boxes);
    }
  }
}

TEST_F(SECommandsTest, ShutdownAsksAlsoInAMacroAndClearsTheRecord) {
  Load({"SE1"});
  // SE2 is selected while SE1 is recorded, so the question and the stop show which of the two the
  // command goes by.
  view_.selected = 1;
  // The confirmation has to appear even with view messages off. A quiet question would shut an
  // engine down without anyone having agreed.
  g_bShowViewMessages = false;
  // Only one answer is queued. It serves the first Shutdown, and the second one below goes ahead
  // without another being scripted.
  prompt_.answers = {PromptAnswer::kNo};
  commands_.OnShutdownSE();
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "Are you sure you want to shutdown SE2");
  EXPECT_EQ(prompt_.asked[0].caption, "Confirm!");
  EXPECT_EQ(prompt_.asked[0].buttons, PromptButtons::kYesNo);
  EXPECT_TRUE(Operations().empty());

  // The selected engine is the one stopped, whichever row is recorded.
  admin_.device->ScriptAnswers("StopSyncEngine", {{true}});
  commands_.OnShutdownSE();
  EXPECT_EQ(Operations(), (std::vector<std::string>{"StopSyncEngine SE2"}));
  // Row -1 together with an empty name means that no engine is recorded as active.
  EXPECT_EQ(model_.activeSERow(), -1);
  EXPECT_EQ(model_.activeSEName(), "");
  EXPECT_EQ(Status(1), "Offline");

  prompt_.asked.clear();
  g_bShowViewMessages = true;
  // With the record empty, the command says so before it asks for confirmation, and the count of
  // operations stays at 1.
  commands_.OnShutdownSE();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"VarnelClient: There are no active SE instances."}));
  EXPECT_EQ(Operations().size(), 1u);
  // Nothing needed doing: the command ran, and a macro item goes by the
  // Offline the list shows.
  EXPECT_TRUE(commands_.lastCommandRan());
  EXPECT_FALSE(commands_.lastCommandSucceeded());
}

// The fault gives its own error box, followed by the one of the command. Since the stop is not
// known to have worked, the row stays "Active" and the record stays on SE1, so the engine can
// still be shut down from the list.
TEST_F(SECommandsTest, AFailedStopKeepsTheRecord) {
  Load({"SE1"});
  view_.selected = 0;
  admin_.device->ScriptAnswers("StopSyncEngine", {{false, FakeFault::kCommFailure}});
  commands_.OnShutdownSE();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Confirm!: Are you sure you want to shutdown SE1",
                                               "Error!: the service stopped",
                                               "Error!: Error stopping engine."}));
  EXPECT_EQ(model_.activeSEName(), "SE1");
  EXPECT_EQ(Status(0), "Active");
}

// Define is not among these commands, as it works on no existing row. The other five give the same
// note and reach neither manager.
TEST_F(SECommandsTest, EveryCommandNeedsARow) {
  Load({"SE1"});
  view_.selected = -1;
  const std::vector<void (SECommands::*)()> commands = {&SECommands::OnActivateSE,   &SECommands::OnShutdownSE,
                                                         &SECommands::OnReinitializeSE, &SECommands::OnRemoveSE,
                                                         &SECommands::OnModifySE};
  for (auto command : commands) {
    prompt_.asked.clear();
    (commands_.*command)();
    EXPECT_EQ(Texts(), (std::vector<std::string>{"VarnelClient: You must first select an SE"}));
  }
  EXPECT_TRUE(Operations().empty());
  EXPECT_TRUE(admin_.config->Operations().empty());
  // Without an active engine, Shutdown and Re-Initialize say so first.
  model_.SetActiveSE(-1, "");
  for (auto command : {&SECommands::OnShutdownSE, &SECommands::OnReinitializeSE}) {
    prompt_.asked.clear();
    (commands_.*command)();
    EXPECT_EQ(Texts(), (std::vector<std::string>{"VarnelClient: There are no active SE instances."}));
  }
}

// Three calls cover the three outcomes: accepted without a box, refused by the server, and stopped
// before sending because the configuration has no lines. SE2 is selected while SE1 is active, so
// the lines of cfg2 prove that the selection decides.
TEST_F(SECommandsTest, ReinitializeSendsTheSelectedEnginesConfiguration) {
  Load({"SE1"});
  view_.selected = 1;
  admin_.device->ScriptAnswers("InitializeSE", {{true}, {false}});
  commands_.OnReinitializeSE();
  ASSERT_EQ(admin_.device->CallsOf("InitializeSE").size(), 1u);
  EXPECT_EQ(admin_.device->CallsOf("InitializeSE")[0].rtrName, "SE2");
  EXPECT_EQ(admin_.device->CallsOf("InitializeSE")[0].lines, (std::vector<std::string>{"[router]", "a=2"}));
  EXPECT_TRUE(prompt_.asked.empty());

  commands_.OnReinitializeSE();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Error!: SE re-initialization rejected at server"}));

  prompt_.asked.clear();
  {
    std::lock_guard<std::mutex> hold(admin_.config->expLock);
    // The engine's definition still names cfg2, but there is nothing left to expand it to.
    admin_.config->expandedConfigurations.erase("cfg2");
  }
  commands_.OnReinitializeSE();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Error!: Missing configuration data for selected SE"}));
  // Still the two calls from before: an engine is not initialised with an empty configuration.
  EXPECT_EQ(admin_.device->CallsOf("InitializeSE").size(), 2u);
}

// The question comes first and the check for the active engine after it, so both boxes appear for
// SE1. SE2, which is not active, is deleted and the list is then loaded again.
TEST_F(SECommandsTest, RemoveRefusesTheActiveEngineAfterTheQuestion) {
  Load({"SE1"});
  view_.selected = 0;
  commands_.OnRemoveSE();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Warning!: This will remove SE definition. Continue?",
                                               "Error!: Cannot remove definition of the active SE!"}));
  EXPECT_TRUE(admin_.config->Operations().empty());

  prompt_.asked.clear();
  view_.selected = 1;
  admin_.config->ScriptAnswers("DeleteSE", {{true}});
  commands_.OnRemoveSE();
  ASSERT_EQ(admin_.config->CallsOf("DeleteSE").size(), 1u);
  EXPECT_STREQ(admin_.config->CallsOf("DeleteSE")[0].engine.rtrName.in(), "SE2");
  EXPECT_EQ(view_.events.back(), "load");

  // No means no.
  view_.events.clear();
  prompt_.answers = {PromptAnswer::kNo};
  commands_.OnRemoveSE();
  // The count stays at 1 and the view has no new event, so a refused question neither deletes nor
  // reloads.
  EXPECT_EQ(admin_.config->CallsOf("DeleteSE").size(), 1u);
  EXPECT_TRUE(view_.events.empty());
}

TEST_F(SECommandsTest, DefineAndModifySendTheDialogsValues) {
  Load({});
  // Deliberately out of alphabetical order, to show that the dialog is offered the configurations
  // in the order the service gives them.
  admin_.config->configurations[Nim::se] = {"zcfg", "acfg"};
  SEDefinition entered;
  entered.name = "SE3";
  entered.host = "h3";
  // Not one of the configurations offered. It is sent as typed, without a check against the list.
  entered.configuration = "not stored anywhere";
  // Marker and server are answered with "?" to show that the dialog's values for them are not
  // used: the definition sent below carries "*" and "ZURA".
  entered.marker = "?";
  entered.server = "?";
  view_.answer = entered;
  // The first definition is refused and the second accepted, so the same dialog answer covers both
  // outcomes.
  admin_.config->ScriptAnswers("DefineSE", {{false}, {true}});
  commands_.OnDefineSE();
  EXPECT_EQ(view_.offered, (std::vector<std::string>{"zcfg", "acfg"}));
  EXPECT_EQ(view_.presets.host, "console-pc");
  EXPECT_EQ(view_.presets.marker, "*");
  EXPECT_EQ(view_.presets.server, "ZURA");
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Error!: SE Definition rejected at server"}));
  // A refused definition changed nothing at the service, so the list is not loaded again. The
  // accepted one below does reload it.
  EXPECT_EQ(std::count(view_.events.begin(), view_.events.end(), "load"), 0);

  commands_.OnDefineSE();
  const auto defined = admin_.config->CallsOf("DefineSE");
  ASSERT_EQ(defined.size(), 2u);
  EXPECT_STREQ(defined[1].engine.rtrName.in(), "SE3");
  EXPECT_STREQ(defined[1].engine.host.in(), "h3");
  EXPECT_STREQ(defined[1].engine.configurationID.in(), "not stored anywhere");
  EXPECT_STREQ(defined[1].engine.marker.in(), "*");
  EXPECT_STREQ(defined[1].engine.server.in(), "ZURA");
  EXPECT_STREQ(defined[1].engine.hostIP.in(), "");
  EXPECT_EQ(view_.events.back(), "load");

  // Modify presets the row's values; Cancel sends nothing.
  view_.selected = 1;
  // From here on the dialog is cancelled. The presets are recorded before that, so they can still
  // be checked.
  view_.answer.reset();
  commands_.OnModifySE();
  EXPECT_EQ(view_.events.back(), "dialog modify");
  EXPECT_EQ(view_.presets.name, "SE2");
  EXPECT_EQ(view_.presets.host, "h2");
  EXPECT_EQ(view_.presets.configuration, "cfg2");
  // Both calls are from the Define steps above, so the cancelled Modify sent nothing.
  EXPECT_EQ(admin_.config->CallsOf("DefineSE").size(), 2u);
}

// DefineSE replaces a stored engine of the same name: Define asks the
// service at the OK and sends nothing for a name it defines (the list may
// not show it) or when it cannot tell.
TEST_F(SECommandsTest, DefineRefusesANameTheServiceDefinesOrCannotCheck) {
  Load({});
  admin_.config->configurations[Nim::se] = {"cfg1"};
  // Added after the load, so the model's list does not show SE9 while the service defines it. Only
  // a fresh question to the service can find this name.
  admin_.config->definedSE.push_back(MakeSE("SE9", "h9", "cfg1"));
  struct Case {
    const char* name;
    nim::test::FakeFault fault;
    std::string box;
  };
  // SE1 is in both the list and the service, SE9 only in the service, and SE3 in neither. SE3 is a
  // free name that is refused only because the check itself fails.
  const Case cases[] = {
      {"SE1", nim::test::FakeFault::kNone,
       "Error!: A sync engine named \"SE1\" is defined already: nothing is defined. Modify changes it."},
      {"SE9", nim::test::FakeFault::kNone,
       "Error!: A sync engine named \"SE9\" is defined already: nothing is defined. Modify changes it."},
      {"SE3", nim::test::FakeFault::kTransient,
       std::string("Error!: The stored sync engines could not be read, so the name \"SE3\" could not be checked: "
                   "nothing is defined.\n") +
           kServiceNotReachedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompt_.asked.clear();
    SEDefinition entered;
    entered.name = c.name;
    entered.host = "elsewhere";
    entered.configuration = "cfg1";
    view_.answer = entered;
    // Set after Load and cleared straight after the command, so the fault hits just the query
    // Define makes for the name.
    admin_.config->listDefinedSEFault = c.fault;
    commands_.OnDefineSE();
    admin_.config->listDefinedSEFault = nim::test::FakeFault::kNone;
    EXPECT_EQ(Texts(), std::vector<std::string>{c.box});
  }
  EXPECT_TRUE(admin_.config->CallsOf("DefineSE").empty());
}

// Every engine command checks its right where it runs: refused, it asks
// nothing, opens no dialog and calls no manager.
TEST_F(SECommandsTest, ARefusedRightStopsEachCommandBeforeItActs) {
  // Row 1 is selected and SE1 is active, so no other precondition can stop the commands first: the
  // refusal has to come from the right.
  Load({"SE1"});
  const std::pair<void (SECommands::*)(), const char*> guarded[] = {
      {&SECommands::OnActivateSE, "SE.LIFE.ACTIVATE"}, {&SECommands::OnShutdownSE, "SE.LIFE.SHUTDOWN"},
      {&SECommands::OnReinitializeSE, "SE.LIFE.REINIT"}, {&SECommands::OnDefineSE, "SE.DEF.DEFINE"},
      {&SECommands::OnModifySE, "SE.DEF.MODIFY"},        {&SECommands::OnRemoveSE, "SE.DEF.REMOVE"}};
  // Nothing is granted between defining the rights and handing them over, so each of the six is
  // refused.
  CSecurityRights rights;
  DefineRights(rights);
  commands_.SetRights(&rights);
  view_.selected = 1;
  // The calls are counted before the loop and compared after it, so anything done while loading
  // does not matter.
  const size_t calls = admin_.device->calls().size();
  const size_t operations = admin_.config->Operations().size();
  for (const auto& [command, right] : guarded) {
    SCOPED_TRACE(right);
    prompt_.asked.clear();
    view_.events.clear();
    (commands_.*command)();
    // An empty list means that not even the wait cursor or a dialog was reached before the right
    // was checked.
    EXPECT_TRUE(view_.events.empty());
    ASSERT_EQ(prompt_.asked.size(), 1u);
    EXPECT_EQ(prompt_.asked[0].text, RefusedText(right));
    // A refused right fails a macro's item whatever the list shows.
    EXPECT_FALSE(commands_.lastCommandRan());
  }
  EXPECT_EQ(admin_.device->calls().size(), calls);
  EXPECT_EQ(admin_.config->Operations().size(), operations);
}

}  // namespace
}  // namespace nim::varnel
