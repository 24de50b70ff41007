/*
 * Checks what Finish does with unsaved entries: it stores each configuration, defines and
 * registers the DSM, and stops it if it is active. The progress window and the service fakes write
 * into the same log, so a test can compare window steps and service calls as one sequence. Tests
 * call Open first, because it runs the opening and then clears the log and the prompts, then
 * append entries with Add and run OnFinish. Results are read from the log, the prompts, the entry
 * statuses and the configurations left in the fake store.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "config_editor_model.h"
#include "dsm_wizard_model.h"
#include "protocol/text_scrambler.h"
#include "recording_prompt.h"
#include "scripted_admin.h"
#include "wizard_fakes.h"

namespace nim::varnel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

// The progress window writing into the services' log; it reports a cancel
// at the check given.
class RecordingProgress : public CreatingDSMsProgress {
 public:
  explicit RecordingProgress(testing::WizardCallLog& log) : log_(log) {}
  void Open(int count) override { log_.Add("Open " + std::to_string(count)); }
  // The finished text is logged without a name, so "Complete" marks a run that got through all its
  // entries.
  void SetProgressText(const std::string& name, bool finished) override {
    log_.Add(finished ? std::string("Complete") : "Text " + name);
  }
  void StepProgress() override { log_.Add("Step"); }
  // Counts the checks and reports a cancel at exactly one of them. The default of -1 is never
  // reached because the count starts at 1, and the count runs on over several OnFinish calls, so a
  // cancel at check 2 does not come back in the next run.
  bool Cancelled() override { return ++checks == cancelAtCheck; }
  void Close() override { log_.Add("Close"); }
  int checks = 0;
  int cancelAtCheck = -1;

 private:
  testing::WizardCallLog& log_;
};

class FinishTest : public ::testing::Test {
 protected:
  // Stores one configuration, "Old", which loads as an already saved entry, so tests can show that
  // Finish passes it over.
  FinishTest() : progress_(services_.log) {
    testing::SetWizardRight(rights_, true);
    services_.config.Store("Old", {"Include0=_SolvaneRoot"});
    model_ = std::make_unique<CDSMWizardModel>(services_.Ports(&prompt_, &rights_));
  }
  // Clears what the opening logged and asked, so later checks see only what the test itself
  // caused. Entries must be added after this.
  void Open() {
    model_->OnInitDialog();
    services_.log.Clear();
    prompt_.asked.clear();
  }
  // Appends an unsaved entry straight to the model, without a page. The secrets start with
  // "clear-" and "vlk-" so that a search of the stored lines can find one that was not scrambled,
  // and only a KIND_PBX entry gets a key and a release.
  DSMWizardEntry& Add(const std::string& name, DSMKind kind) {
    DSMWizardEntry entry;
    entry.name = name;
    entry.kind = kind;
    entry.status = EntryStatus::kNotSaved;
    entry.login = "admin";
    entry.password = "clear-" + name;
    entry.vlkKey = kind == KIND_PBX ? "vlk-" + name : "";
    entry.host = name + ".corp";
    entry.port = "1";
    entry.comment = "about " + name;
    entry.release = kind == KIND_PBX ? "QDL 3.0" : "";
    model_->entries.push_back(entry);
    return model_->entries.back();
  }
  Lines Texts() const {
    Lines texts;
    for (const auto& a : prompt_.asked) texts.push_back(a.text);
    return texts;
  }
  std::vector<EntryStatus> Statuses() const {
    std::vector<EntryStatus> statuses;
    for (const auto& e : model_->entries) statuses.push_back(e.status);
    return statuses;
  }

  testing::RecordingPrompt prompt_;
  testing::ServedWizardServices services_;
  CSecurityRights rights_;
  // Declared after services_ because its constructor takes a reference to that object's log, and
  // members are initialised in the order of declaration.
  RecordingProgress progress_;
  std::unique_ptr<CDSMWizardModel> model_;
};

// "Old" is the one entry and is already saved, so Finish warns before it opens the window or calls
// a service.
TEST_F(FinishTest, OnlySavedEntriesOpenNoProgressWindow) {
  Open();
  model_->OnFinish(progress_);
  EXPECT_THAT(Texts(), ElementsAre(WizardString(kTextNothingToRegister)));
  EXPECT_EQ(prompt_.asked[0].caption, "Warning!");
  EXPECT_TRUE(services_.log.calls().empty());
}

// Adds one entry of each of three kinds, with Pbx1 already defined and running.
TEST_F(FinishTest, EachEntryIsStoredScrambledDefinedRegisteredAndAnActiveOneStopped) {
  services_.config.defined = {testing::MakeDSM("Pbx1")};
  services_.device.active = {{"Pbx1", Nim::running}};
  Open();
  Add("Pbx1", KIND_PBX);
  Add("Vm1", KIND_VOICEMAIL);
  DSMWizardEntry& ldap = Add(kPrimaryLdap, KIND_LDAP);
  ldap.base = "o=corp";
  model_->OnFinish(progress_);
  // "Open 3" leaves out the saved "Old". The stop follows the registration, so a DSM is shut down
  // once its new settings are in place. The LDAP entry's configuration keeps the name PrimaryLDAP,
  // while its definition and registration use DOREZ.
  EXPECT_THAT(services_.log.calls(),
              ElementsAre("Open 3", "Text Pbx1", "Step", "SetConfiguration Pbx1", "DefineDS Pbx1", "RefreshDSMs",
                          "RegisterDSM Pbx1", "StopDSM Pbx1", "Text Vm1", "Step", "SetConfiguration Vm1",
                          "DefineDS Vm1", "RefreshDSMs", "RegisterDSM Vm1", "Text DOREZ", "Step",
                          "SetConfiguration PrimaryLDAP", "DefineDS DOREZ", "RefreshDSMs", "RegisterDSM DOREZ",
                          "Complete", "Close"));
  EXPECT_TRUE(prompt_.asked.empty());
  EXPECT_THAT(Statuses(), ::testing::Each(EntryStatus::kSaved));
  for (const auto& row : model_->rows) EXPECT_EQ(row.status, "Saved");

  // No request carried a clear secret; the secured lines hold the scrambled ones.
  for (const char* name : {"Pbx1", "Vm1", "PrimaryLDAP"}) {
    const Lines* stored = services_.config.Find(name);
    ASSERT_NE(stored, nullptr) << name;
    for (const std::string& line : *stored) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("clear-"))) << name;
      EXPECT_THAT(line, ::testing::Not(HasSubstr("vlk-"))) << name;
      EXPECT_FALSE(line.empty());
    }
  }
  // The password is expected on the last line, so adding a line after it in the generated text
  // would break this check.
  EXPECT_EQ(services_.config.Find("Pbx1")->back(), "@KORV_PW=" + protocol::ScrambleText("clear-Pbx1"));
  EXPECT_THAT(*services_.config.Find("Pbx1"), ::testing::Contains("@KORV_VLK=" + protocol::ScrambleText("vlk-Pbx1")));
  EXPECT_EQ(services_.config.Find("Vm1")->back(), "@SOLVANE_PWD=" + protocol::ScrambleText("clear-Vm1"));

  ASSERT_EQ(services_.config.definitions.size(), 3u);
  const Nim::DSInfo& dorez = services_.config.definitions[2];
  // The LDAP definition carries "n/a" as its host although the entry had one, takes its device
  // name from the entry's comment, and points to its settings through the configuration ID.
  EXPECT_EQ((Lines{dorez.dsmName.in(), dorez.dsmType.typeName.in(), dorez.host.in(), dorez.marker.in(),
                   dorez.server.in(), dorez.configurationID.in(), dorez.deviceName.in(), dorez.hostIP.in(),
                   dorez.hostLocation.in(), dorez.deviceLocation.in()}),
            (Lines{"DOREZ", "Other", "n/a", "*", "n/a", "PrimaryLDAP", "about PrimaryLDAP", "", "", ""}));
  EXPECT_EQ(dorez.dsmType.protocol.length(), 0u);
  EXPECT_EQ(dorez.state, Nim::null);
  EXPECT_FALSE(dorez.attached || dorez.autorun);
  EXPECT_STREQ(services_.config.definitions[0].dsmType.typeName.in(), "Vellmar Server");
  EXPECT_STREQ(services_.config.definitions[1].dsmType.typeName.in(), "Solvane Vomax");
}

// The definition is already stored and registered when the stop is tried, so a refusal leads to
// advice and not to a failed entry. The general rejection box does not appear either.
TEST_F(FinishTest, AStopFailureWarnsAndTheEntryIsStillSaved) {
  services_.config.defined = {testing::MakeDSM("Vm1")};
  services_.device.active = {{"Vm1", Nim::ready}};
  services_.view.stopAnswer = false;
  Open();
  Add("Vm1", KIND_VOICEMAIL);
  model_->OnFinish(progress_);
  EXPECT_THAT(Texts(), ElementsAre("Vm1 could not be shut down automatically. Make sure you shut it down and "
                                   "restart it, so changes can take effect."));
  EXPECT_EQ(prompt_.asked[0].caption, "Warning!");
  EXPECT_EQ(model_->entries.back().status, EntryStatus::kSaved);
}

// Adds two entries per case and lets both fail, which shows that a failure ends the calls for its
// own entry but not the run. The expected texts are one box for A, one for B and a closing one.
TEST_F(FinishTest, FailuresLeaveEntriesNotSavedAndStopTheirCalls) {
  const std::string rejected = "The Varnel server has rejected some changes!";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Lines serviceCalls;  // for the entry A
    Lines texts;
  };
  const std::vector<Case> cases = {
      {"definition refused", [this] { services_.config.defineDSAnswer = false; },
       {"SetConfiguration A", "DefineDS A"},
       {"DSM Definition rejected at server", "DSM Definition rejected at server", rejected}},
      {"configuration refused",
       [this] { services_.config.setAnswer = false; },
       {"SetConfiguration A"}, {rejected, rejected, rejected}},
      {"configuration raises", [this] { services_.config.faults["SetConfiguration"] = test::FakeFault::kTransient; },
       {"SetConfiguration A"}, {rejected, rejected, rejected}},
      {"definition raises", [this] { services_.config.faults["DefineDS"] = test::FakeFault::kCommFailure; },
       {"SetConfiguration A", "DefineDS A", "DeleteConfiguration A"},
       {"Unknown Exception!", "Unknown Exception!", rejected}},
  };
  for (const Case& c : cases) {
    services_.config.defineDSAnswer = true;
    services_.config.setAnswer = true;
    services_.config.faults.clear();
    // Also removes "Old", so the check that all statuses are kNotSaved covers A and B alone.
    services_.config.stored.clear();
    model_ = std::make_unique<CDSMWizardModel>(services_.Ports(&prompt_, &rights_));
    Open();
    Add("A", KIND_VOICEMAIL);
    Add("B", KIND_PBX);
    c.arrange();
    model_->OnFinish(progress_);
    Lines callsForA;
    // Keeps the calls that end in " A", such as "DefineDS A", and leaves out the window's "Text
    // A". The size test keeps the start position of compare from going below zero.
    for (const std::string& call : services_.log.calls())
      if (call.size() > 2 && call.compare(call.size() - 2, 2, " A") == 0 && call.rfind("Text", 0) != 0)
        callsForA.push_back(call);
    EXPECT_EQ(callsForA, c.serviceCalls) << c.what;
    EXPECT_EQ(Texts(), c.texts) << c.what;
    EXPECT_THAT(Statuses(), ::testing::Each(EntryStatus::kNotSaved)) << c.what;
    // The number of calls tells whether the configuration remains: two calls mean it was stored
    // and then the definition was refused, one means it was not stored, and three mean it was
    // deleted again after DefineDS raised.
    EXPECT_EQ(services_.config.Find("A") != nullptr, c.serviceCalls.size() == 2) << c.what;
  }
}

// Keys an operator added through the editor to an edited DSM's
// configuration are named before the wizard rewrites it, and kept in their
// sections unless the operator drops them; Cancel writes nothing.
TEST_F(FinishTest, AnEditKeepsTheKeysTheWizardDoesNotWriteUnlessTheyAreDropped) {
  struct Case {
    PromptAnswer answer;
    bool written;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{PromptAnswer::kYes, true, true},
                                         {PromptAnswer::kNo, true, false},
                                         {PromptAnswer::kCancel, false, false}}) {
    services_.config.stored.clear();
    model_ = std::make_unique<CDSMWizardModel>(services_.Ports(&prompt_, &rights_));
    Open();
    DSMWizardEntry& entry = Add("Vm1", KIND_VOICEMAIL);
    // Edit mode is what brings up the question about foreign keys; the entries of the other tests
    // are finished without it.
    entry.editMode = MODE_EDIT;
    const Lines generated = SplitLines(GenerateConfiguration(entry));
    ASSERT_TRUE(IsSectionHeader(generated.at(0)));
    Lines stored = generated;
    // Index 1 is directly below the first section header, so Timeout belongs to a section the
    // wizard writes, while flag sits in a section of its own.
    stored.insert(stored.begin() + 1, "Timeout=30");
    stored.push_back("[Extra]");
    stored.push_back("flag=1");
    // Stored after Open, so Finish has to read the current lines itself and cannot rely on what
    // the opening loaded.
    services_.config.Store("Vm1", stored);
    prompt_.answers = {c.answer};
    model_->OnFinish(progress_);
    // A single box also means that Cancel is not followed by the rejection message.
    ASSERT_EQ(prompt_.asked.size(), 1u);
    EXPECT_THAT(prompt_.asked[0].text, HasSubstr(generated[0] + " Timeout\n[Extra] flag\n"));
    EXPECT_EQ(prompt_.asked[0].buttons, PromptButtons::kYesNoCancel);
    const Lines* now = services_.config.Find("Vm1");
    ASSERT_NE(now, nullptr);
    if (!c.written) {
      EXPECT_EQ(*now, stored);
      EXPECT_EQ(model_->entries.back().status, EntryStatus::kNotSaved);
      continue;
    }
    EXPECT_EQ(model_->entries.back().status, EntryStatus::kSaved);
    // Counting exact lines catches a key written twice as well as one that was lost.
    EXPECT_EQ(std::count(now->begin(), now->end(), "Timeout=30"), c.kept ? 1 : 0);
    EXPECT_EQ(std::count(now->begin(), now->end(), "flag=1"), c.kept ? 1 : 0);
    if (c.kept) {
      // In the section it was added to, before the next one.
      const auto timeout = std::find(now->begin(), now->end(), "Timeout=30");
      // The search starts past the first line, which is itself a header, so it finds the start of
      // the second section.
      const auto next = std::find_if(now->begin() + 1, now->end(), [](const std::string& l) { return IsSectionHeader(l); });
      EXPECT_LT(timeout, next);
    }
  }
}

TEST_F(FinishTest, ACancelStopsBeforeTheNextDSMAndFinishAgainDoesTheRest) {
  Open();
  Add("A", KIND_VOICEMAIL);
  Add("B", KIND_VOICEMAIL);
  // The check comes before an entry's text and step: check 1 lets A through and check 2 ends the
  // run before B is shown, with "Close" but no "Complete".
  progress_.cancelAtCheck = 2;
  model_->OnFinish(progress_);
  EXPECT_THAT(services_.log.calls(), ElementsAre("Open 2", "Text A", "Step", "SetConfiguration A", "DefineDS A",
                                                 "RefreshDSMs", "RegisterDSM A", "Close"));
  EXPECT_EQ(Statuses(), (std::vector<EntryStatus>{EntryStatus::kSaved, EntryStatus::kSaved, EntryStatus::kNotSaved}));
  services_.log.Clear();
  model_->OnFinish(progress_);
  // The window is opened for 1 because A was saved in the first run and is not sent again.
  EXPECT_THAT(services_.log.calls(), ElementsAre("Open 1", "Text B", "Step", "SetConfiguration B", "DefineDS B",
                                                 "RefreshDSMs", "RegisterDSM B", "Complete", "Close"));
  EXPECT_THAT(Statuses(), ::testing::Each(EntryStatus::kSaved));
}

}  // namespace
}  // namespace nim::varnel
