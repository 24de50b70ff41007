// The DSM definition commands against the scripted managers served through
// the ORB: the DSInfo sent, the refresh and the registration that follow,
// the boxes of refusals and failures, and Remove's fresh look at the state.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <thread>

#include "dsm_definition_commands.h"
#include "giving_up_waiter.h"
#include "exception_id.h"
#include "orb_session.h"
#include "remote_call.h"
#include "recording_prompt.h"
#include "scripted_admin.h"

namespace nim::varnel {
namespace {

using nim::test::FakeAnswer;
using nim::test::FakeFault;
using testing::MakeDSM;

// Plays the list and the dialog for the commands. It logs refreshes, dialogs and wait cursor
// changes in one sequence, so a test can compare their order, while the rows come from the real
// model.
class RecordingDefinitionView : public DSMDefinitionView {
 public:
  explicit RecordingDefinitionView(ClientViewModel& model) : model_(model) {}
  // Looks the name up in `shown`, so a name with no row gives the same empty vector as no
  // selection at all. The fields come back in a fixed order: name, type, configuration, comment,
  // status.
  std::vector<std::string> FirstSelectedDSM() override {
    for (const DSMRow& row : shown) {
      if (row.name == selected) return {row.name, row.type, row.configuration, row.comment, row.status};
    }
    return {};
  }
  // The event is logged before loading, and the loads run in the same order as in the fixture's
  // Load: definitions, then states, then the rows built from both.
  void RefreshDSMs() override {
    events.push_back("refresh");
    model_.LoadDSMCache();
    model_.LoadActiveDSMStates();
    FillDSMList();
  }
  // Logs no event, so the fill done by Load does not turn up in the sequences the tests compare.
  void FillDSMList() override { shown = model_.DSMRows(); }
  void WaitCursor(bool on) override { events.push_back(on ? "wait" : "unwait"); }
  // The offered configurations and the presets are kept before the answer is looked at, so a
  // cancelled dialog can still be inspected. On cancel `*values` stays as the command filled it.
  bool RunDSMDefinition(bool modify, const std::vector<std::string>& configurations,
                        DSMDefinition* values) override {
    events.push_back(modify ? "dialog modify" : "dialog define");
    offered = configurations;
    presets = *values;
    if (!answer) return false;
    *values = *answer;
    return true;
  }

  std::string selected;
  std::vector<DSMRow> shown;  // the list as last filled
  std::vector<std::string> events;
  std::vector<std::string> offered;
  DSMDefinition presets;
  // Empty plays a cancelled dialog; a value plays OK with those fields entered. It stays set until
  // a test changes it, so repeated commands get the same answer.
  std::optional<DSMDefinition> answer;

 private:
  ClientViewModel& model_;
};

class DSMDefinitionCommandsTest : public ::testing::Test {
 protected:
  // The members are built in their declaration order below: the services, prompt and timer first,
  // then the model on them, then the view and the commands that hold on to the model.
  DSMDefinitionCommandsTest()
      : model_(admin_.Services(), prompt_, timer_), view_(model_), commands_(model_, view_, prompt_) {
    g_bShowViewMessages = true;
    // D1 has a comment and D2 has none, which lets the Modify test see an empty comment preset.
    admin_.config->definedDS = {MakeDSM("D1", 0, "PBX", "cfg1", "first"), MakeDSM("D2", 0, "UM", "cfg2")};
    // Deliberately not in alphabetical order: the Define test expects the dialog to be offered
    // cfg2 before cfg1, as the service lists them.
    admin_.config->configurations[Nim::ds] = {"cfg2", "cfg1"};
  }

  // The list filled with these states; the poll answers `polled`.
  void Load(std::vector<std::pair<std::string, int32_t>> states,
            std::optional<std::vector<std::pair<std::string, int32_t>>> polled = std::nullopt) {
    {
      // Held only while the two fields are set; the inner scope ends before the model starts
      // loading from the same served device.
      std::lock_guard<std::mutex> hold(admin_.device->lock);
      admin_.device->activeDS = states;
      // What the list shows and what a later poll reports can differ. With states {} and polled
      // {D1 running}, the row for D1 is filled as offline while the poll finds it running. Left
      // out, both agree.
      admin_.device->polled = polled ? *polled : states;
    }
    model_.LoadDSMCache();
    model_.LoadActiveDSMStates();
    view_.FillDSMList();
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& asked : prompt_.asked) out.push_back(asked.caption + ": " + asked.text);
    return out;
  }
  // D3 is in neither of the fixture's definitions, so Define's check for an existing name lets it
  // through.
  DSMDefinition Entered(bool registerWithImr) {
    DSMDefinition values;
    values.name = "D3";
    values.type = "LDAP";
    values.configuration = "cfg1";
    values.comment = "new one";
    values.host = "n/a";
    values.server = "n/a";
    values.marker = "*";
    values.registerWithImr = registerWithImr;
    return values;
  }

  testing::ServedAdmin admin_;
  testing::RecordingPrompt prompt_;
  testing::IdleTimer timer_;
  ClientViewModel model_;
  RecordingDefinitionView view_;
  DSMDefinitionCommands commands_;
};

TEST_F(DSMDefinitionCommandsTest, DefineSendsTheDefinitionThenRefreshesThenRegisters) {
  Load({});
  for (bool registerWithImr : {true, false}) {
    SCOPED_TRACE(registerWithImr);
    view_.events.clear();
    view_.answer = Entered(registerWithImr);
    admin_.config->ScriptAnswers("DefineDS", {{true}});
    admin_.config->ScriptAnswers("RegisterDSM", {{true}});
    // The operation log runs on over both passes, so the second pass compares only what was added
    // after this mark.
    const size_t before = admin_.config->Operations().size();
    commands_.OnDefineDSM();
    EXPECT_EQ(view_.offered, (std::vector<std::string>{"cfg2", "cfg1"}));
    EXPECT_EQ(view_.presets.host, "n/a");
    EXPECT_EQ(view_.presets.server, "n/a");
    EXPECT_EQ(view_.presets.marker, "*");
    // Holds in the second pass too, after the dialog was answered with false or true: the preset
    // does not depend on an earlier answer.
    EXPECT_TRUE(view_.presets.registerWithImr);
    const std::vector<std::string> all = admin_.config->Operations();
    const std::vector<std::string> sent(all.begin() + before, all.end());
    if (registerWithImr) {
      EXPECT_EQ(sent, (std::vector<std::string>{"DefineDS", "RegisterDSM"}));
      // The wait cursor comes on only after the refresh, around the registration. Without a
      // registration there is no wait pair, as the other branch shows.
      EXPECT_EQ(view_.events, (std::vector<std::string>{"dialog define", "refresh", "wait", "unwait"}));
      EXPECT_STREQ(admin_.config->CallsOf("RegisterDSM").back().dsm.dsmName.in(), "D3");
    } else {
      EXPECT_EQ(sent, (std::vector<std::string>{"DefineDS"}));
      EXPECT_EQ(view_.events, (std::vector<std::string>{"dialog define", "refresh"}));
    }
    const Nim::DSInfo info = admin_.config->CallsOf("DefineDS").back().dsm;
    EXPECT_STREQ(info.dsmName.in(), "D3");
    EXPECT_STREQ(info.dsmType.typeName.in(), "LDAP");
    EXPECT_EQ(info.dsmType.protocol.length(), 0u);
    // Define sends the DSM's own name as the server, although "n/a" was entered; the host goes out
    // as entered.
    EXPECT_STREQ(info.server.in(), "D3");
    EXPECT_STREQ(info.host.in(), "n/a");
    EXPECT_STREQ(info.marker.in(), "*");
    EXPECT_STREQ(info.configurationID.in(), "cfg1");
    // The comment from the dialog travels in deviceName.
    EXPECT_STREQ(info.deviceName.in(), "new one");
    EXPECT_EQ(info.state, Nim::null);
    // The streamed text is evaluated only when the expectation fails, which means a box exists, so
    // the index is not used on an empty list.
    EXPECT_TRUE(prompt_.asked.empty()) << Texts()[0];
  }
}

TEST_F(DSMDefinitionCommandsTest, RefusalsAndRegistrationFailuresHaveTheirBoxes) {
  Load({});
  struct Case {
    const char* name;
    std::vector<FakeAnswer> define;
    std::vector<FakeAnswer> registration;
    std::vector<std::string> boxes;
  };
  // Each case scripts one step to fail, by a false answer or by a raised exception, and names the
  // one box expected. The first two never reach the registration and so script no answer for it.
  const Case cases[] = {
      {"definition refused", {{false}}, {}, {"Error!: DSM Definition rejected at server"}},
      {"definition raises", {{false, FakeFault::kNoPermission}}, {}, {"VarnelClient: IDL:omg.org/CORBA/NO_PERMISSION:1.0"}},
      {"registration refused", {{true}}, {{false}}, {"Error: Failed to register DSM!"}},
      {"registration raises", {{true}}, {{false, FakeFault::kCommFailure}},
       {"Error: Remote DSM registration failed.\nthe service stopped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompt_.asked.clear();
    view_.events.clear();
    // Registration is asked for in every case, so its absence after a refused definition comes
    // from the refusal and not from the dialog.
    view_.answer = Entered(true);
    admin_.config->ScriptAnswers("DefineDS", c.define);
    admin_.config->ScriptAnswers("RegisterDSM", c.registration);
    commands_.OnDefineDSM();
    EXPECT_EQ(Texts(), c.boxes);
    EXPECT_EQ(prompt_.asked.at(0).icon, PromptIcon::kWarning);
    // A refused definition is neither shown nor registered.
    const bool defined = c.define.at(0).value;
    // A failed registration does not undo the definition: the list has been refreshed once by
    // then, while a refused definition leaves it alone.
    EXPECT_EQ(std::count(view_.events.begin(), view_.events.end(), "refresh"), defined ? 1 : 0);
  }
  // The log is not cleared between cases. Of the four, only the two with an accepted definition
  // get as far as RegisterDSM.
  EXPECT_EQ(admin_.config->CallsOf("RegisterDSM").size(), 2u);
}

// DefineDS replaces a stored definition of the same name: Define asks the
// service at the OK and sends nothing for a name it defines (the list may
// not show it) or when it cannot tell; Modify DSM stays the way to change one.
TEST_F(DSMDefinitionCommandsTest, DefineRefusesANameTheServiceDefinesOrCannotCheck) {
  Load({});
  // Added after Load, so the model's cached list lacks D9 and only a fresh read from the service
  // can find it.
  admin_.config->definedDS.push_back(MakeDSM("D9", 0, "UM", "cfg2", "added elsewhere"));
  struct Case {
    const char* name;
    FakeFault listFault;
    std::string box;
  };
  // D1 is known to both the list and the service, D9 only to the service, and D3 is free but the
  // read that would show this fails.
  const Case cases[] = {
      {"D1", FakeFault::kNone,
       "Error!: A DSM named \"D1\" is defined already: nothing is defined. Modify DSM changes it."},
      {"D9", FakeFault::kNone,
       "Error!: A DSM named \"D9\" is defined already: nothing is defined. Modify DSM changes it."},
      {"D3", FakeFault::kTransient,
       std::string("Error!: The stored DSM definitions could not be read, so the name \"D3\" could not be checked: "
                   "nothing is defined.\n") +
           kServiceNotReachedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompt_.asked.clear();
    view_.events.clear();
    DSMDefinition entered = Entered(true);
    entered.name = c.name;
    // Differs from the stored types, so the refusal must rest on the name alone.
    entered.type = "OtherType";
    view_.answer = entered;
    // The fault is on only while the command runs; the next case starts with a readable list
    // again.
    admin_.config->listDefinedDSFault = c.listFault;
    commands_.OnDefineDSM();
    admin_.config->listDefinedDSFault = FakeFault::kNone;
    EXPECT_EQ(Texts(), std::vector<std::string>{c.box});
    // Only the dialog was opened: a refusal brings neither a refresh nor a wait cursor.
    EXPECT_EQ(view_.events, std::vector<std::string>{"dialog define"});
  }
  EXPECT_TRUE(admin_.config->CallsOf("DefineDS").empty());
  EXPECT_TRUE(admin_.config->CallsOf("RegisterDSM").empty());
  // A name the service does not define is sent.
  prompt_.asked.clear();
  view_.answer = Entered(false);
  admin_.config->ScriptAnswers("DefineDS", {{true}});
  commands_.OnDefineDSM();
  // An assertion that ends the test, because the next line indexes the first call.
  ASSERT_EQ(admin_.config->CallsOf("DefineDS").size(), 1u);
  EXPECT_STREQ(admin_.config->CallsOf("DefineDS")[0].dsm.dsmName.in(), "D3");
  EXPECT_TRUE(prompt_.asked.empty()) << Texts()[0];
}

TEST_F(DSMDefinitionCommandsTest, ModifyPresetsTheRowAndSendsItsFields) {
  Load({{"D2", Nim::running}});
  view_.selected = "D2";
  // The command runs three times with a row selected, but the first is cancelled and sends
  // nothing. The second therefore takes the true answer and the third the false one.
  admin_.config->ScriptAnswers("DefineDS", {{true}, {false}});
  view_.answer.reset();
  commands_.OnModifyDSM();
  EXPECT_EQ(view_.presets.name, "D2");
  EXPECT_EQ(view_.presets.type, "UM");
  EXPECT_EQ(view_.presets.configuration, "cfg2");
  EXPECT_EQ(view_.presets.comment, "");
  EXPECT_EQ(view_.presets.server, "n/a");
  EXPECT_TRUE(admin_.config->Operations().empty());

  // Plays OK with nothing changed: the fields preset by the cancelled run go back as the answer.
  view_.answer = view_.presets;
  commands_.OnModifyDSM();
  const Nim::DSInfo info = admin_.config->CallsOf("DefineDS").at(0).dsm;
  EXPECT_STREQ(info.dsmName.in(), "D2");
  EXPECT_STREQ(info.deviceName.in(), "");
  // Unlike Define, Modify leaves the server as preset and does not put the DSM's name there.
  EXPECT_STREQ(info.server.in(), "n/a");
  EXPECT_STREQ(info.host.in(), "n/a");
  EXPECT_STREQ(info.marker.in(), "*");
  EXPECT_EQ(view_.events.back(), "refresh");
  EXPECT_TRUE(admin_.config->CallsOf("RegisterDSM").empty());

  commands_.OnModifyDSM();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Error!: DSM (Re)Definition rejected at server"}));

  prompt_.asked.clear();
  // An empty name matches no row, so the view reports no selection and the command stops at its
  // box.
  view_.selected.clear();
  commands_.OnModifyDSM();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"VarnelClient: You must first select a DSM"}));
}

// Remove acts only on a DSM the service reports offline at that moment.
TEST_F(DSMDefinitionCommandsTest, RemoveDeletesOnlyADSMThatIsOfflineNow) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int32_t>> shown;
    std::vector<std::pair<std::string, int32_t>> polled;
    FakeFault pollFault;
  };
  // In all three the stored definition must stay: the list and the poll agree that the DSM is not
  // offline, only the poll knows it, or the poll gives no state.
  const Case refused[] = {
      {"detached", {{"D1", Nim::detached}}, {{"D1", Nim::detached}}, FakeFault::kNone},
      {"offline in the list, running now", {}, {{"D1", Nim::running}}, FakeFault::kNone},
      {"the poll fails", {}, {}, FakeFault::kCommFailure},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    prompt_.asked.clear();
    Load(c.shown, c.polled);
    // Set after Load, so the list is filled normally and only the command's own poll fails.
    admin_.device->pollFault = c.pollFault;
    view_.selected = "D1";
    commands_.OnRemoveDSM();
    admin_.device->pollFault = FakeFault::kNone;
    // The confirmation comes before the state is checked, and a failed poll ends in the same box
    // as a DSM that is not offline.
    EXPECT_EQ(Texts(), (std::vector<std::string>{"Warning!: This will remove DSM definition. Continue?",
                                                 "Error!: Cannot remove definition of DSM!\n(Deactivate First)"}));
    EXPECT_TRUE(admin_.config->CallsOf("DeleteDS").empty());
  }

  prompt_.asked.clear();
  // D1 is now missing from both the list states and the poll, which counts as offline, so Remove
  // goes on to DeleteDS. The selection is still D1 from the loop.
  Load({});
  // The false answer serves the first removal below and the true one the second.
  admin_.config->ScriptAnswers("DeleteDS", {{false}, {true}});
  admin_.config->ScriptAnswers("UnRegisterDSM", {{false}});
  commands_.OnRemoveDSM();
  EXPECT_EQ(Texts().back(), "Error!: Deletion rejected by Varnel service!");
  EXPECT_TRUE(admin_.config->CallsOf("UnRegisterDSM").empty());
  EXPECT_EQ(view_.shown.size(), 2u);

  prompt_.asked.clear();
  view_.events.clear();
  commands_.OnRemoveDSM();
  // Index 1 because the refused deletion was logged too, at index 0.
  const Nim::DSInfo info = admin_.config->CallsOf("DeleteDS").at(1).dsm;
  EXPECT_STREQ(info.dsmName.in(), "D1");
  EXPECT_STREQ(info.host.in(), "n/a");
  EXPECT_STREQ(info.server.in(), "n/a");
  // D1 is defined with cfg1, yet the configuration is sent empty: Remove does not copy the stored
  // definition into its request.
  EXPECT_STREQ(info.configurationID.in(), "");
  // As with Define, the list is refreshed first and the wait cursor covers the registration step
  // after it. The refresh stands even though unregistering then fails.
  EXPECT_EQ(view_.events, (std::vector<std::string>{"refresh", "wait", "unwait"}));
  EXPECT_STREQ(admin_.config->CallsOf("UnRegisterDSM").at(0).dsm.dsmName.in(), "D1");
  EXPECT_EQ(Texts().back(), "Error: Failed to unregister DSM!");
}

using testing::GivingUpWaiter;

// Stop Waiting on Remove's poll: the state of the DSM is not known, so the
// console says it stopped waiting, not that the DSM must be deactivated,
// and deletes nothing.
TEST_F(DSMDefinitionCommandsTest, RemoveAfterAGivenUpPollConcludesNothing) {
  int argc = 1;
  char name[] = "core";
  char* argv[] = {name};
  // Qt keeps references to argc and argv, so both are declared before the application and outlive
  // it.
  QCoreApplication app(argc, argv);
  Load({});
  view_.selected = "D1";
  GivingUpWaiter waiter;
  SetCallWaiter(&waiter);
  admin_.device->gate.Hold(true);  // the poll still runs when it is given up
  commands_.OnRemoveDSM();
  admin_.device->gate.Hold(false);
  // The waiter is a local registered by address, so it is taken out again before it goes out of
  // scope.
  SetCallWaiter(nullptr);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Warning!: This will remove DSM definition. Continue?",
                                               std::string(kAppTitle) + ": " + kStoppedWaitingText}));
  EXPECT_TRUE(admin_.config->CallsOf("DeleteDS").empty());
  // Gives the abandoned poll up to 500 times 10 ms, about 5 seconds, to finish now that the gate
  // is open, before the fixture with the served device is torn down.
  for (int i = 0; i < 500 && AbandonedCalls::Count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A refused right stops its command where it runs, before any dialog or
// call, whichever route (a button, a double-click on the row) reached it.
TEST_F(DSMDefinitionCommandsTest, ARefusedRightStopsItsCommandBeforeTheDialogAndTheService) {
  Load({{"D1", Nim::null}});
  // Pairs each command with the right it needs, whose name also decides the text of the refusal
  // box.
  const std::pair<void (DSMDefinitionCommands::*)(), const char*> guarded[] = {
      {&DSMDefinitionCommands::OnDefineDSM, "DSM.DEF.DEFINE"},
      {&DSMDefinitionCommands::OnModifyDSM, "DSM.DEF.MODIFY"},
      {&DSMDefinitionCommands::OnRemoveDSM, "DSM.DEF.REMOVE"}};
  CSecurityRights rights;
  DefineRights(rights);
  commands_.SetRights(&rights);
  view_.selected = "D1";
  // A filled-in dialog and the Yes answers below are ready, so nothing but the missing right can
  // stop a command.
  view_.answer = Entered(false);
  prompt_.answers = {PromptAnswer::kYes, PromptAnswer::kYes, PromptAnswer::kYes};
  const size_t before = admin_.config->Operations().size();
  for (const auto& [command, right] : guarded) {
    SCOPED_TRACE(right);
    prompt_.asked.clear();
    view_.events.clear();
    (commands_.*command)();
    EXPECT_TRUE(view_.events.empty());
    // Exactly one box also shows that Remove did not ask for its confirmation first.
    ASSERT_EQ(prompt_.asked.size(), 1u);
    EXPECT_EQ(prompt_.asked[0].text, RefusedText(right));
  }
  EXPECT_EQ(admin_.config->Operations().size(), before);

  // Allowed, Modify opens its dialog again.
  rights.SetAllowed(RightInfo{"DSM.DEF.MODIFY", -1, true});
  // Cancels the dialog: opening it is enough to show that the right now lets Modify through.
  view_.answer.reset();
  commands_.OnModifyDSM();
  EXPECT_EQ(view_.events, (std::vector<std::string>{"dialog modify"}));
}

}  // namespace
}  // namespace nim::varnel
