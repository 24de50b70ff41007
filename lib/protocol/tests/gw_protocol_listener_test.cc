/*
 * Sends notifications from a stub driver through the DSMProtocol wrapper to a host listener and
 * checks what arrives there. The listener's return value travels back to the stub, so each call
 * tells at once whether a host was attached. A change tree is turned into lines on the way,
 * ready-made lines pass as they are, and the driver's context is cut down to the keys the host is
 * to see. Lines and context reach the host as heap objects that it has to free.
 */
#include "protocol/gw_protocol_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "protocol/dsm_protocol.h"
#include "support/stubdriver/stub_driver.h"

using nim::protocol::CContext;
using nim::protocol::DSMessageType;
using nim::protocol::DSMProtocol;
using nim::protocol::DSProtocolStatus;
using nim::protocol::GWProtocolListener;
using nim::protocol::MT_AGENT_CLOSED;
using nim::protocol::MT_CHANGE;
using nim::protocol::MT_DEVICE_OPENED;

namespace {

using Lines = std::vector<std::string>;

struct HostCall {
  DSMessageType type;
  DSProtocolStatus::ConnState connection;
  // Tells a null pointer from an empty vector, since the copy in lines is empty for both.
  bool has_lines;
  Lines lines;
  bool has_context;
  std::string context;
};

// The host's side: records what it was handed and frees it.
class RecordingHost : public GWProtocolListener {
 public:
  using GWProtocolListener::NotifyProtocolMessage;
  // Both pointers are taken over first, so they are freed even if recording throws. The record
  // keeps copies because the objects die on return.
  long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus status, Lines* lines, CContext* context) override {
    std::unique_ptr<Lines> owned_lines(lines);
    std::unique_ptr<CContext> owned_context(context);
    calls.push_back({type, status.ConnectionStatus(), lines != nullptr, lines ? *lines : Lines{}, context != nullptr,
                     context ? context->PrintString(";") : ""});
    // Differs from the -1 that the driver hears when no listener is attached, so the tests can
    // tell the two apart.
    return 11;
  }
  std::vector<HostCall> calls;
};

// A driver's notifications reach the host through the wrapper and the
// library's listener.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(wrapper_.LoadProtocol(nim::test::DriverConfig(&deleted_, nim::test::StubDriverPath(), "notify")), 1);
    stub_ = nim::test::StubDriverFor("notify");
    ASSERT_NE(stub_, nullptr);
  }

  // Its address goes into the driver's configuration, so it is declared before wrapper_ and
  // therefore destroyed after it.
  std::atomic<int> deleted_{0};
  DSMProtocol wrapper_;
  nim::test::StubDriverControl* stub_ = nullptr;
  RecordingHost host_;
};

TEST_F(ListenerTest, ChangeTreeArrivesAsLinesWithTheOriginContext) {
  // Without a listener the driver hears -1 (and nothing leaks).
  EXPECT_EQ(stub_->NotifyChange(MT_CHANGE, {"user.cn=a"}, nullptr), -1);
  wrapper_.AttachListener(&host_);

  const CContext driver_context("_originator=admin;clientNumber=42;_loginId=L7;other=x", ';');
  // On the way _loginId leaves the context and becomes the last line, user.loginId=L7. The key
  // "other" is dropped, and the tree's operation is added to the context as _opType.
  EXPECT_EQ(stub_->NotifyChange(MT_CHANGE, {"user.cn=a", "user.opType=ADD"}, &driver_context), 11);
  // Without a driver context the host still gets one, with _originator and clientNumber present
  // but empty and no login line.
  EXPECT_EQ(stub_->NotifyChange(MT_CHANGE, {"user.cn=b", "user.opType=MODIFY"}, nullptr), 11);
  ASSERT_EQ(host_.calls.size(), 2u);
  const HostCall& first = host_.calls[0];
  EXPECT_EQ(first.type, MT_CHANGE);
  EXPECT_EQ(first.connection, DSProtocolStatus::CONN_CLOSED);
  EXPECT_EQ(first.lines, (Lines{"user.cn=a", "user.opType=ADD", "user.loginId=L7"}));
  EXPECT_EQ(first.context, "_opType=ADD;_originator=admin;clientNumber=42");
  EXPECT_EQ(host_.calls[1].lines, (Lines{"user.cn=b", "user.opType=MODIFY"}));
  EXPECT_EQ(host_.calls[1].context, "_opType=MODIFY;_originator=;clientNumber=");

  wrapper_.DetachListener(&host_);
  EXPECT_EQ(stub_->NotifyChange(MT_CHANGE, {"user.cn=a"}, nullptr), -1);
  EXPECT_EQ(host_.calls.size(), 2u);
}

TEST_F(ListenerTest, ConnectionMessagesCarryNeitherLinesNorContext) {
  wrapper_.AttachListener(&host_);
  // Connect itself causes the first of the two recorded calls, MT_DEVICE_OPENED. The stub's
  // message is the second, and the context given with it does not reach the host.
  ASSERT_EQ(wrapper_.Connect(), 1);
  const CContext context("_originator=admin", ';');
  EXPECT_EQ(stub_->NotifyChange(MT_AGENT_CLOSED, {}, &context), 11);
  ASSERT_EQ(host_.calls.size(), 2u);
  EXPECT_EQ(host_.calls[0].type, MT_DEVICE_OPENED);
  EXPECT_EQ(host_.calls[0].connection, DSProtocolStatus::CONN_OPEN);
  for (const HostCall& call : host_.calls) {
    EXPECT_FALSE(call.has_lines);
    EXPECT_FALSE(call.has_context);
  }
  EXPECT_EQ(host_.calls[1].type, MT_AGENT_CLOSED);
}

TEST_F(ListenerTest, ReadyMadeLinesAreCopied) {
  wrapper_.AttachListener(&host_);
  const CContext context("_originator=admin;clientNumber=3;_loginId=x", ';');
  // Unlike a tree, ready-made lines get no login line although _loginId is set, and the context
  // carries no _opType.
  EXPECT_EQ(stub_->NotifyLines(MT_CHANGE, {"a.b=1", "a.c=2"}, &context), 11);
  EXPECT_EQ(stub_->NotifyLines(MT_CHANGE, {"a.b=3"}, nullptr), 11);
  ASSERT_EQ(host_.calls.size(), 2u);
  EXPECT_EQ(host_.calls[0].lines, (Lines{"a.b=1", "a.c=2"}));
  EXPECT_EQ(host_.calls[0].context, "_originator=admin;clientNumber=3");
  EXPECT_EQ(host_.calls[1].context, "_originator=;clientNumber=");
}

// Where a change stands in the device's history goes to the host with it,
// in both forms: the host records it once the router takes the change; so
// does the driver's own mark, told back to it then. The
// driver's own keys (its formatter's, any other) stay with the driver, and
// a key the driver leaves empty is not made up.
TEST_F(ListenerTest, TheChangesHistoryKeysReachTheHostAndTheDriversOwnKeysDoNot) {
  wrapper_.AttachListener(&host_);
  const CContext driver_context(
      "_originator=admin;clientNumber=42;clientConnector=c1;_timestamp=20261214013000;_historyId=station 4870 7;"
      "_loginId=L7;_annQual=4870;other=x;_changeMark=m7",
      ';');
  // History keys with no value are left out altogether, whereas clientNumber, which this context
  // lacks, is still handed over empty.
  const CContext empty_history("_originator=admin;_timestamp=;_historyId=", ';');
  EXPECT_EQ(stub_->NotifyChange(MT_CHANGE, {"user.cn=a", "user.opType=ADD"}, &driver_context), 11);
  EXPECT_EQ(stub_->NotifyLines(MT_CHANGE, {"a.b=1"}, &driver_context), 11);
  EXPECT_EQ(stub_->NotifyChange(MT_CHANGE, {"user.cn=a", "user.opType=ADD"}, &empty_history), 11);
  ASSERT_EQ(host_.calls.size(), 3u);
  // Printed in key order.
  EXPECT_EQ(host_.calls[0].context,
            "_changeMark=m7;_historyId=station 4870 7;_opType=ADD;_originator=admin;_timestamp=20261214013000;"
            "clientConnector=c1;clientNumber=42");
  // The underscore sorts before small letters, so clientConnector and clientNumber follow all the
  // keys that start with one.
  EXPECT_EQ(host_.calls[1].context,
            "_changeMark=m7;_historyId=station 4870 7;_originator=admin;_timestamp=20261214013000;clientConnector=c1;"
            "clientNumber=42");
  EXPECT_EQ(host_.calls[2].context, "_opType=ADD;_originator=admin;clientNumber=");
}

}  // namespace
