// Deliveries and resends to a DSM in another process: calls to DSMs are
// bounded, and a slow DSM holds up neither the pump nor the others.
#include <gmock/gmock.h>

#include <csignal>
#include <future>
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

// A source stopped (SIGSTOP) with several outcomes queued to it when the
// router stops: the stop waits for the call under way to it (one call
// bound), not a bound for each outcome still queued; those it did not get
// are named in one warning. Sent in turn, each would hold the stop a call
// bound.
TEST_F(RemoteDsmTest, StoppingDropsTheQueuedOutcomesOfAHungSource) {
  timings_.subscriberWait = 300ms;
  StopRouter();
  StartRouter();
  RemoteDsm hung({"-ORBmaxServerThreadPerConnection", "1"});
  RemoteDsm other({});
  // H is sent no change (an Update left unanswered would hold the stop
  // for its late answer): T takes H's, and nobody but T has Contact.
  CORBA::Boolean empty = false;
  const int32_t hungId = ref_->Attach(hung.ref(), nim::test::MakeSubscriptions({{"Contact", ""}}), empty, "H");
  const int32_t otherId =
      ref_->Attach(other.ref(), nim::test::MakeSubscriptions({{"Phone", ""}, {"Contact", ""}}), empty, "T");
  router_->WaitForRegistrations();
  hung.Signal(SIGSTOP);
  std::vector<Nim::TransID> ids;
  for (const char* phone : {"Phone.p=1", "Phone.p=2", "Phone.p=3"}) {
    ids.push_back(ref_->Notify(hungId, nim::test::MakeChange({phone}, hungId)));
  }
  ref_->Notify(otherId, nim::test::MakeChange({"Contact.c=1"}, otherId));
  // T's result and end come after the pump handed all of H's on.
  auto outcomes = [](RemoteDsm& dsm) {
    const auto calls = dsm.Calls();
    return std::count_if(calls.begin(), calls.end(),
                         [](const std::string& c) { return c.rfind("NotifyResult ", 0) == 0; });
  };
  ASSERT_TRUE(Eventually([&] { return outcomes(other) == 2; }, 10s));
  ASSERT_TRUE(log_.Contains("H has not taken the result of change " + std::to_string(ids[0])));

  // The stop waits for the call under way to H (bounded by notifyResult),
  // not for the outcomes behind it: those are named as dropped at once.
  auto stopped = std::async(std::launch::async, [this] { router_->Shutdown(); });
  const bool named = Eventually([&] { return log_.Contains("Stopping: H did not answer; "); }, 10s);
  hung.Signal(SIGCONT);
  stopped.wait();
  ASSERT_TRUE(named);
  const std::string last = std::to_string(ids[2]);
  EXPECT_EQ(log_.Count("Stopping: H did not answer; "), 1u);
  EXPECT_TRUE(log_.Contains(last + " (result), " + last + " (end) (its host ends its wait"));
  // Only the call under way (and, were it past its bound, the one after
  // it) reached H, not its six outcomes.
  EXPECT_LE(outcomes(hung), 2);
  EXPECT_EQ(outcomes(other), 2);
}

}  // namespace
}  // namespace nim::lumbra::testing
