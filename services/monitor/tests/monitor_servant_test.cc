/*
 * Runs a MonitorServant in process against recording listeners activated in a test ORB, calling
 * its operations directly and then reading what arrived. Batches come from the servant's own
 * dispatcher thread, so an expected line is awaited with a generous bound, while silence is
 * checked by letting a fixed time pass. Every listener is declared before the monitor it serves,
 * so the monitor's destructor stops the dispatcher before the listener is deactivated.
 */
#include "monitor/monitor_servant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/free_port.h"
#include "support/monitor_doubles.h"
#include "support/test_orb.h"

namespace nim::monitor {
namespace {

using namespace std::chrono_literals;
using nim::test::RecordingListener;

// A listener served by the test ORB; it is deactivated when it goes.
class Listener {
 public:
  Listener() : servant_(new RecordingListener) {
    CORBA::Object_var obj = nim::test::ActivateInTestOrb(servant_.in());
    ref_ = vizideru::listener::_narrow(obj);
  }
  // The POA holds its own reference to an active servant, so releasing servant_ alone would leave
  // the object active.
  ~Listener() {
    PortableServer::POA_ptr poa = nim::test::RootPoa();
    PortableServer::ObjectId_var id = poa->servant_to_id(servant_.in());
    poa->deactivate_object(id.in());
  }
  RecordingListener* operator->() { return servant_.in(); }
  vizideru::listener_ptr ref() { return ref_.in(); }

 private:
  PortableServer::Servant_var<RecordingListener> servant_;
  vizideru::listener_var ref_;
};

// The threshold (40) and attempts (3) keep their defaults, and the line and failure counts below
// rely on them. A failing listener is given up after about 100 + 2 * 10 = 120 ms when its calls
// fail quickly.
DispatchSettings Fast() {
  DispatchSettings s;
  s.wait = 100ms;
  s.retry_pause = 10ms;
  return s;
}

void SendLines(MonitorServant& monitor, int count, const std::string& prefix = "line ") {
  for (int i = 0; i < count; ++i) monitor.SendMessage((prefix + std::to_string(i)).c_str());
}

// A monitor with one listener registered.
class RegisteredListenerTest : public ::testing::Test {
 protected:
  RegisteredListenerTest() : monitor(Fast()) { monitor.RegisterListener(listener.ref(), 1); }
  Listener listener;
  MonitorServant monitor;
};

TEST_F(RegisteredListenerTest, BatchesLinesInOrderAndSendsNothingWhenIdle) {
  // Over three waits of 100 ms: an empty batch sent at the end of a wait would show.
  std::this_thread::sleep_for(350ms);
  EXPECT_TRUE(listener->Batches().empty());

  monitor.SendMessage("-W:12/10/26-18:38:23 disk %s low|||TID:7");
  SendLines(monitor, 2);
  ASSERT_TRUE(listener->WaitForLines(3, 5s));
  const auto batches = listener->Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{"-W:12/10/26-18:38:23 disk %s low|||TID:7",
                                                   "line 0", "line 1"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(listener->Batches().size(), 1u);
}

// The 41st waiting line wakes the dispatcher at once; 40 wait for the
// interval.
TEST(MonitorServantTest, FortyFirstLineDispatchesAtOnce) {
  DispatchSettings slow = Fast();
  // Longer than both bounds below, so only the threshold can explain a delivery within them.
  slow.wait = 10s;
  Listener listener;
  MonitorServant monitor(slow);
  monitor.RegisterListener(listener.ref(), 1);
  SendLines(monitor, 40);
  // The 40th line found 39 waiting, one short of the threshold; the next finds 40.
  EXPECT_FALSE(listener->WaitForLines(1, 300ms));
  monitor.SendMessage("line 40");
  ASSERT_TRUE(listener->WaitForLines(41, 3s));
  EXPECT_EQ(listener->Batches().size(), 1u);
}

// Each registration has its own id and replaces the one before; a stale
// unregistration leaves the newer listener alone.
TEST(MonitorServantTest, RegistrationsGetOwnIdsAndStaleUnregisterIsHarmless) {
  Listener first;
  Listener second;
  MonitorServant monitor(Fast());
  const CORBA::Short first_id = monitor.RegisterListener(first.ref(), 1);
  const CORBA::Short second_id = monitor.RegisterListener(second.ref(), 1);
  EXPECT_NE(first_id, second_id);
  monitor.UnregisterListener(first_id);
  monitor.UnregisterListener(12345);
  monitor.SendMessage("to the second");
  ASSERT_TRUE(second->WaitForLines(1, 5s));
  EXPECT_TRUE(first->Batches().empty());

  monitor.UnregisterListener(second_id);
  monitor.SendMessage("discarded");
  // Lets the batch go out while nobody is registered; otherwise "discarded" could still be waiting
  // when second registers again, and reach it.
  std::this_thread::sleep_for(300ms);
  monitor.RegisterListener(second.ref(), 1);
  monitor.SendMessage("after");
  ASSERT_TRUE(second->WaitForLines(2, 5s));
  EXPECT_EQ(second->Lines(), (std::vector<std::string>{"to the second", "after"}));
}

TEST_F(RegisteredListenerTest, FailedDeliveryIsRetried) {
  // Two failures leave the last of the three attempts to succeed.
  listener->FailNext(2);
  monitor.SendMessage("survives two failures");
  ASSERT_TRUE(listener->WaitForLines(1, 5s));
  EXPECT_EQ(listener->failed_deliveries(), 2);
}

// A listener that fails every attempt is dropped; registering again brings
// later batches.
TEST_F(RegisteredListenerTest, DroppedListenerReceivesAgainAfterRegistering) {
  listener->FailNext(3);
  monitor.SendMessage("lost");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(listener->failed_deliveries(), 3);
  monitor.SendMessage("not delivered either");
  std::this_thread::sleep_for(300ms);
  // The three failures are used up, so a further call would succeed and show in Batches, not in
  // this count; hence both checks.
  EXPECT_EQ(listener->failed_deliveries(), 3);
  EXPECT_TRUE(listener->Batches().empty());

  monitor.RegisterListener(listener.ref(), 1);
  monitor.SendMessage("later");
  ASSERT_TRUE(listener->WaitForLines(1, 5s));
  EXPECT_EQ(listener->Lines(), std::vector<std::string>{"later"});
}

// A listener whose process is gone costs the monitor a few quick attempts.
TEST(MonitorServantTest, UnreachableListenerIsDropped) {
  CORBA::Object_var obj = nim::test::Resolve(
      "corbaloc::127.0.0.1:" + std::to_string(nim::test::FreeLoopbackPort()) + "/L");
  // A plain _narrow may ask the object for its type, which nothing at this port can answer.
  vizideru::listener_var dead = vizideru::listener::_unchecked_narrow(obj);
  Listener live;
  MonitorServant monitor(Fast());
  monitor.RegisterListener(dead.in(), 1);
  monitor.SendMessage("into the void");
  // The first batch must be given up before live replaces dead, or live could receive "into the
  // void" too.
  std::this_thread::sleep_for(500ms);
  monitor.RegisterListener(live.ref(), 1);
  monitor.SendMessage("heard");
  ASSERT_TRUE(live->WaitForLines(1, 5s));
  EXPECT_EQ(live->Lines(), std::vector<std::string>{"heard"});
}

}  // namespace
}  // namespace nim::monitor
