// The resend queues and the subscription index on their own.
#include <gmock/gmock.h>

#include <mutex>
#include <set>
#include <stdexcept>

#include "router/qmanager.h"
#include "router/request_pump.h"
#include "router/subscription_mgr.h"
#include "router_fixture.h"

namespace nim::lumbra::testing {
namespace {

using nim::test::MakeChange;

TEST(QManagerTest, QueueTakesChangesUpToItsLimitAndLogsTheRefusalWithTheName) {
  RecordingLog log;
  RouterTimings timings = QuickTimings();
  // The loop bound, the kept size and the logged count below rest on this 51, so the test sets it
  // itself and does not lean on QuickTimings.
  timings.queueLimit = 51;
  QManager queues(log, timings);
  for (int i = 1; i <= 51; ++i) {
    Nim::ChangeDescriptor cd = MakeChange({"User.cn=" + std::to_string(i)});
    cd.transID = i;
    ASSERT_TRUE(queues.enqueue("dsm1", cd)) << i;
  }
  Nim::ChangeDescriptor extra = MakeChange({"User.cn=52"});
  extra.transID = 52;
  EXPECT_FALSE(queues.enqueue("dsm1", extra));
  EXPECT_TRUE(log.Contains("Resend queue of DSM dsm1 is full (51 changes): change 52 refused; 1 change refused in "
                           "all, dsm1 needs a full synchronisation"));
  // The refusal total runs on per DSM, so the second refusal reports 2 and the wording changes
  // from "1 change" to "2 changes".
  extra.transID = 53;
  EXPECT_FALSE(queues.enqueue("dsm1", extra));
  EXPECT_TRUE(log.Contains("change 53 refused; 2 changes refused in all"));
  EXPECT_TRUE(queues.needsFullSync("dsm1"));
  EXPECT_EQ(queues.refusedCount("dsm1"), 2u);
  // A full queue turns away the newcomer and does not push out older changes: the last one kept is
  // still 51.
  const auto kept = queues.copyQueue("dsm1");
  ASSERT_EQ(kept.size(), 51u);
  EXPECT_STREQ(kept.back().valStrings[0].in(), "User.cn=51");
  // Names are compared byte for byte.
  EXPECT_FALSE(queues.hasQueuedData("DSM1"));
  EXPECT_FALSE(queues.needsFullSync("DSM1"));
  // The answer tells whether a mark was there to clear, hence true and then false. Clearing also
  // sets the refusal count back to zero.
  EXPECT_TRUE(queues.clearFullSync("dsm1"));
  EXPECT_FALSE(queues.clearFullSync("dsm1"));
  EXPECT_EQ(queues.refusedCount("dsm1"), 0u);
}

// Changes with large values fill a queue by their bytes long before its
// count: each DSM's queue, and all queues together, stay within their byte
// bounds; a refusal names the bound and marks only the DSM it refused; a
// change leaving the queue makes room again.
TEST(QManagerTest, QueuesStayWithinTheirByteBounds) {
  RecordingLog log;
  RouterTimings timings = QuickTimings();
  // High enough that the byte bounds are met long before the count.
  timings.queueLimit = 1000;
  timings.queueBytesLimit = 300 * 1024;
  timings.queuesBytesLimit = 400 * 1024;
  QManager queues(log, timings);
  // 102400 bytes, and the attribute names come on top. Two changes fit into dsm1's 307200 bytes,
  // but a third brings the sum just above 3 * 102400 = 307200 and is refused.
  const std::string photo(100 * 1024, 'p');
  auto change = [&](int id) {
    Nim::ChangeDescriptor cd = MakeChange({"User.cn=" + std::to_string(id), "User.photo=" + photo});
    cd.transID = id;
    return cd;
  };
  // Runs on across both DSMs and counts refused changes too: dsm1 takes 1 and 2 and is refused 3,
  // dsm2 takes 4 and is refused 5.
  int id = 0;
  int taken = 0;
  while (queues.enqueue("dsm1", change(++id))) ++taken;
  EXPECT_EQ(taken, 2);
  EXPECT_LE(queues.queuedBytes("dsm1"), timings.queueBytesLimit);
  EXPECT_TRUE(log.Contains("Resend queue of DSM dsm1 is full (307200 bytes): change 3 refused"));
  EXPECT_TRUE(queues.needsFullSync("dsm1"));
  // A second DSM meets the bound of all queues first.
  taken = 0;
  while (queues.enqueue("dsm2", change(++id))) ++taken;
  // dsm1 still holds two changes, so a second one for dsm2 would be the fourth overall, just above
  // 409600 bytes, although dsm2's own queue would be well below its 307200.
  EXPECT_EQ(taken, 1);
  EXPECT_LE(queues.queuedBytes(), timings.queuesBytesLimit);
  EXPECT_TRUE(log.Contains("Resend queue of DSM dsm2 is full (409600 bytes of all resend queues)"));
  EXPECT_EQ(queues.refusedCount("dsm1"), 1u);
  // Room again once a queue goes.
  queues.removeQueue("dsm1");
  EXPECT_LT(queues.queuedBytes(), 300 * 1024u);
  EXPECT_TRUE(queues.enqueue("dsm2", change(++id)));
}

TEST(QManagerTest, EmptyQueueMeansExpectedBackAndGoesAtTheNextQuestion) {
  RecordingLog log;
  QManager queues(log, QuickTimings());
  EXPECT_FALSE(queues.hasQueue("a"));
  queues.createQueue("a");
  EXPECT_TRUE(queues.hasQueue("a"));
  // Asking this drops the empty queue as a side effect, so hasQueue answers true before it and
  // false after it. The order of these lines matters.
  EXPECT_FALSE(queues.hasQueuedData("a"));
  EXPECT_FALSE(queues.hasQueue("a"));
  // No queue of this name is left here, so enqueue has to make one itself.
  queues.enqueue("a", MakeChange({"User.cn=1"}));
  queues.createQueue("a");  // keeps what is queued
  EXPECT_TRUE(queues.hasQueuedData("a"));
  queues.removeQueue("a");
  EXPECT_TRUE(queues.copyQueue("a").empty());
}

// Tests the index without a router or an ORB: registrations are built by hand and handed to a
// SubscriptionMgr that is new for each test.
class SubscriptionTest : public ::testing::Test {
 protected:
  SubscriptionTest() : subs_(LoadLexer()) {}
  static Lexer LoadLexer() {
    CIniConfig config(GoodConfigLines(), "GLOBAL");
    std::string reason;
    auto lexer = Lexer::FromConfig(config, &reason);
    // ASSERT_TRUE cannot be used in a function that returns a value. A failed load is recorded
    // here, and an empty Lexer lets the constructor finish.
    EXPECT_TRUE(lexer) << reason;
    return lexer ? *lexer : Lexer();
  }
  static RegistrationPtr Registration(int32_t id, std::vector<SubscriptionEntry> entries) {
    auto r = std::make_shared<DSMRegistration>();
    r->id = id;
    r->name = "dsm" + std::to_string(id);
    r->subscriptions = std::move(entries);
    return r;
  }
  SubscriptionMgr subs_;
};

TEST_F(SubscriptionTest, WithoutAnySubscriptionEveryDsmTakesEveryChange) {
  RegistrationPtr a = Registration(1, {});
  subs_.addSubscriber(*a);
  const auto cd = MakeChange({"Phone.ext=1"});
  EXPECT_TRUE(subs_.isSubscribed(*a, "Phone", cd));
  EXPECT_TRUE(subs_.matchConstraints(*a, cd, "Phone"));
  // Registration 2 was never added to subs_, so this question can be put before a DSM is indexed.
  EXPECT_TRUE(subs_.wouldBeSubscribed(*Registration(2, {}), "Phone", cd));
}

TEST_F(SubscriptionTest, TypesMatchWithoutCaseAndFalsePiecesExclude) {
  // The constraint is taken in pieces split at "|". With dept 10 the EQ piece holds and the bare
  // word does not exclude, so the change is wanted; with dept 11 the one false piece is enough to
  // refuse it.
  RegistrationPtr a = Registration(1, {{"user", "EQ(User.dept,'10')|master"}});
  // An empty constraint and "*" both let every change of the type through in the cases below.
  RegistrationPtr b = Registration(2, {{"USER", ""}, {"Phone", "*"}});
  RegistrationPtr c = Registration(3, {{"User", "a||EQ(User.dept,'11')|"}});
  for (const auto& r : {a, b, c}) subs_.addSubscriber(*r);
  struct Case {
    const DSMRegistration* dsm;
    std::vector<std::string> lines;
    std::string type;
    bool wanted;
  };
  // The last two rows are the counterpart of the test before: once a DSM lists a type, types it
  // did not list no longer reach it.
  const std::vector<Case> cases = {
      {a.get(), {"User.cn=x", "User.dept=10"}, "User", true},
      {a.get(), {"User.cn=x", "User.dept=11"}, "User", false},
      {b.get(), {"User.cn=x", "User.dept=11"}, "uSeR", true},
      {b.get(), {"Phone.ext=1"}, "PHONE", true},
      {c.get(), {"User.cn=x", "User.dept=10"}, "User", false},
      {c.get(), {"User.cn=x", "User.dept=11"}, "User", true},
      {a.get(), {"Phone.ext=1"}, "Phone", false},
      {a.get(), {"Group.cn=g"}, "Group", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subs_.isSubscribed(*c.dsm, c.type, MakeChange(c.lines)), c.wanted)
        << c.dsm->id << " " << c.lines[0];
  }
  subs_.removeSubscriber(*b);
  // The entries in b itself still name USER, so the refusal comes from the index and not from the
  // registration passed in.
  EXPECT_FALSE(subs_.isSubscribed(*b, "User", MakeChange({"User.cn=x"})));
  // Only b listed Phone, yet the type stays known after b is removed.
  EXPECT_TRUE(subs_.hasType("Phone"));
}

TEST_F(SubscriptionTest, LaterEntryOfATypeGivesTheConstraint) {
  // The two entries differ only in case and so count as one type. Dept 11 fails the first
  // constraint and passes because the later, empty one replaced it.
  RegistrationPtr a = Registration(1, {{"User", "EQ(User.dept,'10')"}, {"USER", ""}});
  subs_.addSubscriber(*a);
  EXPECT_TRUE(subs_.isSubscribed(*a, "User", MakeChange({"User.dept=11"})));
  // Lines are split at their first "=", a line without one is skipped, and the first value of a
  // repeated name stays: "a=b=c" gives a the value "b=c", and "a=b=d" changes nothing.
  EXPECT_EQ(SubscriptionMgr::ConstraintAttributes(MakeChange({"a=b=c", "novalue", "a=b=d"}).valStrings),
            (std::map<std::string, std::string>{{"a", "b=c"}}));
}

}  // namespace
}  // namespace nim::lumbra::testing

namespace nim::lumbra::testing {
namespace {

// Records what the pump hands it; optionally slow or raising.
struct DispatchRecorder {
  // Guards seen, active and most_active. The delay in work is not guarded and has to be set before
  // the pump starts.
  std::mutex mutex;
  std::vector<std::pair<int32_t, std::chrono::steady_clock::time_point>> seen;
  int active = 0;
  int most_active = 0;
  std::chrono::milliseconds work{0};

  // The function returned points back to this recorder, so the recorder must outlive the pump; the
  // tests declare it first.
  RequestPump::Dispatch Function() {
    return [this](std::unique_ptr<PropagatorRequest> request) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        most_active = std::max(most_active, ++active);
        seen.emplace_back(request->cd.transID, std::chrono::steady_clock::now());
      }
      // Sleeps without the mutex, so that an overlapping dispatch could get in and raise
      // most_active, and Count() is not held up.
      std::this_thread::sleep_for(work);
      {
        std::lock_guard<std::mutex> hold(mutex);
        --active;
      }
      // Raised after active has been lowered; otherwise the next dispatch would count as a second
      // one running at the same time.
      if (request->cd.transID == 2) throw std::runtime_error("faulty transaction");
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mutex);
    return seen.size();
  }
};

std::unique_ptr<PropagatorRequest> Request(int32_t id) {
  auto request = std::make_unique<PropagatorRequest>();
  request->cd.transID = id;
  return request;
}

TEST(RequestPumpTest, DispatchesOneAtATimeInOrderWithItsPauseBetween) {
  RouterTimings timings = UnpacedTimings();
  timings.afterRequest = 40ms;
  DispatchRecorder recorder;
  RequestPump pump(recorder.Function(), timings);
  pump.Start();
  for (int32_t id = 1; id <= 4; ++id) pump.Enqueue(Request(id));
  // A null request must not get as far as the recorder, which dereferences what it is given.
  pump.Enqueue(nullptr);
  ASSERT_TRUE(Eventually([&] { return recorder.Count() == 4; }));
  // Stopped before the recorder's mutex is taken, because a dispatch allowed to finish still needs
  // that mutex for its last step.
  pump.Stop();
  std::lock_guard<std::mutex> hold(recorder.mutex);
  EXPECT_EQ(recorder.most_active, 1);
  for (size_t i = 0; i < recorder.seen.size(); ++i) {
    EXPECT_EQ(recorder.seen[i].first, static_cast<int32_t>(i + 1));
    // The raising second transaction did not end the pump.
    if (i > 0) {
      // Times are taken as a dispatch begins, so the gap covers the work, here none, and the pause
      // of 40 ms after it.
      EXPECT_GE(recorder.seen[i].second - recorder.seen[i - 1].second, timings.afterRequest);
    }
  }
}

TEST(RequestPumpTest, StopLetsTheRunningDispatchFinishAndDropsTheRest) {
  DispatchRecorder recorder;
  recorder.work = 150ms;
  RequestPump pump(recorder.Function(), UnpacedTimings());
  pump.Start();
  for (int32_t id = 1; id <= 3; ++id) pump.Enqueue(Request(id));
  // The recorder counts a request before it sleeps, so a count of 1 means the first is still
  // running, for up to 150 ms, while 2 and 3 wait.
  ASSERT_TRUE(Eventually([&] { return recorder.Count() == 1; }));
  pump.Stop();
  EXPECT_EQ(recorder.Count(), 1u);
  EXPECT_EQ(pump.Queued(), 0u);
  pump.Enqueue(Request(9));
  EXPECT_EQ(pump.Queued(), 0u);
}

// Requests held back under a key wait beside the queue while the others
// go on; released, or at their retry time, they go first, in the order
// they were held, before anything queued meanwhile.
TEST(RequestPumpTest, HeldRequestsWaitAsideAndComeBackFirstInTheirOrder) {
  std::mutex mutex;
  std::vector<int32_t> seen;
  // Ids held back once already. The insert succeeds on the first pass only, so a request that
  // comes back is let through instead of being held forever.
  std::set<int32_t> held;
  RequestPump* pump = nullptr;
  auto dispatch = [&](std::unique_ptr<PropagatorRequest> request) {
    const int32_t id = request->cd.transID;
    {
      std::lock_guard<std::mutex> hold(mutex);
      seen.push_back(id);
    }
    // 10 and 11 wait for "M" the first time, 40 for a retry time.
    if ((id == 10 || id == 11 || id == 40) && held.insert(id).second) {
      // With time_point::max() no retry time ever comes, so 10 and 11 return through Release
      // alone, while 40 returns by time alone.
      const auto retryAt = id == 40 ? std::chrono::steady_clock::now() + 50ms
                                    : std::chrono::steady_clock::time_point::max();
      pump->Hold(id == 40 ? "R" : "M", std::move(request), retryAt);
    }
  };
  RequestPump requests(dispatch, UnpacedTimings());
  // The dispatch function has to exist before the pump that takes it, so it reaches the pump
  // through this pointer, set before Start.
  pump = &requests;
  requests.Start();
  auto count = [&] {
    std::lock_guard<std::mutex> hold(mutex);
    return seen.size();
  };
  for (int32_t id : {10, 20, 11, 21}) requests.Enqueue(Request(id));
  // Dispatches run one at a time, so once 21 is recorded the holds of 10 and 11 are complete and
  // can be checked.
  ASSERT_TRUE(Eventually([&] { return count() == 4; }));
  EXPECT_TRUE(requests.Holds("M"));
  EXPECT_EQ(requests.Held(), 2u);
  requests.Release("M");
  requests.Enqueue(Request(30));
  ASSERT_TRUE(Eventually([&] { return count() == 7; }));
  EXPECT_FALSE(requests.Holds("M"));
  requests.Enqueue(Request(40));
  ASSERT_TRUE(Eventually([&] { return count() == 9; }));
  requests.Stop();
  std::lock_guard<std::mutex> hold(mutex);
  // First pass 10, 20, 11, 21; then the released 10 and 11 ahead of 30; then 40 twice, once held
  // and once at its retry time.
  EXPECT_THAT(seen, ::testing::ElementsAre(10, 20, 11, 21, 10, 11, 30, 40, 40));
}

}  // namespace
}  // namespace nim::lumbra::testing
