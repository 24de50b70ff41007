// Delivery across failures, re-attaches and restarts of the router: queues
// for names attaching again, the mark of a DSM whose queue overflowed, and
// what the journal brings back.
#include <gmock/gmock.h>

#include <filesystem>
#include <thread>

#include "router/journal.h"
#include "router_fixture.h"
#include "support/temp_dir.h"

namespace nim::lumbra::testing {
namespace {

using nim::test::MakeChange;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Nim::ChangeDescriptor User(const std::string& cn, int sourceId = -1) {
  return MakeChange({"User.cn=" + cn}, sourceId, "A");
}

size_t Received(nim::test::DsmStandIn& dsm, const std::string& line) {
  const auto lines = dsm.UpdatedFirstLines();
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Two attaches of one name race a change; whichever registration holds the
// name when the change is published, or the newest pending one, gets it,
// once.
TEST_F(RouterFixture, TwoAttachesOfOneNameRacingAChangeGetItOnce) {
  for (int round = 0; round < 50; ++round) {
    const std::string name = "R" + std::to_string(round);
    const std::string line = "User.cn=" + std::to_string(round);
    auto& before = NewDsm();
    auto& first = NewDsm();
    auto& second = NewDsm();
    AttachDsm(before, name, {{"User", ""}});
    Nim::DSMCallback_var cb1 = first.Reference();
    Nim::DSMCallback_var cb2 = second.Reference();
    const auto subs = nim::test::MakeSubscriptions({{"User", ""}});
    ref_->Notify(-1, User(std::to_string(round)));
    std::thread t1([&] {
      CORBA::Boolean empty = false;
      ref_->Attach(cb1.in(), subs, empty, name.c_str());
    });
    std::thread t2([&] {
      CORBA::Boolean empty = false;
      ref_->Attach(cb2.in(), subs, empty, name.c_str());
    });
    t1.join();
    t2.join();
    router_->WaitForRegistrations();
    auto total = [&] { return Received(before, line) + Received(first, line) + Received(second, line); };
    ASSERT_TRUE(Eventually([&] { return total() >= 1 && !queues().hasQueue(name); })) << round;
    // A later change reaches the name's holder behind anything still on
    // its way there.
    const std::string marker = "User.cn=m" + std::to_string(round);
    ref_->Notify(-1, User("m" + std::to_string(round)));
    ASSERT_TRUE(Eventually([&] { return Received(first, marker) + Received(second, marker) == 1; })) << round;
    ASSERT_EQ(total(), 1u) << "round " << round;
  }
}

// A Detach(false) asked for before a re-attach leaves what was queued to
// the new registration, which gets it in order before what came after.
TEST_F(RouterFixture, DetachBeforeAReattachLeavesTheQueueToTheNewAttach) {
  auto& old = NewDsm();
  const int32_t id = AttachDsm(old, "B", {{"User", ""}});
  old.Deactivate();
  ref_->Notify(-1, User("1"));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 1; }));

  auto& fresh = NewDsm();
  Nim::DSMCallback_var cb = fresh.Reference();
  {
    // Detach, attach and the next change all wait here, in this order.
    std::lock_guard<std::recursive_mutex> hold(router_->registrationLock());
    ref_->Detach(id, false);
    CORBA::Boolean empty = false;
    ref_->Attach(cb.in(), nim::test::MakeSubscriptions({{"User", ""}}), empty, "B");
    ref_->Notify(-1, User("2"));
    std::this_thread::sleep_for(50ms);
  }
  router_->WaitForRegistrations();
  ASSERT_TRUE(fresh.WaitForCalls("Update", 2, 5s));
  ASSERT_TRUE(Eventually([&] { return !queues().hasQueue("B"); }));
  ref_->Notify(-1, User("3"));
  ASSERT_TRUE(fresh.WaitForCalls("Update", 3, 5s));
  EXPECT_THAT(fresh.UpdatedFirstLines(), ElementsAre("User.cn=1", "User.cn=2", "User.cn=3"));
  EXPECT_FALSE(queues().needsFullSync("B"));
}

// Detach(true): the DSM's changes wait for its next attach instead of
// being sent to a DSM that asked to leave.
TEST_F(RouterFixture, DetachWithQueueAtRouterHoldsChangesUntilTheNextAttach) {
  auto& b = NewDsm();
  const int32_t id = AttachDsm(b, "B", {{"User", ""}});
  ref_->Detach(id, true);
  router_->WaitForRegistrations();
  ref_->Notify(-1, User("1"));
  ref_->Notify(-1, User("2"));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 2; }));
  auto& again = NewDsm();
  bool queueEmpty = true;
  AttachDsm(again, "B", {{"User", ""}}, &queueEmpty);
  EXPECT_FALSE(queueEmpty);
  ASSERT_TRUE(again.WaitForCalls("NotifySEState", 1, 5s));
  // A change after the attach comes behind the queued ones; whatever was
  // routed to the DSM that left had gone out before it.
  ref_->Notify(-1, User("3"));
  ASSERT_TRUE(again.WaitForCalls("Update", 3, 5s));
  EXPECT_THAT(again.UpdatedFirstLines(), ElementsAre("User.cn=1", "User.cn=2", "User.cn=3"));
  EXPECT_TRUE(b.CallsOf("Update").empty());
}

class JournalledRouterTest : public RouterFixture {
 protected:
  JournalledRouterTest() { journal_folder_ = home_.path(); }
  std::string FullSyncFile() { return nim::test::ReadFile(home_.File(router_i::kFullSyncFile)); }

  nim::test::TempDir home_;
};

// A subscriber down for longer than its queue holds: the overflow is
// logged and written down with its name and count, reported again when it
// attaches (also after a restart of the router), and cleared only by a full
// synchronisation that brings it the type it missed.
TEST_F(JournalledRouterTest, OverflowMarksTheDsmUntilAFullSynchronisationBringsItsChanges) {
  auto& down = NewDsm();
  AttachDsm(down, "B", {{"User", ""}});
  down.Deactivate();
  const int total = static_cast<int>(timings_.queueLimit) + 3;
  for (int i = 1; i <= total; ++i) ref_->Notify(-1, User(std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { return queues().refusedCount("B") == 3; }));
  EXPECT_TRUE(log_.Contains("3 Resend queue of DSM B is full (51 changes): change 54 refused; 3 changes refused in "
                            "all, B needs a full synchronisation"));
  // The first change queued itself; each later one joined the queue, and
  // those refused are not said to be queued.
  EXPECT_EQ(log_.Count("Changes are queued for B"), timings_.queueLimit - 1);
  EXPECT_THAT(FullSyncFile(), HasSubstr("[FullSync]\nB=3\n"));
  EXPECT_EQ(router_->FullSyncMarks(), (std::map<std::string, uint64_t>{{"B", 3}}));

  // Kept across a restart of the router.
  StopRouter();
  StartRouter();
  EXPECT_TRUE(log_.Contains("2 DSM B needs a full synchronisation: 3 changes were refused"));
  EXPECT_EQ(queues().copyQueue("B").size(), timings_.queueLimit);

  auto& back = NewDsm();
  const int32_t id = AttachDsm(back, "B", {{"User", ""}});
  EXPECT_TRUE(log_.Contains("2 DSM B attaches needing a full synchronisation: 3 changes were refused"));
  ASSERT_TRUE(back.WaitForCalls("Update", timings_.queueLimit, 10s));
  EXPECT_EQ(back.UpdatedFirstLines().front(), "User.cn=1");
  EXPECT_EQ(back.UpdatedFirstLines().back(), "User.cn=51");
  EXPECT_TRUE(queues().needsFullSync("B"));

  // Neither an ordinary change from B nor the end of B's own full
  // synchronisation brings B what it missed: the mark stays.
  ref_->Notify(id, User("x", id));
  ref_->Notify(id, MakeChange({"User.cn=last", "User.opTypeX=SYNC_END"}, id, "B"));
  // The end of the second change's transaction comes after its propagation.
  ASSERT_TRUE(Eventually([&] {
    size_t ends = 0;
    for (const auto& call : back.CallsOf("NotifyResult")) ends += call.result == Nim::endTrans;
    return ends == 2;
  }));
  EXPECT_TRUE(queues().needsFullSync("B"));
  EXPECT_FALSE(log_.Contains("is no longer marked"));

  // A full synchronisation of User from A brings it: its end clears the
  // mark, and the log says what did.
  auto& source = NewDsm();
  const int32_t a = AttachDsm(source, "A", {});
  for (const char* cn : {"s1", "s2"}) {
    Nim::ChangeDescriptor object = MakeChange({std::string("User.cn=") + cn}, a, "A");
    object.trans_context = "_tid=-1";
    ref_->Notify(a, object);
  }
  Nim::ChangeDescriptor end = MakeChange({"User.cn=s3", "User.opTypeX=SYNC_END"}, a, "A");
  end.trans_context = "_tid=-1";
  ref_->Notify(a, end);
  ASSERT_TRUE(Eventually([&] { return !queues().needsFullSync("B"); }));
  EXPECT_TRUE(log_.Contains("2 DSM B is no longer marked for a full synchronisation: the full synchronisation of "
                            "User from A brought it the 3 changes its full resend queue refused"));
  EXPECT_THAT(FullSyncFile(), ::testing::Not(HasSubstr("B=")));
  StopRouter();
  StartRouter();
  EXPECT_FALSE(queues().needsFullSync("B"));
}

// A DSM that leaves without keeping its queue costs no change in silence:
// what waited is marked for a full synchronisation, written down and told
// with the DSM's name and count. A late detach from a host whose
// registration was replaced, or has gone, leaves the queue of the name
// alone, whether it asks to keep it or not.
TEST_F(JournalledRouterTest, ADetachWithoutItsQueueMarksWhatWaitedAndALateOneTouchesNothing) {
  auto& hung = NewDsm();
  const int32_t hungId = AttachDsm(hung, "B", {{"User", ""}});
  hung.Deactivate();
  for (const char* cn : {"1", "2"}) ref_->Notify(-1, User(cn));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 2; }));

  // Replaced: the new host's registration holds the name; the old one's
  // detach, carried out late, is ignored.
  auto& fresh = NewDsm();
  const int32_t freshId = AttachDsm(fresh, "B", {{"User", ""}});
  fresh.Deactivate();
  ref_->Detach(hungId, false);
  router_->WaitForRegistrations();
  EXPECT_TRUE(log_.Contains("Detach of subscriber " + std::to_string(hungId) + " ignored: B is attached again as " +
                            std::to_string(freshId)));
  ref_->Notify(-1, User("3"));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 3; }));
  EXPECT_FALSE(queues().needsFullSync("B"));

  // The holder leaves without its queue: marked, with one line.
  ref_->Detach(freshId, false);
  router_->WaitForRegistrations();
  EXPECT_FALSE(queues().hasQueue("B"));
  EXPECT_TRUE(log_.Contains("2 DSM B left without keeping its queue: 3 queued changes removed, 3 in all not "
                            "delivered; B needs a full synchronisation"));
  EXPECT_EQ(router_->FullSyncMarks(), (std::map<std::string, uint64_t>{{"B", 3}}));
  EXPECT_THAT(FullSyncFile(), HasSubstr("[FullSync]\nB=3\n"));

  // Held for the next host, then a late detach of the one that left: the
  // held queue stays for the next attach.
  auto& next = NewDsm();
  const int32_t nextId = AttachDsm(next, "B", {{"User", ""}});
  ref_->Detach(nextId, true);
  router_->WaitForRegistrations();
  ref_->Notify(-1, User("4"));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 1; }));
  ref_->Detach(freshId, false);
  router_->WaitForRegistrations();
  EXPECT_TRUE(log_.Contains("Detach of subscriber " + std::to_string(freshId) + " ignored"));
  EXPECT_EQ(queues().copyQueue("B").size(), 1u);
  auto& last = NewDsm();
  AttachDsm(last, "B", {{"User", ""}});
  ASSERT_TRUE(last.WaitForCalls("Update", 1, 5s));
  EXPECT_THAT(last.UpdatedFirstLines(), ElementsAre("User.cn=4"));
  // Attached again, B keeps its mark until a full synchronisation brings
  // it what went.
  EXPECT_TRUE(queues().needsFullSync("B"));
  EXPECT_THAT(FullSyncFile(), HasSubstr("[FullSync]\nB=3\n"));
}

// A change the journal cannot keep is refused, so that its source keeps
// it; sent again once the disk takes it, it is routed, once.
TEST_F(JournalledRouterTest, AChangeTheJournalCannotKeepIsRefusedAndTakenWhenSentAgain) {
  auto& b = NewDsm();
  AttachDsm(b, "B", {{"User", ""}});
  const std::string journal = home_.File(router_i::kJournalFile);
  {
    FileSizeLimit limit(std::filesystem::file_size(journal) + 20);
    EXPECT_EQ(ref_->Notify(-1, User("1")), 0);
  }
  EXPECT_TRUE(log_.Contains("3 Journal " + journal + " cannot be written"));
  EXPECT_TRUE(log_.Contains("Notify refused a change"));
  EXPECT_NE(ref_->Notify(-1, User("2")), 0);
  ASSERT_TRUE(b.WaitForCalls("Update", 1, 5s));
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("User.cn=2"));
  // Nothing of the refused change is restored after a restart.
  StopRouter();
  StartRouter();
  EXPECT_TRUE(queues().copyQueue("B").empty());
  EXPECT_FALSE(log_.Contains("could not be read"));
}

// The router stops with changes queued for a DSM that is down: they reach
// it, in order, once it attaches to the next router over the same journal.
TEST_F(JournalledRouterTest, QueuedChangesSurviveARestartOfTheRouter) {
  auto& down = NewDsm();
  AttachDsm(down, "B", {{"User", ""}});
  down.Deactivate();
  for (const char* cn : {"1", "2", "3"}) ref_->Notify(-1, User(cn));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 3; }));
  StopRouter();

  StartRouter();
  EXPECT_EQ(queues().copyQueue("B").size(), 3u);
  // B is known by name again: a change published before it attaches waits
  // behind the others.
  ref_->Notify(-1, User("4"));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 4; }));
  auto& back = NewDsm();
  AttachDsm(back, "B", {{"User", ""}});
  ASSERT_TRUE(back.WaitForCalls("NotifySEState", 1, 5s));
  EXPECT_THAT(back.UpdatedFirstLines(), ElementsAre("User.cn=1", "User.cn=2", "User.cn=3", "User.cn=4"));
}

// With the engine's own queue limit, a DSM down while a burst of a few
// hundred changes passes (and the router restarts meanwhile) gets every
// one, in order, when it attaches again; nothing is refused.
class DefaultLimitRouterTest : public JournalledRouterTest {
 protected:
  DefaultLimitRouterTest() { timings_.queueLimit = RouterTimings{}.queueLimit; }
};

TEST_F(DefaultLimitRouterTest, ADsmDownDuringABurstGetsEveryChangeInOrder) {
  constexpr int kBurst = 400;
  auto& down = NewDsm();
  AttachDsm(down, "B", {{"User", ""}});
  down.Deactivate();
  std::vector<std::string> expected;
  for (int i = 1; i <= kBurst; ++i) {
    if (i == kBurst / 2 + 1) {
      ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == kBurst / 2; }, 20s));
      StopRouter();
      StartRouter();
    }
    ref_->Notify(-1, User(std::to_string(i)));
    expected.push_back("User.cn=" + std::to_string(i));
  }
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == kBurst; }, 20s));
  EXPECT_FALSE(queues().needsFullSync("B"));

  auto& back = NewDsm();
  AttachDsm(back, "B", {{"User", ""}});
  ASSERT_TRUE(back.WaitForCalls("NotifySEState", 1, 30s));
  EXPECT_EQ(back.UpdatedFirstLines(), expected);
  EXPECT_FALSE(log_.Contains("is full"));
  EXPECT_FALSE(queues().needsFullSync("B"));
  EXPECT_THAT(FullSyncFile(), ::testing::Not(HasSubstr("B=")));
}

// A change accepted but not dispatched when the engine died is dispatched
// by the next router, after the transaction ids it had; its source hears
// the outcome when it attaches, although that is after the dispatch.
TEST_F(JournalledRouterTest, AcceptedChangesNotYetDispatchedAreDispatchedAfterARestart) {
  StopRouter();
  {
    std::string error;
    auto journal = Journal::Open(home_.File(router_i::kJournalFile), log_, &error);
    ASSERT_TRUE(journal) << error;
    journal->Registered("B", {{"User", ""}});
    journal->Registered("A", {{"Other", ""}});
    Nim::ChangeDescriptor cd = User("held", 7);
    cd.transID = 41;
    cd.trans_context = CORBA::string_dup("_qid=5");
    journal->Accepted("A", cd);
  }
  StartRouter();
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return log_.Contains("The outcome of restored transaction 41 waits until A attaches"); }));
  auto& a = NewDsm();
  const int32_t a_id = AttachDsm(a, "A", {{"Other", ""}});
  ASSERT_TRUE(Eventually([&] {
    const auto results = a.CallsOf("NotifyResult");
    return !results.empty() && results.back().result == Nim::endTrans;
  }));
  for (const auto& result : a.CallsOf("NotifyResult")) {
    EXPECT_EQ(result.cd.transID, 41);
    EXPECT_EQ(result.cd.source_id, a_id);
    EXPECT_STREQ(result.cd.trans_context, "_qid=5");
  }
  auto& b = NewDsm();
  AttachDsm(b, "B", {{"User", ""}});
  ASSERT_TRUE(b.WaitForCalls("NotifySEState", 1, 5s));
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("User.cn=held"));
  EXPECT_EQ(b.CallsOf("Update").front().cd.transID, 41);
  // New changes do not take the ids of restored ones.
  EXPECT_EQ(ref_->Notify(-1, User("new")), 42);
  ASSERT_TRUE(b.WaitForCalls("Update", 2, 5s));
  // Dispatched: not restored again.
  StopRouter();
  std::string error;
  auto journal = Journal::Open(home_.File(router_i::kJournalFile), log_, &error);
  ASSERT_TRUE(journal) << error;
  EXPECT_TRUE(journal->Restored().requests.empty());
}

}  // namespace
}  // namespace nim::lumbra::testing
