#include "publisher/xrz_adapter_i.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "process/thread_id.h"

#include "publisher/confirmed_update.h"
#include "publisher/publisher_settings.h"
#include "publisher/registration_refusal.h"
#include "support/recording_adapter_cb.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"
#include "support/this_process.h"

namespace nim::pastrel {
namespace {

using namespace std::chrono;
using test::RecordingAdapterCB;
using Lines = std::vector<std::string>;

// Shortened pacing; the send bound stays long enough for a loaded machine.
const PublishTimings kShort{milliseconds(50), milliseconds(10), milliseconds(1000)};
// No redelivery pass wakes while the test runs (destruction ends it at once).
const PublishTimings kNoPass{seconds(600), milliseconds(10), milliseconds(1000)};

Lines Change(int n, const std::string& type = "User") {
  return {type + ".cn=Ann" + std::to_string(n), "12/10/26 15:37:50", "admin"};
}

XRZData Types(const Lines& entries) {
  XRZData data;
  data.length(static_cast<CORBA::ULong>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) data[static_cast<CORBA::ULong>(i)] = entries[i].c_str();
  return data;
}

// A recording subscriber with its reference.
struct Subscriber {
  Subscriber() : ref(servant.Activate()) {}
  ~Subscriber() {
    // A call given up on may still run in the servant: it goes only once
    // no call runs.
    WaitForCallsToEnd(steady_clock::now() + seconds(10));
    PortableServer::ObjectId_var id = test::RootPoa()->servant_to_id(&servant);
    test::RootPoa()->deactivate_object(id);
  }
  RecordingAdapterCB servant;
  xrz::AdapterCB_var ref;
};

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first call on a new connection is bounded by the connect time-out,
    // not the call time-out: the publishing DSM sets it to its send bound.
    test::TestOrb({"-ORBendPoint", "giop:tcp:127.0.0.1:", "-ORBclientConnectTimeOutPeriod", "1000"});
    Settings().SetQueueLimit(PublisherSettings::kDefaultQueueLimit);
    Settings().SetPublishXML(false);
  }
  void TearDown() override { Settings().SetQueueLimit(PublisherSettings::kDefaultQueueLimit); }

  // Polls until the name's pending list holds n changes.
  static bool WaitForPending(XRZAdapter_i& adapter, const std::string& name, size_t n, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (adapter.Queue().GetPending(name).size() != n) {
      if (steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }
};

// Ids start at 1 and only grow within a run, so a late release of a freed
// id releases nothing of a newer registration; every release is logged.
TEST_F(AdapterTest, IdsOnlyGrowAndALateReleaseReleasesNothingNewer) {
  testing::internal::CaptureStderr();
  Subscriber s;
  XRZAdapter_i adapter(kShort);
  EXPECT_EQ(adapter.RegisterCallback(s.ref, Types({"User", "Group=EQ(Group.cn,'x')"}), "a"), 1);
  const std::string attached = testing::internal::GetCapturedStderr();
  EXPECT_EQ(attached, "Attaching subscriber: 1\nSubscribing to: \n\nUser\nGroup=EQ(Group.cn,'x')\n\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(adapter.RegisterCallback(s.ref, Types({"User"}), "b"), 2);
  EXPECT_EQ(adapter.RegisterCallback(s.ref, Types({"User"}), "c"), 3);
  adapter.ReleaseCallback(3, false);
  EXPECT_EQ(adapter.NextId(), 4);
  EXPECT_EQ(adapter.RegisterCallback(s.ref, Types({"User"}), "d"), 4);
  // Again under a name: one record, the newer, with a new id.
  EXPECT_EQ(adapter.RegisterCallback(s.ref, Types({"User"}), "a"), 5);
  auto records = adapter.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.back().id, 5);
  EXPECT_EQ(records.back().name, "a");
  const std::string before = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  // The retried release of 3 and the one of the replaced record's id 1
  // release nothing.
  adapter.ReleaseCallback(3, false);
  adapter.ReleaseCallback(1, false);
  EXPECT_EQ(adapter.Records().size(), 3u);
  for (const auto& r : adapter.Records()) adapter.ReleaseCallback(r.id, false);
  EXPECT_EQ(adapter.RegisterCallback(s.ref, Types({}), nullptr), 6);
  EXPECT_EQ(adapter.Records().front().name, "unknown");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(before, testing::HasSubstr("Released subscriber c (id 3).\n"));
  EXPECT_THAT(log, testing::HasSubstr("Release of registration 3: no such registration, nothing released.\n"));
  EXPECT_THAT(log, testing::HasSubstr("Release of registration 1: no such registration"));
  EXPECT_THAT(log, testing::HasSubstr("Released subscriber d (id 4).\n"));
  EXPECT_THAT(log, testing::HasSubstr("Released subscriber a (id 5).\n"));
}

// A new adapter over the same id file starts above every id the earlier
// one may have handed out; a file that holds no reservation is refused
// rather than guessed at.
TEST_F(AdapterTest, IdsStartAboveThoseOfAnEarlierRun) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("pastrel_ids_" + std::to_string(nim::process::CurrentProcessId()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string path = (folder / RegistrationIds::kFileName).string();
  Subscriber s;
  testing::internal::CaptureStderr();
  CORBA::Long last = 0;
  for (int run = 0; run < 3; ++run) {
    RegistrationIds ids(path);
    std::string error;
    ASSERT_TRUE(ids.Load(&error)) << error;
    XRZAdapter_i adapter(kNoPass, std::move(ids));
    const CORBA::Long first = adapter.RegisterCallback(s.ref, Types({"User"}), "a");
    if (run == 0) {
      EXPECT_EQ(first, 1);
    } else {
      EXPECT_GT(first, last);
    }
    last = adapter.RegisterCallback(s.ref, Types({"User"}), "a");
    EXPECT_EQ(last, first + 1);
  }
  testing::internal::GetCapturedStderr();
  for (const char* text : {"", "reserved=", "reserved=x", "reserved=-4", "12"}) {
    SCOPED_TRACE(text);
    std::ofstream(path, std::ios::trunc) << text;
    RegistrationIds ids(path);
    std::string error;
    EXPECT_FALSE(ids.Load(&error));
    EXPECT_THAT(error, testing::HasSubstr(path));
  }
  std::filesystem::remove_all(folder);
}

TEST_F(AdapterTest, ConcurrentRegistrationsGetDistinctIds) {
  Subscriber s;
  XRZAdapter_i adapter(kShort);
  testing::internal::CaptureStderr();
  std::vector<CORBA::Long> ids(16);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      ids[i] = adapter.RegisterCallback(s.ref, Types({"User"}), ("client" + std::to_string(i)).c_str());
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::set<CORBA::Long>(ids.begin(), ids.end()).size(), 16u);
  EXPECT_EQ(adapter.Records().size(), 16u);
}

TEST_F(AdapterTest, ReleaseKeepsOrRemoves) {
  Subscriber s;
  testing::internal::CaptureStderr();
  XRZAdapter_i adapter(kShort);
  const CORBA::Long id = adapter.RegisterCallback(s.ref, Types({"User"}), "a");
  testing::internal::GetCapturedStderr();
  adapter.ReleaseCallback(id, true);
  adapter.ReleaseCallback(id + 7, false);
  ASSERT_EQ(adapter.Records().size(), 1u);
  adapter.Publish(Change(1));
  ASSERT_TRUE(adapter.Flush(seconds(10)));
  EXPECT_EQ(s.servant.Updates(), std::vector<Lines>{Change(1)});
  adapter.ReleaseCallback(id, false);
  EXPECT_TRUE(adapter.Records().empty());
  adapter.Publish(Change(2));
  ASSERT_TRUE(adapter.Flush(seconds(10)));
  EXPECT_EQ(s.servant.Updates().size(), 1u);
}

TEST_F(AdapterTest, LiveFilteredAndUnreachableSubscribers) {
  Subscriber live, filtered, failing;
  failing.servant.FailFrom(1);
  xrz::AdapterCB_var unreachable = test::UnreachableAdapterCB();
  testing::internal::CaptureStderr();
  XRZAdapter_i adapter(kNoPass);
  adapter.RegisterCallback(live.ref, Types({"user=EQ(User.cn,'Ann1')|NOTEQ(User.sn,'x')"}), "live");
  adapter.RegisterCallback(filtered.ref, Types({"User=EQ(User.cn,'Bob')", "User"}), "filtered");
  adapter.RegisterCallback(unreachable, Types({"User"}), "unreachable");
  adapter.RegisterCallback(failing.ref, Types({"User"}), "failing");
  testing::internal::GetCapturedStderr();

  testing::internal::CaptureStderr();
  adapter.Publish(Change(1));
  ASSERT_TRUE(adapter.Flush(seconds(10)));
  const std::string first = testing::internal::GetCapturedStderr();
  // The failed sends are described: the unreachable one's transport error,
  // and the raising servant's exception with its subscriber and count.
  EXPECT_THAT(first, testing::HasSubstr("TRANSIENT"));
  EXPECT_THAT(first, testing::HasSubstr("Subscriber failing (id 4) raised for the change \"User.cn=Ann1\" (type User, "
                                        "user \"admin\", taken at 12/10/26 15:37:50): NO_RESOURCES"));
  EXPECT_THAT(first, testing::HasSubstr("delivered with an error (1 change so far)"));

  EXPECT_EQ(live.servant.Updates(), std::vector<Lines>{Change(1)});
  EXPECT_TRUE(filtered.servant.Calls().empty());
  EXPECT_TRUE(adapter.Queue().GetPending("filtered").empty());
  EXPECT_EQ(adapter.Queue().GetPending("unreachable"), std::vector<Lines>{Change(1)});

  // Further raises are told as a count, at most once a minute, and when
  // the subscriber goes.
  testing::internal::CaptureStderr();
  adapter.Publish(Change(2));
  adapter.Publish(Change(3));
  ASSERT_TRUE(adapter.Flush(seconds(10)));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(testing::HasSubstr("raised")));
  // The unreachable one is queued from then on, in order, with no further
  // send; the one that answers, if with an exception, gets every change.
  EXPECT_EQ(adapter.Queue().GetPending("unreachable"), (std::vector<Lines>{Change(1), Change(2), Change(3)}));
  EXPECT_TRUE(adapter.Queue().GetPending("failing").empty());
  EXPECT_EQ(failing.servant.Attempts(), 3);
  // The live filter refuses changes 2 and 3 (cn is not Ann1).
  EXPECT_EQ(live.servant.Updates().size(), 1u);
  for (const auto& r : adapter.Records()) EXPECT_EQ(r.queued, r.name == "unreachable") << r.name;
  // A change no filter accepts is neither sent nor queued.
  adapter.Publish(Change(4, "Phone"));
  ASSERT_TRUE(adapter.Flush(seconds(10)));
  EXPECT_EQ(adapter.Queue().GetPending("unreachable").size(), 3u);
  testing::internal::CaptureStderr();
  adapter.ReleaseCallback(4, false);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("Subscriber failing (id 4) raised for 2 changes, the last the change "
                                 "\"User.cn=Ann3\" (type User, user \"admin\", taken at 12/10/26 15:37:50): "
                                 "NO_RESOURCES"));
}

// Only the subscriber's own code, run and raising, decides that a change
// is delivered with an error. An answer saying the request did not run is
// a failed delivery: the change is sent again, and one that fails every
// time while the subscriber answers is dropped after a few tries, with a
// line, instead of holding the later ones for good.
TEST_F(AdapterTest, ACallbackThatDidNotRunIsAFailedDeliveryNotAVerdict) {
  struct Case {
    const char* what;
    std::function<void(RecordingAdapterCB&)> arrange;
    std::vector<Lines> received;
    const char* told;
  };
  const std::vector<Case> cases = {
      {"an ORB that refuses the second change once",
       [](RecordingAdapterCB& s) { s.NotRunAt(2); },
       {Change(1), Change(2), Change(3), Change(4)},
       "Delivery to subscriber sub (id 1) failed: MARSHAL"},
      {"a callback that raises TRANSIENT for the second change every time",
       [](RecordingAdapterCB& s) { s.RefuseChange("User.cn=Ann2"); },
       {Change(1), Change(3), Change(4)},
       "Dropped 1 change for subscriber sub: the change \"User.cn=Ann2\" (type User, user \"admin\", taken at "
       "12/10/26 15:37:50), which failed "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Subscriber s;
    c.arrange(s.servant);
    PublishTimings timings = kShort;
    timings.retry_first = milliseconds(20);
    timings.retry_most = milliseconds(40);
    std::string told;
    testing::internal::CaptureStderr();
    {
      XRZAdapter_i adapter(timings);
      adapter.RegisterCallback(s.ref, Types({"User"}), "sub");
      for (int i = 1; i <= 4; ++i) adapter.Publish(Change(i));
      ASSERT_TRUE(s.servant.WaitForCalls(c.received.size(), seconds(20)));
      EXPECT_TRUE(WaitForPending(adapter, "sub", 0, seconds(10)));
      ASSERT_TRUE(adapter.Flush(seconds(10)));
      // Told while the subscriber is still registered, not at its release.
      told = testing::internal::GetCapturedStderr();
      testing::internal::CaptureStderr();
      adapter.ReleaseCallback(1, false);
    }
    const std::string log = told + testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.servant.Updates(), c.received);
    EXPECT_THAT(told, testing::HasSubstr(c.told));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("raised")));
  }
}

// A live subscriber whose callback raises TRANSIENT for a while (its own
// store restarting) while many more changes are published than its pending
// list would hold: its changes wait in its outbox and every one arrives,
// in order, once; nothing is dropped.
TEST_F(AdapterTest, ALiveSubscriberWhoseCallbackFailsForAWhileLosesNothing) {
  Subscriber s;
  PublishTimings timings = kShort;
  timings.retry_first = milliseconds(20);
  timings.retry_most = seconds(5);
  testing::internal::CaptureStderr();
  std::vector<Lines> published;
  {
    XRZAdapter_i adapter(timings);
    adapter.RegisterCallback(s.ref, Types({"User"}), "sub");
    for (int i = 1; i <= 5; ++i) {
      published.push_back(Change(i));
      ASSERT_TRUE(adapter.Publish(published.back()));
    }
    ASSERT_TRUE(s.servant.WaitForCalls(5, seconds(20)));
    const int before = s.servant.Attempts();
    s.servant.UnavailableFrom(before + 1);
    for (int i = 6; i <= 200; ++i) {
      published.push_back(Change(i));
      ASSERT_TRUE(adapter.Publish(published.back()));
    }
    // Three failed tries, then its store is back.
    const auto deadline = steady_clock::now() + seconds(20);
    while (s.servant.Attempts() < before + 3 && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    s.servant.UnavailableFrom(0);
    ASSERT_TRUE(s.servant.WaitForCalls(200, seconds(30)));
    ASSERT_TRUE(adapter.Flush(seconds(10)));
    adapter.ReleaseCallback(1, false);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.servant.Updates(), published);
  EXPECT_THAT(log, testing::HasSubstr("the change stays first in its outbox"));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("ropped")));
}

// A live but slow subscriber whose outbox is full: the count of what is
// dropped is told while it happens, not only when the subscriber goes.
TEST_F(AdapterTest, DropsAreCountedAndToldWhileTheyHappen) {
  Subscriber slow;
  slow.servant.SetDelay(milliseconds(500));
  PublishTimings timings = kShort;
  timings.retry_most = milliseconds(1);
  testing::internal::CaptureStderr();
  XRZAdapter_i adapter(timings);
  adapter.RegisterCallback(slow.ref, Types({"User"}), "slow");
  const int published = static_cast<int>(XRZAdapter_i::kOutboxLimit) + 2000;
  for (int i = 1; i <= published; ++i) adapter.Publish(Change(i));
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_THAT(told, testing::HasSubstr("Subscriber slow: changes are dropped as its outbox was full."));
  EXPECT_THAT(told, testing::HasSubstr(" changes for subscriber slow: its outbox was full."));
  size_t starts = 0;
  for (size_t at = told.find("changes are dropped as"); at != std::string::npos;
       at = told.find("changes are dropped as", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u) << "told once as they start, then as counts";
}

// A callback that runs longer than the answer bound, in a process that
// answers meanwhile, is waited for: the next change goes only once it has
// returned, and nothing waits or is sent twice.
TEST_F(AdapterTest, ASlowCallbackIsWaitedForAndNeverOvertaken) {
  Subscriber slow;
  slow.servant.SetDelay(milliseconds(700));
  PublishTimings timings = kShort;
  timings.answer_bound = milliseconds(250);
  testing::internal::CaptureStderr();
  XRZAdapter_i adapter(timings);
  adapter.RegisterCallback(slow.ref, Types({"User"}), "slow");
  for (int i = 1; i <= 3; ++i) adapter.Publish(Change(i));
  ASSERT_TRUE(slow.servant.WaitForCalls(3, seconds(20)));
  ASSERT_TRUE(adapter.Flush(seconds(10)));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(slow.servant.Updates(), (std::vector<Lines>{Change(1), Change(2), Change(3)}));
  const auto calls = slow.servant.Calls();
  // Each call is recorded as its callback returns: one returning less
  // than a callback's length after the one before would have overlapped.
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].at - calls[i - 1].at, milliseconds(690)) << i;
  EXPECT_THAT(log, testing::HasSubstr("took longer than 250 ms to confirm a change"));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("failed")));
  EXPECT_TRUE(adapter.Queue().GetPending("slow").empty());
  EXPECT_EQ(slow.servant.Attempts(), 3);
}

// A subscriber released while its callback runs a change: the release
// does not leave a delivery thread waiting for the callback, and once the
// callback has returned the change counts as delivered, also for a later
// run over the same journal.
TEST_F(AdapterTest, AChangeAnsweredAfterItsSubscriberWasReleasedCountsAsDelivered) {
  test::TempDir folder("adapter-journal");
  Subscriber slow;
  PublishTimings timings = kNoPass;
  timings.answer_bound = milliseconds(250);
  testing::internal::CaptureStderr();
  {
    XRZAdapter_i adapter(timings);
    std::string error;
    ASSERT_TRUE(adapter.OpenJournal(std::make_unique<AcceptedJournal>(folder.File("Pastrel.accepted")), &error))
        << error;
    const CORBA::Long id = adapter.RegisterCallback(slow.ref, Types({"User"}), "slow");
    // Answered once: from now on its callback is waited for.
    adapter.Publish(Change(1));
    ASSERT_TRUE(slow.servant.WaitForCalls(1, seconds(10)));
    slow.servant.SetDelay(milliseconds(1500));
    adapter.Publish(Change(2));
    const auto deadline = steady_clock::now() + seconds(10);
    while (slow.servant.Attempts() < 2 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(slow.servant.Attempts(), 2);
    adapter.ReleaseCallback(id, false);
    ASSERT_TRUE(slow.servant.WaitForCalls(2, seconds(10)));
    adapter.Shutdown();
  }
  XRZAdapter_i again(timings);
  std::string error;
  ASSERT_TRUE(again.OpenJournal(std::make_unique<AcceptedJournal>(folder.File("Pastrel.accepted")), &error)) << error;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, testing::HasSubstr("was replaced or released while its callback ran a change"));
  EXPECT_TRUE(again.Queue().GetPending("slow").empty()) << log;
}

// Subscribers not known to answer, however many, fill only the places of
// their own kind: one that answered is served beside them at once.
TEST_F(AdapterTest, SubscribersNotKnownToAnswerDoNotTakeTheLiveOnesPlaces) {
  Subscriber live;
  testing::internal::CaptureStderr();
  XRZAdapter_i adapter(kNoPass);
  adapter.RegisterCallback(live.ref, Types({"User"}), "live");
  adapter.Publish(Change(1));
  ASSERT_TRUE(live.servant.WaitForCalls(1, seconds(10)));
  ASSERT_TRUE(adapter.Flush(seconds(10)));
  // Twice as many new subscribers on this connection as it may have
  // served, each holding its place until the test lets it go.
  std::vector<std::unique_ptr<Subscriber>> slow;
  for (int i = 0; i < 2 * XRZAdapter_i::kServedPerPeer; ++i) {
    slow.push_back(std::make_unique<Subscriber>());
    slow.back()->servant.Hold(true);
    adapter.RegisterCallback(slow.back()->ref, Types({"Phone"}), ("new" + std::to_string(i)).c_str());
  }
  struct LetGo {
    std::vector<std::unique_ptr<Subscriber>>& slow;
    ~LetGo() {
      for (const auto& s : slow) s->servant.Hold(false);
    }
  } let_go{slow};
  adapter.Publish(Change(2, "Phone"));
  const auto deadline = steady_clock::now() + seconds(10);
  auto started = [&] {
    int attempts = 0;
    for (const auto& s : slow) attempts += s->servant.Attempts();
    return attempts;
  };
  while (started() < XRZAdapter_i::kServedPerPeer && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(started(), XRZAdapter_i::kServedPerPeer) << "the new ones hold their connection's places";
  // The live one's change arrives while every new one still holds its
  // place: it did not wait for any of them (held for as long as the test
  // lasts, they would hold it to the guard's end).
  adapter.Publish(Change(3));
  ASSERT_TRUE(live.servant.WaitForCalls(2, seconds(60)));
  EXPECT_EQ(started(), XRZAdapter_i::kServedPerPeer);
  for (const auto& s : slow) EXPECT_TRUE(s->servant.Updates().empty());
  for (const auto& s : slow) s->servant.Hold(false);
  ASSERT_TRUE(adapter.Flush(seconds(20)));
  for (const auto& s : slow) EXPECT_EQ(s->servant.Updates().size(), 1u);
  testing::internal::GetCapturedStderr();
}

// A name longer than a registration may bring is refused, and the line
// that says so does not carry it whole.
TEST_F(AdapterTest, ALongNameIsRefused) {
  Subscriber s;
  testing::internal::CaptureStderr();
  XRZAdapter_i adapter(kNoPass);
  const std::string name(1536 * 1024, 'n');
  EXPECT_THROW(adapter.RegisterCallback(s.ref, Types({"User"}), name.c_str()), CORBA::BAD_PARAM);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, testing::HasSubstr("refused: its name is 1572864 bytes, more than 1024."));
  EXPECT_LT(log.size(), 400u);
  EXPECT_TRUE(adapter.Records().empty());
  testing::internal::CaptureStderr();
  EXPECT_EQ(adapter.RegisterCallback(s.ref, Types({"User"}), std::string(1024, 'n').c_str()), 1);
  testing::internal::GetCapturedStderr();
}

TEST_F(AdapterTest, PendingListIsBounded) {
  for (int32_t limit : {PublisherSettings::kDefaultQueueLimit, 0}) {
    SCOPED_TRACE(limit);
    Settings().SetQueueLimit(limit);
    xrz::AdapterCB_var unreachable = test::UnreachableAdapterCB();
    testing::internal::CaptureStderr();
    XRZAdapter_i adapter(kNoPass);
    adapter.RegisterCallback(unreachable, Types({"User"}), "gone");
    const int kept = limit + 1;
    for (int i = 1; i <= kept; ++i) adapter.Publish(Change(i));
    ASSERT_TRUE(adapter.Flush(seconds(10)));
    testing::internal::GetCapturedStderr();
    // Drops are told once as they start and then as a count, not a line
    // each.
    testing::internal::CaptureStderr();
    for (int i = kept + 1; i <= kept + 3; ++i) adapter.Publish(Change(i));
    ASSERT_TRUE(adapter.Flush(seconds(10)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Subscriber gone: changes are dropped as its pending list was full.\n");
    const auto pending = adapter.Queue().GetPending("gone");
    ASSERT_EQ(pending.size(), static_cast<size_t>(kept));
    EXPECT_EQ(pending.front(), Change(1));
    EXPECT_EQ(pending.back(), Change(kept));
    testing::internal::CaptureStderr();
    adapter.ReleaseCallback(1, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Released subscriber gone (id 1).\nDropped 3 changes for subscriber gone: its pending list was full.\n");
  }
}

// The waiting changes go 2 s after the registration, then each as soon as
// the one before is confirmed: the pause between changes and the first
// retry are made an hour here, so the later changes arriving at all shows
// that neither was waited for.
TEST_F(AdapterTest, RedeliveryAtTheRealPacing) {
  Subscriber back;
  xrz::AdapterCB_var unreachable = test::UnreachableAdapterCB();
  testing::internal::CaptureStderr();
  PublishTimings timings;  // the real 2000 ms before the pass
  timings.after_change = timings.retry_first = timings.retry_most = std::chrono::hours(1);
  XRZAdapter_i adapter(timings);
  adapter.RegisterCallback(unreachable, Types({"User"}), "sub");
  for (int i = 1; i <= 3; ++i) adapter.Publish(Change(i));
  ASSERT_TRUE(adapter.Flush(seconds(10)));
  ASSERT_EQ(adapter.Queue().GetPending("sub").size(), 3u);

  const auto registered = steady_clock::now();
  adapter.RegisterCallback(back.ref, Types({"User"}), "sub");
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(adapter.Records().size(), 1u);
  ASSERT_TRUE(back.servant.WaitForCalls(3, seconds(60)));
  const auto calls = back.servant.Calls();
  EXPECT_EQ(back.servant.Updates(), (std::vector<Lines>{Change(1), Change(2), Change(3)}));
  EXPECT_GE(calls[0].at - registered, milliseconds(1950));
  EXPECT_TRUE(WaitForPending(adapter, "sub", 0, seconds(10)));
}

// During redelivery, a change the callback raises for counts as delivered
// and the next goes on; a subscriber that stops answering keeps the rest,
// in order, for its next registration.
TEST_F(AdapterTest, RedeliveryGoesOnPastARaisingCallbackAndStopsAtOneThatDoesNotAnswer) {
  Subscriber flaky, steady;
  xrz::AdapterCB_var unreachable = test::UnreachableAdapterCB();
  testing::internal::CaptureStderr();
  XRZAdapter_i adapter(kShort);
  adapter.RegisterCallback(unreachable, Types({"User"}), "sub");
  for (int i = 1; i <= 5; ++i) adapter.Publish(Change(i));
  ASSERT_TRUE(adapter.Flush(seconds(10)));

  // The second raises, the fourth meets a callback that cannot be reached.
  flaky.servant.RaiseAt(2);
  flaky.servant.UnavailableFrom(4);
  adapter.RegisterCallback(flaky.ref, Types({"User"}), "sub");
  ASSERT_TRUE(WaitForPending(adapter, "sub", 2, seconds(10)));
  // The fourth has reached the servant, and its failure is told before the
  // delivery thread is idle: the newer registration comes only then.
  const auto deadline = steady_clock::now() + seconds(10);
  while (flaky.servant.Attempts() < 4 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(adapter.Flush(seconds(10)));
  EXPECT_EQ(flaky.servant.Updates(), (std::vector<Lines>{Change(1), Change(3)}));
  EXPECT_EQ(adapter.Queue().GetPending("sub"), (std::vector<Lines>{Change(4), Change(5)}));

  adapter.RegisterCallback(steady.ref, Types({"User"}), "sub");
  ASSERT_TRUE(steady.servant.WaitForCalls(2, seconds(10)));
  EXPECT_TRUE(WaitForPending(adapter, "sub", 0, seconds(2)));
  EXPECT_EQ(steady.servant.Updates(), (std::vector<Lines>{Change(4), Change(5)}));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, testing::HasSubstr("raised for the change \"User.cn=Ann2\""));
  EXPECT_THAT(log, testing::HasSubstr("Redelivery to sub stopped"));
}

TEST_F(AdapterTest, NewerRegistrationTakesOverTheRedelivery) {
  Subscriber first, second;
  xrz::AdapterCB_var unreachable = test::UnreachableAdapterCB();
  testing::internal::CaptureStderr();
  XRZAdapter_i adapter(PublishTimings{milliseconds(50), milliseconds(100), milliseconds(1000)});
  adapter.RegisterCallback(unreachable, Types({"User"}), "sub");
  for (int i = 1; i <= 5; ++i) adapter.Publish(Change(i));
  ASSERT_TRUE(adapter.Flush(seconds(10)));
  // The older one takes its time over each change, so the newer one
  // registers part way through.
  first.servant.SetDelay(milliseconds(100));
  adapter.RegisterCallback(first.ref, Types({"User"}), "sub");
  ASSERT_TRUE(first.servant.WaitForCalls(2, seconds(10)));
  adapter.RegisterCallback(second.ref, Types({"User"}), "sub");
  ASSERT_TRUE(WaitForPending(adapter, "sub", 0, seconds(10)));
  // The older pass runs on a delivery thread: once none is busy, it has
  // sent all it ever will.
  ASSERT_TRUE(adapter.Flush(seconds(10)));
  testing::internal::GetCapturedStderr();
  // The older pass stops before its next send: every change goes once, in
  // order, the first ones to the older callback and the rest to the newer.
  std::vector<Lines> all = first.servant.Updates();
  EXPECT_LT(all.size(), 5u);
  for (const Lines& change : second.servant.Updates()) all.push_back(change);
  EXPECT_EQ(all, (std::vector<Lines>{Change(1), Change(2), Change(3), Change(4), Change(5)}));
}

TEST_F(AdapterTest, RegistrationWithNothingPendingSendsNothing) {
  xrz::AdapterCB_var unreachable = test::UnreachableAdapterCB();
  Subscriber s;
  testing::internal::CaptureStderr();
  XRZAdapter_i adapter(kShort);
  adapter.RegisterCallback(unreachable, Types({"User"}), "other");
  adapter.Publish(Change(1));
  adapter.RegisterCallback(s.ref, Types({"Group"}), "fresh");
  // A change of its own published after the registration would wait
  // behind a redelivery pass: once it has arrived, no pass is left to send.
  adapter.Publish(Change(2, "Group"));
  ASSERT_TRUE(s.servant.WaitForCalls(1, seconds(10)));
  ASSERT_TRUE(adapter.Flush(seconds(10)));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.servant.Calls().size(), 1u);
  EXPECT_EQ(s.servant.Updates(), (std::vector<Lines>{Change(2, "Group")}));
  EXPECT_EQ(adapter.Queue().GetPending("other").size(), 1u);
}

TEST_F(AdapterTest, SubscriberThatStopsReadingCostsOneBoundedSend) {
  test::DeafEndpoint deaf_endpoint;
  xrz::AdapterCB_var deaf = deaf_endpoint.Reference();
  Subscriber live;
  testing::internal::CaptureStderr();
  XRZAdapter_i adapter(kShort);
  adapter.RegisterCallback(deaf, Types({"User"}), "deaf");
  adapter.RegisterCallback(live.ref, Types({"User"}), "live");
  const std::string megabyte(1 << 20, 'x');
  const int kChanges = 12;
  for (int i = 0; i < kChanges; ++i) {
    const Lines change = {"User.cn=" + std::to_string(i), "User.blob=" + megabyte};
    const auto start = steady_clock::now();
    adapter.Publish(change);
    EXPECT_LT(steady_clock::now() - start, kShort.send_bound + milliseconds(1500)) << "change " << i;
  }
  ASSERT_TRUE(adapter.Flush(seconds(30)));
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(live.servant.Updates().size(), static_cast<size_t>(kChanges));
  const auto pending = adapter.Queue().GetPending("deaf");
  ASSERT_FALSE(pending.empty()) << errors;
  EXPECT_EQ(pending.back()[0], "User.cn=" + std::to_string(kChanges - 1));
  EXPECT_THAT(errors, testing::HasSubstr("TIMEOUT"));
}

// A subscriber whose process answers but whose callback raises TRANSIENT
// keeps its changes in its outbox, not its pending list; once it takes
// them again they arrive in order without a new registration.
TEST_F(AdapterTest, ASubscriberThatTakesChangesAgainGetsThemWithoutRegistering) {
  Subscriber s;
  s.servant.UnavailableFrom(1);
  testing::internal::CaptureStderr();
  PublishTimings timings = kShort;
  timings.retry_first = milliseconds(200);
  XRZAdapter_i adapter(timings);
  adapter.RegisterCallback(s.ref, Types({"User"}), "sub");
  for (int i = 1; i <= 3; ++i) adapter.Publish(Change(i));
  ASSERT_TRUE(adapter.Flush(seconds(10)));
  EXPECT_TRUE(adapter.Queue().GetPending("sub").empty());
  EXPECT_FALSE(adapter.Records()[0].queued);

  // Taking changes again: the waiting changes go, in order.
  s.servant.UnavailableFrom(0);
  ASSERT_TRUE(s.servant.WaitForCalls(3, seconds(10)));
  ASSERT_TRUE(WaitForPending(adapter, "sub", 0, seconds(5)));
  const auto deadline = steady_clock::now() + seconds(5);
  while (adapter.Records()[0].queued && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(adapter.Records()[0].queued);
  adapter.Publish(Change(4));
  ASSERT_TRUE(s.servant.WaitForCalls(4, seconds(10)));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.servant.Updates(), (std::vector<Lines>{Change(1), Change(2), Change(3), Change(4)}));
  EXPECT_EQ(adapter.Queue().Names(), 0u);
}

TEST_F(AdapterTest, ManyRegistrationsLeaveNothingBehindOnceReleased) {
  Subscriber s;
  XRZAdapter_i adapter(kShort);
  // Some pending changes under a name, collected by its later registration.
  xrz::AdapterCB_var unreachable = test::UnreachableAdapterCB();
  testing::internal::CaptureStderr();
  adapter.RegisterCallback(unreachable, Types({"User"}), "returning");
  adapter.Publish(Change(0));
  ASSERT_TRUE(adapter.Flush(seconds(10)));
  testing::internal::GetCapturedStderr();
  const long threads = nim::test::ThreadCount();

  // One process holds a bounded number of registrations at a time; 10,000
  // registrations come and go within that bound. (The returning
  // subscriber's registration, whose process gives no answer, makes room
  // for a live one when the bound is met.)
  constexpr int kRegistrations = 10000;
  constexpr int kAtOnce = static_cast<int>(XRZAdapter_i::kRegistrationsPerPeer);
  testing::internal::CaptureStderr();
  for (int done = 0; done < kRegistrations; done += kAtOnce) {
    std::vector<CORBA::Long> ids;
    for (int i = done; i < std::min(done + kAtOnce, kRegistrations); ++i) {
      ids.push_back(adapter.RegisterCallback(s.ref, Types({"Group"}), ("name" + std::to_string(i)).c_str()));
    }
    if (ids.size() == static_cast<size_t>(kAtOnce)) {
      EXPECT_THROW(adapter.RegisterCallback(s.ref, Types({"Group"}), "one too many"), CORBA::NO_RESOURCES);
    }
    if (done == 0) adapter.Publish(Change(1));
    ASSERT_TRUE(adapter.Flush(seconds(30)));
    EXPECT_LE(nim::test::ThreadCount(), threads + 2) << "registrations started threads";
    for (CORBA::Long id : ids) adapter.ReleaseCallback(id, false);
  }
  adapter.RegisterCallback(s.ref, Types({"User"}), "returning");
  ASSERT_TRUE(s.servant.WaitForCalls(1, seconds(10)));
  ASSERT_TRUE(WaitForPending(adapter, "returning", 0, seconds(5)));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("Released subscriber returning (id 1): its process has ended (no connection can "
                                 "be made to "));

  EXPECT_EQ(adapter.Records().size(), 1u);
  EXPECT_EQ(adapter.Queue().Names(), 0u);
  EXPECT_LE(nim::test::ThreadCount(), threads + 2);
  // The returning subscriber's change; the one published after it made
  // room was not for it.
  EXPECT_EQ(s.servant.Updates(), (std::vector<Lines>{Change(0)}));
}

// A subscriber whose process is there but does not answer (stopped: its
// connections are taken and never read) keeps its registration when its
// connection's bound is met, however long it has been silent: the newcomer
// is refused, with the reason as the exception's code, and the stopped one
// keeps its name, its id and the change that waits for it.
TEST_F(AdapterTest, AStoppedSubscriberKeepsItsPlaceAndTheNewcomerIsRefused) {
  PublishTimings timings = kShort;
  timings.answer_bound = milliseconds(300);
  // No probe runs while the test registers: the stopped one is plainly
  // silent, not being asked after.
  timings.retry_first = seconds(600);
  timings.retry_most = seconds(600);
  test::DeafEndpoint stopped;
  xrz::AdapterCB_var stopped_ref = stopped.Reference();
  Subscriber live;
  testing::internal::CaptureStderr();
  XRZAdapter_i adapter(timings);
  const CORBA::Long victim = adapter.RegisterCallback(stopped_ref.in(), Types({"User"}), "victim");
  adapter.Publish(Change(1));
  ASSERT_TRUE(WaitForPending(adapter, "victim", 1, seconds(30)));
  ASSERT_TRUE(adapter.Flush(seconds(10)));
  for (size_t i = 1; i < XRZAdapter_i::kRegistrationsPerPeer; ++i) {
    adapter.RegisterCallback(live.ref, Types({"User"}), ("live" + std::to_string(i)).c_str());
  }
  testing::internal::GetCapturedStderr();

  testing::internal::CaptureStderr();
  uint32_t minor = 0;
  EXPECT_THROW(
      {
        try {
          adapter.RegisterCallback(live.ref, Types({"User"}), "newcomer");
        } catch (const CORBA::NO_RESOURCES& ex) {
          minor = ex.minor();
          throw;
        }
      },
      CORBA::NO_RESOURCES);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(minor, kRefusedConnectionFull);
  EXPECT_THAT(log, testing::HasSubstr("Registration of subscriber newcomer refused: its connection (this process) "
                                      "already holds 64 registrations."));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("Released subscriber victim")));
  const auto records = adapter.Records();
  ASSERT_EQ(records.size(), XRZAdapter_i::kRegistrationsPerPeer);
  EXPECT_EQ(records.front().id, victim);
  EXPECT_EQ(records.front().name, "victim");
  EXPECT_EQ(adapter.Queue().GetPending("victim"), std::vector<Lines>{Change(1)});
}

// One connection's registrations are bounded by the text they bring too:
// four of nearly 1 MB fit, a fifth is refused, also when its callback names
// another address, and a replacement under a name counts only once.
TEST_F(AdapterTest, RegistrationsOfOneProcessAreBoundedByTheirText) {
  Subscriber s;
  XRZAdapter_i adapter(kNoPass);
  const std::string long_type = "User" + std::string(1000 * 1000, 'x');
  testing::internal::CaptureStderr();
  for (int i = 0; i < 4; ++i) adapter.RegisterCallback(s.ref, Types({long_type}), ("big" + std::to_string(i)).c_str());
  adapter.RegisterCallback(s.ref, Types({long_type}), "big3");
  EXPECT_THROW(adapter.RegisterCallback(s.ref, Types({long_type}), "big4"), CORBA::NO_RESOURCES);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("Registration of subscriber big4 refused: its connection (this process) would hold"));
  EXPECT_EQ(adapter.Records().size(), 4u);
  // The bound is the caller's, whatever address its callback names.
  test::DeafEndpoint other;
  xrz::AdapterCB_var other_ref = other.Reference();
  testing::internal::CaptureStderr();
  EXPECT_THROW(adapter.RegisterCallback(other_ref.in(), Types({long_type}), "elsewhere"), CORBA::NO_RESOURCES);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("Registration of subscriber elsewhere refused: its connection (this process) would "
                                 "hold type entries of"));
}

// The delivery threads a burst started end once they idle.
TEST_F(AdapterTest, DeliveryThreadsEndAfterABurst) {
  PublishTimings timings = kShort;
  timings.thread_idle = milliseconds(100);
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  testing::internal::CaptureStderr();
  XRZAdapter_i adapter(timings);
  for (int i = 0; i < 12; ++i) {
    subscribers.push_back(std::make_unique<Subscriber>());
    subscribers.back()->servant.SetDelay(milliseconds(200));
    adapter.RegisterCallback(subscribers.back()->ref, Types({"User"}), ("t" + std::to_string(i)).c_str());
  }
  testing::internal::GetCapturedStderr();
  const long threads = nim::test::ThreadCount();
  adapter.Publish(Change(1));
  // Each subscriber holds its delivery for 200 ms: the burst's threads are
  // there together while they wait.
  const auto started_by = steady_clock::now() + seconds(5);
  while (nim::test::ThreadCount() < threads + 4 && steady_clock::now() < started_by) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_GE(nim::test::ThreadCount(), threads + 4);
  ASSERT_TRUE(adapter.Flush(seconds(10)));
  for (const auto& s : subscribers) EXPECT_EQ(s->servant.Updates(), std::vector<Lines>{Change(1)});
  // The ORB's own workers, which carried the confirmed calls, end after
  // ten idle seconds of their own.
  const auto deadline = steady_clock::now() + seconds(20);
  while (nim::test::ThreadCount() > threads + 1 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_LE(nim::test::ThreadCount(), threads + 1);
}

TEST_F(AdapterTest, ShutdownDisconnectsAndKeepsThoseThatRaise) {
  Subscriber a, b, c;
  b.servant.FailFrom(1);
  xrz::AdapterCB_var unreachable = test::UnreachableAdapterCB();
  testing::internal::CaptureStderr();
  XRZAdapter_i adapter(kShort);
  adapter.RegisterCallback(unreachable, Types({"User"}), "gone");
  adapter.Publish(Change(1));
  adapter.ReleaseCallback(1, false);
  adapter.RegisterCallback(a.ref, Types({"User"}), "a");
  adapter.RegisterCallback(b.ref, Types({"User"}), "b");
  adapter.RegisterCallback(c.ref, Types({"User"}), "c");
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  adapter.Shutdown();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("CORBA error on shutdown: NO_RESOURCES"));
  EXPECT_EQ(a.servant.DisconnectCount(), 1u);
  EXPECT_EQ(c.servant.DisconnectCount(), 1u);
  const auto records = adapter.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "b");
  EXPECT_EQ(adapter.Queue().GetPending("gone").size(), 1u);
}

TEST_F(AdapterTest, DestroyingDuringAPassReturnsAtOnce) {
  // A pass waits a minute first; ending within half of it shows that the
  // destruction did not wait for the pass, even on a busy machine.
  PublishTimings timings;
  timings.before_pass = minutes(1);
  auto adapter = std::make_unique<XRZAdapter_i>(timings);
  xrz::AdapterCB_var unreachable = test::UnreachableAdapterCB();
  Subscriber s;
  testing::internal::CaptureStderr();
  adapter->RegisterCallback(unreachable, Types({"User"}), "sub");
  adapter->Publish(Change(1));
  ASSERT_TRUE(adapter->Flush(seconds(10)));
  adapter->RegisterCallback(s.ref, Types({"User"}), "sub");
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(adapter->Records().size(), 1u);
  EXPECT_TRUE(adapter->Records()[0].queued) << "the new registration waits behind the pending change";
  const auto start = steady_clock::now();
  adapter.reset();
  EXPECT_LT(steady_clock::now() - start, seconds(30));
  EXPECT_TRUE(s.servant.Calls().empty());
}

}  // namespace
}  // namespace nim::pastrel
