/*
 * Runs call vectors through the LDAP driver in both directions against a test directory server:
 * commands given as change lines become entries, and triggers on such entries become change lines
 * again. Command tests call ExecCommand and then read the directory afresh, so they see what was
 * stored and not what the driver remembers. Trigger tests first call the intercept function with a
 * recording callback, then go through the driver itself with its lock held and an agent store set.
 * The trigger fixture builds on the command fixture and so shares its server, configuration and
 * connected driver.
 */
#include <gtest/gtest.h>
#include <ldap.h>

#include "ldap_driver_test_support.h"
#include "protocol/formatter.h"
#include "triggers/call_vector_trigger.h"
#include "vectors/call_vector.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DSProtocolResult;
using nim::protocol::MT_CHANGE;

using namespace nim::ldap;

namespace nim::test {
namespace {

using nim::ldap::VectorTriggerMessage;

// The driver with a korvathVectorCall type whose vectors live under ou=vectors.
class VectorCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slapd_ = std::make_unique<Slapd>(DirectoryOptions());
    auto config = DriverConfig(*slapd_);
    // Each count has to fit the numbered keys beside it: ClassNumber 6 goes with Class6,
    // AttrNumber 2 with Attr1 and Attr2, and IgnoreAttrNumber 2 with two ignore entries, the
    // second of them empty.
    config->PutInt("Classes", "ClassNumber", 6);
    config->PutString("Classes", "Class6", "korvathVectorCall");
    config->PutInt("korvathVectorCall", "AttrNumber", 2);
    config->PutString("korvathVectorCall", "Attr1", "korvVectorNumber");
    config->PutString("korvathVectorCall", "Attr2", "korvVectorName");
    config->PutString("korvathVectorCall", "ClassChain", "top,korvathvectorcall");
    config->PutString("korvathVectorCall", "DNAttr", "korvVectorNumber");
    config->PutString("korvathVectorCall", "Root", "ou=vectors,o=test");
    config->PutInt("korvathVectorCall", "IgnoreAttrNumber", 2);
    config->PutString("korvathVectorCall", "IgnoreAttr1", "korvSecret");
    config->PutString("korvathVectorCall", "IgnoreAttr2", "");
    config->PutString("_Root_", "testexemptaccount", "cn=Exempt,o=test");
    // The fixture gives up the configuration here and no longer frees it; from now on only the
    // driver holds the pointer.
    driver_ = std::make_unique<LDAPDriver>("LDAPTEST", config.release());
    driver_->Connect();
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs on an
    // unconnected driver.
    ASSERT_TRUE(driver_->GetStatus().ConnectionOk()) << messages_.All();
  }

  // A vector node from change lines of the korvathVectorCall form.
  static std::unique_ptr<LDAPObjectNode> Node(const std::vector<std::string>& lines) {
    auto node = std::make_unique<LDAPObjectNode>("korvathVectorCall");
    for (const auto& line : lines) {
      const size_t eq = line.find('=');
      // The 18 is the length of "korvathVectorCall." with its dot. In
      // "korvathVectorCall.loginID=admin" the '=' stands at 25, so the path is the 7 characters
      // "loginID". A line must have this prefix and an '='; the first '=' splits it, so a value
      // may contain more of them.
      const std::string path = line.substr(std::string("korvathVectorCall.").size(), eq - 18);
      node->SetValue(path, line.substr(eq + 1));
    }
    return node;
  }
  DSProtocolResult Exec(const char* op, CNode* node, CContext& context) {
    // Starting from null keeps the delete below harmless when a command sets no result.
    CNode* result = nullptr;
    const DSProtocolResult r = driver_->ExecCommand(op, node, result, &context);
    delete result;
    return r;
  }
  ZQMVectors::CallVector Load(int number) {
    // A new store reads the entries from the directory on each call. The vector is returned by
    // value, since the store that holds it ends with this function.
    ZQMVectors::VectorStore store(driver_->Store().GetConnection()->GetHandle(), "ou=vectors,o=test", true);
    return store.GetVector(number);
  }

  // Members are destroyed in reverse order: the driver goes first, then the server it is connected
  // to, and the message record outlasts both.
  MessageRecord messages_;
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<LDAPDriver> driver_;
};

TEST_F(VectorCommandTest, AddModifyAndDeleteFromChangeLines) {
  const std::vector<std::string> added = {
      "korvathVectorCall.korvVectorNumber=21",
      "korvathVectorCall.korvVectorName=Support",
      "korvathVectorCall.loginID=admin",
      "korvathVectorCall.Replicate=true",
      "korvathVectorCall.korvSecret=x",
      "korvathVectorCall.orgu<ou:\"Steps\">.korvathVectorStep<korvStepID:\"1\">.korvAction=queue",
      "korvathVectorCall.orgu<ou:\"Steps\">.korvathVectorStep<korvStepID:\"2\">.korvAction=goto",
  };
  auto node = Node(added);
  CContext context;
  ASSERT_EQ(Exec("ADD", node.get(), context), DS_SUCCESS) << messages_.All();
  ZQMVectors::CallVector vector = Load(21);
  EXPECT_EQ(vector.GetAttribute("korvVectorName"), "Support");
  // The entry is written without some of the attributes sent: korvSecret is on the ignore list
  // from SetUp, while loginID and Replicate are left out although SetUp does not list them.
  for (const char* never : {"loginID", "Replicate", "korvSecret", "opTypeX"}) {
    EXPECT_FALSE(vector.HasAttribute(never)) << never;
  }
  ASSERT_EQ(vector.StepCount(), 2u);
  EXPECT_EQ(vector.FindStep(2).GetAttribute("korvAction"), "goto");

  auto modified = Node({"korvathVectorCall.korvVectorNumber=21", "korvathVectorCall.korvVectorName=Sales",
                        "korvathVectorCall.orgu<ou:\"Steps\">.korvathVectorStep<korvStepID:\"1\">.korvAction=busy"});
  EXPECT_EQ(Exec("MODIFY", modified.get(), context), DS_SUCCESS) << messages_.All();
  // The earlier vector is a copy, so it has to be loaded again to show the change.
  vector = Load(21);
  EXPECT_EQ(vector.GetAttribute("korvVectorName"), "Sales");
  // A vector is written whole: the steps it carries are its steps.
  ASSERT_EQ(vector.StepCount(), 1u);
  EXPECT_EQ(vector.FindStep(1).GetAttribute("korvAction"), "busy");

  // The number alone is enough to find the entry for a delete.
  auto deleted = Node({"korvathVectorCall.korvVectorNumber=21"});
  EXPECT_EQ(Exec("DELETED", deleted.get(), context), DS_SUCCESS);
  EXPECT_FALSE(HasEntry(*slapd_, "korvVectorNumber=21,ou=vectors,o=test"));
  EXPECT_EQ(Exec("DELETED", deleted.get(), context), DS_FAILURE) << "nothing left to delete";
}

TEST_F(VectorCommandTest, RefusedNodesAndOperations) {
  CContext context;
  auto unnumbered = Node({"korvathVectorCall.korvVectorName=NoNumber"});
  // A node without a number is no error for an add, as nothing has to be saved, but a delete has
  // no entry to remove and fails.
  EXPECT_EQ(Exec("ADD", unnumbered.get(), context), DS_SUCCESS) << "no vector, and a save with nothing to write";
  EXPECT_EQ(Exec("DELETED", unnumbered.get(), context), DS_FAILURE);
  auto node = Node({"korvathVectorCall.korvVectorNumber=4"});
  // Operation words are compared with their case, so "add" is refused where "ADD" works.
  for (const char* op : {"add", "TEST", "SYNCH"}) EXPECT_EQ(Exec(op, node.get(), context), DS_FAILURE) << op;
  // The lowest byte of step number 255 is 0xFF, the byte that ends a packed step record, so the
  // steps cannot be packed. The save fails before an entry exists, and its error text reaches the
  // caller through "_message".
  auto bad = Node({"korvathVectorCall.korvVectorNumber=4",
                   "korvathVectorCall.orgu<ou:\"Steps\">.korvathVectorStep<korvStepID:\"255\">.korvAction=x"});
  EXPECT_EQ(Exec("ADD", bad.get(), context), DS_FAILURE);
  EXPECT_NE(context.Get("_message").find("1 errors during save."), std::string::npos) << context.Get("_message");
  EXPECT_FALSE(HasEntry(*slapd_, "korvVectorNumber=4,ou=vectors,o=test"));
}

TEST_F(VectorCommandTest, ALockedDriverTimesOut) {
  driver_->SetVectorLockTimeout(std::chrono::milliseconds(20));
  std::lock_guard<std::timed_mutex> held(driver_->DriverLock());
  auto node = Node({"korvathVectorCall.korvVectorNumber=4"});
  CContext context;
  EXPECT_EQ(Exec("ADD", node.get(), context), DS_FAILURE);
  EXPECT_FALSE(HasEntry(*slapd_, "korvVectorNumber=4,ou=vectors,o=test"));
}

TEST(CallVectorLines, StepIdsAndLineForm) {
  int step = 0;
  std::string attribute;
  // The step number is taken from the quoted id and the attribute name from what follows the step
  // part, here 12 and "korvAction". A path without a step part, or with an id that is not a
  // number, gives false.
  EXPECT_TRUE(nim::ldap::ParseStepId(
      "korvathVectorCall.orgu<ou:\"Steps\">.korvathVectorStep<korvStepID:\"12\">.korvAction", &step, &attribute));
  EXPECT_EQ(step, 12);
  EXPECT_EQ(attribute, "korvAction");
  EXPECT_FALSE(nim::ldap::ParseStepId("korvathVectorCall.orgu<ou:\"Steps\">.korvAction", &step, &attribute));
  EXPECT_FALSE(nim::ldap::ParseStepId(
      "korvathVectorCall.orgu<ou:\"Steps\">.korvathVectorStep<korvStepID:\"x\">.a", &step, &attribute));

  ZQMVectors::CallVector vector;
  vector.SetNumber(9);
  vector.SetStepAttribute(3, "a", "x");
  vector.SetStepAttribute(1, "b", "y");
  // Lines come out with step 1 before step 3, although step 3 was set first. The packed buffer, in
  // contrast, keeps the order in which steps were added.
  EXPECT_EQ(nim::ldap::BuildVectorLines(vector),
            (std::vector<std::string>{
                "korvathVectorCall.korvVectorNumber=9",
                "korvathVectorCall.orgu<ou:\"Steps\">.korvathVectorStep<korvStepID:\"1\">.b=y",
                "korvathVectorCall.orgu<ou:\"Steps\">.korvathVectorStep<korvStepID:\"3\">.a=x",
            }));
}

// A trigger on a vector entry, as the trigger path hands it over.
class VectorTriggerTest : public VectorCommandTest {
 protected:
  // Operation 0 is an add, 1 a delete and 2 a modify. A delete carries its values in the first of
  // the two lists, the other operations in the second.
  static VectorTriggerMessage Message(int operation) {
    ZQMVectors::CallVector steps;
    steps.SetStepAttribute(1, "korvAction", "queue");
    // The buffer is filled only by this call, so it must come before StepsBuffer is read below.
    steps.SerializeSteps();
    VectorTriggerMessage message;
    message.operation = operation;
    const std::vector<std::string> values[] = {
        {"30"}, {"Support"}, {"korvathvectorcall", "top"}, {steps.StepsBuffer()}};
    const char* names[] = {"korvVectorNumber", "korvVectorName", "objectClass", "korvVectorSteps"};
    for (int i = 0; i < 4; ++i) {
      message.attributes.push_back({names[i], operation == 1 ? values[i] : std::vector<std::string>{},
                                    operation == 1 ? std::vector<std::string>{} : values[i]});
    }
    return message;
  }
  std::string Intercept(const VectorTriggerMessage& message, CContext& context, LDAP* handle, bool exempt) {
    // Clearing first makes an empty list after the call mean that the callback did not run.
    notified_.clear();
    return nim::ldap::InterceptVector(
        message, context, "ou=vectors,o=test", handle, exempt,
        [this](const std::vector<std::string>& lines, CContext&) {
          notified_ = lines;
          // This number does not show up in the result: an allowed change gives "1" whatever the
          // callback returns here.
          return 5L;
        });
  }
  std::vector<std::string> notified_;
};

TEST_F(VectorTriggerTest, AnAllowedChangeIsNotifiedAsLinesAndLeavesNothingBehind) {
  // A real vector numbered like the access test of old must survive it.
  auto existing = Node({"korvathVectorCall.korvVectorNumber=9999", "korvathVectorCall.korvVectorName=Keep"});
  CContext command;
  ASSERT_EQ(Exec("ADD", existing.get(), command), DS_SUCCESS) << messages_.All();

  CContext context;
  context.Set("_originator", "cn=admin,o=test");
  context.Set("_password", "secret");
  LDAP* handle = driver_->Store().GetConnection()->GetHandle();
  EXPECT_EQ(Intercept(Message(0), context, handle, false), "1") << messages_.All();
  // The packed steps are unfolded into one line per step attribute and objectClass is left out.
  // The name comes before the number, although the message has them the other way round, and
  // opType closes the list.
  EXPECT_EQ(notified_, (std::vector<std::string>{
                           "korvathVectorCall.korvVectorName=Support",
                           "korvathVectorCall.korvVectorNumber=30",
                           "korvathVectorCall.orgu<ou:\"Steps\">.korvathVectorStep<korvStepID:\"1\">.korvAction=queue",
                           "korvathVectorCall.opType=ADD",
                       }));
  const std::string left = slapd_->Search("ou=vectors,o=test", "(objectClass=*)", "one");
  // The access test writes an entry of its own; none with a negative number may remain, and the
  // real vector 9999 must keep its name.
  EXPECT_EQ(left.find("korvVectorNumber=-"), std::string::npos) << left;
  EXPECT_EQ(Load(9999).GetAttribute("korvVectorName"), "Keep");

  EXPECT_EQ(Intercept(Message(2), context, handle, false), "1");
  EXPECT_EQ(notified_.back(), "korvathVectorCall.opType=MODIFY");
  EXPECT_EQ(Intercept(Message(1), context, handle, false), "1");
  EXPECT_EQ(notified_.front(), "korvathVectorCall.korvVectorName=") << "a delete clears the values";
  // The last line of a delete is a step line, so no opType line closes the list as it does for an
  // add or a modify.
  EXPECT_EQ(notified_.back(), "korvathVectorCall.orgu<ou:\"Steps\">.korvathVectorStep<korvStepID:\"1\">.korvAction=");
}

TEST_F(VectorTriggerTest, AccessIsTestedUnlessExempt) {
  CContext context;
  context.Set("_originator", "cn=nobody,o=test");
  context.Set("_password", "x");
  CCLDAP::Connection anonymous("127.0.0.1", false, "", 5000, slapd_->port());
  nim::net::ReachabilityOptions reach;
  reach.mode = nim::net::ReachabilityMode::kTcp;
  anonymous.SetReachability(reach);
  ASSERT_TRUE(anonymous.Connect("", "", 3));
  // The base exists already: the anonymous user cannot create it.
  ZQMVectors::VectorStore base(driver_->Store().GetConnection()->GetHandle(), "ou=vectors,o=test", false);

  // The empty text means refused, and the callback must not have run. A null handle is refused as
  // well, except for an exempt user, for whom nothing is written and no handle is needed.
  EXPECT_EQ(Intercept(Message(0), context, anonymous.GetHandle(), false), "");
  EXPECT_TRUE(notified_.empty());
  EXPECT_EQ(Intercept(Message(0), context, nullptr, false), "");
  EXPECT_EQ(Intercept(Message(0), context, nullptr, true), "1") << "an exempt user writes no test entry";
  CContext no_password;
  no_password.Set("_originator", "cn=admin,o=test");
  // This handle belongs to a user who may write, so the refusal comes from the missing password
  // alone.
  EXPECT_EQ(Intercept(Message(0), no_password, driver_->Store().GetConnection()->GetHandle(), false), "");
}

TEST_F(VectorTriggerTest, TheDriverTestsAsTheAgentUserAndNotifiesItsListener) {
  RecordingListener listener;
  // The driver keeps the address of a local object and outlives the test body, so the listener has
  // to be detached before the test returns.
  driver_->AttachListener(&listener);
  driver_->SetLastTransactionId("17");
  CContext context;
  context.Set("_originator", "cn=admin,o=test");
  context.Set("_password", "secret");
  {
    std::lock_guard<std::timed_mutex> lock(driver_->DriverLock());
    EXPECT_EQ(driver_->InterceptVector(Message(0), context, "ou=vectors,o=test"), "")
        << "no agent-user store bound as the user";
    driver_->SetAgentStore(std::make_unique<LDAPStore>(driver_->Store(), "cn=admin,o=test", "secret"));
    EXPECT_EQ(driver_->InterceptVector(Message(0), context, "ou=vectors,o=test"), "1") << messages_.All();
    CContext unproven;
    // The name differs from the configured exempt account only in its letter case, but the context
    // carries no password and the agent store is bound as another user.
    unproven.Set("_originator", "CN=exempt,o=test");
    EXPECT_EQ(driver_->InterceptVector(Message(2), unproven, "ou=vectors,o=test"), "")
        << "an account bound as nobody proves nothing, exempt or not";
  }
  // Of the three calls only the allowed add may reach the listener; a second entry here would mean
  // that a refused change was passed on.
  EXPECT_EQ(listener.Types(), (std::vector<int>{MT_CHANGE}));
  driver_->DetachListener(&listener);
  // The "one" scope leaves out the base itself, so any "dn: " would be a test entry left behind.
  EXPECT_EQ(slapd_->Search("ou=vectors,o=test", "(objectClass=*)", "one").find("dn: "), std::string::npos);
}

}  // namespace
}  // namespace nim::test
