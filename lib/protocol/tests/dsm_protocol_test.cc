/*
 * Runs the protocol wrapper against a stub plug-in that records the calls reaching it and can be
 * told to fail, throw, block or report a chosen status. A test that needs a driver loads the stub
 * from a configuration store carrying a DSM id, and finds the stub's control by that id. It then
 * calls the wrapper and compares results, recorded call names and logged messages with what is
 * expected. The order matters: the stub is prepared after the load, and its call list is cleared
 * where setup calls would get in the way. A control goes away with its driver, so a later load or
 * an unload ends its use.
 */
#include "protocol/dsm_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver_test_util.h"
#include "protocol/dsm_iterator.h"
#include "protocol/messages.h"
#include "support/stubdriver/stub_driver.h"
#include "support/temp_dir.h"

using nim::protocol::CContext;
using nim::protocol::CWinConfigEx;
using nim::protocol::DriverLockTimeouts;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DSE_COMMAND;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSE_INTERNAL;
using nim::protocol::DSE_NO_DRIVER;
using nim::protocol::DSErrorCode;
using nim::protocol::DSMIterator;
using nim::protocol::DSMProtocol;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolStatus;
namespace msg = nim::protocol::msg;

namespace {

using namespace nim::protocol_msg;
using namespace std::chrono_literals;
using nim::test::DriverConfig;
using nim::test::Message;
using nim::test::MessageLog;
using nim::test::StubDriverControl;
using nim::test::Text;
using Messages = std::vector<Message>;
using Names = std::vector<std::string>;

// Time-outs short enough that a busy driver is seen at once.
DriverLockTimeouts ShortTimeouts() {
  DriverLockTimeouts t;
  // Pointers to the fields let one loop set them. A wait left out of this list keeps its default
  // and would slow the busy test down.
  for (auto* wait : {&t.connect, &t.disconnect, &t.command, &t.sync, &t.agent, &t.listen, &t.agentCommand, &t.listener,
                     &t.readObject}) {
    *wait = 20ms;
  }
  return t;
}

// GoogleTest builds a new fixture for each test, so no driver, policy or count carries over from
// one test to the next.
class DSMProtocolTest : public ::testing::Test {
 protected:
  // Loads the stub under a DSM id of its own and answers its control.
  StubDriverControl* Load(const std::string& dsmId,
                          const std::function<void(CWinConfigEx&)>& configure = [](CWinConfigEx&) {}) {
    // The store is filled in before the load, because the wrapper reads type policies and the
    // refresher flag from it while loading.
    CWinConfigEx* config = DriverConfig(&deleted_, nim::test::StubDriverPath(), dsmId.c_str());
    configure(*config);
    if (!wrapper_.LoadProtocol(config)) return nullptr;
    wrapper_.SetLockTimeouts(ShortTimeouts());
    return nim::test::StubDriverFor(dsmId);
  }

  // Declared before the wrapper and so destroyed after it: a store freed by the wrapper's
  // destructor can still raise the count.
  std::atomic<int> deleted_{0};
  DSMProtocol wrapper_;
};

// Checks code, text and status together. The status is unknown because there is no driver to ask
// for one.
void ExpectNoDriver(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const DSProtocolException& e) {
    EXPECT_EQ(e.Code(), DSE_NO_DRIVER);
    EXPECT_STREQ(e.Remarks(), "Protocol Driver missing or invalid");
    EXPECT_EQ(e.Status().ConnectionStatus(), DSProtocolStatus::CONN_UNKNOWN);
  }
}

TEST_F(DSMProtocolTest, WithoutDriverCallsThrowAndQueriesAnswerDefaults) {
  EXPECT_FALSE(wrapper_.IsValidProtocol());
  DSMIterator iterator;
  ExpectNoDriver([&] { wrapper_.Connect(); });
  ExpectNoDriver([&] { wrapper_.Disconnect(); });
  ExpectNoDriver([&] { wrapper_.AttachAgent(nullptr, 1); });
  ExpectNoDriver([&] { wrapper_.DetachAgent(); });
  ExpectNoDriver([&] { wrapper_.Listen(1); });
  ExpectNoDriver([&] { wrapper_.ExecAgentCommand("x", nullptr); });
  ExpectNoDriver([&] { wrapper_.InitIterator(iterator, nullptr); });
  // Unlike the calls above, attaching and detaching a listener is quiet without a driver, as are
  // the queries that follow.
  wrapper_.AttachListener(nullptr);
  wrapper_.DetachListener(nullptr);
  EXPECT_EQ(wrapper_.GetStatus().ConnectionStatus(), DSProtocolStatus::CONN_UNKNOWN);
  EXPECT_EQ(wrapper_.GetStatus().AgentStatus(), DSProtocolStatus::CONN_UNKNOWN);
  CContext capabilities;
  wrapper_.GetCapabilities(capabilities);
  EXPECT_EQ(capabilities, CContext());
}

TEST_F(DSMProtocolTest, DrivesTheDriverInTheHostOrder) {
  StubDriverControl* stub = Load("order");
  ASSERT_NE(stub, nullptr);
  EXPECT_TRUE(wrapper_.IsValidProtocol());
  EXPECT_EQ(wrapper_.Connect(), 1);
  EXPECT_EQ(wrapper_.AttachAgent(nullptr, 1), 1);
  wrapper_.Listen(0);
  EXPECT_EQ(wrapper_.ExecAgentCommand("ping", nullptr), DS_SUCCESS);
  wrapper_.DetachAgent();
  wrapper_.Disconnect();
  // The whole list is compared, so an extra, missing or reordered call to the driver fails the
  // test.
  EXPECT_EQ(stub->CallNames(),
            (Names{"Connect", "AttachAgent", "Listen", "ExecAgentCommand", "DetachAgent", "Disconnect"}));

  // A failed open shows in the answers.
  stub->SetConnectResult(DSProtocolStatus::CONN_INVALID);
  // Two different states that are not open, invalid for the connection and closed for the agent,
  // must both give the answer 0.
  stub->SetAgentResult(DSProtocolStatus::CONN_CLOSED);
  EXPECT_EQ(wrapper_.Connect(), 0);
  EXPECT_EQ(wrapper_.AttachAgent(nullptr, 0), 0);

  stub->SetCapability("RealTimeNotification", "0");
  CContext capabilities;
  wrapper_.GetCapabilities(capabilities);
  EXPECT_EQ(capabilities.Get("RealTimeNotification"), "0");
  // Overriding one capability leaves the others at their defaults.
  EXPECT_EQ(capabilities.Get("ActiveAgent"), "0");
}

TEST_F(DSMProtocolTest, DriverExceptionsReachTheCallerWithTheLockFree) {
  StubDriverControl* stub = Load("throws");
  ASSERT_NE(stub, nullptr);
  stub->FailNext("Connect", DSE_CONNECTION, "host down");
  try {
    wrapper_.Connect();
    FAIL() << "no exception";
  } catch (const DSProtocolException& e) {
    EXPECT_EQ(e.Code(), DSE_CONNECTION);
    EXPECT_STREQ(e.Remarks(), "host down");
  }
  // The lock was released on the way: another thread gets in at once.
  std::thread other([&] { EXPECT_EQ(wrapper_.Connect(), 1); });
  // Joined before the next step, so the two threads don't compete for the driver.
  other.join();

  // A fault of the driver's own arrives as the one exception the host handles.
  stub->ThrowForeignNext("Listen", "vector too long");
  try {
    wrapper_.Listen(1);
    FAIL() << "no exception";
  } catch (const DSProtocolException& e) {
    // An exception of another type is turned into a DSProtocolException with an internal code, and
    // the name of the failing operation is put before its text.
    EXPECT_EQ(e.Code(), DSE_INTERNAL);
    EXPECT_STREQ(e.Remarks(), "Listen: vector too long");
  }
}

TEST_F(DSMProtocolTest, LaterLoadReplacesTheDriverAndAddsPolicies) {
  StubDriverControl* first = Load("first", [](CWinConfigEx& c) {
    c.PutString("_Root_", "Type1", "user");
    c.PutString("_Root_", "Type2", "station");
    c.PutString("_Root_", "Type4", "unread");  // after the gap at Type3
    c.PutString("user", "AddModify", "1");
    c.PutString("station", "ModifyAdd", "true");
    c.PutString("unread", "AddModify", "1");
    c.PutString("_Root_", "refresher", "1");
  });
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(wrapper_.AddModifyOk("user"));
  EXPECT_FALSE(wrapper_.ModifyAddOk("user"));
  EXPECT_TRUE(wrapper_.ModifyAddOk("station"));
  // Type names are read by number up to the first one missing. With Type1, Type2 and Type4
  // present, reading stops at Type3 and the flag of "unread" has no effect.
  EXPECT_FALSE(wrapper_.AddModifyOk("unread"));
  EXPECT_TRUE(wrapper_.IsRefresher());

  StubDriverControl* second = Load("second", [](CWinConfigEx& c) {
    c.PutString("_Root_", "Type1", "list");
    c.PutString("list", "ModifyAdd", "1");
  });
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(deleted_, 1);  // the first driver went with its store
  EXPECT_EQ(nim::test::StubDriverFor("first"), nullptr);
  // Policies add up over loads: "user" and "station" come from the first store, "list" from the
  // second.
  EXPECT_TRUE(wrapper_.AddModifyOk("user"));
  EXPECT_TRUE(wrapper_.ModifyAddOk("station"));
  EXPECT_TRUE(wrapper_.ModifyAddOk("list"));
  // The refresher flag does not add up. It follows the latest store, which has no such entry.
  EXPECT_FALSE(wrapper_.IsRefresher());
  wrapper_.Connect();
  EXPECT_EQ(second->CallNames(), Names{"Connect"});

  // A failed load keeps the driver but still reads the policies.
  std::atomic<int> kept{0};
  // Has a counter of its own, so this store can't disturb the count of those the wrapper took
  // over.
  CWinConfigEx* bad = DriverConfig(&kept, "/nonexistent/libnone.so");
  bad->PutString("_Root_", "Type1", "extra");
  bad->PutString("extra", "AddModify", "1");
  {
    MessageLog quiet;
    EXPECT_EQ(wrapper_.LoadProtocol(bad), 0);
  }
  // The load failed before any plug-in could take the store, so it still belongs to the caller.
  delete bad;
  EXPECT_EQ(nim::test::StubDriverFor("second"), second);
  EXPECT_TRUE(wrapper_.AddModifyOk("extra"));

  wrapper_.UnloadProtocol();
  EXPECT_FALSE(wrapper_.IsValidProtocol());
  // Two stores were taken over and freed: the first at replacement, the second at unload.
  EXPECT_EQ(deleted_, 2);
}

TEST_F(DSMProtocolTest, RefresherIsSetOnlyByExactlyOne) {
  // Policy flags accept "true" as well, but this one doesn't. The values " 1" and "11" rule out
  // trimming and matching by prefix.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1", true}, {"0", false}, {"true", false}, {"TRUE", false}, {" 1", false}, {"11", false}, {"", false}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    DSMProtocol wrapper;
    std::atomic<int> deleted{0};
    CWinConfigEx* config = DriverConfig(&deleted, nim::test::StubDriverPath(), "refresher");
    config->PutString("_Root_", "refresher", value);
    ASSERT_EQ(wrapper.LoadProtocol(config), 1);
    EXPECT_EQ(wrapper.IsRefresher(), expected);
  }
}

TEST_F(DSMProtocolTest, LoadFromFileOwnsOrFreesTheStore) {
  nim::test::TempDir dir;
  // DSMID refers to %name%, which the _variables_ section sets to "fromfile". The stub can be
  // found under that id only if the reference was replaced during the load.
  const std::string good = dir.Write("good.ini", "[_Protocol_]\nDriver=" + nim::test::StubDriverPath() +
                                                     "\n[_Root_]\nDSMID=%name%\n[_variables_]\nname=fromfile\n");
  EXPECT_EQ(wrapper_.LoadProtocol(good.c_str()), 1);
  // The file's references are resolved.
  EXPECT_NE(nim::test::StubDriverFor("fromfile"), nullptr);

  // A refusing plug-in leaves the store to be freed here; one that throws
  // may have freed it already, so it is left alone (sanitizers see either fault).
  for (const char* option : {"StubRefuse", "StubThrow"}) {
    SCOPED_TRACE(option);
    const std::string failing = dir.Write("failing.ini", "[_Protocol_]\nDriver=" + nim::test::StubDriverPath() +
                                                             "\n" + option + "=1\n");
    MessageLog log;
    EXPECT_EQ(wrapper_.LoadProtocol(failing.c_str()), 0);
    // The driver loaded from the good file survives both kinds of failed load.
    EXPECT_NE(nim::test::StubDriverFor("fromfile"), nullptr);
    const Messages expected = {{msg::MSG_ERROR, Text(IDS_DRIVER_LOAD_ERROR, nim::test::StubDriverPath().c_str(),
                                                     "stub driver construction failed")}};
    // Only the throwing plug-in leads to a logged error; a refusal shows in the result 0 alone.
    EXPECT_EQ(log.Take(), std::string(option) == "StubThrow" ? expected : Messages{});
  }
}

// One connection error reconnects and repeats the call; a second one, any
// other error, or a connection the driver reports closed reaches the caller.
TEST_F(DSMProtocolTest, ReconnectsOnceAfterAConnectionError) {
  const Message lost = {msg::MSG_WARNING, Text(IDS_CONNECTION_ERROR, "link lost")};
  const Message reconnecting = {msg::MSG_TRACE, Text(IDS_RECONNECTING)};
  const Message reconnected = {msg::MSG_TRACE, Text(IDS_RECONNECT_OK)};
  const Message retry_failed = {msg::MSG_ERROR, Text(IDS_RECONNECT_FAILED)};
  const Message not_reopened = {msg::MSG_ERROR, Text(IDS_CONNECTION_INVALID)};
  // One row of the table: how often GetIterator fails and with which code, what is changed in the
  // stub beforehand, and the outcome, driver calls and messages expected.
  struct Case {
    const char* name;
    DSErrorCode code;
    int failures;
    std::function<void(StubDriverControl&)> prepare;
    bool throws;
    Names calls;
    Messages messages;
  };
  const auto nothing = [](StubDriverControl&) {};
  // With one failure the repeated GetIterator succeeds. With two, the repeat fails as well and its
  // error is passed on without a third try; the messages are the same, since the reconnection
  // itself worked both times.
  const std::vector<Case> cases = {
      {"one error", DSE_CONNECTION, 1, nothing, false, {"GetIterator", "Connect", "GetIterator"},
       {lost, reconnecting, reconnected}},
      {"two errors", DSE_CONNECTION, 2, nothing, true, {"GetIterator", "Connect", "GetIterator"},
       {lost, reconnecting, reconnected}},
      {"other error", DSE_COMMAND, 1, nothing, true, {"GetIterator"}, {}},
      {"reconnection fails", DSE_CONNECTION, 1,
       [](StubDriverControl& s) { s.SetConnectResult(DSProtocolStatus::CONN_INVALID); }, true,
       {"GetIterator", "Connect"}, {lost, reconnecting, retry_failed}},
      {"closed", DSE_CONNECTION, 1,
       [](StubDriverControl& s) { s.SetStatus({DSProtocolStatus::CONN_CLOSED, DSProtocolStatus::CONN_CLOSED, 0}); },
       true, {"GetIterator"}, {lost, not_reopened}},
      {"invalid", DSE_CONNECTION, 1,
       [](StubDriverControl& s) { s.SetStatus({DSProtocolStatus::CONN_INVALID, DSProtocolStatus::CONN_CLOSED, 0}); },
       true, {"GetIterator"}, {lost, not_reopened}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubDriverControl* stub = Load(std::string("retry ") + c.name);
    ASSERT_NE(stub, nullptr);
    ASSERT_EQ(wrapper_.Connect(), 1);
    stub->SetIteratorObjects({{"user.cn=a"}});
    // Comes after the successful Connect, because some rows make the next Connect fail or report
    // the connection as closed or invalid.
    c.prepare(*stub);
    // Drops the Connect made during setup, so the expected lists begin with GetIterator.
    stub->ClearCalls();
    stub->FailNext("GetIterator", c.code, "link lost", c.failures);
    MessageLog log;
    DSMIterator iterator;
    try {
      EXPECT_TRUE(wrapper_.InitIterator(iterator, nullptr));
      EXPECT_FALSE(c.throws);
    } catch (const DSProtocolException& e) {
      EXPECT_TRUE(c.throws);
      EXPECT_EQ(e.Code(), c.code);
      // The caller gets the driver's own error even where the reconnection failed; that failure
      // appears in the log only.
      EXPECT_STREQ(e.Remarks(), "link lost");
      EXPECT_FALSE(iterator.IsValid());
    }
    EXPECT_EQ(stub->CallNames(), c.calls);
    EXPECT_EQ(log.Take(), c.messages);
  }
}

// Must show: while a call holds the driver, the others give up after their
// wait, do not reach the driver, and say so.
TEST_F(DSMProtocolTest, BusyDriverTurnsCallsAway) {
  StubDriverControl* stub = Load("busy");
  ASSERT_NE(stub, nullptr);
  ASSERT_EQ(wrapper_.Connect(), 1);
  // Two objects, so there is still data to read when the busy read is turned away.
  stub->SetIteratorObjects({{"user.cn=a"}, {"user.cn=b"}});
  DSMIterator iterator;
  ASSERT_TRUE(wrapper_.InitIterator(iterator, nullptr));
  stub->ClearCalls();

  stub->HoldNext("ExecAgentCommand");
  std::thread holder([&] { EXPECT_EQ(wrapper_.ExecAgentCommand("long", nullptr), DS_SUCCESS); });
  // Without this wait the main thread could reach the driver first, and the calls below would not
  // find it busy.
  ASSERT_TRUE(stub->WaitUntilHeld(5s));

  MessageLog log;
  EXPECT_EQ(wrapper_.ExecAgentCommand("second", nullptr), DS_FAILURE);
  std::vector<std::string> out;
  // Busy has a result of its own, distinct from the 0 that stands for nothing read. No begin line
  // is written either, so the read can be repeated in full.
  EXPECT_EQ(iterator.ReadObject(out, 1), DSMIterator::kReadBusy);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(iterator.IsDone());
  EXPECT_EQ(wrapper_.Connect(), 1);  // still reports the open connection
  wrapper_.Disconnect();
  EXPECT_EQ(wrapper_.AttachAgent(nullptr, 1), 0);
  wrapper_.DetachAgent();
  wrapper_.Listen(1);
  wrapper_.AttachListener(nullptr);
  wrapper_.DetachListener(nullptr);
  DSMIterator other;
  try {
    wrapper_.InitIterator(other, nullptr);
    ADD_FAILURE() << "a busy driver must fail the listing";
  } catch (const DSProtocolException& e) {
    EXPECT_EQ(e.Code(), DSE_COMMAND);
    EXPECT_STREQ(e.Remarks(), "Driver busy on sync request");
  }
  EXPECT_FALSE(other.IsValid());
  // Ten calls were turned away, and each left one warning, in the order of the calls.
  EXPECT_EQ(log.Take(), (Messages{{msg::MSG_WARNING, "Driver busy on listen request"},
                                  {msg::MSG_WARNING, "Driver busy on ReadObject request."},
                                  {msg::MSG_WARNING, "Driver busy on connect request"},
                                  {msg::MSG_WARNING, "Driver busy on disconnect request"},
                                  {msg::MSG_WARNING, "Driver busy on attach agent request"},
                                  {msg::MSG_WARNING, "Driver busy on detach agent request"},
                                  {msg::MSG_WARNING, "Driver busy on listen request"},
                                  {msg::MSG_WARNING, "Driver busy on AttachListener request"},
                                  {msg::MSG_WARNING, "Driver busy on AttachListener request"},
                                  {msg::MSG_WARNING, "Driver busy on sync request"}}));
  // The busy read is not the end of the data: no end line.
  std::vector<std::string> end;
  EXPECT_EQ(iterator.FormatEndSync(end, "user", {}), 0);
  EXPECT_TRUE(end.empty());

  // Has to come before the join, which would otherwise wait for a call that is still being held.
  stub->ReleaseHeld();
  holder.join();
  // Just the held call reached the driver; the ones turned away left no trace in the stub.
  EXPECT_EQ(stub->CallNames(), Names{"ExecAgentCommand"});

  // Once free, the run goes on from where it was.
  EXPECT_EQ(iterator.ReadObject(out, 1), 1);
  // Mode 1 is passed again and the begin line appears now, once, followed by the first object: the
  // busy attempt skipped nothing.
  EXPECT_EQ(out, (std::vector<std::string>{"user.opTypeX=SYNC_BEGIN", "user.cn=a"}));
}

}  // namespace
