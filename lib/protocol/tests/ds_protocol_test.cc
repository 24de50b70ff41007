/*
 * Drives the driver base class through a subclass whose operations do nothing, so what the tests
 * see comes from the base: initial status, hold on the configuration store, default capabilities,
 * delivery of notifications and exceptions. Ownership is followed with counters that nodes and
 * stores raise when they are destroyed. A notification goes from Notify to the attached listener,
 * which copies what it needs and then deletes node and context; with no listener attached, they
 * are freed on the driver's side. Status set on the driver is expected to turn up in notifications
 * and in thrown exceptions.
 */
#include "protocol/ds_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver_test_util.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DSE_COMMAND;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSE_INTERNAL;
using nim::protocol::DSIterator;
using nim::protocol::DSMessageType;
using nim::protocol::DSProtocol;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolListener;
using nim::protocol::DSProtocolResult;
using nim::protocol::DSProtocolStatus;
using nim::protocol::MT_AGENT_OPENED;
using nim::protocol::MT_CHANGE;
using nim::protocol::MT_DEVICE_CLOSED;

namespace {

using nim::test::CountingConfig;

// A node that counts its deletions, to see who freed a notification.
class CountedNode : public CNodeList {
 public:
  // The counter is borrowed and has to outlive the node. The name "user" is what the listener
  // reads back through GetName().
  explicit CountedNode(int* deletions) : CNodeList(nullptr, "user", nullptr, 0), deletions_(deletions) {}
  ~CountedNode() override { ++*deletions_; }

 private:
  int* deletions_;
};

// The smallest driver: the base class with empty operations.
class BareDriver : public DSProtocol {
 public:
  using DSProtocol::DSProtocol;
  using DSProtocol::GetConfig;
  using DSProtocol::Status;
  void Connect() override {}
  void Disconnect() override {}
  DSProtocolResult ExecCommand(const char*, CNode*, CNode*&, CContext*) override { return DS_SUCCESS; }
  DSIterator* GetIterator(CContext*) override { return nullptr; }
  void AttachAgent(CContext*, int) override {}
  void DetachAgent() override {}
  void Listen(int) override {}
  DSProtocolResult ExecAgentCommand(const char*, CContext*) override { return DS_SUCCESS; }
};

// Holds copies, because the listener deletes node and context before the test looks at the record.
struct Received {
  DSMessageType type;
  DSProtocolStatus::ConnState connection;
  std::string node;
  std::string context;
};

// Records tree notifications, takes them over and frees them.
class RecordingListener : public DSProtocolListener {
 public:
  // The overload for untyped data. Its -2 differs from the 7 of the tree overload and the -1 of
  // Notify without a listener, so a wrong route shows in the result.
  long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus status, const void*, CContext*) override {
    return -2;
  }
  long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus status, CNode* node, CContext* context) override {
    // Copying has to come before the deletes below. A null node or context is recorded as an empty
    // string, so a bare MT_DEVICE_CLOSED fits too.
    received.push_back(
        {type, status.ConnectionStatus(), node ? node->GetName() : "", context ? context->Get("k") : ""});
    delete node;
    delete context;
    return 7;
  }
  std::vector<Received> received;
};

TEST(DSProtocolTest, ConstructionIdStatusAndStoreOwnership) {
  // Declared outside the block, so the counter still exists when the driver's end deletes the
  // store.
  std::atomic<int> deletions{0};
  {
    BareDriver driver(nullptr, new CountingConfig(&deletions));
    EXPECT_EQ(driver.GetDSMID(), "<null>");
    const DSProtocolStatus status = driver.GetStatus();
    EXPECT_EQ(status.ConnectionStatus(), DSProtocolStatus::CONN_CLOSED);
    EXPECT_EQ(status.AgentStatus(), DSProtocolStatus::CONN_CLOSED);
    EXPECT_EQ(status.AgentListening(), 0);
    // Status() reaches the driver's own status, so the change shows in the next GetStatus(); the
    // copy taken above keeps the old values.
    driver.Status().ConnectionStatus(DSProtocolStatus::CONN_OPEN);
    EXPECT_TRUE(driver.GetStatus().ConnectionOk());
    EXPECT_EQ(deletions, 0);
  }
  EXPECT_EQ(deletions, 1);

  // A driver given no store still has one to read.
  BareDriver without(nullptr, nullptr);
  EXPECT_EQ(without.GetConfig().GetString("_Root_", "DSMID", "none"), "none");
}

TEST(DSProtocolTest, BaseCapabilities) {
  BareDriver driver("d", nullptr);
  CContext capabilities;
  driver.GetCapabilities(capabilities);
  // The set is compared as one string, so a default added, dropped or changed in the base fails
  // here.
  EXPECT_EQ(capabilities.PrintString(";"),
            "ActiveAgent=0;AlwaysTestExistence=1;DynamicIterator=1;RealTimeNotification=1;ValueAddedDifferencing=1");
}

TEST(DSProtocolTest, NotifyHandsOverToTheListenerAndFreesWithoutOne) {
  BareDriver driver("d", nullptr);
  int deletions = 0;
  // Without a listener the notification is freed, not left behind.
  EXPECT_EQ(driver.Notify(MT_CHANGE, new CountedNode(&deletions), new CContext("k=v", ';')), -1);
  EXPECT_EQ(deletions, 1);

  RecordingListener listener;
  RecordingListener other;
  driver.AttachListener(&listener);
  driver.DetachListener(&other);  // not the attached one: stays
  driver.Status().ConnectionStatus(DSProtocolStatus::CONN_OPEN);
  EXPECT_EQ(driver.Notify(MT_CHANGE, new CountedNode(&deletions), new CContext("k=v", ';')), 7);
  EXPECT_EQ(driver.Notify(MT_DEVICE_CLOSED, nullptr, nullptr), 7);
  ASSERT_EQ(listener.received.size(), 2u);
  EXPECT_EQ(listener.received[0].type, MT_CHANGE);
  EXPECT_EQ(listener.received[0].connection, DSProtocolStatus::CONN_OPEN);
  EXPECT_EQ(listener.received[0].node, "user");
  EXPECT_EQ(listener.received[0].context, "v");
  EXPECT_EQ(listener.received[1].node, "");
  // One deletion came from the call without a listener and one from the listener; MT_DEVICE_CLOSED
  // carried no node.
  EXPECT_EQ(deletions, 2);

  driver.DetachListener(&listener);
  EXPECT_EQ(driver.Notify(MT_CHANGE, nullptr, nullptr), -1);
  EXPECT_EQ(listener.received.size(), 2u);
}

// A listener that detaches itself from inside a notification: the
// listener lock is taken again by the same thread.
TEST(DSProtocolTest, ListenerMayCallBackIntoTheDriver) {
  struct Reentrant : RecordingListener {
    BareDriver* driver = nullptr;
    long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus status, CNode* node, CContext* context) override {
      // Detaches while Notify is still running. The current notification must still complete and
      // answer 7; the next one finds no listener and answers -1.
      driver->DetachListener(this);
      return RecordingListener::NotifyProtocolMessage(type, status, node, context);
    }
    using RecordingListener::NotifyProtocolMessage;
  } listener;
  BareDriver driver("d", nullptr);
  listener.driver = &driver;
  driver.AttachListener(&listener);
  EXPECT_EQ(driver.Notify(MT_AGENT_OPENED, nullptr, nullptr), 7);
  EXPECT_EQ(driver.Notify(MT_AGENT_OPENED, nullptr, nullptr), -1);
}

TEST(DSProtocolTest, ExceptionCarriesCodeStatusAndRemarks) {
  // With null remarks and no driver to take a status from, Remarks() is an empty string instead of
  // null, and both states are unknown, not closed.
  const DSProtocolException bare(DSE_COMMAND, nullptr);
  EXPECT_EQ(bare.Code(), DSE_COMMAND);
  EXPECT_STREQ(bare.Remarks(), "");
  EXPECT_EQ(bare.Status().ConnectionStatus(), DSProtocolStatus::CONN_UNKNOWN);
  EXPECT_EQ(bare.Status().AgentStatus(), DSProtocolStatus::CONN_UNKNOWN);
  EXPECT_EQ(bare.Status().AgentListening(), 0);

  BareDriver driver("d", nullptr);
  driver.Status().AgentStatus(DSProtocolStatus::CONN_OPEN, 1);
  try {
    DSProtocolException::Throw(&driver, DSE_CONNECTION, "lost");
    FAIL() << "Throw returned";
  } catch (const DSProtocolException& e) {
    EXPECT_EQ(e.Code(), DSE_CONNECTION);
    EXPECT_STREQ(e.Remarks(), "lost");
    // The exception carries the driver's status at the throw: the connection is still in its
    // initial closed state, while the agent was set open and listening above.
    EXPECT_EQ(e.Status().ConnectionStatus(), DSProtocolStatus::CONN_CLOSED);
    EXPECT_TRUE(e.Status().AgentOk());
    EXPECT_EQ(e.Status().AgentListening(), 1);
  }
  // A null driver is accepted, and the exception is thrown all the same.
  EXPECT_THROW(DSProtocolException::Throw(nullptr, DSE_INTERNAL, "x"), DSProtocolException);
}

}  // namespace
