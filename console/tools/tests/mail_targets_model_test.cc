/*
 * Tests the model behind the mail target list without any windows. Load fetches the targets from a
 * fake configuration service, Add, Modify and Delete change the model's own copy, and Save sends
 * the difference: removals first, then one set holding just the added or changed targets. A
 * scripted editor stands in for the settings dialog and a recording prompt for the message boxes.
 * The tests also fix the numbering of new targets and the mapping between codes and texts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "mail_targets_model.h"
#include "recording_prompt.h"
#include "tools_fakes.h"

namespace nim::varnel {
namespace {

using ::testing::ElementsAre;
using testing::MakeTarget;

// Runs each dialog through a script that edits the fields (none: Cancel).
class ScriptedSettings : public MailSettingsEditor {
 public:
  // Copies the fields before the script changes them, so that a test can check what the dialog was
  // opened with. Each run uses up one edit; with none left it returns false, as Cancel would.
  bool Run(MailSettingsFields& fields, bool newTarget) override {
    shown.push_back(fields);
    newTargets.push_back(newTarget);
    if (edits.empty()) return false;
    edits.front()(fields);
    edits.pop_front();
    return true;
  }
  std::deque<std::function<void(MailSettingsFields&)>> edits;
  std::vector<MailSettingsFields> shown;
  std::vector<bool> newTargets;
};

// Sets nothing but the number, which is what NextTargetNumber is tested on.
std::vector<MailTargetRow> Rows(std::initializer_list<int> numbers) {
  std::vector<MailTargetRow> rows;
  for (int n : numbers) {
    rows.emplace_back();
    rows.back().IDNumber = static_cast<short>(n);
  }
  return rows;
}

TEST(MailTargetNumberTest, NewNumbersStayInTheField) {
  EXPECT_EQ(NextTargetNumber(Rows({1, 2, 5})), 6);
  EXPECT_EQ(NextTargetNumber(Rows({})), 1);
  EXPECT_EQ(NextTargetNumber(Rows({5, 2})), 6);  // the largest, not the last
  // 32767 is the largest value a short holds, so counting on from it is impossible. The lowest
  // free number is used instead: 1 and 2 are taken, which gives 3.
  EXPECT_EQ(NextTargetNumber(Rows({1, 2, 32767})), 3);
  EXPECT_EQ(NextTargetNumber(Rows({32767})), 1);
  // Numbers start at 1, so zero and negative ones do not lower the result.
  EXPECT_EQ(NextTargetNumber(Rows({-4, 0})), 1);
  // With every number from 1 to 32767 in use there is none to give, and 0 reports that.
  std::vector<MailTargetRow> full(32767);
  for (int n = 1; n <= 32767; ++n) full[n - 1].IDNumber = static_cast<short>(n);
  EXPECT_EQ(NextTargetNumber(full), 0);
}

TEST(MailTargetTextsTest, CodesAndTexts) {
  EXPECT_EQ(MsgTypeText(-1), "All");
  EXPECT_EQ(MsgTypeText(0), "Information");
  EXPECT_EQ(MsgTypeText(2), "Device");
  EXPECT_EQ(MsgTypeText(7), "Unknown");
  EXPECT_EQ(SeverityText(0), "None");
  EXPECT_EQ(SeverityText(4), "Fatal");
  EXPECT_EQ(SeverityText(9), "Unknown");
  // The list shows code 0 as "Information", but the settings dialog uses "Informational", and only
  // that text converts back to 0. Any other unknown type becomes -1, which is "All".
  EXPECT_EQ(MsgTypeCode("Informational"), 0);
  EXPECT_EQ(MsgTypeCode("informational"), 0);
  EXPECT_EQ(MsgTypeCode("Information"), -1);
  EXPECT_EQ(MsgTypeCode("device"), 2);
  EXPECT_EQ(MsgTypeCode("x"), -1);
  EXPECT_EQ(SeverityCode("WARNING"), 1);
  EXPECT_EQ(SeverityCode("Severe"), 3);
  EXPECT_EQ(SeverityCode("Fatal"), 4);
  // An unknown severity falls back to 4, "Fatal", not to a code for all severities.
  EXPECT_EQ(SeverityCode("x"), 4);
}

class MailTargetsModelTest : public ::testing::Test {
 protected:
  // Loads a model and then clears the recorded calls, so that tests see only what follows the
  // load. The model's callback captures the fixture, so the model must not outlive it.
  CMailTargetsModel Open() {
    CMailTargetsModel model([this] { return svc_.ref.in(); }, prompt_);
    EXPECT_TRUE(model.Load());
    svc_.servant.calls.clear();
    return model;
  }
  testing::ServedConfigMgr svc_;
  testing::RecordingPrompt prompt_;
  ScriptedSettings settings_;
};

TEST_F(MailTargetsModelTest, ListIsSortedAndShowsTheTexts) {
  // The third and fourth arguments are the type and severity codes: 0 and 4 show as "Information"
  // and "Fatal". The targets are given out of order to prove the sorting by number.
  svc_.servant.targets = {MakeTarget(5, "e", 7, 1), MakeTarget(1, "a", 0, 4), MakeTarget(2, "b")};
  CMailTargetsModel model = Open();
  const auto shown = model.Shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_THAT(CMailTargetsModel::Columns(*shown[0]),
              ElementsAre("1", "a@example.org", "a", "Information", "Fatal", "All", "All"));
  EXPECT_EQ(CMailTargetsModel::Columns(*shown[2])[3], "Unknown");
  EXPECT_EQ(CMailTargetsModel::Columns(*shown[2])[0], "5");
}

TEST_F(MailTargetsModelTest, AddProposesTheNextNumberAndNeverReusesADeletedOne) {
  svc_.servant.targets = {MakeTarget(1, "a"), MakeTarget(2, "b"), MakeTarget(5, "e")};
  CMailTargetsModel model = Open();
  // The argument is a row in the sorted list, not a target number; row 2 holds target 5.
  ASSERT_TRUE(model.Delete(2));
  EXPECT_EQ(prompt_.asked.back().text, "Delete Mail Target 5?");
  EXPECT_EQ(prompt_.asked.back().caption, "Confirm!");
  settings_.edits = {[](MailSettingsFields& f) {
    f.recipientAddress = "SMTP:ops@x.org";
    f.messageType = "Informational";
    f.severity = "Warning";
  }};
  ASSERT_TRUE(model.Add(settings_));
  EXPECT_TRUE(settings_.newTargets[0]);
  // The deleted 5 still counts, so the proposal is 6 and not 3. Reusing 5 would mix up the pending
  // removal with the new target.
  EXPECT_EQ(settings_.shown[0].number, "6");
  EXPECT_EQ(settings_.shown[0].recipientName, "ZQM Administrator");
  model.Save();
  // The two untouched targets are missing from the set, and the removal goes out before it.
  EXPECT_THAT(svc_.servant.calls, ElementsAre("Remove 5", "SetTargets [6]"));
  const Nim::MailTarget& added = svc_.servant.targets.back();
  EXPECT_EQ(added.IDNumber, 6);
  EXPECT_STREQ(added.address.in(), "SMTP:ops@x.org");
  EXPECT_EQ(added.msgType, 0);
  EXPECT_EQ(added.severity, 1);
  EXPECT_STREQ(added.srcClass.in(), "All");

  svc_.servant.targets.clear();
  CMailTargetsModel empty = Open();
  // An edit that changes nothing still returns true, as OK would.
  settings_.edits = {[](MailSettingsFields&) {}};
  ASSERT_TRUE(empty.Add(settings_));
  EXPECT_EQ(settings_.shown.back().number, "1");
}

TEST_F(MailTargetsModelTest, ModifyKeepsAnUntouchedTypeAndMarksTheTargetChanged) {
  svc_.servant.targets = {MakeTarget(1, "a", 0, 3), MakeTarget(2, "b")};
  CMailTargetsModel model = Open();
  settings_.edits = {[](MailSettingsFields& f) { f.deviceId = "Dsm1"; }};
  ASSERT_TRUE(model.Modify(0, settings_));
  EXPECT_FALSE(settings_.newTargets[0]);
  // The dialog must open with "Informational", since the list's "Information" would convert to -1
  // and silently change the type on OK.
  EXPECT_EQ(settings_.shown[0].messageType, "Informational");
  EXPECT_EQ(settings_.shown[0].severity, "Severe");
  EXPECT_EQ(settings_.shown[0].recipientName, "a");
  model.Save();
  // Target 2 was not modified and is left out.
  EXPECT_THAT(svc_.servant.calls, ElementsAre("SetTargets [1]"));
  EXPECT_EQ(svc_.servant.targets[0].msgType, 0);
  EXPECT_EQ(svc_.servant.targets[0].severity, 3);
  EXPECT_STREQ(svc_.servant.targets[0].srcID.in(), "Dsm1");
}

TEST_F(MailTargetsModelTest, OkWithoutChangesSendsAnEmptySetAndCancelSendsNothing) {
  svc_.servant.targets = {MakeTarget(1, "a")};
  {
    CMailTargetsModel model = Open();
    model.Save();
    EXPECT_THAT(svc_.servant.calls, ElementsAre("SetTargets []"));
  }
  svc_.servant.calls.clear();
  {
    CMailTargetsModel model = Open();
    // Delete only marks the change inside the model; without Save the service still has its
    // target.
    ASSERT_TRUE(model.Delete(0));
    // Cancel: the model is dropped without Save.
  }
  EXPECT_TRUE(svc_.servant.calls.empty());
  EXPECT_EQ(svc_.servant.targets.size(), 1u);
}

TEST_F(MailTargetsModelTest, RefusalsAndFailures) {
  svc_.servant.targets = {MakeTarget(1, "a")};
  CMailTargetsModel model = Open();
  // Row -1 means nothing is selected and row 3 is past the end of a one-row list. Each raises a
  // prompt, and the confirmation answered with No is the third.
  EXPECT_FALSE(model.Modify(-1, settings_));
  EXPECT_FALSE(model.Delete(3));
  prompt_.answers = {PromptAnswer::kNo};
  EXPECT_FALSE(model.Delete(0));
  ASSERT_EQ(prompt_.asked.size(), 3u);
  EXPECT_EQ(prompt_.asked[0].text, "You must first select a MailTarget");
  EXPECT_EQ(prompt_.asked[0].caption, "");
  EXPECT_EQ(model.Shown().size(), 1u);

  prompt_.asked.clear();
  svc_.servant.listFault = nim::test::FakeFault::kNoPermission;
  CMailTargetsModel failed([this] { return svc_.ref.in(); }, prompt_);
  EXPECT_FALSE(failed.Load());
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "Error: IDL:omg.org/CORBA/NO_PERMISSION:1.0");
  EXPECT_EQ(prompt_.asked[0].caption, "Error!");
  // A target added after the failed load would take number 1, the stored
  // target's: OK sends nothing and says so.
  EXPECT_TRUE(failed.loadFailed());
  // The service works again from here on, so an empty call list shows that Save held back by
  // itself and not because the call failed.
  svc_.servant.listFault = nim::test::FakeFault::kNone;
  svc_.servant.calls.clear();
  settings_.edits.push_back([](MailSettingsFields& fields) { fields.recipientAddress = "new@example.org"; });
  // Adding is still possible after a failed load; it is Save that refuses.
  ASSERT_TRUE(failed.Add(settings_));
  failed.Save();
  EXPECT_TRUE(svc_.servant.calls.empty());
  EXPECT_EQ(prompt_.asked.back().text, CMailTargetsModel::kNotSavedAfterFailedLoad);
  EXPECT_EQ(svc_.servant.targets.size(), 1u);
  EXPECT_STREQ(svc_.servant.targets[0].address.in(), "a@example.org");

  prompt_.asked.clear();
  // A nil reference is reported with a general text, because there is no CORBA exception to name.
  CMailTargetsModel nobody([] { return Nim::ConfigMgr::_nil(); }, prompt_);
  EXPECT_FALSE(nobody.Load());
  EXPECT_EQ(prompt_.asked.at(0).text, "Unknown error from ConfigMgr");

  // Without a document nothing is asked of anyone.
  prompt_.asked.clear();
  // An empty callback means that there is no document. Load then succeeds with nothing to show,
  // unlike the nil reference above.
  CMailTargetsModel noDocument(nullptr, prompt_);
  EXPECT_TRUE(noDocument.Load());
  noDocument.Save();
  EXPECT_TRUE(prompt_.asked.empty());
}

}  // namespace
}  // namespace nim::varnel
