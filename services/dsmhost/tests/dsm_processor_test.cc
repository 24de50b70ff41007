// The DSM servant over the real processor, the scripted test driver and fake
// routers: driver loading, router attachment, the pumps, the governor and
// full synchronisations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "dsm_fixture.h"
#include "dsmhost/dsm_processor.h"
#include "support/child_process.h"
#include "support/stubdriver/stub_driver.h"
#include "support/test_orb.h"
#include "support/temp_dir.h"

namespace nim::dsmhost::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Op = nim::test::FakeRouter::Operation;
using Notify = nim::test::FakeRouter::NotifyCall;

constexpr char kDsmId[] = "P1";

CContext ContextOf(const Notify& call) {
  return CContext(static_cast<const char*>(call.cd.trans_context), kContextSeparator);
}

std::string Joined(const Nim::SeqStr& lines) {
  std::string text;
  for (CORBA::ULong i = 0; i < lines.length(); ++i) text += std::string(lines[i]) + "\n";
  return text;
}

// Closes every transaction the router receives, as the sync engine does
// with its last NotifyResult.
class TransactionCloser {
 public:
  TransactionCloser(nim::test::FakeRouter& router, Nim::DSMCallback_ptr callback)
      : router_(router), callback_(Nim::DSMCallback::_duplicate(callback)), thread_([this] { Run(); }) {}
  ~TransactionCloser() {
    stop_.store(true);
    thread_.join();
  }

 private:
  void Run() {
    size_t closed = 0;
    while (!stop_.load()) {
      if (!router_.WaitForCalls(Op::kNotify, closed + 1, 10ms)) continue;
      const std::vector<Notify> calls = router_.Notifies();
      for (; closed < calls.size(); ++closed) callback_->NotifyResult(calls[closed].cd, Nim::endTrans);
    }
  }

  nim::test::FakeRouter& router_;
  Nim::DSMCallback_var callback_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DsmProcessorTest : public DsmFixture {
 protected:
  void SetUp() override {
    DsmFixture::SetUp();
    timings_.pump_pacing = 0ms;
    timings_.pump_start_pause = 0ms;
    timings_.governor_limit = 1000000;
    timings_.governor_wait = 5s;
    timings_.router_call_bound = 5s;
    timings_.diagnosis_folder = folder_.path();
  }

  // Replaces the scripted processor with the real one.
  void UseProcessor() {
    DestroyServant();
    auto processor = std::make_unique<DSMProcessor>(timings_);
    real_ = processor.get();
    CreateServantWith(std::move(processor));
  }

  // The test driver's configuration, with extra lines.
  CORBA::Boolean Load(std::vector<std::string> extra = {}) {
    std::vector<std::string> lines = {"[_Root_]", std::string("DSMID=") + kDsmId, "Name=Processor test",
                                      "[_Protocol_]", "Driver=stubdriver", "[_Subscriptions_]", "User=*"};
    lines.insert(lines.end(), extra.begin(), extra.end());
    Nim::DataStoreInfo info;
    info.DSID = CORBA::string_dup("ignored");
    info.ConfigData = SeqStrOf(lines);
    return dsm_->Initialize(info);
  }

  nim::test::StubDriverControl* Stub() { return nim::test::StubDriverFor(kDsmId); }

  // A change the driver reports from a thread of its own.
  long Change(int n, const std::string& originator = "alice") {
    CContext context;
    context.Set("_originator", originator);
    long result = 0;
    std::thread driver([&] {
      result = Stub()->NotifyChange(MT_CHANGE, {"user.cn=u" + std::to_string(n)}, &context);
    });
    driver.join();
    return result;
  }

  void Running() {
    ASSERT_TRUE(Load());
    ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
    ASSERT_TRUE(dsm_->Run());
    ASSERT_EQ(State(), Nim::running);
  }

  nim::test::TempDir folder_;
  ProcessorTimings timings_;
  DSMProcessor* real_ = nullptr;
};

TEST_F(DsmProcessorTest, ADriverThatCannotBeLoadedFailsInitializeWithAMaskedDiagnosis) {
  UseProcessor();
  Nim::DataStoreInfo info;
  info.ConfigData = SeqStrOf({"[_Root_]", "DSMID=D/1", "[_Protocol_]", "Driver=nosuch.so",
                              "[Connection]", "Password=hunter2"});
  const std::string path = folder_.File("D_1_load_failed.ini");
  const std::string reason = FailureOf([&] { dsm_->Initialize(info); });
  EXPECT_THAT(reason, HasSubstr("Protocol Load Failed for DSM: D/1; is the driver information correct?"));
  EXPECT_THAT(reason, HasSubstr(path));
  EXPECT_EQ(log_.LevelOf("Protocol Load Failed"), 3);
  const std::string diagnosis = nim::test::ReadFile(path);
  EXPECT_THAT(diagnosis, HasSubstr("Driver=nosuch.so"));
  EXPECT_THAT(diagnosis, HasSubstr("Password=********"));
  EXPECT_EQ(diagnosis.find("hunter2"), std::string::npos);
  EXPECT_EQ(State(), Nim::null);
}

TEST_F(DsmProcessorTest, AttachConnectsTheDriverAndGivesTheRouterTheSubscriptions) {
  UseProcessor();
  ASSERT_TRUE(Load());
  EXPECT_EQ(State(), Nim::detached);
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  EXPECT_EQ(State(), Nim::ready);
  EXPECT_THAT(Stub()->CallNames(), ::testing::IsSupersetOf({"Connect", "AttachAgent"}));
  const auto attaches = router_servant_->Attaches();
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0].dsm_name, kDsmId);
  ASSERT_EQ(attaches[0].subscriptions.length(), 1u);
  EXPECT_STREQ(attaches[0].subscriptions[0].gwTypeName, "User");
  EXPECT_STREQ(attaches[0].subscriptions[0].Constraints, "");

  // A driver that cannot connect: false, not an exception.
  dsm_->DetachRouter(false);
  ASSERT_TRUE(WaitForState(Nim::detached, 2s));
  ASSERT_EQ(router_servant_->Detaches().size(), 1u);
  Stub()->SetConnectResult(DSProtocolStatus::CONN_CLOSED);
  Stub()->SetStatus(DSProtocolStatus(DSProtocolStatus::CONN_CLOSED, DSProtocolStatus::CONN_CLOSED, 0));
  EXPECT_FALSE(dsm_->AttachRouter(router_.in()));
  EXPECT_TRUE(log_.Contains("DSM Attach failed: required protocol connection could not be established."));
  EXPECT_EQ(State(), Nim::detached);
}

TEST_F(DsmProcessorTest, ChangesReachTheRouterInOrderPacedAndDescribed) {
  timings_.pump_pacing = kPumpPacing;
  timings_.governor_limit = kGovernorLimit;
  UseProcessor();
  // The driver delivers its changes as soon as it is told to listen.
  std::vector<std::string> script = {"[_Stub_]", "ChangeOriginator=alice"};
  for (int n = 1; n <= 20; ++n) script.push_back("Change" + std::to_string(n) + "=user.cn=u" + std::to_string(n));
  ASSERT_TRUE(Load(script));
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  TransactionCloser closer(*router_servant_, callback_.in());
  ASSERT_TRUE(dsm_->Run());
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 1, 5s));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 20, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 19 * kPumpPacing - 50ms);

  const std::vector<Notify> calls = router_servant_->Notifies();
  ASSERT_EQ(calls.size(), 20u);
  for (size_t i = 0; i < calls.size(); ++i) {
    const Nim::ChangeDescriptor& cd = calls[i].cd;
    const CContext context = ContextOf(calls[i]);
    EXPECT_EQ(context.Get("_tid"), std::to_string(i));
    EXPECT_EQ(context.Get("_qid"), std::to_string(i));
    EXPECT_NE(std::string(cd.trans_context).find(kContextSeparator), std::string::npos);
    EXPECT_STREQ(cd.source_name, kDsmId);
    EXPECT_STREQ(cd.username, "alice");
    EXPECT_EQ(cd.transID, -1);
    EXPECT_EQ(calls[i].subscriber, 1);
    EXPECT_THAT(Joined(cd.valStrings), HasSubstr("u" + std::to_string(i + 1)));
  }
}

// The router closes nothing: the third change waits out the governor, and
// the changes after it do not wait again for the same lost transactions.
TEST_F(DsmProcessorTest, WithEndTransWithheldTheThirdChangeWaitsOutTheGovernorOnce) {
  timings_.governor_limit = kGovernorLimit;
  timings_.governor_wait = 300ms;
  UseProcessor();
  Running();
  for (int n = 1; n <= 4; ++n) Change(n);
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 2, 2s));
  const auto second = std::chrono::steady_clock::now();
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 3, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - second, 250ms);
  EXPECT_TRUE(log_.Contains(
      "*** Transaction governer timed out waiting for End-of-transaction notification (2)"));
  const auto third = std::chrono::steady_clock::now();
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 4, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - third, 200ms);
}

TEST_F(DsmProcessorTest, ARouterFailureHoldsEverythingUntilAnotherRouterTakesOver) {
  UseProcessor();
  Running();
  for (int n = 0; n < 2; ++n) Change(n);
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 2, 2s));
  router_servant_->FailNext(Op::kNotify, 1);
  for (int n = 2; n < 1000; ++n) ASSERT_EQ(Change(n), n);
  ASSERT_TRUE(WaitForState(Nim::routerError, 2s));
  EXPECT_TRUE(real_->NotificationsHeld());
  EXPECT_TRUE(real_->SyncQueueHeld());
  EXPECT_EQ(router_servant_->Notifies().size(), 3u);

  PortableServer::Servant_var<nim::test::FakeRouter> second_servant;
  Nim::Router_var second = NewRouter(second_servant);
  ASSERT_TRUE(callback_->ChangeRouter(second.in()));
  EXPECT_EQ(State(), Nim::running);
  ASSERT_TRUE(second_servant->WaitForCalls(Op::kNotify, 998, 20s));
  std::vector<Notify> delivered = router_servant_->Notifies();
  delivered.resize(2);  // the third raised TRANSIENT
  const std::vector<Notify> taken_over = second_servant->Notifies();
  EXPECT_EQ(ContextOf(taken_over.front()).Get("_tid"), "2");
  delivered.insert(delivered.end(), taken_over.begin(), taken_over.end());
  ASSERT_EQ(delivered.size(), 1000u);
  for (size_t i = 0; i < delivered.size(); ++i) {
    ASSERT_EQ(ContextOf(delivered[i]).Get("_tid"), std::to_string(i));
  }
  ASSERT_EQ(router_servant_->Detaches().size(), 1u);  // the old router was let go, queuing
  EXPECT_TRUE(router_servant_->Detaches()[0].queue_at_router);
  EXPECT_EQ(second_servant->Notifies().size(), 998u);
}

TEST_F(DsmProcessorTest, DetachingWhileEveryDispatchFailsNeverDeadlocks) {
  UseProcessor();
  ASSERT_TRUE(Load());
  router_servant_->FailNext(Op::kNotify, 1000000);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(dsm_->AttachRouter(router_.in())) << i;
    // A change left from the round before may have failed already and
    // put the DSM in routerError.
    try {
      dsm_->Run();
    } catch (const Nim::DSMFailure&) {
    }
    Change(i);
    dsm_->DetachRouter(true);
    ASSERT_TRUE(WaitForState(Nim::detached, 5s)) << "iteration " << i;
  }
  EXPECT_EQ(router_servant_->Detaches().size(), 200u);
}

std::vector<std::vector<std::string>> Objects(int count) {
  std::vector<std::vector<std::string>> objects;
  for (int n = 1; n <= count; ++n) objects.push_back({"user.cn=s" + std::to_string(n)});
  return objects;
}

Nim::SeqStr Types() { return SeqStrOf({"user"}); }

TEST_F(DsmProcessorTest, AFullSynchronisationSendsEveryObjectThenItsEnd) {
  UseProcessor();
  ASSERT_TRUE(Load());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  Stub()->SetIteratorObjects(Objects(50));
  ASSERT_TRUE(dsm_->Sync(Types(), true));
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 51, 10s));
  ASSERT_TRUE(WaitForState(Nim::running, 2s));
  const std::vector<Notify> calls = router_servant_->Notifies();
  ASSERT_EQ(calls.size(), 51u);
  std::set<std::string> numbers;
  for (size_t i = 0; i < 50; ++i) {
    const CContext context = ContextOf(calls[i]);
    EXPECT_EQ(context.Get("_OpType"), "Sync");
    EXPECT_EQ(context.Get("_tid"), "-1");
    numbers.insert(context.Get("_qid"));
    EXPECT_THAT(Joined(calls[i].cd.valStrings), HasSubstr("s" + std::to_string(i + 1)));
  }
  EXPECT_EQ(numbers.size(), 50u);
  EXPECT_THAT(Joined(calls[0].cd.valStrings), HasSubstr("SYNC_BEGIN"));
  EXPECT_THAT(Joined(calls[49].cd.valStrings), HasSubstr("SYNC_END"));
  const CContext end = ContextOf(calls[50]);
  EXPECT_EQ(end.Get("_OpType"), "EndOfSync");
  EXPECT_EQ(end.Get("_tid"), "-1");
  EXPECT_EQ(calls[50].cd.valStrings.length(), 0u);
  EXPECT_TRUE(log_.Contains("DSM Synchronization is complete."));
  EXPECT_TRUE(log_.Contains("DSM Entering Run State (auto-run)."));
}

// An empty synchronisation sends only its end; AutoRun decides whether the
// DSM then runs.
struct AutoRunCase {
  const char* auto_run;
  Nim::DSMState after;
};

class AutoRunTable : public DsmProcessorTest, public ::testing::WithParamInterface<AutoRunCase> {};

TEST_P(AutoRunTable, AnEmptySynchronisationSendsOnlyItsEnd) {
  UseProcessor();
  ASSERT_TRUE(Load({"[_Protocol_]", std::string("AutoRun=") + GetParam().auto_run}));
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  Stub()->SetIteratorObjects({});
  ASSERT_TRUE(dsm_->Sync(Types(), true));
  ASSERT_TRUE(log_.WaitFor("DSM Synchronization is complete.", 5s));
  ASSERT_TRUE(WaitForState(GetParam().after, 2s));
  const std::vector<Notify> calls = router_servant_->Notifies();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(ContextOf(calls[0]).Get("_OpType"), "EndOfSync");
  EXPECT_EQ(log_.Contains("DSM Entering Run State (auto-run)."), GetParam().after == Nim::running);
}

INSTANTIATE_TEST_SUITE_P(AutoRun, AutoRunTable,
                         ::testing::Values(AutoRunCase{"1", Nim::running},
                                           AutoRunCase{"no", Nim::synchronizing}));

TEST_F(DsmProcessorTest, ReinitialisingKeepsTheDriverAndTakesTheNewSettings) {
  UseProcessor();
  ASSERT_TRUE(Load());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  nim::test::StubDriverControl* driver = Stub();
  ASSERT_TRUE(Load({"Group=master"}));  // still in _Subscriptions_
  EXPECT_TRUE(log_.Contains("DSM being re-initialized in attached state."));
  EXPECT_EQ(Stub(), driver);
  Nim::SubscriptionSeq_var subscriptions = callback_->GetSubscription();
  ASSERT_EQ(subscriptions->length(), 2u);
  EXPECT_STREQ(subscriptions[0].gwTypeName, "Group");
  EXPECT_STREQ(subscriptions[0].Constraints, "master");
  EXPECT_EQ(State(), Nim::ready);
}

// A change made during a synchronisation follows its end, unless SyncQueue
// is 0.
struct QueueCase {
  const char* sync_queue;
  bool change_first;
};

class SyncQueueTable : public DsmProcessorTest, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(SyncQueueTable, ChangesMadeDuringASynchronisation) {
  UseProcessor();
  ASSERT_TRUE(Load({"[_Connection_Root_]", std::string("SyncQueue=") + GetParam().sync_queue}));
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  Stub()->SetIteratorObjects(Objects(3));
  Stub()->HoldNext("ReadObject");
  ASSERT_TRUE(dsm_->Sync(Types(), true));
  ASSERT_TRUE(Stub()->WaitUntilHeld(5s));
  ASSERT_TRUE(WaitForState(Nim::synchronizing, 2s));
  EXPECT_GE(Change(1), 0);
  if (GetParam().change_first) {
    ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 1, 2s));
  }
  Stub()->ReleaseHeld();
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 5, 5s));
  const std::vector<Notify> calls = router_servant_->Notifies();
  size_t change_at = calls.size();
  size_t end_at = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    const CContext context = ContextOf(calls[i]);
    if (context.Get("_tid") != "-1") change_at = i;
    if (context.Get("_OpType") == "EndOfSync") end_at = i;
  }
  ASSERT_LT(change_at, calls.size());
  ASSERT_LT(end_at, calls.size());
  EXPECT_EQ(change_at < end_at, GetParam().change_first);
}

INSTANTIATE_TEST_SUITE_P(Queues, SyncQueueTable,
                         ::testing::Values(QueueCase{"1", false}, QueueCase{"0", true}));

TEST_F(DsmProcessorTest, RefusedChangesAndASecondSynchronisation) {
  UseProcessor();
  ASSERT_TRUE(Load());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  // Ready: the agent is not listening.
  EXPECT_EQ(real_->EnqueueNotification(std::make_unique<std::vector<std::string>>(1, "user.cn=x"),
                                       std::make_unique<CContext>()),
            -1);
  EXPECT_EQ(real_->QueuedNotifications(), 0u);

  Stub()->SetIteratorObjects(Objects(2));
  Stub()->HoldNext("ReadObject");
  CContext first;
  CContext second;
  ASSERT_TRUE(real_->StartSync(first));
  ASSERT_TRUE(Stub()->WaitUntilHeld(5s));
  EXPECT_FALSE(real_->StartSync(second));
  EXPECT_TRUE(log_.Contains("A synchronization is already in progress; concurrent request ignored."));
  EXPECT_EQ(log_.LevelOf("already in progress"), 2);
  Stub()->ReleaseHeld();
}

// A failed end item goes back like any other: the end is reported once the
// router takes it.
TEST_F(DsmProcessorTest, AFailedEndOfSynchronisationIsSentAgainAfterTheRouterError) {
  UseProcessor();
  ASSERT_TRUE(Load());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  Stub()->SetIteratorObjects({});
  router_servant_->FailNext(Op::kNotify, 1);
  ASSERT_TRUE(dsm_->Sync(Types(), true));
  ASSERT_TRUE(WaitForState(Nim::routerError, 5s));
  EXPECT_FALSE(log_.Contains("DSM Synchronization is complete."));
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  ASSERT_TRUE(WaitForState(Nim::running, 5s));
  EXPECT_TRUE(log_.Contains("DSM Synchronization is complete."));
  const std::vector<Notify> calls = router_servant_->Notifies();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(ContextOf(calls[1]).Get("_OpType"), "EndOfSync");
}

// A driver failing half-way through ends the run as aborted, never as
// complete.
TEST_F(DsmProcessorTest, ADriverFailureDuringASynchronisationAbortsIt) {
  UseProcessor();
  // Recovered at once, so the DSM stays attached and the end goes out.
  ASSERT_TRUE(Load({"[_connection_]", "autorecovery=1"}));
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  Stub()->SetIteratorObjects(Objects(3));
  Stub()->FailNext("ReadObject", DSE_COMMAND, "store gone", 1);
  ASSERT_TRUE(dsm_->Sync(Types(), true));
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 1, 5s));
  ASSERT_TRUE(log_.WaitFor("DSM Synchronization aborted.", 2s));
  EXPECT_TRUE(log_.Contains("Exception processing sync iterator: store gone"));
  EXPECT_FALSE(log_.Contains("DSM Synchronization is complete."));
  EXPECT_EQ(ContextOf(router_servant_->Notifies().back()).Get("_OpType"), "AbortSync");
}

}  // namespace
}  // namespace nim::dsmhost::test

namespace nim::dsmhost::test {
namespace {

// A router that never answers cannot hold the router lock, and with it a
// detach, for ever: the call is bounded.
TEST_F(DsmProcessorTest, ARouterThatNeverAnswersDoesNotHoldUpADetach) {
  timings_.router_call_bound = 300ms;
  UseProcessor();
  nim::test::ChildProcess silent({SILENT_ROUTER});
  silent.WaitForOutput("IOR:", 10s);
  std::string ior = silent.Output();
  ior = ior.substr(ior.find("IOR:"));
  ior = ior.substr(0, ior.find_first_of("\r\n"));
  CORBA::Object_var obj = nim::test::Resolve(ior);
  Nim::Router_var router = Nim::Router::_narrow(obj.in());
  ASSERT_TRUE(Load());
  ASSERT_TRUE(dsm_->AttachRouter(router.in()));
  ASSERT_TRUE(dsm_->Run());
  Change(1);
  ASSERT_TRUE(log_.WaitFor("System Exception sending notification", 5s));
  ASSERT_TRUE(WaitForState(Nim::routerError, 2s));
  dsm_->DetachRouter(false);
  EXPECT_TRUE(WaitForState(Nim::detached, 5s));
}

}  // namespace
}  // namespace nim::dsmhost::test
