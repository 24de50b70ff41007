// Deliveries and resends to a DSM in another process: calls to DSMs are
// bounded, and a slow DSM holds up neither the pump nor the others.
#include <gmock/gmock.h>

#include <csignal>
#include <sstream>

#include "remote_dsm.h"
#include "router_fixture.h"

namespace nim::lumbra::testing {
namespace {

using ::testing::ElementsAre;

class RemoteDsmTest : public RouterFixture {
 protected:
  RemoteDsmTest() {
    timings_.subscriberUpdate = 300ms;
    timings_.resendUpdate = 300ms;
    timings_.resendDelay = 50ms;
    timings_.lateAnswer = 10s;
  }
  int32_t AttachRemote(RemoteDsm& dsm, const std::string& name) {
    CORBA::Boolean empty = false;
    const int32_t id =
        ref_->Attach(dsm.ref(), nim::test::MakeSubscriptions({{"User", ""}}), empty, name.c_str());
    router_->WaitForRegistrations();
    return id;
  }
};

TEST_F(RemoteDsmTest, SlowSubscriberGetsEveryChangeOnceAndHoldsUpNobody) {
  RemoteDsm slow({"--default", "success@1000"});
  AttachRemote(slow, "B");
  auto& fast = NewDsm();
  AttachDsm(fast, "C", {{"User", ""}});

  for (const char* cn : {"1", "2", "3"}) ref_->Notify(-1, nim::test::MakeChange({std::string("User.cn=") + cn}));
  // C is served at the pace of the router, not of B.
  ASSERT_TRUE(fast.WaitForCalls("Update", 3, 3s));
  EXPECT_TRUE(log_.Contains("Timeout publishing to: B"));
  {
    std::lock_guard<std::recursive_mutex> hold(router_->registrationLock());
    ASSERT_EQ(router_->registrations().size(), 2u);
    EXPECT_TRUE(router_->registrations().front()->alive);
  }
  // B keeps its registration and gets each change once, in order: the
  // first through its late answer, the others from its queue.
  ASSERT_TRUE(Eventually([&] { return !queues().hasQueue("B"); }, 10s));
  EXPECT_THAT(slow.Calls(), ElementsAre(::testing::StartsWith("Update 1 0 User.cn=1"),
                                        ::testing::StartsWith("Update 2 0 User.cn=2"),
                                        ::testing::StartsWith("Update 3 0 User.cn=3")));
  EXPECT_FALSE(log_.Contains("may have applied it twice"));
}

// A DSM host that stops answering for a while (stopped, swapping, waiting
// for its own lock) keeps its registration, and its late answer takes its
// change off the queue again.
TEST_F(RemoteDsmTest, StoppedSubscriberHasTheChangeQueuedAndStaysAlive) {
  RemoteDsm b({});
  AttachRemote(b, "B");
  b.Signal(SIGSTOP);
  ref_->Notify(-1, nim::test::MakeChange({"User.cn=1"}));
  ASSERT_TRUE(Eventually([&] { return log_.Contains("Timeout publishing to: B"); }));
  EXPECT_EQ(queues().copyQueue("B").size(), 1u);
  {
    std::lock_guard<std::recursive_mutex> hold(router_->registrationLock());
    ASSERT_EQ(router_->registrations().size(), 1u);
    EXPECT_TRUE(router_->registrations().front()->alive);
  }
  b.Signal(SIGCONT);
  ASSERT_TRUE(Eventually([&] { return log_.Contains("its queued copy is dropped"); }));
  EXPECT_TRUE(queues().copyQueue("B").empty());
  EXPECT_THAT(b.Calls(), ElementsAre(::testing::StartsWith("Update 1 0 User.cn=1")));
}

TEST_F(RemoteDsmTest, DsmThatDiesHasItsChangesResentToItsSuccessor) {
  auto gone = std::make_unique<RemoteDsm>(std::vector<std::string>{});
  AttachRemote(*gone, "B");
  gone.reset();
  ref_->Notify(-1, nim::test::MakeChange({"User.cn=1"}));
  ref_->Notify(-1, nim::test::MakeChange({"User.cn=2"}));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 2; }));

  RemoteDsm successor({});
  AttachRemote(successor, "B");
  ASSERT_TRUE(Eventually([&] { return successor.Calls().size() == 3; }));
  const auto calls = successor.Calls();
  EXPECT_THAT(calls, ElementsAre(::testing::EndsWith(" User.cn=1"), ::testing::EndsWith(" User.cn=2"),
                                 ::testing::StartsWith("NotifySEState")));
  EXPECT_FALSE(queues().hasQueue("B"));
}

}  // namespace
}  // namespace nim::lumbra::testing
