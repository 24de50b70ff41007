// The router with DSM stand-ins in the same process: transaction ids,
// delivery to subscribers and outcome to the source, registrations, resend
// queues.
#include <gmock/gmock.h>

#include <atomic>
#include <set>

#include "protocol/context.h"
#include "router_fixture.h"

namespace nim::lumbra::testing {
namespace {

using nim::test::DsmAnswer;
using nim::test::MakeChange;
using ::testing::ElementsAre;

Nim::ChangeDescriptor User(const std::string& cn, int sourceId = -1) {
  return MakeChange({"User.cn=" + cn, "User.dept=10"}, sourceId, "A");
}

TEST_F(RouterFixture, TransactionIdsCountFromOneAndRefusedChangesGetZero) {
  EXPECT_EQ(ref_->Notify(7, User("a")), 1);
  EXPECT_EQ(ref_->Notify(7, User("b")), 2);
  EXPECT_EQ(ref_->Notify(-1, User("c")), 3);
  EXPECT_EQ(ref_->Notify(7, MakeChange({})), 0);
  EXPECT_EQ(ref_->Notify(7, MakeChange({""})), 0);
  EXPECT_TRUE(log_.Contains("No root object detected!"));
  // A first line without a point is its own root type.
  EXPECT_EQ(ref_->Notify(7, MakeChange({"status=1"})), 4);
}

// The end (or abort) of a DSM's synchronisation has no lines: nothing is
// routed, and nothing is wrong.
TEST_F(RouterFixture, TheEndOfASynchronisationIsRoutineNotAnError) {
  for (const char* marker : {"EndOfSync", "AbortSync"}) {
    Nim::ChangeDescriptor end = MakeChange({});
    nim::protocol::CContext context;
    context.Set("_OpType", marker);
    context.Set("_tid", "-1");
    end.trans_context = context.AsString(nim::protocol::kContextSeparator).c_str();
    EXPECT_EQ(ref_->Notify(7, end), 0);
  }
  EXPECT_FALSE(log_.Contains("No root object detected!"));
  EXPECT_EQ(ref_->Notify(7, MakeChange({})), 0);
  EXPECT_EQ(log_.Count(std::to_string(kLogError) + " No root object detected!"), 1u);
}

TEST_F(RouterFixture, TransactionIdsWrapToOneNeverZeroAndNeverTwice) {
  router_->PresetTransactionCounter(TransactionCounter::kLast - 1);
  EXPECT_EQ(ref_->Notify(1, User("a")), TransactionCounter::kLast);
  EXPECT_EQ(ref_->Notify(1, User("b")), 1);

  router_->PresetTransactionCounter(TransactionCounter::kLast - 50);
  std::vector<std::thread> callers;
  std::mutex mutex;
  std::vector<int32_t> ids;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        const int32_t id = ref_->Notify(1, User("x"));
        std::lock_guard<std::mutex> hold(mutex);
        ids.push_back(id);
      }
    });
  }
  for (auto& c : callers) c.join();
  const std::set<int32_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  EXPECT_EQ(distinct.count(0), 0u);
  EXPECT_EQ(*distinct.rbegin(), TransactionCounter::kLast);
  EXPECT_EQ(*distinct.begin(), 1);
}

TEST_F(RouterFixture, ChangeReachesSubscriberAndSourceHearsOutcomeThenEnd) {
  auto& a = NewDsm();
  auto& b = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"User", ""}});
  AttachDsm(b, "B", {{"user", "*"}});

  const int32_t trans = ref_->Notify(idA, User("x", idA));
  ASSERT_TRUE(b.WaitForCalls("Update", 1, 5s));
  ASSERT_TRUE(a.WaitForCalls("NotifyResult", 2, 5s));
  const auto update = b.CallsOf("Update").at(0);
  EXPECT_STREQ(update.cd.source_name.in(), "unnamed");
  EXPECT_EQ(update.cd.transID, trans);
  EXPECT_EQ(update.cd.source_id, idA);
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("User.cn=x"));

  const auto results = a.CallsOf("NotifyResult");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].result, Nim::success);
  EXPECT_EQ(results[1].result, Nim::endTrans);
  EXPECT_EQ(results[0].cd.transID, trans);
  EXPECT_EQ(results[1].cd.transID, trans);
  // The source subscribes the type too, but does not get its change back.
  EXPECT_TRUE(a.CallsOf("Update").empty());
  EXPECT_TRUE(b.CallsOf("NotifyResult").empty());
}

TEST_F(RouterFixture, SuppressedChangeIsReportedAndNotPublished) {
  auto& a = NewDsm();
  auto& b = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {});
  AttachDsm(b, "B", {});
  ref_->Notify(idA, MakeChange({"User.cn=x", "User.opType=SUPPRESS"}, idA));
  ASSERT_TRUE(a.WaitForCalls("NotifyResult", 2, 5s));
  EXPECT_EQ(a.CallsOf("NotifyResult")[0].result, Nim::success);
  EXPECT_TRUE(b.CallsOf("Update").empty());
}

TEST_F(RouterFixture, ChangeWithoutRootTypeFailsAtTheSourceWithTheReason) {
  auto& a = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {});
  // Accepted by Notify (a first line without a point), but a comment line
  // is dropped before propagation and leaves nothing to route.
  ASSERT_NE(ref_->Notify(idA, MakeChange({";comment"}, idA)), 0);
  ASSERT_TRUE(a.WaitForCalls("NotifyResult", 2, 5s));
  const auto results = a.CallsOf("NotifyResult");
  EXPECT_EQ(results[0].result, Nim::failure);
  EXPECT_THAT(std::string(results[0].cd.trans_context.in()),
              ::testing::EndsWith("\xB1_message=Root type indeterminate.|"));
  EXPECT_EQ(results[1].result, Nim::endTrans);
}

TEST_F(RouterFixture, SecondAttachUnderOneNameReplacesTheFirst) {
  auto& first = NewDsm();
  auto& second = NewDsm();
  const int32_t id1 = AttachDsm(first, "B", {{"User", ""}});
  const int32_t id2 = AttachDsm(second, "B", {{"User", ""}});
  EXPECT_EQ(id2, id1 + 1);
  ref_->Notify(-1, User("x"));
  ASSERT_TRUE(second.WaitForCalls("Update", 1, 5s));
  std::lock_guard<std::recursive_mutex> hold(router_->registrationLock());
  ASSERT_EQ(router_->registrations().size(), 1u);
  EXPECT_EQ(router_->registrations().front()->id, id2);
  EXPECT_TRUE(first.CallsOf("Update").empty());
}

TEST_F(RouterFixture, DetachWithAndWithoutQueue) {
  auto& b = NewDsm();
  const int32_t id = AttachDsm(b, "B", {{"User", ""}});
  ref_->Detach(id, true);
  router_->WaitForRegistrations();
  EXPECT_TRUE(queues().hasQueue("B"));
  EXPECT_EQ(router_->findDSMName(id), "B");

  // While its queue exists, changes for B wait in it.
  ref_->Notify(-1, User("x"));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 1; }));
  EXPECT_TRUE(b.CallsOf("Update").empty());

  auto& again = NewDsm();
  bool queueEmpty = true;
  const int32_t id2 = AttachDsm(again, "B", {{"User", ""}}, &queueEmpty);
  EXPECT_FALSE(queueEmpty);
  ASSERT_TRUE(again.WaitForCalls("NotifySEState", 1, 5s));

  ref_->Detach(id2, false);
  router_->WaitForRegistrations();
  EXPECT_FALSE(queues().hasQueue("B"));
  EXPECT_EQ(router_->findDSMName(id2), "");
  EXPECT_EQ(router_->getName(id2), "unknown");
}

// A detach sent right after its attach is carried out after it, never
// before: the DSM does not stay registered.
TEST_F(RouterFixture, DetachRightAfterAttachIsCarriedOutInOrder) {
  auto& b = NewDsm();
  Nim::DSMCallback_var cb = b.Reference();
  for (int round = 0; round < 20; ++round) {
    CORBA::Boolean empty = false;
    const int32_t id = ref_->Attach(cb.in(), nim::test::MakeSubscriptions({{"User", ""}}), empty, "B");
    ref_->Detach(id, false);
  }
  router_->WaitForRegistrations();
  std::lock_guard<std::recursive_mutex> hold(router_->registrationLock());
  EXPECT_TRUE(router_->registrations().empty());
  EXPECT_TRUE(router_->pendingRegistrations().empty());
}

TEST_F(RouterFixture, AttachAfterDetachWithEmptyQueueStartsNoResend) {
  auto& b = NewDsm();
  const int32_t id = AttachDsm(b, "B", {});
  ref_->Detach(id, true);
  router_->WaitForRegistrations();
  auto& again = NewDsm();
  bool queueEmpty = false;
  AttachDsm(again, "B", {}, &queueEmpty);
  EXPECT_TRUE(queueEmpty);
  EXPECT_FALSE(queues().hasQueue("B"));
  std::this_thread::sleep_for(QuickTimings().resendDelay * 2);
  EXPECT_TRUE(again.CallsOf("NotifySEState").empty());
}

TEST_F(RouterFixture, LateDetachOfAnEarlierIncarnationLeavesTheNewOneAlone) {
  auto& old = NewDsm();
  const int32_t oldId = AttachDsm(old, "B", {{"User", ""}});
  auto& fresh = NewDsm();
  AttachDsm(fresh, "B", {{"User", ""}});
  ref_->Detach(oldId, true);
  router_->WaitForRegistrations();
  EXPECT_FALSE(queues().hasQueue("B"));
  ref_->Notify(-1, User("x"));
  EXPECT_TRUE(fresh.WaitForCalls("Update", 1, 5s));
}

// B dies; three changes wait for it and reach its next incarnation in order.
TEST_F(RouterFixture, QueuedChangesAreResentInOrderAfterReattach) {
  auto& b = NewDsm();
  AttachDsm(b, "B", {{"User", ""}});
  b.Deactivate();
  for (const char* cn : {"1", "2", "3"}) ref_->Notify(-1, User(cn));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 3; }));
  EXPECT_TRUE(log_.Contains("System Exception publishing to dsm: B"));

  auto& again = NewDsm();
  bool queueEmpty = true;
  const auto attached = std::chrono::steady_clock::now();
  AttachDsm(again, "B", {{"User", ""}}, &queueEmpty);
  EXPECT_FALSE(queueEmpty);
  ASSERT_TRUE(again.WaitForCalls("NotifySEState", 1, 5s));
  EXPECT_THAT(again.UpdatedFirstLines(), ElementsAre("User.cn=1", "User.cn=2", "User.cn=3"));
  const auto calls = again.Calls();
  EXPECT_GE(calls.front().at - attached, QuickTimings().resendDelay);
  EXPECT_EQ(calls.back().operation, "NotifySEState");
  EXPECT_EQ(calls.back().state, Nim::run);
  EXPECT_FALSE(queues().hasQueue("B"));
}

// A resend that fails part-way keeps the unsent rest in order and tries
// again, so the DSM gets every change once it answers.
TEST_F(RouterFixture, ResendThatFailsPartWayTriesTheRestAgainInOrder) {
  auto& b = NewDsm();
  AttachDsm(b, "B", {{"User", ""}});
  b.Deactivate();
  for (const char* cn : {"1", "2", "3"}) ref_->Notify(-1, User(cn));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 3; }));

  auto& again = NewDsm();
  again.Script({DsmAnswer::Success(), DsmAnswer::RaiseTransient()});
  AttachDsm(again, "B", {{"User", ""}});
  ASSERT_TRUE(again.WaitForCalls("NotifySEState", 1, 5s));
  EXPECT_TRUE(log_.Contains("Resend to B stopped at change 2"));
  // The second call raised: the change was not applied, and went again.
  EXPECT_THAT(again.UpdatedFirstLines(), ElementsAre("User.cn=1", "User.cn=2", "User.cn=2", "User.cn=3"));
  EXPECT_FALSE(queues().hasQueue("B"));

  // With the queue gone, later changes go straight to the DSM.
  ref_->Notify(-1, User("4"));
  ASSERT_TRUE(again.WaitForCalls("Update", 5, 5s));
  EXPECT_EQ(again.UpdatedFirstLines().back(), "User.cn=4");
}

TEST_F(RouterFixture, ChangesPublishedDuringAResendFollowTheQueuedOnes) {
  auto& b = NewDsm();
  AttachDsm(b, "B", {{"User", ""}});
  b.Deactivate();
  for (const char* cn : {"1", "2"}) ref_->Notify(-1, User(cn));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 2; }));
  auto& again = NewDsm();
  AttachDsm(again, "B", {{"User", ""}});
  // Published while the resend waits: it must not overtake 1 and 2.
  ref_->Notify(-1, User("3"));
  ASSERT_TRUE(again.WaitForCalls("NotifySEState", 1, 5s));
  EXPECT_THAT(again.UpdatedFirstLines(), ElementsAre("User.cn=1", "User.cn=2", "User.cn=3"));
}

TEST_F(RouterFixture, ChangePublishedWhileAnAttachCompletesIsNotLost) {
  auto& slow = NewDsm();
  slow.SetDefault(DsmAnswer::Success().After(300ms));
  AttachDsm(slow, "C", {{"User", ""}});
  ref_->Notify(-1, User("0"));
  ASSERT_TRUE(slow.WaitForCalls("Update", 1, 5s));
  // The pump holds the registrations while C answers: B's attach waits.
  auto& b = NewDsm();
  Nim::DSMCallback_var cb = b.Reference();
  CORBA::Boolean empty = false;
  ref_->Attach(cb.in(), nim::test::MakeSubscriptions({{"User", ""}}), empty, "B");
  ref_->Notify(-1, User("1"));
  EXPECT_TRUE(b.WaitForCalls("Update", 1, 5s));
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("User.cn=1"));
}

// A DSM whose host lost its device raises DSMFailure until the host has
// recovered it by itself; it stays attached, so nothing but the router's
// resend brings it the changes queued meanwhile. The changes are one
// person's: behind a refused change, those of other objects may go ahead,
// so only one object's changes keep their order whenever each arrives.
TEST_F(RouterFixture, DsmThatRefusedWhileItsDeviceWasLostGetsItsQueueWithoutAttachingAgain) {
  auto& b = NewDsm();
  b.Script({DsmAnswer::RaiseFailure("Device Connection was lost"), DsmAnswer::RaiseFailure("Invalid State: Update()"),
            DsmAnswer::RaiseFailure("Invalid State: Update()"), DsmAnswer::RaiseFailure("Invalid State: Update()")});
  AttachDsm(b, "B", {{"User", ""}});
  for (const char* dept : {"1", "2", "3"}) {
    ref_->Notify(-1, MakeChange({"User.cn=1", std::string("User.dept=") + dept}, -1, "A"));
  }
  ASSERT_TRUE(Eventually([&] { return log_.Contains("Publishing to dsm B failed: Device Connection was lost"); }));
  // Refused at its first call and at the resend's next three offers of it,
  // then taken: every change once, in order, no attach.
  ASSERT_TRUE(Eventually([&] { return b.CallsOf("Update").size() >= 7; }, 10s));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").empty(); }));
  std::vector<std::string> taken;
  for (const nim::test::DsmCall& call : b.CallsOf("Update")) {
    taken.push_back(call.cd.valStrings.length() > 1 ? call.cd.valStrings[1].in() : "");
  }
  ASSERT_EQ(taken.size(), 7u);
  EXPECT_THAT(std::vector<std::string>(taken.end() - 3, taken.end()),
              ElementsAre("User.dept=1", "User.dept=2", "User.dept=3"))
      << ::testing::PrintToString(taken);
  // Afterwards changes go to it directly again.
  ref_->Notify(-1, User("4"));
  ASSERT_TRUE(b.WaitForCalls("Update", 8, 5s));
  EXPECT_EQ(b.UpdatedFirstLines().back(), "User.cn=4");
}

// The DSM takes a resent change slowly and attaches again meanwhile (an
// operator stops and starts it): the new attach's resend waits for that
// answer instead of offering the same change a second time.
TEST_F(RouterFixture, ChangeBeingResentIsNotOfferedAgainToTheDsmAttachingAgain) {
  auto& b = NewDsm();
  b.Script({DsmAnswer::RaiseFailure("Device Connection was lost"), DsmAnswer::Success().After(1500ms)});
  const int32_t id = AttachDsm(b, "B", {{"User", ""}});
  ref_->Notify(-1, User("1"));
  ASSERT_TRUE(b.WaitForCalls("Update", 2, 5s));
  ref_->Detach(id, true);
  router_->WaitForRegistrations();
  AttachDsm(b, "B", {{"User", ""}});
  ASSERT_TRUE(Eventually([&] { return !queues().hasQueue("B"); }, 5s));
  ref_->Notify(-1, User("2"));
  ASSERT_TRUE(Eventually([&] { return b.UpdatedFirstLines().back() == "User.cn=2"; }, 5s));
  // Refused once, applied once, then the next change.
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("User.cn=1", "User.cn=1", "User.cn=2"));
  EXPECT_FALSE(log_.Contains("may have applied it twice"));
}

TEST_F(RouterFixture, TypeRulesShapeTheChangeBeforeItIsPublished) {
  std::vector<std::string> lines = GoodConfigLines();
  lines.insert(lines.end(), {"[Rules_User]", "1=ASSIGN('User.flag','yes')"});
  config_.Set(std::make_shared<const CIniConfig>(lines, "GLOBAL"));
  auto& b = NewDsm();
  AttachDsm(b, "B", {{"User", ""}});
  ref_->Notify(-1, MakeChange({"User.cn=x", ";note", "User.keep=_xrz_preserve_"}));
  ASSERT_TRUE(b.WaitForCalls("Update", 1, 5s));
  const auto cd = b.CallsOf("Update")[0].cd;
  std::vector<std::string> got;
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) got.push_back(cd.valStrings[i].in());
  EXPECT_THAT(got, ElementsAre("User.cn=x", "User.flag=yes"));
}

// New configurations arrive while the pump dispatches: every change still
// goes through, with the rules of one configuration or the other.
TEST_F(RouterFixture, ReconfigurationDoesNotDisturbThePump) {
  auto& b = NewDsm();
  AttachDsm(b, "B", {{"User", ""}});
  std::atomic<bool> done{false};
  std::thread reconfigure([&] {
    for (int i = 0; !done; ++i) {
      std::vector<std::string> lines = GoodConfigLines();
      lines.insert(lines.end(), {"[Rules_User]", "1=ASSIGN('User.round','" + std::to_string(i) + "')",
                                 "[Controlled Types]", "1=Phone"});
      config_.Set(std::make_shared<const CIniConfig>(lines, "GLOBAL"));
      router_->reinitialize();
    }
  });
  constexpr int kChanges = 40;
  for (int i = 0; i < kChanges; ++i) ref_->Notify(-1, User(std::to_string(i)));
  const bool all = b.WaitForCalls("Update", kChanges, 10s);
  done = true;
  reconfigure.join();
  EXPECT_TRUE(all);
}

TEST_F(RouterFixture, SetModeIsRefused) {
  for (Nim::SEState s : {Nim::init, Nim::run, Nim::sync, Nim::pause, Nim::stop, Nim::idle}) {
    EXPECT_FALSE(ref_->SetMode(s));
  }
  Nim::Router_var plain = Nim::Router::_duplicate(ref_.in());
  EXPECT_TRUE(plain->_is_a("IDL:Router:1.0"));
  EXPECT_TRUE(plain->_is_a("IDL:RouterController:1.0"));
}

}  // namespace
}  // namespace nim::lumbra::testing
