/*
 * Drives DSMProtocol::ExecCommand from descriptor lines to result, with a stub in place of a real
 * driver. A test loads the stub under an id, queues the answers it is to give for an operation,
 * sends a command, and compares the result, the lines handed back, the calls the driver saw and
 * the log. For ADD, MODIFY and SYNCH the tests pin down one path: a QUERY first, then the head
 * rule, then directives and policies, then the write, and a read-back when the rule added values.
 * Answers must be queued in the order in which the driver will be asked.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver_test_util.h"
#include "protocol/dsm_protocol.h"
#include "protocol/embedded_python.h"
#include "protocol/messages.h"
#include "support/stubdriver/stub_driver.h"
#include "support/temp_dir.h"
#include "support/this_process.h"

using nim::protocol::CContext;
using nim::protocol::CWinConfigEx;
using nim::protocol::DriverLockTimeouts;
using nim::protocol::DS_ALREADY_EXISTS;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_IGNORED;
using nim::protocol::DS_INDETERMINATE;
using nim::protocol::DS_NOT_FOUND;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DS_SUCCESS_MODIFIED;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSE_NO_DRIVER;
using nim::protocol::DSMProtocol;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolResult;
namespace msg = nim::protocol::msg;

namespace {

using namespace nim::protocol_msg;
using nim::test::Message;
using nim::test::MessageLog;
using nim::test::StubCall;
using nim::test::StubCommandResult;
using nim::test::StubDriverControl;
using nim::test::Text;
using Lines = std::vector<std::string>;
using Names = std::vector<std::string>;

// The smallest descriptor in use: one object of the type User that Load sets up, with one value.
// It serves both as input and as the lines expected at the driver.
const Lines kUser = {"User.cn=ann"};

// The operation tokens of the driver's ExecCommand calls, in order.
Names Operations(const StubDriverControl* stub) {
  Names names;
  for (const StubCall& call : stub->Calls()) {
    if (call.name == "ExecCommand") names.push_back(call.argument);
  }
  return names;
}

// The tree the driver was given with the nth ExecCommand call, as lines.
Lines LinesOfCall(const StubDriverControl* stub, size_t n) {
  size_t seen = 0;
  for (const StubCall& call : stub->Calls()) {
    // n counts from 0, and seen goes up only for ExecCommand calls because && stops at other
    // names. With the calls Connect, QUERY, ADD, n = 1 gives the lines of the ADD. Past the last
    // call the answer is an empty list.
    if (call.name == "ExecCommand" && seen++ == n) return call.lines;
  }
  return {};
}

bool Logged(const std::vector<Message>& messages, int type, const std::string& text) {
  return std::find(messages.begin(), messages.end(), Message{type, text}) != messages.end();
}

// Each wrapper gets the stub under a DSM id of its own, with the object
// type "User" and the policies a case asks for.
class ExecCommandTest : public ::testing::Test {
 protected:
  // The tables fill this by position: {true, false} turns AddModify on and leaves ModifyAdd and
  // refresher off, {} leaves all three off. A new field belongs at the end, or the rows change
  // their meaning.
  struct Policies {
    bool add_modify = false;
    bool modify_add = false;
    bool refresher = false;
  };

  // Gives null when the driver does not load, so callers check the answer before they use it. The
  // stub is looked up by the same id that goes into the configuration.
  StubDriverControl* Load(DSMProtocol& wrapper, const std::string& dsmId, const Policies& policies) {
    CWinConfigEx* config = nim::test::DriverConfig(&deleted_, nim::test::StubDriverPath(), dsmId.c_str());
    config->PutString("_Root_", "Type1", "User");
    config->PutString("User", "AddModify", policies.add_modify ? "1" : "0");
    config->PutString("User", "ModifyAdd", policies.modify_add ? "1" : "0");
    config->PutString("_Root_", "refresher", policies.refresher ? "1" : "0");
    if (!wrapper.LoadProtocol(config)) return nullptr;
    wrapper.setID(dsmId.c_str());
    return nim::test::StubDriverFor(dsmId);
  }

  // A DSM id no other test of the process uses; also a module name.
  std::string NewId() { return "dsm_" + std::to_string(nim::test::ProcessId()) + "_" + std::to_string(++ids_); }

  std::atomic<int> deleted_{0};
  int ids_ = 0;
};

TEST_F(ExecCommandTest, WithoutDriverItThrows) {
  DSMProtocol wrapper;
  Lines out;
  // Written out rather than with EXPECT_THROW so that the code can be checked as well. Without the
  // ADD_FAILURE, a call that returned normally would pass.
  try {
    wrapper.ExecCommand("ADD", kUser, out, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const DSProtocolException& e) {
    EXPECT_EQ(e.Code(), DSE_NO_DRIVER);
  }
}

TEST_F(ExecCommandTest, BusyDriverTurnsTheCommandAway) {
  DSMProtocol wrapper;
  StubDriverControl* stub = Load(wrapper, NewId(), {});
  ASSERT_NE(stub, nullptr);
  DriverLockTimeouts timeouts;
  timeouts.command = std::chrono::milliseconds(20);
  wrapper.SetLockTimeouts(timeouts);
  // Set before the thread starts, or the QUERY could run through without being held.
  stub->HoldNext("ExecCommand");
  std::thread holder([&] {
    Lines out;
    EXPECT_EQ(wrapper.ExecCommand("QUERY", kUser, out, nullptr), DS_SUCCESS);
  });
  // The ADD may only be sent once the QUERY is inside the driver; sent earlier, it could take the
  // lock itself.
  ASSERT_TRUE(stub->WaitUntilHeld(std::chrono::seconds(5)));
  MessageLog log;
  Lines out;
  EXPECT_EQ(wrapper.ExecCommand("ADD", kUser, out, nullptr), DS_FAILURE);
  EXPECT_EQ(log.Take(), (std::vector<Message>{{msg::MSG_WARNING, "Driver busy on command request"}}));
  // The holder cannot return before this, so the release has to come ahead of the join.
  stub->ReleaseHeld();
  holder.join();
  EXPECT_EQ(Operations(stub), Names{"QUERY"});
}

TEST_F(ExecCommandTest, PoliciesDecideWhatTheDriverWrites) {
  // Each row gives the answer to the pre-query, the operation and policies, and what must follow.
  // SYNCH takes MODIFY or ADD by what the query found and needs no policy. An ADD of an existing
  // object needs AddModify and a MODIFY of a missing one needs ModifyAdd; without them the command
  // ends after the QUERY. For example, DS_SUCCESS, ADD and {true, false} give QUERY, MODIFY and
  // the trace IDS_ADD_BECAME_MODIFY.
  const struct {
    DSProtocolResult query;
    const char* op;
    Policies policies;
    Names driver_gets;
    DSProtocolResult result;
    int trace;  // policy trace expected, 0: none of 14105 and 14106
  } cases[] = {
      // The object exists.
      {DS_SUCCESS, "ADD", {}, {"QUERY"}, DS_ALREADY_EXISTS, 0},
      {DS_SUCCESS, "ADD", {true, false}, {"QUERY", "MODIFY"}, DS_SUCCESS, IDS_ADD_BECAME_MODIFY},
      {DS_SUCCESS_MODIFIED, "ADD", {true, true}, {"QUERY", "MODIFY"}, DS_SUCCESS, IDS_ADD_BECAME_MODIFY},
      {DS_SUCCESS, "MODIFY", {}, {"QUERY", "MODIFY"}, DS_SUCCESS, 0},
      {DS_SUCCESS, "MODIFY", {true, true}, {"QUERY", "MODIFY"}, DS_SUCCESS, 0},
      {DS_SUCCESS, "SYNCH", {}, {"QUERY", "MODIFY"}, DS_SUCCESS, 0},
      {DS_SUCCESS, "SYNCH", {true, true}, {"QUERY", "MODIFY"}, DS_SUCCESS, 0},
      // The object is missing.
      {DS_NOT_FOUND, "MODIFY", {}, {"QUERY"}, DS_NOT_FOUND, 0},
      {DS_NOT_FOUND, "MODIFY", {true, false}, {"QUERY"}, DS_NOT_FOUND, 0},
      {DS_NOT_FOUND, "MODIFY", {false, true}, {"QUERY", "ADD"}, DS_SUCCESS, IDS_MODIFY_BECAME_ADD},
      {DS_NOT_FOUND, "ADD", {}, {"QUERY", "ADD"}, DS_SUCCESS, 0},
      {DS_NOT_FOUND, "ADD", {true, true}, {"QUERY", "ADD"}, DS_SUCCESS, 0},
      {DS_NOT_FOUND, "SYNCH", {}, {"QUERY", "ADD"}, DS_SUCCESS, 0},
      // The store could not say: nothing is written.
      {DS_FAILURE, "MODIFY", {false, true}, {"QUERY"}, DS_FAILURE, 0},
      {DS_FAILURE, "ADD", {true, true}, {"QUERY"}, DS_FAILURE, 0},
      {DS_FAILURE, "SYNCH", {}, {"QUERY"}, DS_FAILURE, 0},
      {DS_INDETERMINATE, "MODIFY", {true, true}, {"QUERY"}, DS_INDETERMINATE, 0},
      {DS_IGNORED, "ADD", {}, {"QUERY"}, DS_IGNORED, 0},
      {DS_ALREADY_EXISTS, "SYNCH", {}, {"QUERY"}, DS_ALREADY_EXISTS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " after QUERY " + std::to_string(c.query) + " AddModify " +
                 std::to_string(c.policies.add_modify) + " ModifyAdd " + std::to_string(c.policies.modify_add));
    DSMProtocol wrapper;
    StubDriverControl* stub = Load(wrapper, NewId(), c.policies);
    ASSERT_NE(stub, nullptr);
    const bool exists = c.query == DS_SUCCESS || c.query == DS_SUCCESS_MODIFIED;
    // Only the pre-query has a queued answer. The writes run on the stub's answer when nothing is
    // queued, which the rows expect to be DS_SUCCESS.
    stub->QueueCommandResult("QUERY", {c.query, exists ? Lines{"User.cn=ann", "User.sn=A"} : Lines{}});
    MessageLog log;
    Lines out;
    CContext context;
    EXPECT_EQ(wrapper.ExecCommand(c.op, kUser, out, &context), c.result);
    EXPECT_EQ(Operations(stub), c.driver_gets);
    EXPECT_EQ(context.Get("_execOpType"), c.op);  // the operation asked for, not the one written
    EXPECT_TRUE(out.empty());
    const std::vector<Message> messages = log.Take();
    // Both traces are looked for in each row: the expected one must be there and the other must
    // not, and with 0 neither may be.
    for (int trace : {IDS_ADD_BECAME_MODIFY, IDS_MODIFY_BECAME_ADD}) {
      EXPECT_EQ(Logged(messages, msg::MSG_TRACE, Text(trace)), trace == c.trace) << trace;
    }
  }
}

TEST_F(ExecCommandTest, OperationOfTheDescriptorIsUsedWhenNoneIsGiven) {
  DSMProtocol wrapper;
  StubDriverControl* stub = Load(wrapper, NewId(), {});
  ASSERT_NE(stub, nullptr);
  stub->QueueCommandResult("QUERY", {DS_SUCCESS, {"User.cn=ann"}});
  Lines out;
  CContext context;
  // With an empty token the User.opType line decides. The command then goes the way of a MODIFY
  // given by name, pre-query included, and the context records MODIFY.
  EXPECT_EQ(wrapper.ExecCommand("", {"User.opType=MODIFY", "User.cn=ann"}, out, &context), DS_SUCCESS);
  EXPECT_EQ(Operations(stub), (Names{"QUERY", "MODIFY"}));
  EXPECT_EQ(context.Get("_execOpType"), "MODIFY");
}

TEST_F(ExecCommandTest, DeletesOfAbsentObjectsSucceedAndOtherCommandsPassThrough) {
  // A DELETED that meets DS_FAILURE is followed by a TEST, and DS_NOT_FOUND from that turns the
  // failure into success, since the object is gone either way. DS_INDETERMINATE is passed on
  // without a TEST. DS_SUCCESS_MODIFIED comes back as plain DS_SUCCESS and its lines are dropped,
  // whereas a QUERY hands its lines to the caller.
  const struct {
    const char* op;
    std::vector<std::pair<const char*, StubCommandResult>> answers;
    DSProtocolResult result;
    Names driver_gets;
    Lines out;
  } cases[] = {
      {"DELETED", {{"DELETED", {DS_SUCCESS, {}}}}, DS_SUCCESS, {"DELETED"}, {}},
      {"DELETED", {{"DELETED", {DS_NOT_FOUND, {}}}}, DS_SUCCESS, {"DELETED"}, {}},
      {"DELETED", {{"DELETED", {DS_SUCCESS_MODIFIED, {"User.cn=ann"}}}}, DS_SUCCESS, {"DELETED"}, {}},
      {"DELETED", {{"DELETED", {DS_FAILURE, {}}}, {"TEST", {DS_NOT_FOUND, {}}}}, DS_SUCCESS, {"DELETED", "TEST"}, {}},
      {"DELETED", {{"DELETED", {DS_FAILURE, {}}}, {"TEST", {DS_SUCCESS, {}}}}, DS_FAILURE, {"DELETED", "TEST"}, {}},
      {"DELETED", {{"DELETED", {DS_FAILURE, {}}}, {"TEST", {DS_FAILURE, {}}}}, DS_FAILURE, {"DELETED", "TEST"}, {}},
      {"DELETED", {{"DELETED", {DS_INDETERMINATE, {}}}}, DS_INDETERMINATE, {"DELETED"}, {}},
      {"QUERY", {{"QUERY", {DS_SUCCESS, {"User.cn=ann", "User.sn=A"}}}}, DS_SUCCESS, {"QUERY"},
       {"User.cn=ann", "User.sn=A"}},
      {"deleted", {{"deleted", {DS_NOT_FOUND, {}}}}, DS_NOT_FOUND, {"deleted"}, {}},  // tokens keep their case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + std::string(" answered ") + std::to_string(c.answers.front().second.result));
    DSMProtocol wrapper;
    // Both write policies are on, yet no pre-query appears: they have no part in these operations.
    StubDriverControl* stub = Load(wrapper, NewId(), {true, true});
    ASSERT_NE(stub, nullptr);
    for (const auto& [op, answer] : c.answers) stub->QueueCommandResult(op, answer);
    Lines out;
    EXPECT_EQ(wrapper.ExecCommand(c.op, kUser, out, nullptr), c.result);
    EXPECT_EQ(Operations(stub), c.driver_gets);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(ExecCommandTest, DirectivesAbortOrRefreshWithoutWriting) {
  // The word works in each of these spellings. The policies and the refresher switched on below do
  // not override it, and since the directive acts after the pre-query, the driver still sees a
  // QUERY.
  for (const char* spelling : {"abort", "ABORT", "Abort"}) {
    DSMProtocol wrapper;
    StubDriverControl* stub = Load(wrapper, NewId(), {true, true, true});
    ASSERT_NE(stub, nullptr);
    stub->QueueCommandResult("QUERY", {DS_SUCCESS, {"User.cn=ann"}});
    Lines out;
    EXPECT_EQ(wrapper.ExecCommand("MODIFY", {"User.cn=ann", std::string("User.dsmdirective=") + spelling}, out, nullptr),
              DS_IGNORED)
        << spelling;
    EXPECT_EQ(Operations(stub), Names{"QUERY"}) << spelling;
  }

  // With refresher on, the directive replaces the write: an object that was found comes back as
  // lines with DS_SUCCESS_MODIFIED, while a missing one gives DS_IGNORED and no lines, even for an
  // ADD. With refresher off, the directive has no effect and the MODIFY is written as usual.
  const struct {
    bool refresher;
    const char* op;
    DSProtocolResult query;
    DSProtocolResult result;
    Names driver_gets;
    Lines out;
  } refreshes[] = {
      {true, "MODIFY", DS_SUCCESS, DS_SUCCESS_MODIFIED, {"QUERY"}, {"User.cn=ann", "User.mail=ann@example.com"}},
      {true, "ADD", DS_NOT_FOUND, DS_IGNORED, {"QUERY"}, {}},
      {false, "MODIFY", DS_SUCCESS, DS_SUCCESS, {"QUERY", "MODIFY"}, {}},
  };
  for (const auto& c : refreshes) {
    SCOPED_TRACE(std::string(c.op) + (c.refresher ? " with" : " without") + " refresher");
    DSMProtocol wrapper;
    StubDriverControl* stub = Load(wrapper, NewId(), {false, false, c.refresher});
    ASSERT_NE(stub, nullptr);
    stub->QueueCommandResult("QUERY", {c.query, c.query == DS_SUCCESS
                                                    ? Lines{"User.cn=ann", "User.mail=ann@example.com"}
                                                    : Lines{}});
    Lines out;
    EXPECT_EQ(wrapper.ExecCommand(c.op, {"User.cn=ann", "User.dsmdirective=refresh"}, out, nullptr), c.result);
    EXPECT_EQ(Operations(stub), c.driver_gets);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(ExecCommandTest, BadDescriptorsAreRefusedWhole) {
  // One bad line spoils the whole descriptor: in the third row User.cn=ann is readable, but
  // nothing of it is applied. In the last row, cn=ann has no object name ahead of a dot.
  const struct {
    Lines in;
    const char* why;
  } cases[] = {
      {{}, "no lines"},
      {{"no equals sign"}, "unreadable line"},
      {{"User.cn=ann", "User.sn"}, "one good line, one unreadable"},
      {{"cn=ann"}, "a value without an object"},
  };
  for (const auto& c : cases) {
    DSMProtocol wrapper;
    StubDriverControl* stub = Load(wrapper, NewId(), {true, true});
    ASSERT_NE(stub, nullptr);
    MessageLog log;
    Lines out;
    EXPECT_EQ(wrapper.ExecCommand("MODIFY", c.in, out, nullptr), DS_FAILURE) << c.why;
    // The refusal comes before the pre-query, so not even a QUERY reaches the driver.
    EXPECT_TRUE(Operations(stub).empty()) << c.why;
    EXPECT_TRUE(Logged(log.Take(), msg::MSG_ERROR, Text(IDS_DATA_FORMAT_ERROR))) << c.why;
  }
}

TEST_F(ExecCommandTest, OnlyTheFirstOfSeveralObjectsIsApplied) {
  DSMProtocol wrapper;
  StubDriverControl* stub = Load(wrapper, NewId(), {true, true});
  ASSERT_NE(stub, nullptr);
  stub->QueueCommandResult("QUERY", {DS_NOT_FOUND, {}});
  MessageLog log;
  Lines out;
  // Objects are taken in name order, whatever the order of the lines.
  EXPECT_EQ(wrapper.ExecCommand("ADD", {"User.cn=ann", "Group.cn=staff"}, out, nullptr), DS_SUCCESS);
  EXPECT_EQ(Operations(stub), (Names{"QUERY", "ADD"}));
  // Call 0 is the QUERY and call 1 the ADD. Group sorts before User, so User.cn=ann is dropped
  // although it was sent first, with a warning and not a failure.
  EXPECT_EQ(LinesOfCall(stub, 1), Lines{"Group.cn=staff"});
  EXPECT_TRUE(Logged(log.Take(), msg::MSG_WARNING, Text(IDS_MULTIPLE_LIST_NODES)));
}

TEST_F(ExecCommandTest, SecondTryAfterAConnectionErrorStartsFromTheChangeAsSent) {
  DSMProtocol wrapper;
  StubDriverControl* stub = Load(wrapper, NewId(), {});
  ASSERT_NE(stub, nullptr);
  ASSERT_EQ(wrapper.Connect(), 1);
  // Forgets the Connect just made, so the Connect checked below is the one made after the lost
  // link.
  stub->ClearCalls();
  stub->FailNext("ExecCommand", DSE_CONNECTION, "link lost");
  // This answer has to reach the second QUERY, since the first one fails. With both policies off,
  // the ADD goes through only if that QUERY says the object is missing.
  stub->QueueCommandResult("QUERY", {DS_NOT_FOUND, {}});
  Lines out;
  EXPECT_EQ(wrapper.ExecCommand("ADD", kUser, out, nullptr), DS_SUCCESS);
  EXPECT_EQ(stub->CallNames(), (Names{"ExecCommand", "Connect", "ExecCommand", "ExecCommand"}));
  EXPECT_EQ(Operations(stub), (Names{"QUERY", "QUERY", "ADD"}));
  EXPECT_EQ(LinesOfCall(stub, 2), kUser);
}

// Head rules live in a folder of the test on the module path; the module of
// a DSM is named after its id.
class HeadRuleTest : public ExecCommandTest {
 protected:
  void SetUp() override {
    // As a server process starts it: edited rules must be seen without help
    // from the environment.
    unsetenv("PYTHONDONTWRITEBYTECODE");
    ASSERT_TRUE(nim::python::StartInterpreter());
    nim::python::GilHold gil;
    ASSERT_TRUE(nim::python::AddModuleFolder(rules_.path()));
  }

  // The script must bear the DSM id as its file name, since that is how the wrapper finds its
  // module. The write policies stay off, and setRuleCapacity is the switch without which a rule
  // does not run.
  StubDriverControl* LoadWithRule(DSMProtocol& wrapper, const std::string& script) {
    const std::string id = NewId();
    rules_.Write(id + ".py", script);
    StubDriverControl* stub = Load(wrapper, id, {});
    wrapper.setRuleCapacity(true);
    return stub;
  }

  nim::test::TempDir rules_{"headrules"};
};

// Builds the address from the after image and the origin: cn ann with the originator ldap1 gives
// ann@ldap1, and without a context the origin reads unknown, giving ann@unknown.
const char kMailRule[] =
    "import Glimmet\n"
    "def processRule():\n"
    "    Glimmet.setAfterAttribute('User.mail', Glimmet.getAfterAttribute('User.cn') + '@' + Glimmet.getOrigin())\n";

TEST_F(HeadRuleTest, AddedValuesComeBackAsTheOnlyLines) {
  DSMProtocol wrapper;
  StubDriverControl* stub = LoadWithRule(wrapper, kMailRule);
  ASSERT_NE(stub, nullptr);
  // Answers for one operation are used up in order: this one serves the pre-query, the later QUERY
  // answer the read-back.
  stub->QueueCommandResult("QUERY", {DS_SUCCESS, {"User.cn=ann", "User.sn=A"}});
  stub->QueueCommandResult("MODIFY", {DS_SUCCESS, {}});
  // The store reads back with what was written and with the rule's value.
  stub->QueueCommandResult("QUERY", {DS_SUCCESS, {"User.cn=ann", "User.mail=ann@ldap1", "User.sn=A", "User.title=Dr"}});
  MessageLog log;
  CContext context;
  context.Set("_originator", "ldap1");
  Lines out;
  EXPECT_EQ(wrapper.ExecCommand("MODIFY", {"User.cn=ann", "User.title=Dr"}, out, &context), DS_SUCCESS_MODIFIED);
  EXPECT_EQ(Operations(stub), (Names{"QUERY", "MODIFY", "QUERY"}));
  EXPECT_EQ(LinesOfCall(stub, 1), (Lines{"User.cn=ann", "User.mail=ann@ldap1", "User.title=Dr"}));
  // User.title came from the caller and User.sn was in the store before, so neither is reported.
  // The rule's mail is news to the caller, which is why the result is DS_SUCCESS_MODIFIED.
  EXPECT_EQ(out, (Lines{"User.mail=ann@ldap1", "User.mail.opType=ADD", "User.opType=MODIFY"}));
  const std::vector<Message> messages = log.Take();
  EXPECT_TRUE(Logged(messages, msg::MSG_TRACE, Text(IDS_RULES_OK)));
  EXPECT_TRUE(Logged(messages, msg::MSG_TRACE, "***DEBUG: Difference Detected, marking as SUCCESS_MODIFIED"));
}

TEST_F(HeadRuleTest, ReadBackThatFailsLeavesTheWriteStanding) {
  // A missing object and a failing store count the same here: the ADD has gone through, so the
  // command keeps DS_SUCCESS and the rule's value is not reported.
  const StubCommandResult rereads[] = {{DS_NOT_FOUND, {}}, {DS_FAILURE, {}}};
  for (const StubCommandResult& reread : rereads) {
    DSMProtocol wrapper;
    StubDriverControl* stub = LoadWithRule(wrapper, kMailRule);
    ASSERT_NE(stub, nullptr);
    stub->QueueCommandResult("QUERY", {DS_NOT_FOUND, {}});
    stub->QueueCommandResult("ADD", {DS_SUCCESS, {}});
    stub->QueueCommandResult("QUERY", reread);
    MessageLog log;
    Lines out;
    EXPECT_EQ(wrapper.ExecCommand("ADD", kUser, out, nullptr), DS_SUCCESS);
    EXPECT_EQ(LinesOfCall(stub, 1), (Lines{"User.cn=ann", "User.mail=ann@unknown"}));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(Logged(log.Take(), msg::MSG_WARNING,
                       "Object could not be read after successful write.  Assuming no value-added."));
  }
}

TEST_F(HeadRuleTest, EditedRuleTakesEffectAtTheNextCommand) {
  DSMProtocol wrapper;
  StubDriverControl* stub = LoadWithRule(wrapper,
                                         "import Glimmet\ndef processRule():\n"
                                         "    Glimmet.setAfterAttribute('User.v', 'one')\n");
  ASSERT_NE(stub, nullptr);
  Lines out;
  stub->QueueCommandResult("QUERY", {DS_NOT_FOUND, {}});
  wrapper.ExecCommand("ADD", kUser, out, nullptr);
  rules_.Write(wrapper.getID() + ".py", "import Glimmet\ndef processRule():\n"
                                        "    Glimmet.setAfterAttribute('User.v', 'two')\n");
  // Queued only after the first command is over; queued sooner, it would be used up by that
  // command's read-back.
  stub->QueueCommandResult("QUERY", {DS_NOT_FOUND, {}});
  wrapper.ExecCommand("ADD", kUser, out, nullptr);
  // Each command: the pre-query, the write, the read-back.
  EXPECT_EQ(LinesOfCall(stub, 1), (Lines{"User.cn=ann", "User.v=one"}));
  EXPECT_EQ(LinesOfCall(stub, 4), (Lines{"User.cn=ann", "User.v=two"}));
}

TEST_F(HeadRuleTest, FailingRuleIsLoggedAndTheCommandStillRuns) {
  DSMProtocol wrapper;
  StubDriverControl* stub = LoadWithRule(wrapper,
                                         "import Glimmet\ndef processRule():\n"
                                         "    Glimmet.setAfterAttribute('User.mail', 'x')\n"
                                         "    raise KeyError('no such user')\n");
  ASSERT_NE(stub, nullptr);
  stub->QueueCommandResult("QUERY", {DS_SUCCESS, kUser});
  MessageLog log;
  Lines out;
  EXPECT_EQ(wrapper.ExecCommand("MODIFY", kUser, out, nullptr), DS_SUCCESS);
  // The command goes on as the rule left it; no read-back, for the failed
  // rule reported no added values.
  EXPECT_EQ(Operations(stub), (Names{"QUERY", "MODIFY"}));
  EXPECT_EQ(LinesOfCall(stub, 1), (Lines{"User.cn=ann", "User.mail=x"}));
  EXPECT_TRUE(out.empty());
  std::vector<Message> messages = log.Take();
  EXPECT_TRUE(Logged(messages, msg::MSG_ERROR, Text(IDS_RULES_ERROR)));
  EXPECT_TRUE(Logged(messages, msg::MSG_ERROR, "head-rule failure."));
  {
    nim::python::GilHold gil;
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }

  // The same module with a rule that succeeds: the earlier failure does not stick to the wrapper.
  rules_.Write(wrapper.getID() + ".py", "def processRule():\n    pass\n");
  stub->QueueCommandResult("QUERY", {DS_SUCCESS, kUser});
  EXPECT_EQ(wrapper.ExecCommand("MODIFY", kUser, out, nullptr), DS_SUCCESS);
  messages = log.Take();
  EXPECT_TRUE(Logged(messages, msg::MSG_TRACE, Text(IDS_RULES_OK)));
  EXPECT_FALSE(std::any_of(messages.begin(), messages.end(),
                           [](const Message& m) { return m.type == msg::MSG_ERROR; }));
}

// A rule that names an attribute 20,000 steps deep: the tree refuses the
// path, the host keeps running and the command goes on without it.
TEST_F(HeadRuleTest, RuleWithAPathTooDeepForTheTreeChangesNothing) {
  DSMProtocol wrapper;
  // The first path has 20,000 steps joined by dots, the second as many joined by spaces, and
  // neither leaves a value. Reading the deep path gives an empty text and not an exception, so
  // User.seen becomes an exclamation mark alone and the rule still counts as successful.
  StubDriverControl* stub = LoadWithRule(wrapper,
                                         "import Glimmet\ndef processRule():\n"
                                         "    deep = 'User.' + '.'.join(['a'] * 20000)\n"
                                         "    Glimmet.setAfterAttribute(deep, 'x')\n"
                                         "    Glimmet.setAfterAttribute('User.' + ' '.join(['b'] * 20000), 'y')\n"
                                         "    Glimmet.setAfterAttribute('User.seen', Glimmet.getAfterAttribute(deep) + '!')\n");
  ASSERT_NE(stub, nullptr);
  stub->QueueCommandResult("QUERY", {DS_NOT_FOUND, {}});
  MessageLog log;
  Lines out;
  EXPECT_EQ(wrapper.ExecCommand("ADD", kUser, out, nullptr), DS_SUCCESS);
  EXPECT_EQ(LinesOfCall(stub, 1), (Lines{"User.cn=ann", "User.seen=!"}));
  EXPECT_TRUE(Logged(log.Take(), msg::MSG_TRACE, Text(IDS_RULES_OK)));
}

TEST_F(HeadRuleTest, RuleMayAbortTheCommand) {
  DSMProtocol wrapper;
  // isExtant is true because the pre-query finds the object. The directive set by the rule works
  // like one sent by the caller, so directives must be read after the rule has run.
  StubDriverControl* stub = LoadWithRule(wrapper,
                                         "import Glimmet\ndef processRule():\n"
                                         "    if Glimmet.isExtant():\n"
                                         "        Glimmet.setAfterAttribute('User.dsmdirective', 'Abort')\n");
  ASSERT_NE(stub, nullptr);
  stub->QueueCommandResult("QUERY", {DS_SUCCESS, kUser});
  Lines out;
  EXPECT_EQ(wrapper.ExecCommand("SYNCH", kUser, out, nullptr), DS_IGNORED);
  EXPECT_EQ(Operations(stub), Names{"QUERY"});
}

TEST_F(HeadRuleTest, RulesDoNotRunWithoutTheirSwitchOrAnId) {
  DSMProtocol wrapper;
  StubDriverControl* stub = LoadWithRule(wrapper, kMailRule);
  ASSERT_NE(stub, nullptr);
  wrapper.setRuleCapacity(false);
  Lines out;
  stub->QueueCommandResult("QUERY", {DS_NOT_FOUND, {}});
  EXPECT_EQ(wrapper.ExecCommand("ADD", kUser, out, nullptr), DS_SUCCESS);
  wrapper.setRuleCapacity(true);
  // The switch is on again, but an empty id names no module. The stub was looked up earlier and
  // still stands for the same driver.
  wrapper.setID("");
  stub->QueueCommandResult("QUERY", {DS_NOT_FOUND, {}});
  EXPECT_EQ(wrapper.ExecCommand("ADD", kUser, out, nullptr), DS_SUCCESS);
  // No rule means no read-back, so the two commands make four calls, QUERY and ADD twice, and the
  // writes are calls 1 and 3. Neither carries a User.mail line.
  EXPECT_EQ(LinesOfCall(stub, 1), kUser);
  EXPECT_EQ(LinesOfCall(stub, 3), kUser);
}

TEST_F(HeadRuleTest, TwoHostsRunRulesAtOnce) {
  // The origin is read before the sleep and used after it, so the other host's rule can run in
  // between; state shared by the two runs would show up as a wrong address.
  const char script[] =
      "import time, Glimmet\n"
      "def processRule():\n"
      "    origin = Glimmet.getOrigin()\n"
      "    time.sleep(0.0005)\n"
      "    Glimmet.setAfterAttribute('User.mail', Glimmet.getAfterAttribute('User.cn') + '@' + origin)\n";
  DSMProtocol first;
  DSMProtocol second;
  StubDriverControl* first_stub = LoadWithRule(first, script);
  StubDriverControl* second_stub = LoadWithRule(second, script);
  ASSERT_NE(first_stub, nullptr);
  ASSERT_NE(second_stub, nullptr);
  constexpr int kCommands = 40;
  auto host = [](DSMProtocol* wrapper, StubDriverControl* stub, const std::string& name, int* wrong) {
    CContext context;
    context.Set("_originator", name);
    for (int i = 0; i < kCommands; ++i) {
      // One round uses three answers, in this order: the pre-query finds nothing, the ADD
      // succeeds, and the read-back shows the address, such as first@first. Each host has its own
      // stub and counter, so the two threads share neither.
      stub->QueueCommandResult("QUERY", {DS_NOT_FOUND, {}});
      stub->QueueCommandResult("ADD", {DS_SUCCESS, {}});
      stub->QueueCommandResult("QUERY", {DS_SUCCESS, {"User.cn=" + name, "User.mail=" + name + "@" + name}});
      Lines out;
      if (wrapper->ExecCommand("ADD", {"User.cn=" + name}, out, &context) != DS_SUCCESS_MODIFIED) ++*wrong;
    }
  };
  int first_wrong = 0;
  int second_wrong = 0;
  std::thread a(host, &first, first_stub, "first", &first_wrong);
  std::thread b(host, &second, second_stub, "second", &second_wrong);
  a.join();
  b.join();
  EXPECT_EQ(first_wrong, 0);
  EXPECT_EQ(second_wrong, 0);
  // The loop checks only the result of a command; the text of a write is compared for the first of
  // the forty.
  EXPECT_EQ(LinesOfCall(first_stub, 1), (Lines{"User.cn=first", "User.mail=first@first"}));
  EXPECT_EQ(LinesOfCall(second_stub, 1), (Lines{"User.cn=second", "User.mail=second@second"}));
}

}  // namespace
