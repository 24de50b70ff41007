#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "recording_prompt.h"
#include "ref_data_model.h"
#include "tools_fakes.h"

namespace nim::varnel {
namespace {

using ::testing::ElementsAre;
using testing::Lines;

// Answers each editor run from a queue of entries (an empty queue cancels)
// and records what it was shown.
class ScriptedRefEditor : public RefDataEditor {
 public:
  bool Run(RefDataEntry& entry, bool newRow) override {
    shown.push_back(entry);
    newRows.push_back(newRow);
    if (answers.empty()) return false;
    entry = answers.front();
    answers.pop_front();
    return true;
  }
  std::deque<RefDataEntry> answers;
  std::vector<RefDataEntry> shown;
  std::vector<bool> newRows;
};

class RefDataModelTest : public ::testing::Test {
 protected:
  RefDataModelTest() {
    svc_.servant.refData[{"S", "1", "a"}] = "one";
    svc_.servant.refData[{"S", "2", "b"}] = "two";
  }
  CRefDataModel Open() {
    CRefDataModel model(svc_.ref.in(), prompt_);
    model.Load();
    svc_.servant.calls.clear();
    return model;
  }
  std::string Stored(const std::string& s, const std::string& M, const std::string& m) {
    auto it = svc_.servant.refData.find({s, M, m});
    return it == svc_.servant.refData.end() ? "<none>" : it->second;
  }

  testing::ServedConfigMgr svc_;
  testing::RecordingPrompt prompt_;
  ScriptedRefEditor editor_;
};

TEST_F(RefDataModelTest, AddingAnExistingKeyReplacesItsRowAndAnEmptyValueIsABlank) {
  CRefDataModel model = Open();
  editor_.answers = {{"S", "1", "a", "uno"}, {"T", "9", "z", ""}};
  ASSERT_TRUE(model.Add(editor_));
  ASSERT_TRUE(model.Add(editor_));
  EXPECT_EQ(editor_.shown[0].scope, "");
  EXPECT_TRUE(editor_.newRows[0]);
  ASSERT_EQ(model.Shown().size(), 3u);
  EXPECT_EQ(model.Shown()[2]->value, " ");
  EXPECT_EQ(model.Shown()[1]->scope + model.Shown()[1]->major + model.Shown()[1]->minor, "S1a");
  model.Done();
  EXPECT_THAT(svc_.servant.calls, ElementsAre("Set [S/1/a=uno, T/9/z= ]"));
  EXPECT_EQ(Stored("S", "1", "a"), "uno");
  EXPECT_EQ(Stored("T", "9", "z"), " ");
  // The service lists one row per key.
  CRefDataModel reopened = Open();
  EXPECT_EQ(reopened.Shown().size(), 3u);
}

// Add over a key the list holds overwrites that row at the service: it is
// a modify, refused without REF.MOD, while a new key needs REF.ADD alone.
TEST_F(RefDataModelTest, AddingAnExistingKeyNeedsTheModifyRight) {
  CSecurityRights table;
  DefineRights(table);
  ApplyRightLines(table, {"REF.ADD=1"});
  CRefDataModel model = Open();
  model.rights = &table;
  const size_t shown = model.Shown().size();
  const std::string before = Stored("S", "1", "a");
  editor_.answers = {{"S", "1", "a", "overwritten"}, {"N", "7", "q", "new"}};
  EXPECT_FALSE(model.Add(editor_));
  EXPECT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(model.Shown().size(), shown);
  ASSERT_TRUE(model.Add(editor_));
  model.Done();
  // The new key was asked of the service first: it stores none.
  EXPECT_THAT(svc_.servant.calls, ElementsAre("Get", "Set [N/7/q=new]"));
  EXPECT_EQ(Stored("S", "1", "a"), before);
}

// The list may not hold a key the service stores: its load failed, or
// another console added the key since. An Add of such a key without REF.MOD
// is refused, the stored value kept, because the service is asked at the
// Add; a read that fails at the Add refuses too. With REF.MOD, nothing is
// asked.
TEST_F(RefDataModelTest, AnAddOverAKeyTheListDoesNotHoldAsksTheService) {
  struct Case {
    const char* name;
    bool loadFails;
    bool addedElsewhere;  // S/2/b stored once the list was loaded
    bool checkFails;
    bool mayModify;
    RefDataEntry entry;
    bool added;
  };
  const Case cases[] = {
      {"failed load", true, false, false, false, {"S", "1", "a", "overwritten"}, false},
      {"added by another console", false, true, false, false, {"S", "2", "b", "overwritten"}, false},
      {"check fails", false, false, true, false, {"S", "3", "c", "new"}, false},
      {"with the modify right", true, false, false, true, {"S", "1", "a", "overwritten"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServedConfigMgr svc;
    svc.servant.refData[{"S", "1", "a"}] = "one";
    CSecurityRights table;
    DefineRights(table);
    ApplyRightLines(table, {"REF.ADD=1", c.mayModify ? "REF.MOD=1" : "REF.MOD=0"});
    testing::RecordingPrompt prompt;
    svc.servant.getFault = c.loadFails ? nim::test::FakeFault::kCommFailure : nim::test::FakeFault::kNone;
    CRefDataModel model(svc.ref.in(), prompt);
    model.rights = &table;
    EXPECT_EQ(model.Load(), !c.loadFails);
    EXPECT_EQ(model.loadFailure().empty(), !c.loadFails);
    svc.servant.getFault = c.checkFails ? nim::test::FakeFault::kCommFailure : nim::test::FakeFault::kNone;
    if (c.addedElsewhere) svc.servant.refData[{"S", "2", "b"}] = "theirs";
    const auto before = svc.servant.refData;
    prompt.asked.clear();
    svc.servant.calls.clear();
    ScriptedRefEditor editor;
    editor.answers = {c.entry};
    EXPECT_EQ(model.Add(editor), c.added);
    model.Done();
    if (c.added) {
      const auto key = std::make_tuple(c.entry.scope, c.entry.major, c.entry.minor);
      EXPECT_EQ(svc.servant.refData[key], c.entry.value);
      EXPECT_TRUE(prompt.asked.empty());
      // The right covers the overwrite: the service is not asked first.
      EXPECT_THAT(svc.servant.calls, ElementsAre("Set [S/1/a=overwritten]"));
      continue;
    }
    EXPECT_EQ(svc.servant.refData, before);
    // After the failed load Done has nothing to send and sends nothing.
    if (c.loadFails) {
      EXPECT_THAT(svc.servant.calls, ElementsAre("Get"));
    } else {
      EXPECT_THAT(svc.servant.calls, ElementsAre("Get", "Set []"));
    }
    ASSERT_FALSE(prompt.asked.empty());
    EXPECT_EQ(prompt.asked.back().text, RefusedText("REF.MOD"));
    if (c.checkFails) {
      ASSERT_EQ(prompt.asked.size(), 2u);
      EXPECT_EQ(prompt.asked[0].text, "Error retrieving reference data: the service stopped");
    }
    // A key the service does not store needs REF.ADD alone.
    svc.servant.getFault = nim::test::FakeFault::kNone;
    CRefDataModel again(svc.ref.in(), prompt);
    again.rights = &table;
    editor.answers = {{"N", "7", "q", "new"}};
    EXPECT_TRUE(again.Add(editor));
  }
}

TEST_F(RefDataModelTest, EditsReachTheServiceOnDone) {
  CRefDataModel model = Open();
  // Modify to an empty value keeps it empty.
  editor_.answers = {{"S", "1", "a", ""}};
  ASSERT_TRUE(model.Modify(0, editor_));
  EXPECT_EQ(editor_.shown[0].value, "one");
  EXPECT_FALSE(editor_.newRows[0]);
  EXPECT_TRUE(svc_.servant.calls.empty());
  model.Done();
  EXPECT_THAT(svc_.servant.calls, ElementsAre("Set [S/1/a=]"));
  EXPECT_EQ(Stored("S", "1", "a"), "");
}

// A row whose key changed leaves the service only after the row under its
// new key was stored: a refused store loses nothing.
TEST_F(RefDataModelTest, ChangingTheKeyRemovesTheOldRowOnlyOnceTheNewOneIsStored) {
  {
    CRefDataModel model = Open();
    editor_.answers = {{"S", "1", "c", "moved"}};
    ASSERT_TRUE(model.Modify(0, editor_));
    EXPECT_TRUE(svc_.servant.calls.empty());
    ASSERT_EQ(model.Shown().size(), 2u);
    EXPECT_EQ(model.Shown()[1]->minor, "c");
    model.Done();
    EXPECT_THAT(svc_.servant.calls, ElementsAre("Set [S/1/c=moved]", "Delete S/1/a"));
    EXPECT_EQ(Stored("S", "1", "a"), "<none>");
    EXPECT_EQ(Stored("S", "1", "c"), "moved");
  }
  {
    svc_.servant.refuseSet = true;
    CRefDataModel model = Open();
    editor_.answers = {{"S", "2", "d", "lost?"}};
    ASSERT_TRUE(model.Modify(1, editor_));
    model.Done();
    EXPECT_THAT(svc_.servant.calls, ElementsAre("Set [S/2/d=lost?]"));
    EXPECT_EQ(prompt_.asked.back().text, "Problem saving reference data item.");
    EXPECT_EQ(Stored("S", "2", "b"), "two");
    svc_.servant.refuseSet = false;
  }
  {
    // Moved and moved back: the row stays under its key, nothing removes it.
    CRefDataModel model = Open();
    editor_.answers = {{"S", "2", "e", "away"}, {"S", "2", "b", "back"}};
    ASSERT_TRUE(model.Modify(1, editor_));
    ASSERT_TRUE(model.Modify(1, editor_));
    model.Done();
    EXPECT_EQ(Stored("S", "2", "b"), "back");
    EXPECT_EQ(Stored("S", "2", "e"), "<none>");
    EXPECT_THAT(svc_.servant.calls, ::testing::Not(::testing::Contains("Delete S/2/b")));
  }
}

TEST_F(RefDataModelTest, DeleteIsSentOnDoneAndDeleteThenAddSendsNoRemoval) {
  {
    CRefDataModel model = Open();
    ASSERT_TRUE(model.Delete(1));
    EXPECT_EQ(prompt_.asked.back().text, "This will remove reference data. Continue?");
    EXPECT_EQ(prompt_.asked.back().caption, "Warning!");
    EXPECT_EQ(model.Shown().size(), 1u);
    EXPECT_TRUE(svc_.servant.calls.empty());
    model.Done();  // Esc runs Done too
    EXPECT_THAT(svc_.servant.calls, ElementsAre("Delete S/2/b", "Set []"));
    EXPECT_EQ(Stored("S", "2", "b"), "<none>");
  }
  {
    CRefDataModel model = Open();
    ASSERT_TRUE(model.Delete(0));
    editor_.answers = {{"S", "1", "a", "again"}};
    ASSERT_TRUE(model.Add(editor_));
    model.Done();
    EXPECT_THAT(svc_.servant.calls, ElementsAre("Set [S/1/a=again]"));
  }
  {
    // No on the question keeps the row.
    CRefDataModel model = Open();
    prompt_.answers = {PromptAnswer::kNo};
    EXPECT_FALSE(model.Delete(0));
    EXPECT_EQ(model.Shown().size(), 1u);
  }
}

TEST_F(RefDataModelTest, DoneWithoutChangesSendsAnEmptySet) {
  CRefDataModel model = Open();
  EXPECT_FALSE(model.Add(editor_));  // cancelled
  model.Done();
  EXPECT_THAT(svc_.servant.calls, ElementsAre("Set []"));
  EXPECT_TRUE(prompt_.asked.empty());
}

// After a load that failed or was given up, Done with nothing to send asks
// nothing of the service (which would only be waited for again); an edit
// made since is still sent.
TEST_F(RefDataModelTest, DoneAfterAFailedLoadCallsNothingUnlessThereIsSomethingToSend) {
  svc_.servant.getFault = nim::test::FakeFault::kCommFailure;
  CRefDataModel failed = Open();
  ASSERT_FALSE(failed.loadFailure().empty());
  failed.Done();
  EXPECT_TRUE(svc_.servant.calls.empty());

  CRefDataModel edited = Open();
  svc_.servant.getFault = nim::test::FakeFault::kNone;
  editor_.answers = {{"S", "9", "z", "new"}};
  ASSERT_TRUE(edited.Add(editor_));
  svc_.servant.calls.clear();
  edited.Done();
  EXPECT_THAT(svc_.servant.calls, ElementsAre("Set [S/9/z=new]"));
  EXPECT_EQ(Stored("S", "9", "z"), "new");
}

TEST_F(RefDataModelTest, CommandsWithoutASelectionAsk) {
  CRefDataModel model = Open();
  EXPECT_FALSE(model.Modify(-1, editor_));
  EXPECT_FALSE(model.Delete(-1));
  ASSERT_EQ(prompt_.asked.size(), 2u);
  for (const auto& asked : prompt_.asked) {
    EXPECT_EQ(asked.text, "You must first select an item");
    EXPECT_EQ(asked.caption, "");
  }
  EXPECT_TRUE(editor_.shown.empty());
}

TEST_F(RefDataModelTest, EditorChecksTheKeyInOrder) {
  EXPECT_EQ(CheckRefDataEntry({"", "", "", ""}), "You must specify a Scope.");
  EXPECT_EQ(CheckRefDataEntry({"S", "", "", ""}), "You must specify a Major Code");
  EXPECT_EQ(CheckRefDataEntry({"S", "1", "", ""}), "You must specify a Minor Code");
  EXPECT_EQ(CheckRefDataEntry({"S", "1", "a", ""}), "");
}

TEST_F(RefDataModelTest, FailuresAreReported) {
  svc_.servant.getFault = nim::test::FakeFault::kCommFailure;
  CRefDataModel failed = Open();
  EXPECT_TRUE(failed.Shown().empty());
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "Error retrieving reference data: the service stopped");
  EXPECT_EQ(prompt_.asked[0].caption, "Error!");
  EXPECT_EQ(prompt_.asked[0].icon, PromptIcon::kWarning);

  svc_.servant.getFault = nim::test::FakeFault::kNone;
  prompt_.asked.clear();
  CRefDataModel model = Open();
  svc_.servant.refuseDelete = true;
  svc_.servant.refuseSet = true;
  ASSERT_TRUE(model.Delete(0));
  editor_.answers = {{"S", "2", "c", "v"}};
  ASSERT_TRUE(model.Modify(0, editor_));
  model.Done();
  Lines texts;
  for (const auto& asked : prompt_.asked) texts.push_back(asked.text);
  // The refused store sends no removal of the row whose key changed.
  EXPECT_THAT(texts, ElementsAre("This will remove reference data. Continue?", "Problem deleting reference data item.",
                                 "Problem saving reference data item."));
}

}  // namespace
}  // namespace nim::varnel
