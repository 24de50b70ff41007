// A subscriber that answers after the router stopped waiting: the change is
// queued for it at once and left alone until the first call ends; a late
// answer drops the queued copy, a late failure lets it be resent. Either
// way the subscriber stays registered and gets every later change, in
// order, once.
#include <gmock/gmock.h>

#include "router_fixture.h"

namespace nim::lumbra::testing {
namespace {

using nim::test::DsmAnswer;
using nim::test::MakeChange;
using ::testing::ElementsAre;

class LateAnswerTest : public RouterFixture {
 protected:
  LateAnswerTest() {
    timings_.subscriberUpdate = 100ms;
    timings_.resendDelay = 50ms;
  }
};

TEST_F(LateAnswerTest, LateSuccessDropsTheQueuedCopyAndLaterChangesFollow) {
  auto& b = NewDsm();
  auto& c = NewDsm();
  b.Script({DsmAnswer::Success().After(600ms)});
  AttachDsm(b, "B", {{"User", ""}});
  AttachDsm(c, "C", {{"User", ""}});
  ref_->Notify(-1, MakeChange({"User.cn=1"}));
  // C is called beside B and answers at once; the pump gives up on B.
  ASSERT_TRUE(c.WaitForCalls("Update", 1, 5s));
  ASSERT_TRUE(Eventually([&] { return log_.Contains("Timeout publishing to: B"); }));
  EXPECT_EQ(queues().copyQueue("B").size(), 1u);
  ref_->Notify(-1, MakeChange({"User.cn=2"}));
  ref_->Notify(-1, MakeChange({"User.cn=3"}));
  ASSERT_TRUE(c.WaitForCalls("Update", 3, 5s));

  ASSERT_TRUE(Eventually([&] { return log_.Contains("Late answer from B to change 1: its queued copy is dropped"); }));
  // B answers again: what joined its queue follows, without a new attach.
  ASSERT_TRUE(b.WaitForCalls("Update", 3, 5s));
  ASSERT_TRUE(Eventually([&] { return !queues().hasQueue("B"); }));
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("User.cn=1", "User.cn=2", "User.cn=3"));
  EXPECT_FALSE(queues().hasQueue("B"));
  {
    std::lock_guard<std::recursive_mutex> hold(router_->registrationLock());
    EXPECT_TRUE(router_->registrations().front()->alive);
  }
  ref_->Notify(-1, MakeChange({"User.cn=4"}));
  ASSERT_TRUE(b.WaitForCalls("Update", 4, 5s));
  EXPECT_EQ(b.UpdatedFirstLines().back(), "User.cn=4");
  EXPECT_FALSE(log_.Contains("may have applied it twice"));
}

// A DSM host that attaches again while the first call is still out: the
// queued copy waits for that call, whose late answer takes it off, so the
// change is applied once.
TEST_F(LateAnswerTest, ReattachDuringTheFirstCallDoesNotSendTheChangeTwice) {
  auto& b = NewDsm();
  b.Script({DsmAnswer::Success().After(800ms)});
  AttachDsm(b, "B", {{"User", ""}});
  ref_->Notify(-1, MakeChange({"User.cn=1"}));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 1; }));
  auto& again = NewDsm();
  AttachDsm(again, "B", {{"User", ""}});
  ASSERT_TRUE(again.WaitForCalls("NotifySEState", 1, 5s));
  // The first call answers 800 ms after it began: its answer is awaited, so
  // that the checks below see what the router did once it came.
  ASSERT_TRUE(Eventually([&] { return log_.Contains("Late answer from B to change 1: its queued copy is dropped"); }));
  ASSERT_TRUE(Eventually([&] { return !queues().hasQueue("B"); }));
  EXPECT_TRUE(again.UpdatedFirstLines().empty());
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("User.cn=1"));
  EXPECT_FALSE(log_.Contains("may have applied it twice"));
}

TEST_F(LateAnswerTest, FailureAfterTheWaitLetsTheQueuedCopyBeResent) {
  auto& b = NewDsm();
  b.Script({DsmAnswer::RaiseFailure("disk full").After(300ms)});
  AttachDsm(b, "B", {{"User", ""}});
  ref_->Notify(-1, MakeChange({"User.cn=1"}));
  ASSERT_TRUE(Eventually([&] { return log_.Contains("No late answer from B to change 1: its queued copy will be resent"); }));
  ASSERT_TRUE(b.WaitForCalls("Update", 2, 5s));
  ASSERT_TRUE(Eventually([&] { return !queues().hasQueue("B"); }));
  // The first call failed, the second applied it.
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("User.cn=1", "User.cn=1"));
  EXPECT_FALSE(queues().hasQueue("B"));
}

}  // namespace
}  // namespace nim::lumbra::testing
