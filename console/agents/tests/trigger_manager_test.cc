/*
 * These tests drive the trigger manager against a simulated agent and check what the agent
 * receives, what it stores and what the user is shown. The first tests need no agent: they check
 * how failures become text and how a record becomes trigger names, ports and DNs. The rest use a
 * fixture that starts the agent, then builds a manager on its port; Connect comes before any
 * trigger work and Commit makes that work visible in the store. Fault rules make the agent refuse,
 * drop or stay silent at a chosen request, and the recording prompt collects the resulting
 * messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "recording_prompt.h"
#include "support/free_port.h"
#include "trigger/exceptions.h"
#include "trigger/kwep_request.h"
#include "trigger_agent.h"
#include "trigger_manager.h"

namespace nim::varnel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two nodes under one root, so a full creation makes 2 x 4 = 8 triggers. User and password match
// what the fixture gives the simulated agent, so changing them here alone makes every login fail.
// Port only feeds the trigger actions; the port to connect to is passed to the manager separately.
CAgentInfo AgentRecord() {
  CAgentInfo info;
  info.Nodes = "ou=A,ou=B";
  info.Root = "o=corp";
  info.AgtHost = "127.0.0.1";
  info.Port = "31500,31510";
  info.SuperUser = "cn=admin,o=corp";
  info.Password = "secret";
  return info;
}

// Every failure of the trigger library reads the same wherever it is shown:
// the agent's refusal with its file, line, code and text; anything else,
// a text too long for the library included, as a communication failure.
TEST(CallTriggerAgentTest, MapsEachFailureOfTheLibraryToItsText) {
  // The same text is expected for three different exceptions. The transport case carries error
  // 104, which is not ETIMEDOUT on Linux, so it does not get the text for an agent that did not
  // answer in time.
  const std::string unreachable = CommunicationFailureText("agent.host", 4100);
  struct Case {
    const char* what;
    std::function<void()> call;
    bool refused;
    std::string text;
  } cases[] = {
      {"refusal", [] { throw trigger::TriggerDBException("msg", 12, 4, "No open transaction"); }, true,
       std::string(kAgentExceptionLead) + "msg (12)][4:No open transaction]"},
      {"transport", [] { throw trigger::IOException("windows", 3, 104, "reset"); }, false, unreachable},
      {"too long", [] { throw trigger::MemoryException("impTrigger", 7); }, false, unreachable},
      {"allocation", [] { throw std::bad_alloc(); }, false, unreachable},
  };
  for (const Case& c : cases) {
    const TriggerCallResult result = CallTriggerAgent(c.call, "agent.host", 4100);
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_EQ(result.refused, c.refused) << c.what;
    EXPECT_EQ(result.text, c.text) << c.what;
  }
  // A fourth argument takes the place of the default lead; the rest of the refusal text keeps its
  // form.
  EXPECT_EQ(CallTriggerAgent([] { throw trigger::TriggerDBException("msg", 1, 2, "x"); }, "h", 1,
                             "Error deleting triggers. ")
                .text,
            "Error deleting triggers. msg (1)][2:x]");
  EXPECT_TRUE(CallTriggerAgent([] {}, "h", 1).ok);
  // What is not the library's is not the agent's to explain.
  EXPECT_THROW(CallTriggerAgent([] { throw std::logic_error("bug"); }, "h", 1), std::logic_error);
}

// Returns the names in the order the agent received them. Refused requests are listed too, since
// this reads the request log and not the store. It works only for records whose AgtHost is
// 127.0.0.1.
std::vector<std::string> CreatedNames(const sim::TriggerAgent& agent) {
  std::vector<std::string> names;
  for (const auto& request : agent.requests()) {
    if (request.code != trigger::KWEP_CREATE_TRIGGER) continue;
    // The name is the first item that carries the agent host.
    for (const std::string& item : request.items) {
      // With a start position of 0, rfind tests only for a prefix. Action names such as
      // 127_0_0_1_0_31500 do not match, but a rename trigger uses its own name as action name, so
      // without the break it could be counted twice.
      if (item.rfind("127.0.0.1_", 0) == 0) {
        names.push_back(item);
        break;
      }
    }
  }
  return names;
}

// The codes run across all connections in order of arrival, so a reconnection shows up as another
// login and start.
std::vector<int> Codes(const sim::TriggerAgent& agent) {
  std::vector<int> codes;
  for (const auto& request : agent.requests()) codes.push_back(request.code);
  return codes;
}

// Each test gets its own prompt and agent. Agent() must run before Manager(), which reads the port
// through agent_.
class TriggerManagerTest : public ::testing::Test {
 protected:
  // Replaces any earlier agent, so the store and the request log start afresh. A reference or
  // manager obtained before the call still belongs to the old agent.
  sim::TriggerAgent& Agent(std::vector<sim::FaultRule> faults = {}) {
    sim::AgentOptions options;
    options.user = "cn=admin,o=corp";
    options.password = "secret";
    options.faults = std::move(faults);
    agent_ = std::make_unique<sim::TriggerAgent>(options);
    return *agent_;
  }
  std::unique_ptr<CTriggerManager> Manager(const CAgentInfo& info) {
    return std::make_unique<CTriggerManager>(info, prompt_, agent_->port());
  }

  // Shared by all managers of one test, so messages add up. Tests look at the last entry or clear
  // the list before counting.
  testing::RecordingPrompt prompt_;
  std::unique_ptr<sim::TriggerAgent> agent_;
};

TEST(TriggerSetTest, NamesPortsAndDescriptionsOfOneNode) {
  const auto set = NodeTriggerSet(0, "10.1.2.3", 31500, "ou=A,o=corp");
  ASSERT_EQ(set.size(), 4u);
  // The action name is the host with dots turned into underscores, followed by _0_ and the port.
  // The rename trigger differs: it uses its own trigger name as action name and goes to the port
  // plus 10, here 31500 + 10 = 31510. Each description is the action name with the operation's
  // text appended directly.
  const std::vector<std::tuple<std::string, int, std::string, int, std::string>> expected = {
      {"10.1.2.3_ou=A,o=corp:Add", trigger::OP_ADD, "10_1_2_3_0_31500", 31500, "10_1_2_3_0_31500Add Object"},
      {"10.1.2.3_ou=A,o=corp:Mod", trigger::OP_MODIFY, "10_1_2_3_0_31500", 31500, "10_1_2_3_0_31500Modify Object"},
      {"10.1.2.3_ou=A,o=corp:Del", trigger::OP_DELETE, "10_1_2_3_0_31500", 31500, "10_1_2_3_0_31500Delete Object"},
      {"10.1.2.3_ou=A,o=corp:RDN", trigger::OP_MODRDN, "10.1.2.3_ou=A,o=corp:RDN", 31510,
       "10.1.2.3_ou=A,o=corp:RDNChange RDN"},
  };
  for (size_t i = 0; i < 4; ++i) {
    const auto& [name, op, action, port, description] = expected[i];
    EXPECT_EQ(set[i].name, name);
    EXPECT_EQ(set[i].operation, op);
    EXPECT_EQ(set[i].actionName, action);
    EXPECT_EQ(set[i].actionPort, port);
    EXPECT_EQ(set[i].description, description);
  }
  // A Port without a number: the actions go to 0, renames to 10.
  const auto zero = NodeTriggerSet(0, "h", 0, "ou=A,o=corp");
  EXPECT_EQ(zero[0].actionPort, 0);
  EXPECT_EQ(zero[0].actionName, "h_0_0");
  EXPECT_EQ(zero[3].actionPort, 10);
}

TEST(TriggerSetTest, NodesAndPortsOfTheRecord) {
  struct Case {
    std::string nodes, port;
    std::vector<std::string> dns;
    int action_port;
  };
  // The port is the leading number: blanks before it are skipped, reading stops at the comma, and
  // text without a number gives 0. Empty nodes are kept, so an empty list still yields one DN,
  // ",o=corp", and a trailing comma adds another.
  const std::vector<Case> cases = {
      {"ou=A,ou=B", "31500,31510", {"ou=A,o=corp", "ou=B,o=corp"}, 31500},
      {"", "x", {",o=corp"}, 0},
      {"ou=A,", "  4000", {"ou=A,o=corp", ",o=corp"}, 4000},
  };
  for (const Case& c : cases) {
    CAgentInfo info;
    info.Root = "o=corp";
    info.Nodes = c.nodes;
    info.Port = c.port;
    EXPECT_EQ(WatchedDns(info), c.dns) << c.nodes;
    EXPECT_EQ(ActionPort(info), c.action_port) << c.port;
  }
}

TEST_F(TriggerManagerTest, CreatesTheSetsOfEveryNodeInOrderAndCommits) {
  // Type 1 must give EVENT_BEFORE and type 0 EVENT_AFTER; everything else is expected to be the
  // same for both.
  for (int type : {1, 0}) {
    Agent();
    CAgentInfo info = AgentRecord();
    info.TriggerType = type;
    auto manager = Manager(info);
    ASSERT_TRUE(manager->Connect());
    ASSERT_TRUE(manager->CreateTriggers());
    EXPECT_EQ(agent_->store().size(), 0u);  // nothing before the commit
    ASSERT_TRUE(manager->Commit());
    ASSERT_TRUE(manager->Close());
    EXPECT_EQ(CreatedNames(*agent_),
              (std::vector<std::string>{"127.0.0.1_ou=A,o=corp:Add", "127.0.0.1_ou=A,o=corp:Mod",
                                        "127.0.0.1_ou=A,o=corp:Del", "127.0.0.1_ou=A,o=corp:RDN",
                                        "127.0.0.1_ou=B,o=corp:Add", "127.0.0.1_ou=B,o=corp:Mod",
                                        "127.0.0.1_ou=B,o=corp:Del", "127.0.0.1_ou=B,o=corp:RDN"}));
    const sim::TriggerMap triggers = agent_->store().snapshot();
    ASSERT_EQ(triggers.size(), 8u);
    for (const auto& [name, t] : triggers) {
      // The size check comes first because size() - 4 would wrap around for a shorter name and
      // compare would throw.
      const bool rdn = name.size() > 4 && name.compare(name.size() - 4, 4, ":RDN") == 0;
      EXPECT_EQ(std::string(t.action.host), "127.0.0.1");
      EXPECT_EQ(t.action.port, rdn ? 31510 : 31500) << name;
      // The 0 before the port stays the same for both trigger types, so it does not reflect
      // TriggerType.
      EXPECT_EQ(std::string(t.action.name), rdn ? name : "127_0_0_1_0_31500") << name;
      EXPECT_EQ(std::string(t.action.data), "");
      EXPECT_EQ(t.scope, trigger::SCOPE_SUBTREE);
      EXPECT_EQ(t.event, type == 1 ? trigger::EVENT_BEFORE : trigger::EVENT_AFTER);
      EXPECT_EQ(t.option, 3);
      EXPECT_THAT(name, StartsWith("127.0.0.1_" + t.dn + ":"));
    }
    EXPECT_EQ(triggers.at("127.0.0.1_ou=B,o=corp:Mod").operation, trigger::OP_MODIFY);
    EXPECT_EQ(triggers.at("127.0.0.1_ou=B,o=corp:Mod").description, "127_0_0_1_0_31500Modify Object");
    EXPECT_TRUE(prompt_.asked.empty());
  }
}

TEST_F(TriggerManagerTest, DeleteTriggersRemovesExactlyTheRecordsSets) {
  Agent();
  // Same host and same nodes, only the root differs. The trigger names therefore differ only in
  // the DN's last part, and a deletion matching on host or node alone would remove too much.
  CAgentInfo other = AgentRecord();
  other.Root = "o=other";
  for (const CAgentInfo& info : {AgentRecord(), other}) {
    auto manager = Manager(info);
    ASSERT_TRUE(manager->Connect());
    ASSERT_TRUE(manager->CreateTriggers());
    ASSERT_TRUE(manager->Commit());
    ASSERT_TRUE(manager->Close());
  }
  ASSERT_EQ(agent_->store().size(), 16u);
  auto manager = Manager(AgentRecord());
  ASSERT_TRUE(manager->Connect());
  ASSERT_TRUE(manager->DeleteTriggers());
  ASSERT_TRUE(manager->Commit());
  const sim::TriggerMap left = agent_->store().snapshot();
  ASSERT_EQ(left.size(), 8u);
  for (const auto& entry : left) EXPECT_THAT(entry.first, HasSubstr("o=other"));
  // Works on the same manager because the commit before it reconnected. Unlike DeleteTriggers, it
  // also removes the eight triggers under the other root.
  ASSERT_TRUE(manager->DeleteAllTriggers());
  ASSERT_TRUE(manager->Commit());
  EXPECT_EQ(agent_->store().size(), 0u);
  manager->Close();
}

TEST_F(TriggerManagerTest, TheAgentsRefusalsAreShownWithItsTexts) {
  // The second creation is refused, and so is the deletion sent later.
  Agent({{trigger::KWEP_CREATE_TRIGGER, 2, sim::FaultKind::kStatus, 6, "Trigger exists"},
         {trigger::KWEP_DELETE_TRIGGER, 0, sim::FaultKind::kStatus, 8, "No such trigger"}});
  auto manager = Manager(AgentRecord());
  ASSERT_TRUE(manager->Connect());
  EXPECT_FALSE(manager->CreateTriggers());
  EXPECT_EQ(CreatedNames(*agent_).size(), 2u);  // the first failure ends the work
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_THAT(prompt_.asked[0].text, StartsWith("Exception occured \n[File:   "));
  EXPECT_THAT(prompt_.asked[0].text, ::testing::EndsWith("][6:Trigger exists]"));
  // No new Connect is needed: a refusal leaves the connection usable.
  EXPECT_FALSE(manager->DeleteTriggers());
  EXPECT_THAT(prompt_.asked.back().text, StartsWith("Error deleting triggers. "));
  EXPECT_THAT(prompt_.asked.back().text, ::testing::EndsWith("][8:No such trigger]"));
  manager->Close();

  // A login the agent refuses.
  CAgentInfo wrong = AgentRecord();
  wrong.Password = "old";
  auto refused = Manager(wrong);
  EXPECT_FALSE(refused->Connect());
  EXPECT_THAT(prompt_.asked.back().text, StartsWith("Exception occured \n[File:   "));
  EXPECT_FALSE(refused->connected());
}

TEST_F(TriggerManagerTest, NoAgentIsACommunicationFailure) {
  // Nothing listens on this port, so the connection attempt itself fails.
  const int port = test::FreeLoopbackPort();
  CTriggerManager manager(AgentRecord(), prompt_, port);
  EXPECT_FALSE(manager.Connect());
  ASSERT_EQ(prompt_.asked.size(), 1u);
  // The message names the port given to the constructor, not the 31500 of the record.
  EXPECT_EQ(prompt_.asked[0].text, "Communication failure: Unable to connect to LDAP Agent on (host:port) 127.0.0.1:" +
                                       std::to_string(port) +
                                       ". Make sure the Zudovid URIR Idodi Service is running.");
  EXPECT_FALSE(manager.CreateTriggers());
  EXPECT_TRUE(manager.Commit());  // nothing to commit
  EXPECT_TRUE(manager.Close());
}

TEST_F(TriggerManagerTest, CommitReconnectsIntoANewTransaction) {
  Agent();
  auto manager = Manager(AgentRecord());
  ASSERT_TRUE(manager->Connect());
  ASSERT_TRUE(manager->Commit());
  EXPECT_TRUE(manager->connected());
  // The second connection is logged in and in a transaction of its own.
  ASSERT_TRUE(manager->CreateTriggers());
  ASSERT_TRUE(manager->Commit());
  EXPECT_EQ(agent_->store().size(), 8u);
  const auto requests = agent_->requests();
  // One connection from Connect and one from each of the two commits makes three.
  EXPECT_EQ(requests.back().connection, 3);
  // Connect sends a login and a start, and each commit is followed by the same pair on a new
  // connection. The eight requests before the second commit come from CreateTriggers, four for
  // each of the two nodes.
  EXPECT_EQ(Codes(*agent_), (std::vector<int>{trigger::KWEP_LOGIN, trigger::KWEP_START, trigger::KWEP_COMMIT,
                                              trigger::KWEP_LOGIN, trigger::KWEP_START, 3, 3, 3, 3, 3, 3, 3, 3,
                                              trigger::KWEP_COMMIT, trigger::KWEP_LOGIN, trigger::KWEP_START}));
  manager->Close();
}

TEST_F(TriggerManagerTest, AFailedCommitOrReconnectionIsReported) {
  // Each rule counts requests of its own code, and the count goes on across connections. The third
  // commit matches no rule and succeeds.
  Agent({{trigger::KWEP_COMMIT, 1, sim::FaultKind::kStatus, 4, "No open transaction"},
         {trigger::KWEP_COMMIT, 2, sim::FaultKind::kDrop, 0, ""},
         {trigger::KWEP_LOGIN, 3, sim::FaultKind::kStatus, 3, "Login failed"}});
  auto manager = Manager(AgentRecord());
  ASSERT_TRUE(manager->Connect());
  EXPECT_FALSE(manager->Commit());
  EXPECT_THAT(prompt_.asked.back().text, ::testing::EndsWith("][4:No open transaction]"));
  EXPECT_FALSE(manager->Commit());  // the agent drops the connection
  EXPECT_THAT(prompt_.asked.back().text, StartsWith("Communication failure: "));
  EXPECT_FALSE(manager->connected());
  ASSERT_TRUE(manager->Connect());   // login #2
  // False here does not mean the work was lost: the agent accepted the commit and only the new
  // login failed.
  EXPECT_FALSE(manager->Commit());   // commits, but login #3 is refused
  EXPECT_EQ(prompt_.asked.back().text, "Couldn't restore connection with the server after commit");
  EXPECT_FALSE(manager->connected());
}

TEST_F(TriggerManagerTest, WhatTheAgentCannotHoldIsRefusedBeforeAnythingIsSent) {
  Agent();
  CAgentInfo long_node = AgentRecord();
  long_node.Nodes = "ou=A,ou=" + std::string(240, 'n');
  auto manager = Manager(long_node);
  ASSERT_TRUE(manager->Connect());
  EXPECT_FALSE(manager->CreateTriggers());
  EXPECT_FALSE(manager->DeleteTriggers());
  EXPECT_THAT(prompt_.asked.back().text, HasSubstr("shorter than 256 characters"));
  EXPECT_EQ(Codes(*agent_), (std::vector<int>{trigger::KWEP_LOGIN, trigger::KWEP_START}));
  manager->Close();

  CAgentInfo long_user = AgentRecord();
  long_user.SuperUser = std::string(256, 'u');
  auto refused = Manager(long_user);
  EXPECT_FALSE(refused->Connect());
  // Still the two requests of the first manager: the overlong user is refused before a login goes
  // out.
  EXPECT_EQ(Codes(*agent_).size(), 2u);
}

// An agent that takes the connection and never answers, at the login or
// after it, holds the caller no longer than the reply bound: the
// communication failure is shown and the connection is gone.
TEST_F(TriggerManagerTest, ASilentAgentIsACommunicationFailureWithinTheReplyBound) {
  // Connect sends the login and then the start, so silence at either request must make Connect
  // itself fail.
  for (int silentRequest : {1, 2}) {
    SCOPED_TRACE(silentRequest == 1 ? "silent at the login" : "silent after the login");
    prompt_.asked.clear();
    Agent({{-1, silentRequest, sim::FaultKind::kSilence, 0, ""}});
    auto manager = Manager(AgentRecord());
    // Must be set before Connect, whose waits it limits. The 5 seconds allowed below leave ample
    // room above 300 ms for a slow machine.
    manager->bounds.reply_ms = 300;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager->Connect());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(manager->connected());
    ASSERT_EQ(prompt_.asked.size(), 1u);
    EXPECT_THAT(prompt_.asked[0].text, StartsWith("Communication failure: "));
    agent_->stop();
  }
}

}  // namespace
}  // namespace nim::varnel
