// The driver's command dispatch: the handler of the node's type runs the
// command, and its status becomes the driver's result.
#include <gtest/gtest.h>

#include "pbx_test_support.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::DSE_COMMAND;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSE_INTERNAL;
using nim::protocol::DSErrorCode;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolResult;
using nim::protocol::DSProtocolStatus;
using nim::protocol::DS_ALREADY_EXISTS;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_IGNORED;
using nim::protocol::DS_INDETERMINATE;
using nim::protocol::DS_NOT_FOUND;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DS_SUCCESS_MODIFIED;
using nim::protocol::MT_AGENT_CLOSED;
using nim::protocol::MT_AGENT_OPENED;
using nim::protocol::MT_DEVICE_CLOSED;
using nim::protocol::MT_DEVICE_OPENED;

namespace nim::test {
namespace {

// Keeps what one ExecCommand call left behind, so that a test can check it after the node and the
// context are gone.
struct Outcome {
  DSProtocolResult result = DS_SUCCESS;
  bool threw = false;
  // Placeholder values until a caught exception is copied in. Read it when threw is set, and read
  // result when it is not.
  DSProtocolException error{DSE_INTERNAL, ""};
  bool has_result = false;
  std::string message;
};

// Sends one operation for a node with key 1 through the driver and turns each way it can end, by
// result or by protocol exception, into an Outcome. The default type matches the handler that the
// tests script.
Outcome RunCommand(ScriptedDriver& scripted, const char* operation, const std::string& type = "phone") {
  CNodeList node(nullptr, type, nullptr, 0);
  node.SetValue("key", "1");
  CContext context;
  CNode* result = nullptr;
  Outcome out;
  try {
    out.result = scripted.driver->ExecCommand(operation, &node, result, &context);
  } catch (const DSProtocolException& e) {
    // Other exception types are not caught here, so they leave the helper and fail the test.
    out.threw = true;
    out.error = e;
  }
  out.has_result = result != nullptr;
  // The caller owns the returned node. Its presence was noted above, and deleting null does
  // nothing when there was none.
  delete result;
  out.message = context.Get("_message");
  return out;
}

// The result depends on status, node count and operation together. Status 0 with one node gives
// DS_SUCCESS_MODIFIED for MODIFY but DS_SUCCESS for QUERY, and MODIFY without a node falls back to
// DS_SUCCESS. Status 8 withholds the node although one was scripted.
TEST(DriverDispatchTest, HandlerStatusesBecomeResults) {
  struct Case {
    int status;
    int nodes;
    const char* operation;
    DSProtocolResult result;
    bool has_result;
    const char* message;
  };
  const Case cases[] = {
      {0, 1, "MODIFY", DS_SUCCESS_MODIFIED, true, ""},
      {0, 1, "QUERY", DS_SUCCESS, true, ""},
      {0, 1, "test", DS_SUCCESS, true, ""},
      {0, 0, "MODIFY", DS_SUCCESS, false, ""},
      {0, 0, "QUERY", DS_SUCCESS, false, ""},
      {0, 0, "TEST", DS_SUCCESS, false, ""},
      {4, 0, "ADD", DS_ALREADY_EXISTS, false, ""},
      {8, 1, "QUERY", DS_NOT_FOUND, false, ""},
      {9, 0, "ADD", DS_FAILURE, false, "no key"},
      {1, 0, "ADD", DS_FAILURE, false, "refused"},
  };
  for (const Case& c : cases) {
    ScriptedDriver scripted({"phone"});
    scripted.Script("phone") = {c.status, c.message, c.nodes};
    const Outcome out = RunCommand(scripted, c.operation);
    ASSERT_FALSE(out.threw) << c.status << " " << c.operation;
    EXPECT_EQ(out.result, c.result) << c.status << " " << c.operation;
    EXPECT_EQ(out.has_result, c.has_result) << c.status << " " << c.operation;
    EXPECT_EQ(out.message, c.message) << c.status << " " << c.operation;
    // Must hold before the first call is indexed below. The operation has to reach the handler as
    // written, so the lower-case test stays lower-case.
    ASSERT_EQ(scripted.Calls().size(), 1u);
    EXPECT_EQ(scripted.Calls()[0].operation, c.operation);
  }
}

// Status 2 becomes DSE_CONNECTION and -1 becomes DSE_COMMAND. Unlike the failures in the table
// above, these leave ExecCommand as exceptions, with the handler's message as remarks.
TEST(DriverDispatchTest, SessionAndOtherErrorsAreThrown) {
  struct Case {
    int status;
    DSErrorCode code;
  };
  for (const Case& c : {Case{2, DSE_CONNECTION}, Case{-1, DSE_COMMAND}}) {
    ScriptedDriver scripted({"phone"});
    scripted.Script("phone") = {c.status, "session lost", 1};
    const Outcome out = RunCommand(scripted, "MODIFY");
    ASSERT_TRUE(out.threw) << c.status;
    EXPECT_EQ(out.error.Code(), c.code);
    EXPECT_STREQ(out.error.Remarks(), "session lost");
    // Even for a lost session the exception makes no claim about connection or agent: both stay
    // unknown, and the listening flag stays 0.
    EXPECT_EQ(out.error.Status().ConnectionStatus(), DSProtocolStatus::CONN_UNKNOWN);
    EXPECT_EQ(out.error.Status().AgentStatus(), DSProtocolStatus::CONN_UNKNOWN);
    EXPECT_EQ(out.error.Status().AgentListening(), 0);
  }
}

TEST(DriverDispatchTest, UnknownTypesAndMissingStoresAreIgnored) {
  ScriptedDriver scripted({"phone"});
  EXPECT_EQ(RunCommand(scripted, "ADD", "fax").result, DS_IGNORED);
  // Type names are matched with case, so PHONE does not find the phone handler.
  EXPECT_EQ(RunCommand(scripted, "ADD", "PHONE").result, DS_IGNORED);
  EXPECT_TRUE(scripted.Calls().empty());

  // Passing false gives a driver without a connector, as the GetConnector check below shows. Its
  // commands are ignored although phone has a handler, and the agent command answers
  // DS_INDETERMINATE instead.
  ScriptedDriver bare({"phone"}, false);
  EXPECT_EQ(RunCommand(bare, "ADD").result, DS_IGNORED);
  EXPECT_EQ(RunCommand(bare, "QUERY").result, DS_IGNORED);
  CContext context;
  EXPECT_EQ(bare.driver->ExecAgentCommand("COMMIT", &context), DS_INDETERMINATE);
  RecordingListener listener;
  bare.driver->AttachListener(&listener);
  bare.driver->Connect();
  bare.driver->AttachAgent(nullptr, 1);
  EXPECT_TRUE(listener.Types().empty());
  EXPECT_EQ(bare.driver->GetConnector(), nullptr);
  // The listener is declared after the driver and so is destroyed first. Detaching it keeps the
  // driver from holding a pointer to a dead object.
  bare.driver->DetachListener(&listener);
}

TEST(DriverDispatchTest, ConnectionAndAgentChangesAreAnnouncedOnce) {
  ScriptedDriver scripted({"phone"});
  RecordingListener listener;
  scripted.driver->AttachListener(&listener);
  scripted.driver->Connect();
  EXPECT_TRUE(scripted.driver->GetStatus().ConnectionOk());
  EXPECT_TRUE(scripted.driver->MatchesConnector("_connection_"));
  scripted.driver->AttachAgent(nullptr, 1);
  EXPECT_TRUE(scripted.driver->IsListening());
  scripted.driver->Listen(1);  // already listening: nothing changes
  scripted.driver->Listen(0);
  EXPECT_FALSE(scripted.driver->IsListening());
  CContext context;
  EXPECT_EQ(scripted.driver->ExecAgentCommand("COMMIT", &context), DS_SUCCESS);
  scripted.driver->DetachAgent();
  scripted.driver->Disconnect();
  scripted.driver->Disconnect();  // not open any more: nothing to announce
  // The list is compared whole and in order, so a repeated announcement fails the test as surely
  // as a lost one. Two agent closes are expected from a run that passes through both Listen(0) and
  // DetachAgent.
  EXPECT_EQ(listener.Types(), (std::vector<int>{MT_DEVICE_OPENED, MT_AGENT_OPENED, MT_AGENT_CLOSED, MT_AGENT_CLOSED,
                                                MT_DEVICE_CLOSED}));
  // The second Disconnect must not reach the store again, so the close count stays at 1.
  EXPECT_EQ(scripted.counts->opens, 1);
  EXPECT_EQ(scripted.counts->logouts, 1);
  EXPECT_EQ(scripted.counts->closes, 1);
  scripted.driver->DetachListener(&listener);
}

}  // namespace
}  // namespace nim::test
