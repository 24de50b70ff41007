// Deliveries and resends to a DSM in another process: calls to DSMs are
// bounded, and a slow DSM holds up neither the pump nor the others.
#include <gmock/gmock.h>

#include <csignal>
#include <sstream>

#include "router_fixture.h"
#include "support/child_process.h"

namespace nim::lumbra::testing {
namespace {

using ::testing::ElementsAre;

// The stand-in program, answering Updates as its arguments say.
class RemoteDsm {
 public:
  explicit RemoteDsm(std::vector<std::string> answers)
      : process_([&] {
          std::vector<std::string> argv{DSM_STAND_IN};
          argv.insert(argv.end(), answers.begin(), answers.end());
          return argv;
        }()) {
    process_.WaitForOutput("READY ", 20s);
    const std::string out = process_.Output();
    const size_t at = out.find("READY ") + 6;
    CORBA::Object_var obj = nim::test::Resolve(out.substr(at, out.find('\n', at) - at));
    ref_ = Nim::DSMCallback::_narrow(obj.in());
  }
  Nim::DSMCallback_ptr ref() { return ref_.in(); }
  void Signal(int sig) { process_.Signal(sig); }
  // "<operation> <transID> <result or state> <first line>" of each call.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    std::istringstream in(process_.Output());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("CALL ", 0) == 0) calls.push_back(line.substr(5));
    }
    return calls;
  }

 private:
  nim::test::ChildProcess process_;
  Nim::DSMCallback_var ref_;
};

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
