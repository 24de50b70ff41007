/*
 * Drives the wizard's list model through opening, selection, page handling, removal and exit, with
 * fake services, a recording prompt and scripted pages standing in for the real ones. A test
 * arranges the fakes, calls Open to build a model and run its opening, then acts on the model and
 * checks its rows, the prompts shown and the service log. The fakes write into one log, so the
 * order of calls across different services can be compared. Faults meant for the opening must be
 * set before Open, and references into a model end when Open builds the next one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

#include "dsm_wizard_model.h"
#include "giving_up_waiter.h"
#include "orb_session.h"
#include "remote_call.h"
#include "recording_prompt.h"
#include "scripted_admin.h"
#include "wizard_fakes.h"

namespace nim::varnel {
namespace {

using ::testing::ElementsAre;
using Lines = std::vector<std::string>;

// Pages that record how they were opened and do what the test says.
class ScriptedPages : public WizardPages {
 public:
  struct Opened {
    DSMKind kind;
    PageMode mode;
    std::string pageName;
    // Counted while the page is open, so it shows whether the model had already appended an entry:
    // 7 for a Copy that starts from 6.
    size_t entries;
  };
  // Keeps a reference to the model's own entries, so the pages must not be used after Open has
  // replaced that model.
  explicit ScriptedPages(DSMWizardEntries& entries) : entries_(entries) {}
  // Records the call first, so a cancelled page is still seen as opened. On success it fills in
  // the last entry, which is the one the model appends for Add or Copy. In Edit the last entry
  // need not be the edited one, so tests set done to false before an Edit that reaches a page.
  bool RunPage(DSMKind kind, PageMode mode, const std::string& pageName) override {
    opened.push_back({kind, mode, pageName, entries_.size()});
    if (!done) return false;
    DSMWizardEntry& entry = entries_.back();
    entry.name = newName;
    entry.kind = kind;
    entry.status = EntryStatus::kNotSaved;
    return true;
  }
  bool done = true;
  std::string newName = "Added";
  std::vector<Opened> opened;

 private:
  DSMWizardEntries& entries_;
};

class DSMWizardModelTest : public ::testing::Test {
 protected:
  // Stores eight configurations, of which six become entries and five become rows. "_x" and
  // "Pastrel" are left out although they carry the same include as Pbx1, and Um1 spells its
  // include key in lower case to show that it is still recognised.
  DSMWizardModelTest() {
    testing::SetWizardRight(rights_, true);
    services_.config.Store("Pbx1", {"Include0=_QDL30_Root", "Server=10.0.0.1", "port=5023", "Comment=hq"});
    services_.config.Store("Vm1", {"Include0=_SolvaneRoot", "Server=vm.corp"});
    services_.config.Store("Um1", {"include0=_TslMsgRoot", "Server=um.corp", "Port=389"});
    services_.config.Store("PrimaryLDAP", {"Include0=_dorez", "Server=ldap.corp", "Port=389"});
    services_.config.Store("ldapcopy", {"Include0=_dorez"});
    services_.config.Store("Hidden", {"Include0=_Custom"});
    services_.config.Store("_x", {"Include0=_QDL30_Root"});
    services_.config.Store("Pastrel", {"Include0=_QDL30_Root"});
  }
  // Each call destroys the previous model and reads the fakes again, so a test can change a right
  // or a fault and open a second time.
  CDSMWizardModel& Open() {
    model_ = std::make_unique<CDSMWizardModel>(services_.Ports(&prompt_, &rights_));
    model_->OnInitDialog();
    return *model_;
  }
  // Gives the current place of a row, or -1 when the name is not listed. Rows are sorted, so a
  // place found before an Add or a Remove may be wrong afterwards.
  int Row(const std::string& name) const {
    for (size_t r = 0; r < model_->rows.size(); ++r)
      if (model_->rows[r].name == name) return static_cast<int>(r);
    return -1;
  }
  Lines Names() const {
    Lines names;
    for (const WizardRow& row : model_->rows) names.push_back(row.name);
    return names;
  }
  std::string LastText() const { return prompt_.asked.empty() ? "" : prompt_.asked.back().text; }
  // Drops the calls that only read, leaving those that change something, so a test need not clear
  // the log after Open to check them.
  Lines ServiceCalls() const {
    Lines calls;
    for (const std::string& c : services_.log.calls())
      if (c != "ListConfigurations" && c.rfind("GetConfiguration", 0) != 0 && c != "ListDefinedDS")
        calls.push_back(c);
    return calls;
  }

  testing::RecordingPrompt prompt_;
  testing::ServedWizardServices services_;
  CSecurityRights rights_;
  // Declared last and therefore destroyed first, while the prompt, services and rights it was
  // given pointers to still exist.
  std::unique_ptr<CDSMWizardModel> model_;
};

TEST_F(DSMWizardModelTest, TheListShowsKnownKindsSortedWithDorezAndOther) {
  CDSMWizardModel& m = Open();
  // The order ignores case: a plain byte comparison would put "ldapcopy" after "Vm1". PrimaryLDAP
  // is listed under the name DOREZ.
  EXPECT_EQ(Names(), (Lines{"DOREZ", "ldapcopy", "Pbx1", "Um1", "Vm1"}));
  const WizardRow& dorez = m.rows[0];
  EXPECT_EQ(dorez.type, "LDAP DSM");
  EXPECT_EQ(dorez.release, "N/A");
  EXPECT_EQ(dorez.host, "ldap.corp");
  // The include is the same as PrimaryLDAP's, so it is the configuration's name that makes the one
  // the LDAP DSM and leaves this one "Other".
  EXPECT_EQ(m.rows[1].type, "Other");
  const WizardRow& pbx = m.rows[2];
  EXPECT_EQ((Lines{pbx.type, pbx.host, pbx.port, pbx.release, pbx.comment, pbx.status}),
            (Lines{"Vellmar Server", "10.0.0.1", "5023", "QDL 3.0", "hq", "Saved"}));
  EXPECT_EQ(m.rows[3].type, "Tessaline Server");
  EXPECT_EQ(m.rows[4].type, "Solvane Vomax");
  // The hidden configuration stays an entry, so its name is taken.
  EXPECT_EQ(m.entries.size(), 6u);
  EXPECT_EQ(m.radio, KIND_PBX);
  EXPECT_EQ(m.selected, -1);
  EXPECT_TRUE(m.addEnabled && m.copyEnabled && m.removeEnabled && m.finishEnabled);
  EXPECT_TRUE(prompt_.asked.empty());
}

// The defined list holds Pbx1 twice and the device manager reports "vm1" in lower case, so one
// test covers both a duplicate and a name differing in case.
TEST_F(DSMWizardModelTest, ActiveStatesComeFromTheDeviceManagerOntoTheDefinedList) {
  services_.config.defined = {testing::MakeDSM("Pbx1"), testing::MakeDSM("Vm1"), testing::MakeDSM("Pbx1")};
  services_.device.active = {{"Pbx1", Nim::running}, {"vm1", Nim::ready}};
  CDSMWizardModel& m = Open();
  // This lookup ignores case, unlike the step that copies a state onto a defined record, which
  // needs the exact name.
  EXPECT_TRUE(m.IsDSMActive("PBX1"));
  EXPECT_EQ(m.defined[2].state, Nim::null);  // the first record only
  EXPECT_FALSE(m.IsDSMActive("Vm1"));        // names copied exactly

  // A failing device manager is shown; the wizard opens with no DSM active.
  services_.device.listFault = test::FakeFault::kTimeout;
  Open();
  EXPECT_EQ(LastText(), "the service did not answer in time");
  EXPECT_FALSE(model_->IsDSMActive("Pbx1"));
  EXPECT_EQ(model_->rows.size(), 5u);
}

using testing::GivingUpWaiter;

// One Stop Waiting gives up the wizard's whole opening: the defined and the
// active DSMs are not asked for, one box says so, and the wizard says what
// it did not load.
TEST_F(DSMWizardModelTest, OneStopWaitingGivesUpTheWholeOpening) {
  // QCoreApplication keeps references to argc and argv, so they are locals that outlive it, and
  // the name is a writable array because argv holds char pointers.
  int argc = 1;
  char name[] = "wizard";
  char* argv[] = {name};
  QCoreApplication app(argc, argv);
  GivingUpWaiter waiter;
  SetCallWaiter(&waiter);
  services_.config.gate.Hold(true);  // the read still runs when it is given up
  CDSMWizardModel& m = Open();
  services_.config.gate.Hold(false);
  // The waiter is a local and would also give up the second opening below, so it is taken out as
  // soon as the first one is over.
  SetCallWaiter(nullptr);
  // A single wait was given up, which shows that the later reads were skipped rather than given up
  // one by one.
  EXPECT_EQ(waiter.waited, Lines{"the configurations"});
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(LastText(), kStoppedWaitingText);
  EXPECT_TRUE(m.rows.empty());
  // Both lists the opening did not load are named.
  const std::string stopped = kStoppedWaitingText;
  EXPECT_EQ(m.LoadNote(), "Not loaded (the list may not show every stored DSM):\nthe stored DSMs: " + stopped +
                              "\nthe defined DSMs: " + stopped);
  // Everything answered: no note.
  prompt_.asked.clear();
  EXPECT_EQ(Open().LoadNote(), "");
  // A call that was given up can still be running against the fixture's fakes, so this waits for
  // it before they are destroyed, for at most 500 times 10 ms, which is 5 seconds.
  for (int i = 0; i < 500 && AbandonedCalls::Count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Takes the right away and makes the defined list fail together: the buttons can be off only if
// the opening goes on to apply the right after the failure.
TEST_F(DSMWizardModelTest, ARefusedDefinedListStillAppliesTheRight) {
  testing::SetWizardRight(rights_, false);
  services_.config.faults["ListDefinedDS"] = test::FakeFault::kNoPermission;
  CDSMWizardModel& m = Open();
  EXPECT_EQ(LastText(), "IDL:omg.org/CORBA/NO_PERMISSION:1.0");
  EXPECT_TRUE(m.defined.empty());
  EXPECT_FALSE(m.removeEnabled);
  EXPECT_FALSE(m.finishEnabled);
}

// Walks one model through clicks and radio changes, where each step depends on the state left by
// the one before, so the order of the steps matters.
TEST_F(DSMWizardModelTest, ButtonsFollowTheSelectionAndTheRadioButtons) {
  CDSMWizardModel& m = Open();
  m.OnListClick(Row("DOREZ"));
  EXPECT_FALSE(m.addEnabled || m.copyEnabled || m.removeEnabled);
  EXPECT_EQ(m.radio, KIND_LDAP);
  EXPECT_EQ(m.GetChosenKind(), KIND_LDAP);
  m.OnKindRadio(KIND_VOICEMAIL);  // DOREZ still selected: the buttons stay off
  EXPECT_FALSE(m.addEnabled);
  EXPECT_EQ(m.GetChosenKind(), KIND_LDAP);

  m.OnListClick(Row("Vm1"));
  EXPECT_TRUE(m.addEnabled && m.copyEnabled && m.removeEnabled);
  // The kind comes from the radio button checked while DOREZ was selected, since a click on an
  // ordinary row leaves the radio buttons alone.
  EXPECT_EQ(m.GetChosenKind(), KIND_VOICEMAIL);
  m.OnLdapRadio();
  EXPECT_FALSE(m.addEnabled || m.copyEnabled || m.removeEnabled);
  // With the LDAP button checked but another row selected, the chosen kind falls back to KIND_PBX.
  EXPECT_EQ(m.GetChosenKind(), KIND_PBX);
  m.OnKindRadio(KIND_MESSAGING);
  EXPECT_TRUE(m.addEnabled && m.copyEnabled && m.removeEnabled);
  EXPECT_EQ(m.GetChosenKind(), KIND_MESSAGING);

  // Without DSM.WIZARD, Remove never comes back while Add and Copy do.
  testing::SetWizardRight(rights_, false);
  CDSMWizardModel& limited = Open();
  // Selecting DOREZ first turns Add and Copy off, so the next click has to turn them on again and
  // shows that Remove is not turned on with them.
  limited.OnListClick(Row("DOREZ"));
  limited.OnListClick(Row("Pbx1"));
  EXPECT_TRUE(limited.addEnabled && limited.copyEnabled);
  EXPECT_FALSE(limited.removeEnabled || limited.finishEnabled);
  limited.OnKindRadio(KIND_PBX);
  EXPECT_FALSE(limited.removeEnabled);
}

TEST_F(DSMWizardModelTest, EditAndCopyNeedASelectionOfAKindTheyCanOpen) {
  CDSMWizardModel& m = Open();
  ScriptedPages pages(m.entries);
  m.OpenPage(MODE_EDIT, pages);
  EXPECT_EQ(LastText(), "You must first select an entry from the DSM List.");
  m.OpenPage(MODE_COPY, pages);
  // The text is the same for both modes, so the count is what proves that Copy asked as well.
  EXPECT_EQ(prompt_.asked.size(), 2u);
  m.OnListClick(Row("ldapcopy"));
  for (PageMode mode : {MODE_EDIT, MODE_COPY}) {
    m.OpenPage(mode, pages);
    EXPECT_EQ(LastText(), "Cannot Copy or Edit DSMs of Type 'Other'");
    EXPECT_EQ(prompt_.asked.back().caption, "Warning!");
  }
  EXPECT_TRUE(pages.opened.empty());
  // The refusals come before an entry is appended, so there is nothing to take back.
  EXPECT_EQ(m.entries.size(), 6u);

  // Add and Copy never open a page for the LDAP DSM; Edit opens its page.
  m.OnListClick(Row("DOREZ"));
  m.OpenPage(MODE_ADD, pages);
  m.OpenPage(MODE_COPY, pages);
  EXPECT_TRUE(pages.opened.empty());
  EXPECT_EQ(m.entries.size(), 6u);
  // A finished page would overwrite the last entry, which is not DOREZ here.
  pages.done = false;
  m.OpenPage(MODE_EDIT, pages);
  ASSERT_EQ(pages.opened.size(), 1u);
  EXPECT_EQ(pages.opened[0].kind, KIND_LDAP);
  EXPECT_EQ(pages.opened[0].pageName, "DOREZ");
}

TEST_F(DSMWizardModelTest, AddCopyAndEditSelectAfterwardsAndACancelLeavesTheList) {
  CDSMWizardModel& m = Open();
  ScriptedPages pages(m.entries);
  // A copy by value, so the comparison after the two cancels covers the contents of the entries
  // and not just their number.
  const DSMWizardEntries before = m.entries;

  // A cancelled Add or Copy takes its appended entry away again.
  pages.done = false;
  m.OnListClick(Row("Um1"));
  m.OpenPage(MODE_COPY, pages);
  m.OpenPage(MODE_ADD, pages);
  ASSERT_EQ(pages.opened.size(), 2u);
  EXPECT_EQ(pages.opened[0].kind, KIND_MESSAGING);
  EXPECT_EQ(pages.opened[0].pageName, "Um1");
  EXPECT_EQ(pages.opened[0].entries, 7u);
  EXPECT_EQ(pages.opened[1].kind, KIND_MESSAGING);  // Copy checked the item's kind
  EXPECT_EQ(pages.opened[1].pageName, "");
  EXPECT_EQ(m.entries, before);
  EXPECT_EQ(m.selected, Row("Um1"));

  // After Copy the source stays selected; after Add the first item is.
  pages.done = true;
  pages.newName = "Um2";
  m.OpenPage(MODE_COPY, pages);
  // Um2 sorts directly after Um1, so the source keeps its place here.
  EXPECT_EQ(m.rows[m.selected].name, "Um1");
  EXPECT_EQ(m.rows[Row("Um2")].status, "NOT Saved");
  m.OnKindRadio(KIND_PBX);
  pages.newName = "Aaa";
  m.OpenPage(MODE_ADD, pages);
  EXPECT_EQ(pages.opened.back().kind, KIND_PBX);
  EXPECT_EQ(m.selected, 0);
  // Seven rows from eight entries: the six loaded plus Um2 and Aaa, less the hidden one.
  EXPECT_EQ(Names(), (Lines{"Aaa", "DOREZ", "ldapcopy", "Pbx1", "Um1", "Um2", "Vm1"}));

  // Edit of the Solvane item checks its radio button and opens its page.
  m.OnListClick(Row("Vm1"));
  // Selecting the row has not changed the radio button, so the change seen after OpenPage is the
  // work of Edit.
  EXPECT_EQ(m.radio, KIND_PBX);
  pages.done = false;
  m.OpenPage(MODE_EDIT, pages);
  EXPECT_EQ(pages.opened.back().kind, KIND_VOICEMAIL);
  EXPECT_EQ(pages.opened.back().mode, MODE_EDIT);
  EXPECT_EQ(m.radio, KIND_VOICEMAIL);
  EXPECT_EQ(m.entries.size(), 8u);
}

// An entry that was never stored has nothing to undo at the services, so the second question about
// the DSM definition is skipped too.
TEST_F(DSMWizardModelTest, RemoveOfAnUnsavedEntryCallsNothing) {
  CDSMWizardModel& m = Open();
  ScriptedPages pages(m.entries);
  pages.newName = "Zed";
  m.OpenPage(MODE_ADD, pages);
  m.OnListClick(Row("Zed"));
  services_.log.Clear();
  prompt_.asked.clear();
  m.OnRemove();
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "Are you sure you want to remove the selected DSM?");
  EXPECT_EQ(prompt_.asked[0].caption, "Question");
  EXPECT_EQ(prompt_.asked[0].buttons, PromptButtons::kOkCancel);
  EXPECT_TRUE(services_.log.calls().empty());
  EXPECT_EQ(Names(), (Lines{"DOREZ", "ldapcopy", "Pbx1", "Um1", "Vm1"}));
  // The removed item was the last: the new last one is selected.
  EXPECT_EQ(m.selected, 4);
}

// The DSM is both defined and active, so removal runs through all its steps. The prompt has no
// scripted answers here and agrees to both questions.
TEST_F(DSMWizardModelTest, RemoveOfASavedActiveDSMStopsDeletesRefreshesUnregistersInOrder) {
  services_.config.defined = {testing::MakeDSM("Pbx1")};
  services_.device.active = {{"Pbx1", Nim::running}};
  CDSMWizardModel& m = Open();
  m.OnListClick(Row("Pbx1"));
  services_.log.Clear();
  m.OnRemove();
  // The stop comes first because a refused stop must leave the definition untouched, and the
  // configuration goes last, after the definition and registration that refer to it.
  EXPECT_THAT(services_.log.calls(), ElementsAre("StopDSM Pbx1", "DeleteDS Pbx1", "RefreshDSMs",
                                                 "UnRegisterDSM Pbx1", "DeleteConfiguration Pbx1"));
  EXPECT_EQ(prompt_.asked[1].text, "This will remove DSM definition. Continue?");
  EXPECT_EQ(prompt_.asked[1].buttons, PromptButtons::kYesNo);
  EXPECT_EQ(Names(), (Lines{"DOREZ", "ldapcopy", "Um1", "Vm1"}));
  EXPECT_EQ(m.rows[m.selected].name, "Um1");  // the item now at the remembered place
  // The wait cursor is switched on twice before it is switched off twice, so its users nest and
  // must keep their calls paired.
  EXPECT_EQ(services_.view.waitCursor, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(services_.config.Find("Pbx1"), nullptr);
}

// Runs one removal per case, each broken at a later point, and checks that the calls end there,
// that the last box gives the reason and that the row stays. An empty answers list lets the prompt
// agree to both questions.
TEST_F(DSMWizardModelTest, RemoveFailuresKeepTheEntry) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<PromptAnswer> answers;
    Lines calls;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cancelled", [] {}, {PromptAnswer::kCancel}, {}, "Are you sure you want to remove the selected DSM?"},
      {"no at the warning", [] {}, {PromptAnswer::kOk, PromptAnswer::kNo}, {},
       "This will remove DSM definition. Continue?"},
      {"stop refused", [this] { services_.view.stopAnswer = false; }, {}, {"StopDSM Vm1"},
       "Cannot remove definition of DSM!\n(Deactivate First)"},
      {"delete refused", [this] { services_.config.deleteDSAnswer = false; }, {}, {"StopDSM Vm1", "DeleteDS Vm1"},
       "Deletion rejected by Varnel service!"},
      {"delete raises", [this] { services_.config.faults["DeleteDS"] = test::FakeFault::kCommFailure; }, {},
       {"StopDSM Vm1", "DeleteDS Vm1"}, "the service stopped"},
      {"configuration removal raises",
       [this] { services_.config.faults["DeleteConfiguration"] = test::FakeFault::kTransient; }, {},
       {"StopDSM Vm1", "DeleteDS Vm1", "RefreshDSMs", "UnRegisterDSM Vm1", "DeleteConfiguration Vm1"},
       "Could not remove DSM's configuration"},
  };
  const std::vector<Nim::DSInfo> defined = {testing::MakeDSM("Vm1")};
  for (const Case& c : cases) {
    services_.view.stopAnswer = true;
    services_.config.deleteDSAnswer = true;
    services_.config.faults.clear();
    services_.config.defined = defined;
    // A detached DSM counts as active, which is why the cases that get past both questions begin
    // with StopDSM.
    services_.device.active = {{"Vm1", Nim::detached}};
    CDSMWizardModel& m = Open();
    m.OnListClick(Row("Vm1"));
    // Applied after Open, so that a fault hits the removal and not the opening.
    c.arrange();
    services_.log.Clear();
    prompt_.asked.clear();
    prompt_.answers.assign(c.answers.begin(), c.answers.end());
    m.OnRemove();
    EXPECT_EQ(services_.log.calls(), c.calls) << c.what;
    EXPECT_EQ(LastText(), c.message) << c.what;
    EXPECT_EQ(Names(), (Lines{"DOREZ", "ldapcopy", "Pbx1", "Um1", "Vm1"})) << c.what;
  }
}

// Contrasts two outcomes: DOREZ is kept without a service call, while a refused unregistration is
// reported but does not stop the removal.
TEST_F(DSMWizardModelTest, RemoveWithDorezRemovesNothingAndAnUnregisterRefusalIsShown) {
  CDSMWizardModel& m = Open();
  m.OnListClick(Row("DOREZ"));
  services_.log.Clear();
  m.OnRemove();
  EXPECT_TRUE(services_.log.calls().empty());
  EXPECT_EQ(m.entries.size(), 6u);
  EXPECT_EQ(m.rows[m.selected].name, "DOREZ");

  services_.config.unregisterAnswer = false;
  m.OnListClick(Row("Um1"));
  m.OnRemove();
  // Um1 is not active, so there is no StopDSM, and DeleteConfiguration still follows the refused
  // UnRegisterDSM.
  EXPECT_EQ(ServiceCalls(), (Lines{"DeleteDS Um1", "RefreshDSMs", "UnRegisterDSM Um1", "DeleteConfiguration Um1"}));
  EXPECT_EQ(prompt_.asked.back().text, "Failed to unregister DSM!");
  EXPECT_EQ(Names(), (Lines{"DOREZ", "ldapcopy", "Pbx1", "Vm1"}));
}

TEST_F(DSMWizardModelTest, ExitAsksOnlyWhenSomethingIsNotSaved) {
  CDSMWizardModel& m = Open();
  EXPECT_TRUE(m.OnExit());
  EXPECT_TRUE(prompt_.asked.empty());
  ScriptedPages pages(m.entries);
  m.OpenPage(MODE_ADD, pages);
  // Holds one answer: the first OnExit uses it up, and the second gets the prompt's default.
  prompt_.answers = {PromptAnswer::kNo};
  EXPECT_FALSE(m.OnExit());
  EXPECT_EQ(LastText(), "You have DSM(s) that have not been saved. Do you want to exit now and lose them?");
  EXPECT_EQ(prompt_.asked.back().buttons, PromptButtons::kYesNo);
  EXPECT_TRUE(m.OnExit());  // the prompt answers yes
}

}  // namespace
}  // namespace nim::varnel
