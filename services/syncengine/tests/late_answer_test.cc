// A subscriber that answers after the router stopped waiting: the change is
// queued for it at once, and its late answer drops the queued copy, or is
// reported when the copy had been resent already.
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

TEST_F(LateAnswerTest, LateSuccessDropsTheQueuedCopy) {
  auto& b = NewDsm();
  auto& c = NewDsm();
  b.Script({DsmAnswer::Success().After(600ms)});
  AttachDsm(b, "B", {{"User", ""}});
  AttachDsm(c, "C", {{"User", ""}});
  ref_->Notify(-1, MakeChange({"User.cn=1"}));
  // The pump gave up on B and went on to C while B was still busy.
  ASSERT_TRUE(c.WaitForCalls("Update", 1, 5s));
  EXPECT_TRUE(log_.Contains("Timeout publishing to: B"));
  EXPECT_EQ(queues().copyQueue("B").size(), 1u);
  ref_->Notify(-1, MakeChange({"User.cn=2"}));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 2; }));

  ASSERT_TRUE(Eventually([&] { return log_.Contains("Late answer from B to change 1: its queued copy is dropped"); }));
  const auto rest = queues().copyQueue("B");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_STREQ(rest[0].valStrings[0].in(), "User.cn=2");
  // B stays alive and gets what is left when it attaches again.
  {
    std::lock_guard<std::recursive_mutex> hold(router_->registrationLock());
    EXPECT_TRUE(router_->registrations().front()->alive);
  }
  auto& again = NewDsm();
  AttachDsm(again, "B", {{"User", ""}});
  ASSERT_TRUE(again.WaitForCalls("NotifySEState", 1, 5s));
  EXPECT_THAT(again.UpdatedFirstLines(), ElementsAre("User.cn=2"));
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("User.cn=1"));
}

TEST_F(LateAnswerTest, LateAnswerAfterTheResendIsReported) {
  auto& b = NewDsm();
  b.Script({DsmAnswer::Success().After(800ms)});
  AttachDsm(b, "B", {{"User", ""}});
  ref_->Notify(-1, MakeChange({"User.cn=1"}));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 1; }));
  auto& again = NewDsm();
  AttachDsm(again, "B", {{"User", ""}});
  ASSERT_TRUE(again.WaitForCalls("NotifySEState", 1, 5s));
  EXPECT_THAT(again.UpdatedFirstLines(), ElementsAre("User.cn=1"));
  EXPECT_TRUE(Eventually([&] {
    return log_.Contains("Late answer from B to change 1 came after its queued copy was resent: "
                         "the DSM may have applied it twice");
  }));
}

TEST_F(LateAnswerTest, FailureAfterTheWaitKeepsTheQueuedCopy) {
  auto& b = NewDsm();
  b.Script({DsmAnswer::RaiseFailure("disk full").After(300ms)});
  AttachDsm(b, "B", {{"User", ""}});
  ref_->Notify(-1, MakeChange({"User.cn=1"}));
  ASSERT_TRUE(Eventually([&] { return log_.Contains("No late answer from B to change 1: its queued copy stays"); }));
  EXPECT_EQ(queues().copyQueue("B").size(), 1u);
}

}  // namespace
}  // namespace nim::lumbra::testing
