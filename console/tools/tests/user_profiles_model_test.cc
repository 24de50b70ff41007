/*
 * Tests the user profiles model without any window, with scripted editors standing in for the
 * dialogs and an in-memory service recording what is sent. Edits, additions and deletions gather
 * in the model, and the service hears of them only at Save. The profiles are seeded out of name
 * order and with unsorted rights, so the tests can tell three orders apart: the sorted names and
 * text on display, the stored order of rights, and the order of sending.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "recording_prompt.h"
#include "exception_id.h"
#include "tools_fakes.h"
#include "user_profiles_model.h"

namespace nim::varnel {
namespace {

using ::testing::ElementsAre;
using testing::Lines;

// Hands out the prepared entries one per Run, and an empty queue acts as a cancel that leaves the
// entry untouched. The names in use are noted even for a cancelled run, so a test can see what the
// model offered.
class ScriptedAddUser : public AddUserEditor {
 public:
  bool Run(NewUserEntry& entry, const Lines& namesInUse) override {
    offered.push_back(namesInUse);
    if (answers.empty()) return false;
    entry = answers.front();
    answers.pop_front();
    return true;
  }
  std::deque<NewUserEntry> answers;
  std::vector<Lines> offered;
};

// Gives the same answer on each Run until the test changes it, and an empty answer acts as a
// cancel. The current password is only noted, not changed.
class ScriptedPassword : public PasswordEditor {
 public:
  bool Run(std::string& current, std::string& newPassword) override {
    shownCurrent.push_back(current);
    if (answer.empty()) return false;
    newPassword = answer;
    return true;
  }
  std::string answer;
  Lines shownCurrent;
};

class UserProfilesModelTest : public ::testing::Test {
 protected:
  UserProfilesModelTest() {
    DefineRights(table_);
    svc_.servant.AddProfile("zed", {"SEC.TOP=1", "CFG.OK=0"});
    svc_.servant.AddProfile("amy", {"REF.TOP=1", "CFG.EXPORT=1"});
    svc_.servant.AddProfile("bob", {"B=1"});
  }
  CUserProfilesModel Open() {
    CUserProfilesModel model(svc_.ref.in(), prompt_, table_);
    // ASSERT_TRUE cannot be used here, since it returns void from a function that returns a model.
    // A failed load is marked and the model is returned all the same.
    EXPECT_TRUE(model.Load());
    return model;
  }
  testing::ServedSecurityMgr svc_;
  testing::RecordingPrompt prompt_;
  // The fixture has its own rights table, so nothing here depends on the process-wide one.
  CSecurityRights table_;
  ScriptedAddUser addUser_;
  ScriptedPassword password_;
};

TEST_F(UserProfilesModelTest, OpensOnTheFirstNameWithItsRightsSorted) {
  CUserProfilesModel model = Open();
  EXPECT_THAT(model.names(), ElementsAre("amy", "bob", "zed"));
  EXPECT_EQ(model.selected(), 0);
  EXPECT_EQ(model.text(), "CFG.EXPORT=1\r\nREF.TOP=1\r\n");
  EXPECT_FALSE(model.edited());
  model.SelectUser(2);
  // Zed's rights are stored with SEC.TOP first. The text is sorted and ends each line with CRLF.
  EXPECT_EQ(model.text(), "CFG.OK=0\r\nSEC.TOP=1\r\n");
}

TEST_F(UserProfilesModelTest, EditedTextBecomesTheRightsInItsOwnOrder) {
  // Blank lines disappear wherever they stand, and a line without "=" is kept. Both CRLF and plain
  // LF end a line.
  EXPECT_THAT(CUserProfilesModel::SplitProfileText("\r\n\r\nB=1\r\n\r\nA=0\r\nno equals\r\n"),
              ElementsAre("B=1", "A=0", "no equals"));
  EXPECT_THAT(CUserProfilesModel::SplitProfileText("x=1\ny=0\n\n"), ElementsAre("x=1", "y=0"));
  CUserProfilesModel model = Open();
  model.EditText("Z=1\r\n\r\nA=1\r\nplain\r\n");
  model.SelectUser(1);  // the edit is kept for amy
  EXPECT_EQ(model.currentUser(), "bob");
  model.Save();
  // Z stays before A, so an edited text is sent in the order typed, not sorted. Bob was only
  // looked at and is not sent.
  EXPECT_THAT(svc_.servant.calls, ElementsAre("add amy  Z=1 A=1 plain"));
}

TEST_F(UserProfilesModelTest, AddUserChecksAndRights) {
  const Lines inUse = {"amy", "bob"};
  EXPECT_EQ(CheckNewUser({"", "pw", false}, inUse), "Please provide a user name!");
  EXPECT_EQ(CheckNewUser({"cat", "", false}, inUse), "Please provide a password!");
  EXPECT_EQ(CheckNewUser({"amy", "pw", false}, inUse), "The selected name is in use. Try another!");
  // Only an exact match counts as in use, so a change of case gives a free name.
  EXPECT_EQ(CheckNewUser({"Amy", "pw", false}, inUse), "");
  EXPECT_EQ(CheckNewPassword(""), "Please provide a password!");
  EXPECT_EQ(CheckNewPassword("x"), "");

  const Lines ordinary = DefaultRights();
  ASSERT_EQ(ordinary.size(), 57u);
  EXPECT_EQ(ordinary.front(), "CFG.EXPORT=1");
  EXPECT_EQ(ordinary[13], "REF.TOP=1");
  EXPECT_EQ(ordinary.back(), "DSM.WIZARD=0");
  for (const char* absent : {"GWTYPES.COPY=", "LOGS.MAILTARGETS."}) {
    // rfind with position 0 matches only at the start of the line, which makes it a prefix test.
    // "GWTYPES.COPY=" rules out that right with either value, and "LOGS.MAILTARGETS." rules out
    // each right beginning so.
    EXPECT_TRUE(std::none_of(ordinary.begin(), ordinary.end(),
                             [&](const std::string& l) { return l.rfind(absent, 0) == 0; }))
        << absent;
  }
  const Lines super = SuperuserRights(table_);
  ASSERT_EQ(super.size(), 61u);
  std::vector<std::string> names;
  table_.GetNames(&names);
  // A superuser gets each right the table defines, in the table's order and set to 1.
  for (size_t i = 0; i < super.size(); ++i) EXPECT_EQ(super[i], names[i] + "=1");
}

TEST_F(UserProfilesModelTest, AddedUsersAreSelectedAndSent) {
  CUserProfilesModel model = Open();
  addUser_.answers = {{"Amy", "pw1", true}, {"carl", "pw2", false}};
  ASSERT_TRUE(model.AddUser(addUser_));
  EXPECT_THAT(addUser_.offered[0], ElementsAre("amy", "bob", "zed"));
  // The order goes by character code, so the capital in "Amy" puts it before "amy".
  EXPECT_THAT(model.names(), ElementsAre("Amy", "amy", "bob", "zed"));
  EXPECT_EQ(model.selected(), 0);
  EXPECT_EQ(model.currentUser(), "Amy");
  ASSERT_TRUE(model.AddUser(addUser_));
  EXPECT_EQ(model.currentUser(), "carl");
  // The names are now Amy, amy, bob, carl, zed, which puts carl at index 3.
  EXPECT_EQ(model.selected(), 3);
  // The 14 characters are the 13 of "CFG.DEF.ADD=0" and the carriage return. The default rights
  // begin with CFG.EXPORT, so this line comes first only through sorting.
  EXPECT_EQ(model.text().substr(0, 14), "CFG.DEF.ADD=0\r");  // sorted for display
  EXPECT_FALSE(model.AddUser(addUser_));  // cancelled
  model.Save();
  ASSERT_EQ(svc_.servant.calls.size(), 2u);
  EXPECT_EQ(svc_.servant.calls[0].rfind("add Amy pw1 ", 0), 0u);
  // The rights go out in their default order, not in the sorted order of the display.
  EXPECT_EQ(svc_.servant.calls[1].rfind("add carl pw2 CFG.EXPORT=1 DSM.LIFE.ACTIVATE=1", 0), 0u);
}

// addUserProfile replaces a stored user's password and rights: a name the
// service holds (added by another console since the list was read) is
// refused at the Add, and so is a name it cannot check; a user deleted here
// first may come back.
TEST_F(UserProfilesModelTest, AnAddUnderAStoredNameIsRefused) {
  CUserProfilesModel model = Open();
  // Stored after the model loaded, so the names offered to the editor lack dan. Only a fresh look
  // at the service during the add can find it.
  svc_.servant.AddProfile("dan", {"X=1"});
  addUser_.answers = {{"dan", "pw", true}};
  EXPECT_FALSE(model.AddUser(addUser_));
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "A user named dan is stored already: no user is added.");
  svc_.servant.listFault = nim::test::FakeFault::kTransient;
  addUser_.answers = {{"eve", "pw", false}};
  EXPECT_FALSE(model.AddUser(addUser_));
  EXPECT_EQ(prompt_.asked.back().text,
            std::string("The stored user profiles could not be read, so the name eve could not be checked: no user is "
            "added.\n") + kServiceNotReachedText);
  svc_.servant.listFault = nim::test::FakeFault::kNone;
  // Neither refused add left a trace in the names.
  EXPECT_THAT(model.names(), ElementsAre("amy", "bob", "zed"));
  // Deleted here, then added again: allowed.
  model.SelectUser(1);
  // The deletion is still pending and the service still lists bob, so the stored-name check has to
  // let this name pass.
  ASSERT_TRUE(model.DeleteUser());
  addUser_.answers = {{"bob", "new", false}};
  EXPECT_TRUE(model.AddUser(addUser_));
  model.Save();
  // The removal must go first, since sent after the add it would take away the new bob.
  EXPECT_EQ(svc_.servant.calls.front(), "remove bob");
  EXPECT_EQ(svc_.servant.calls.back().rfind("add bob new ", 0), 0u);
}

TEST_F(UserProfilesModelTest, DeleteSelectsTheNextLine) {
  CUserProfilesModel model = Open();
  model.SelectUser(2);
  ASSERT_TRUE(model.DeleteUser());  // the last line
  EXPECT_EQ(prompt_.asked.back().text, "Delete zed?");
  EXPECT_EQ(prompt_.asked.back().caption, "Confirm!");
  // Deleting index 2 of three leaves no line there, so the selection falls back to the new last
  // line, index 1.
  EXPECT_EQ(model.selected(), 1);
  EXPECT_EQ(model.currentUser(), "bob");
  model.SelectUser(0);
  ASSERT_TRUE(model.DeleteUser());  // not the last: the line that moves up
  EXPECT_EQ(model.currentUser(), "bob");
  // With amy gone from index 0, bob moves up and the selection stays at 0.
  EXPECT_EQ(model.selected(), 0);
  ASSERT_TRUE(model.DeleteUser());  // the only line
  EXPECT_TRUE(model.names().empty());
  EXPECT_EQ(model.selected(), -1);
  EXPECT_EQ(model.text(), "");
  EXPECT_FALSE(model.DeleteUser());
  EXPECT_EQ(prompt_.asked.back().text, "You must select a user.");
  model.Save();
  // Removals are sent in the order they were made here: zed, amy, bob.
  EXPECT_THAT(svc_.servant.calls, ElementsAre("remove zed", "remove amy", "remove bob"));
}

TEST_F(UserProfilesModelTest, ChangePasswordStartsEmptyAndNeedsSelection) {
  CUserProfilesModel model = Open();
  password_.answer = "n3w";
  ASSERT_TRUE(model.ChangePassword(password_));
  EXPECT_THAT(password_.shownCurrent, ElementsAre(""));
  // An empty answer makes the next Run a cancel, so bob keeps his password and is not sent.
  password_.answer.clear();
  model.SelectUser(1);
  EXPECT_FALSE(model.ChangePassword(password_));  // cancelled
  model.Save();
  // Changing only the password sends the rights in stored order, with REF.TOP first, although the
  // text shows them sorted.
  EXPECT_THAT(svc_.servant.calls, ElementsAre("add amy n3w REF.TOP=1 CFG.EXPORT=1"));  // the stored order
}

TEST_F(UserProfilesModelTest, SaveReportsEveryFailureInOneBoxAndSendsTheRest) {
  CUserProfilesModel model = Open();
  svc_.servant.faults["amy"] = nim::test::FakeFault::kCommFailure;
  svc_.servant.refusals["bob"] = true;
  for (int line : {0, 1, 2}) {
    model.SelectUser(line);
    model.EditText("X=1");
  }
  model.Save();
  // Sending follows the service's own listing, zed, amy, bob, and not the order of editing, which
  // was amy, bob, zed. Amy's fault does not stop bob from being sent.
  EXPECT_THAT(svc_.servant.calls, ElementsAre("add zed  X=1", "add amy  X=1", "add bob  X=1"));
  ASSERT_EQ(prompt_.asked.size(), 1u);
  // One line per failure, in sending order: the text for amy's fault, then the refusal for bob.
  EXPECT_EQ(prompt_.asked[0].text, "the service stopped\nbob: refused by the service\n");
  EXPECT_EQ(prompt_.asked[0].caption, "Errors!");
  EXPECT_EQ(prompt_.asked[0].icon, PromptIcon::kWarning);
}

TEST_F(UserProfilesModelTest, CancelSendsNothingAndANewUserDeletedIsNeverSent) {
  {
    // This model goes out of scope without Save, so its edit and deletion are dropped unsent.
    CUserProfilesModel model = Open();
    model.EditText("Y=1");
    ASSERT_TRUE(model.DeleteUser());
  }
  EXPECT_TRUE(svc_.servant.calls.empty());
  CUserProfilesModel model = Open();
  addUser_.answers = {{"new", "pw", false}};
  ASSERT_TRUE(model.AddUser(addUser_));
  ASSERT_TRUE(model.DeleteUser());
  // The user was added and deleted before any save, so the service has neither an addition nor a
  // removal to hear of.
  model.Save();
  EXPECT_TRUE(svc_.servant.calls.empty());
}

TEST_F(UserProfilesModelTest, OpeningFailuresAndAMissingManager) {
  svc_.servant.listFault = nim::test::FakeFault::kTransient;
  CUserProfilesModel failed(svc_.ref.in(), prompt_, table_);
  EXPECT_FALSE(failed.Load());
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, std::string("Error connecting to Security service: ") + kServiceNotReachedText);

  prompt_.asked.clear();
  // A nil manager is not a failure: Load succeeds with no names and shows no prompt. Adding still
  // works in memory, and Save then sends and reports nothing.
  CUserProfilesModel none(Nim::SecurityMgr::_nil(), prompt_, table_);
  EXPECT_TRUE(none.Load());
  EXPECT_FALSE(none.available());
  EXPECT_TRUE(none.names().empty());
  addUser_.answers = {{"x", "pw", false}};
  EXPECT_TRUE(none.AddUser(addUser_));
  none.Save();
  EXPECT_TRUE(prompt_.asked.empty());
}

}  // namespace
}  // namespace nim::varnel
