// The DSM servant over the real processor, the scripted test driver and fake
// routers: driver loading, router attachment, the pumps, the governor and
// full synchronisations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "support/dsm_fixture.h"
#include "dsmhost/dsm_processor.h"
#include "dsmhost/local_sync_store.h"
#include "protocol/earlier_try.h"
#include "protocol/win_config.h"
#include "support/child_process.h"
#include "support/stubdriver/stub_driver.h"
#include "support/test_orb.h"
#include "support/temp_dir.h"

using nim::protocol::CContext;
using nim::protocol::CWinConfigEx;
using nim::protocol::DSE_COMMAND;
using nim::protocol::DSE_CONNECTION;
using nim::test::StubDriverControl;
using nim::protocol::DSProtocolResult;
using nim::protocol::DSProtocolStatus;
using nim::protocol::kContextSeparator;
using nim::protocol::MT_AGENT_CLOSED;
using nim::protocol::MT_CHANGE;
using nim::protocol::MT_WITHDRAW_CHANGE;

namespace nim::dsmhost::test {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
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

std::vector<std::vector<std::string>> Objects(int count);
Nim::SeqStr Types();

class DsmProcessorTest : public DsmFixture {
 protected:
  void SetUp() override {
    DsmFixture::SetUp();
    timings_ = FastProcessorTimings(folder_.path());
  }

  // Replaces the scripted processor with the real one.
  void UseProcessor(std::unique_ptr<SyncBookkeeping> bookkeeping = nullptr) {
    real_ = UseRealProcessor(timings_, std::move(bookkeeping));
  }

  // The test driver's configuration, with extra lines.
  CORBA::Boolean Load(std::vector<std::string> extra = {}) {
    std::vector<std::string> lines = {"[_Root_]", std::string("DSMID=") + kDsmId, "Name=Processor test",
                                      "[_Protocol_]", "Driver=stubdriver", "[_Subscriptions_]", "User=*"};
    lines.insert(lines.end(), extra.begin(), extra.end());
    return Initialize(lines);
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

  // The driver reports that changes of "user" were lost, from a thread of
  // its own.
  void LoseChanges() {
    CContext context;
    context.Set("_unsyncedTypes", "user");
    context.Set("_unsyncedSince", "2026-12-14 10:00:00");
    std::thread driver([&] { Stub()->NotifyChange(nim::protocol::MT_HELD_CHANGES, {}, &context); });
    driver.join();
  }

  void Running() {
    ASSERT_TRUE(Load());
    ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
    ASSERT_TRUE(dsm_->Run());
    ASSERT_EQ(State(), Nim::running);
  }

  nim::test::TempDir folder_;
  // The local store's folder: the servant writes to it until TearDown ends it.
  nim::test::TempDir data_;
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
  constexpr auto kPacing = 100ms;
  timings_.pump_pacing = kPacing;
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
  EXPECT_GE(std::chrono::steady_clock::now() - first, 19 * kPacing - 50ms);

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
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 2, 30s));
  const auto second = std::chrono::steady_clock::now();
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 3, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - second, 250ms);
  EXPECT_TRUE(log_.Contains(
      "*** Transaction governer timed out waiting for End-of-transaction notification (2)"));
  // The fourth needs no wait of its own: had it waited out the governor,
  // its time-out would be logged before it went out.
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 4, 30s));
  EXPECT_EQ(log_.Count("*** Transaction governer timed out"), 1);
}

// A driver that declares "ChangesTaken" hears of each change the router
// took, with the change's context and its own mark, and of no other: one still waiting in the host (the governor holds
// it) is not told, so a driver that saves how far it has read its device
// stays below it and reads it again should the host be killed.
TEST_F(DsmProcessorTest, ADriverThatAsksIsToldEachChangeTheRouterTookAndNoOther) {
  timings_.governor_limit = 2;
  timings_.governor_wait = 60s;
  UseProcessor();
  Running();
  const auto told = [&] {
    std::vector<std::string> contexts;
    for (const auto& call : Stub()->Calls()) {
      if (call.name == "ExecAgentCommand" && call.argument == "CHANGE_TAKEN") contexts.push_back(call.context);
    }
    return contexts;
  };
  const auto await_told = [&](size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (told().size() < count && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    return told().size() == count;
  };
  Stub()->SetCapability("ChangesTaken", "1");
  for (int n = 1; n <= 2; ++n) Change(n);
  // The driver's own mark of a change comes back to it.
  CContext marked;
  marked.Set("_changeMark", "(subSeqNo=4)");
  std::thread driver([&] { Stub()->NotifyChange(MT_CHANGE, {"user.cn=u3"}, &marked); });
  driver.join();
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 2, 30s));
  ASSERT_TRUE(await_told(2)) << told().size();
  // The third waits for a place: the router has not taken it.
  EXPECT_EQ(router_servant_->Notifies().size(), 2u);
  std::vector<std::string> contexts = told();
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_THAT(contexts[0], HasSubstr("_tid=0"));
  EXPECT_THAT(contexts[1], HasSubstr("_tid=1"));
  EXPECT_THAT(contexts[0], HasSubstr("_originator=alice")) << "the change's own context";

  callback_->NotifyResult(router_servant_->Notifies()[0].cd, Nim::endTrans);
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 3, 30s));
  ASSERT_TRUE(await_told(3)) << told().size();
  EXPECT_THAT(told()[2], HasSubstr("_tid=2"));
  EXPECT_THAT(told()[2], HasSubstr("_changeMark=(subSeqNo=4)"));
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

// The state agent attaches a running host to a new engine: the driver
// stops the old listener and tells the host, on the attaching thread, that
// its agent closed. That close is the host's own doing: the DSM runs on,
// its changes go to the new router, and no device error is entered. A
// close the driver reports after the attach still is a lost agent.
TEST_F(DsmProcessorTest, AnAttachToANewRouterIsNoLostDevice) {
  UseProcessor();
  Running();
  Stub()->SetListenNotifies(true);
  PortableServer::Servant_var<nim::test::FakeRouter> second_servant;
  Nim::Router_var second = NewRouter(second_servant);
  ASSERT_TRUE(dsm_->AttachRouter(second.in()));
  EXPECT_TRUE(log_.Contains("Agent Connection closed"));
  Settle();
  EXPECT_EQ(State(), Nim::running);
  EXPECT_FALSE(log_.Contains("DSM entering DeviceError state."));
  Change(1);
  ASSERT_TRUE(second_servant->WaitForCalls(Op::kNotify, 1, 2s));

  std::thread driver([&] { Stub()->NotifyChange(MT_AGENT_CLOSED, {}, nullptr); });
  driver.join();
  EXPECT_TRUE(log_.WaitFor("DSM entering DeviceError state.", 5s));
}

// Closes the transactions the router receives one at a time, a little
// later, and records the most that were ever open at once.
class SlowCloser {
 public:
  SlowCloser(nim::test::FakeRouter& router, Nim::DSMCallback_ptr callback, std::chrono::milliseconds delay)
      : router_(router), callback_(Nim::DSMCallback::_duplicate(callback)), delay_(delay), thread_([this] { Run(); }) {}
  ~SlowCloser() {
    stop_.store(true);
    thread_.join();
  }
  size_t MostOpen() const { return most_.load(); }

 private:
  void Run() {
    size_t closed = 0;
    while (!stop_.load()) {
      const std::vector<Notify> calls = router_.Notifies();
      // The end of a synchronisation takes no place of the governor's.
      size_t open = 0;
      for (size_t i = closed; i < calls.size(); ++i) open += ContextOf(calls[i]).Get("_OpType") != "EndOfSync";
      most_.store(std::max(most_.load(), open));
      if (calls.size() == closed) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::this_thread::sleep_for(delay_);
      callback_->NotifyResult(calls[closed++].cd, Nim::endTrans);
    }
  }

  nim::test::FakeRouter& router_;
  Nim::DSMCallback_var callback_;
  const std::chrono::milliseconds delay_;
  std::atomic<size_t> most_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A pause in the middle of a synchronisation holds back objects that have
// their places already; time-outs during the pause must not hand those
// places to more objects.
TEST_F(DsmProcessorTest, APauseDuringASynchronisationNeverLetsMoreThanTheLimitOut) {
  timings_.governor_limit = 2;
  // Long beside the closer's delay, so that no transaction in flight is
  // given up; short beside the pause, which several time-outs pass.
  // (A loaded sanitizer build can take a few hundred milliseconds to close one.)
  timings_.governor_wait = 600ms;
  UseProcessor();
  ASSERT_TRUE(Load());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  constexpr int kObjects = 40;
  Stub()->SetIteratorObjects(Objects(kObjects));
  SlowCloser closer(*router_servant_, callback_.in(), 5ms);
  ASSERT_TRUE(dsm_->Sync(Types(), true));
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 6, 5s));
  ASSERT_TRUE(dsm_->Pause());
  // Several governor time-outs pass while the pump is held.
  std::this_thread::sleep_for(2000ms);
  const size_t during_pause = router_servant_->Notifies().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(router_servant_->Notifies().size(), during_pause);
  ASSERT_TRUE(dsm_->Resume());
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, kObjects + 1, 20s));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(closer.MostOpen(), 2u);

  const std::vector<Notify> calls = router_servant_->Notifies();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kObjects + 1));
  std::multiset<std::string> sent;
  for (size_t i = 0; i < kObjects; ++i) sent.insert(Joined(calls[i].cd.valStrings));
  for (int n = 1; n <= kObjects; ++n) {
    size_t count = 0;
    for (const std::string& object : sent) count += object.find("s" + std::to_string(n) + "\n") != std::string::npos;
    EXPECT_EQ(count, 1u) << "object s" << n;
  }
  EXPECT_EQ(ContextOf(calls.back()).Get("_OpType"), "EndOfSync");
}

// The router dies with changes open: the host finds out while it waits for
// room, keeps the open changes waiting for their outcome (a sync engine
// restored from its journal reports it), and hands everything it still
// holds to the next router, once.
TEST_F(DsmProcessorTest, ChangesOpenAtARouterThatDiesWaitForTheirOutcomeAndTheRestGoToTheNext) {
  timings_.governor_limit = 2;
  timings_.governor_wait = 30s;
  timings_.router_probe_interval = 50ms;
  UseProcessor();
  Running();
  for (int n = 0; n < 6; ++n) Change(n);
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 2, 30s));
  PortableServer::ObjectId_var oid = nim::test::RootPoa()->servant_to_id(router_servant_.in());
  nim::test::RootPoa()->deactivate_object(oid.in());
  // The probe finds the router gone; the governor's 30 s wait does not run out.
  ASSERT_TRUE(WaitForState(Nim::routerError, 20s));
  EXPECT_TRUE(log_.Contains("The router no longer exists"));
  EXPECT_FALSE(log_.Contains("*** Transaction governer timed out"));

  PortableServer::Servant_var<nim::test::FakeRouter> second_servant;
  Nim::Router_var second = NewRouter(second_servant);
  TransactionCloser closer(*second_servant, callback_.in());
  ASSERT_TRUE(callback_->ChangeRouter(second.in()));
  EXPECT_EQ(State(), Nim::running);
  EXPECT_TRUE(log_.Contains("The router was lost before it closed 2 change(s) and 0 synchronisation object(s); "
                            "they wait for their outcome from the next router"));
  EXPECT_EQ(log_.LevelOf("The router was lost before it closed"), 2);
  ASSERT_TRUE(second_servant->WaitForCalls(Op::kNotify, 4, 5s));
  for (int n = 6; n < 8; ++n) Change(n);
  ASSERT_TRUE(second_servant->WaitForCalls(Op::kNotify, 6, 5s));
  std::this_thread::sleep_for(100ms);

  for (const auto& call : Stub()->Calls()) {
    EXPECT_FALSE(call.name == "ExecAgentCommand" && call.argument == "REJECT") << call.context;
  }
  const std::vector<Notify> taken_over = second_servant->Notifies();
  ASSERT_EQ(taken_over.size(), 6u);
  for (size_t i = 0; i < taken_over.size(); ++i) {
    EXPECT_EQ(ContextOf(taken_over[i]).Get("_tid"), std::to_string(i + 2));
  }
  // Back, so that the fixture can let it go.
  nim::test::RootPoa()->activate_object_with_id(oid.in(), router_servant_.in());
}

// The changes a lost router held wait for their outcome from the next one
// for a bound counted from the attach: reported in time, the agent hears
// the verdict as usual (once, though the restored engine repeats one the
// lost router gave); never reported, a change without a verdict is
// rejected as of unknown outcome once the bound has passed. Neither the
// outcome nor the new router's endTrans of its own changes closes anything
// it should not. The lost router's third change is never reported in
// either case: its rejection marks the pass that gives up what waited,
// and anything else that pass rejects comes before it.
class OutcomeTable : public DsmProcessorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OutcomeTable, ChangesOfALostRouterWaitABoundForTheirOutcome) {
  const bool reported = GetParam();
  timings_.governor_limit = 3;
  timings_.governor_wait = 30s;
  timings_.router_probe_interval = 50ms;
  timings_.outcome_wait = 700ms;
  UseProcessor();
  Running();
  for (int n = 0; n < 6; ++n) Change(n);
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 3, 2s));
  const std::vector<Notify> lost = router_servant_->Notifies();
  // The lost router gave its verdict on the first change but died before
  // its endTrans.
  callback_->NotifyResult(lost[0].cd, Nim::success);
  PortableServer::ObjectId_var oid = nim::test::RootPoa()->servant_to_id(router_servant_.in());
  nim::test::RootPoa()->deactivate_object(oid.in());
  ASSERT_TRUE(WaitForState(Nim::routerError, 5s));

  PortableServer::Servant_var<nim::test::FakeRouter> second_servant;
  Nim::Router_var second = NewRouter(second_servant);
  // The host starts the bound inside ChangeRouter: the time is taken before
  // the call, so that the wait measured from here is never shorter than it.
  const auto attached = std::chrono::steady_clock::now();
  ASSERT_TRUE(callback_->ChangeRouter(second.in()));
  // The lost router's places are free: the new router gets its three.
  ASSERT_TRUE(second_servant->WaitForCalls(Op::kNotify, 3, 5s));
  Change(6);
  if (reported) {
    for (size_t i = 0; i < 2; ++i) {
      callback_->NotifyResult(lost[i].cd, Nim::success);
      callback_->NotifyResult(lost[i].cd, Nim::endTrans);
    }
  }
  // A late endTrans of the lost router frees no place of the new one's: the
  // governor's places are still the new router's three when the calls
  // return (a place freed would at once be taken by the waiting change and
  // count one less in flight).
  EXPECT_EQ(real_->OpenTransactions(), 3);
  EXPECT_EQ(second_servant->Notifies().size(), 3u);
  // The new router closing its first change closes none of the lost ones.
  callback_->NotifyResult(second_servant->Notifies()[0].cd, Nim::endTrans);
  ASSERT_TRUE(second_servant->WaitForCalls(Op::kNotify, 4, 5s));

  const auto agent = [&](const std::string& command) {
    std::vector<std::string> contexts;
    for (const auto& call : Stub()->Calls()) {
      if (call.name == "ExecAgentCommand" && call.argument == command) contexts.push_back(call.context);
    }
    return contexts;
  };
  // Back, so that the fixture can let it go; the host no longer holds it.
  nim::test::RootPoa()->activate_object_with_id(oid.in(), router_servant_.in());
  const auto marker_rejected = [&] {
    for (const std::string& context : agent("REJECT")) {
      if (context.find("_tid=2") != std::string::npos) return true;
    }
    return false;
  };
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!marker_rejected() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(marker_rejected());
  EXPECT_GE(std::chrono::steady_clock::now() - attached, timings_.outcome_wait);
  const std::vector<std::string> rejected = agent("REJECT");
  const std::vector<std::string> commits = agent("COMMIT");
  if (reported) {
    ASSERT_EQ(rejected.size(), 1u);
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_THAT(commits[0], HasSubstr("_tid=0"));
    EXPECT_THAT(commits[1], HasSubstr("_tid=1"));
    EXPECT_FALSE(log_.Contains("The outcome of change 0 is unknown"));
    EXPECT_FALSE(log_.Contains("The outcome of change 1 is unknown"));
    return;
  }
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_THAT(rejected[0], HasSubstr("_tid=1"));
  EXPECT_THAT(rejected[0], HasSubstr("_message=The outcome of transaction 1 is unknown: the sync engine was lost "
                                     "before it closed the change"));
  EXPECT_THAT(rejected[1], HasSubstr("_tid=2"));
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_THAT(commits[0], HasSubstr("_tid=0"));
  EXPECT_EQ(log_.LevelOf("The outcome of change 1 is unknown"), 2);
  EXPECT_FALSE(log_.Contains("The outcome of change 0 is unknown"));
}

INSTANTIATE_TEST_SUITE_P(Outcome, OutcomeTable, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Reported") : std::string("NeverReported");
                         });

// The lost engine took a change but died before answering its Notify: the
// host holds the change for resending, and the engine restored from its
// journal reports the change's outcome first. It is not sent again.
TEST_F(DsmProcessorTest, AChangeTheRestoredEngineReportsIsNotSentAgain) {
  UseProcessor();
  Running();
  router_servant_->FailNext(Op::kNotify, 1);
  Change(0);
  ASSERT_TRUE(WaitForState(Nim::routerError, 2s));
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 1, 2s));
  const Notify taken = router_servant_->Notifies()[0];
  callback_->NotifyResult(taken.cd, Nim::success);
  callback_->NotifyResult(taken.cd, Nim::endTrans);

  PortableServer::Servant_var<nim::test::FakeRouter> second_servant;
  Nim::Router_var second = NewRouter(second_servant);
  ASSERT_TRUE(callback_->ChangeRouter(second.in()));
  Change(1);
  // The held change would go before this one: the first to arrive shows
  // whether it went again.
  ASSERT_TRUE(second_servant->WaitForCalls(Op::kNotify, 1, 5s));
  const std::vector<Notify> sent = second_servant->Notifies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ContextOf(sent[0]).Get("_tid"), "1");
  size_t commits = 0;
  for (const auto& call : Stub()->Calls()) {
    commits += call.name == "ExecAgentCommand" && call.argument == "COMMIT";
  }
  EXPECT_EQ(commits, 1u);
  EXPECT_TRUE(log_.Contains("was reported by the router while it was held for resending"));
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

// The driver reports changes of a type lost (events it could not hear, or
// a history that no longer reaches back): the host synchronises the type
// fully itself, with a line, and runs again afterwards even without
// AutoRun. Reported while a synchronisation that started earlier is under
// way, the type waits for the DSM to run again and is synchronised then.
TEST_F(DsmProcessorTest, ChangesTheDeviceLostStartTheHostsOwnFullSynchronisation) {
  UseProcessor();
  ASSERT_TRUE(Load({"[_Protocol_]", "AutoRun=0"}));
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  ASSERT_TRUE(dsm_->Run());
  Stub()->SetIteratorObjects(Objects(3));
  const auto ends = [&] {
    size_t count = 0;
    for (const Notify& call : router_servant_->Notifies()) count += ContextOf(call).Get("_OpType") == "EndOfSync";
    return count;
  };
  const std::string line = "Changes of user the device reported were lost: the host starts a full synchronisation "
                           "of them.";
  LoseChanges();
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 4, 10s)) << router_servant_->Notifies().size();
  EXPECT_EQ(ends(), 1u);
  EXPECT_EQ(log_.Count(line), 1);
  EXPECT_EQ(log_.LevelOf(line), 2);
  EXPECT_TRUE(WaitForState(Nim::running, 5s));

  // An operator's synchronisation under way: the loss reported meanwhile
  // may have come after it read the object, so the type is synchronised
  // again once that one ended and the DSM runs.
  UseProcessor();
  ASSERT_TRUE(Load());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  ASSERT_TRUE(dsm_->Run());
  Stub()->SetIteratorObjects(Objects(3));
  const size_t before = router_servant_->Notifies().size();
  Stub()->HoldNext("ReadObject");
  ASSERT_TRUE(dsm_->Sync(Types(), true));
  ASSERT_TRUE(Stub()->WaitUntilHeld(5s));
  LoseChanges();
  EXPECT_EQ(log_.Count(line), 1);
  Stub()->ReleaseHeld();
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, before + 8, 10s)) << router_servant_->Notifies().size();
  EXPECT_EQ(ends(), 3u);
  EXPECT_EQ(log_.Count(line), 2);
  EXPECT_TRUE(WaitForState(Nim::running, 5s));

  // The host's own under way without AutoRun: an operator's
  // synchronisation asked meanwhile is refused and leaves it the host's, so
  // that the DSM still runs again once it ends.
  UseProcessor();
  ASSERT_TRUE(Load({"[_Protocol_]", "AutoRun=0"}));
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  ASSERT_TRUE(dsm_->Run());
  Stub()->SetIteratorObjects(Objects(3));
  Stub()->HoldNext("ReadObject");
  const std::string refused = "DSM is not in a valid state for synchronization request.";
  LoseChanges();
  ASSERT_TRUE(Stub()->WaitUntilHeld(5s));
  ASSERT_TRUE(WaitForState(Nim::synchronizing, 5s));
  dsm_->Sync(Types(), true);
  ASSERT_TRUE(log_.WaitFor(refused, 5s));
  EXPECT_EQ(log_.Count(refused), 1);
  Stub()->ReleaseHeld();
  EXPECT_TRUE(WaitForState(Nim::running, 10s));
  EXPECT_EQ(ends(), 4u);
  EXPECT_EQ(log_.Count(line), 3);
}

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

TEST_F(DsmProcessorTest, OnlyAChangeNotYetSentCanBeWithdrawn) {
  timings_.governor_limit = 1;
  timings_.governor_wait = 5s;
  UseProcessor();
  Running();
  auto notify = [&](int n) {
    CContext context;
    context.Set("_originator", "alice");
    context.Set("clientNumber", std::to_string(n + 1));
    context.Set("clientConnector", "c1");
    long tid = -1;
    std::thread driver([&] { tid = Stub()->NotifyChange(MT_CHANGE, {"user.cn=u" + std::to_string(n)}, &context); });
    driver.join();
    return tid;
  };
  auto withdraw = [&](long tid, int client, const char* connector) {
    CContext request;
    request.Set("clientNumber", std::to_string(client));
    request.Set("clientConnector", connector);
    request.Set("_tid", std::to_string(tid));
    long answer = -1;
    std::thread driver([&] { answer = Stub()->NotifyChange(MT_WITHDRAW_CHANGE, {}, &request); });
    driver.join();
    return answer;
  };
  // The first is sent and holds the governor's one place; the second waits
  // for it in the pump's hand, the third on the queue.
  const long sent = notify(0);
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 1, 2s));
  const long in_hand = notify(1);
  const long queued = notify(2);
  // The pump takes the second in hand; it holds it while it waits.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (real_->QueuedNotifications() > 1u && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(real_->QueuedNotifications(), 1u);

  const struct {
    const char* name;
    long tid;
    int client;
    const char* connector;
    long answer;
  } cases[] = {
      {"already sent", sent, 1, "c1", 0},
      {"another connector's client", queued, 3, "c0", 0},
      {"another client's number", queued, 2, "c1", 0},
      {"queued", queued, 3, "c1", 1},
      {"queued, again", queued, 3, "c1", 0},
      {"waiting for the governor", in_hand, 2, "c1", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(withdraw(c.tid, c.client, c.connector), c.answer) << c.name;
  EXPECT_EQ(real_->QueuedNotifications(), 0u);

  // The place comes free: nothing withdrawn goes, and the next change does.
  // Once that one ends, a last change goes after anything else that would.
  real_->EndTransaction(std::to_string(sent));
  const long next = notify(3);
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 2, 2s));
  real_->EndTransaction(std::to_string(next));
  const long last = notify(4);
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 3, 2s));
  const auto calls = router_servant_->Notifies();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(ContextOf(calls[1]).Get("_tid"), std::to_string(next));
  EXPECT_EQ(ContextOf(calls[2]).Get("_tid"), std::to_string(last));
}

// The router asks this DSM, the master of the type, to validate a change it
// reported whose requester waits for the verdict: the driver says whether
// the requester still waits, and nothing is applied.
TEST_F(DsmProcessorTest, ItsOwnWaitingChangeIsValidOnlyWhileItsRequesterWaits) {
  UseProcessor();
  Running();
  const std::string own = std::string("clientNumber=4") + kContextSeparator + "clientConnector=c1" +
                          kContextSeparator + "_tid=7";
  const std::string marked = own + kContextSeparator + "_sourceValidation=1";
  const struct {
    const char* name;
    std::string context;
    DSProtocolResult driver;
    Nim::UpdateResult answer;
    const char* asked;  // the driver call made
  } cases[] = {
      {"its requester waits", marked, nim::protocol::DS_SUCCESS, Nim::success, "ExecAgentCommand"},
      {"its requester gave up", marked, nim::protocol::DS_FAILURE, Nim::failure, "ExecAgentCommand"},
      {"nobody waits for it", "_tid=7" + std::string(1, kContextSeparator) + "_sourceValidation=1",
       nim::protocol::DS_FAILURE, Nim::success, "ExecCommand"},
      {"not a validation", own, nim::protocol::DS_FAILURE, Nim::success, "ExecCommand"},
  };
  for (const auto& c : cases) {
    Stub()->ClearCalls();
    Stub()->SetAgentCommandResult(c.driver);
    Nim::ChangeDescriptor cd;
    cd.transID = 1;
    cd.trans_context = c.context.c_str();
    // As the router sends it: the source is not named.
    cd.source_name = "unnamed";
    cd.source_id = 1;
    cd.valStrings.length(1);
    cd.valStrings[0] = "user.cn=u1";
    Nim::UpdateMsg_var msg;
    EXPECT_EQ(callback_->Update(cd, msg.out()), c.answer) << c.name;
    const std::vector<std::string> names = Stub()->CallNames();
    EXPECT_NE(std::find(names.begin(), names.end(), c.asked), names.end()) << c.name;
    if (std::string(c.asked) == "ExecAgentCommand") {
      EXPECT_EQ(std::find(names.begin(), names.end(), "ExecCommand"), names.end()) << c.name << ": nothing applied";
      const std::vector<nim::test::StubCall> calls = Stub()->Calls();
      const auto asked = std::find_if(calls.begin(), calls.end(),
                                      [](const nim::test::StubCall& call) { return call.name == "ExecAgentCommand"; });
      ASSERT_NE(asked, calls.end()) << c.name;
      EXPECT_EQ(asked->argument, "REQUESTER_WAITS") << c.name;
      EXPECT_NE(asked->context.find("clientNumber=4"), std::string::npos) << c.name << ": " << asked->context;
    }
    if (c.answer == Nim::failure) {
      EXPECT_THAT(std::string(msg->msgText.in()), HasSubstr("no longer waits")) << c.name;
    }
  }
}

// While the DSM synchronises nothing goes to the router: a change whose
// requester waits for the verdict is refused at once, not queued past the
// requester's patience; a change nobody waits for is queued as before.
// While the DSM synchronises, a change whose requester waits is queued like
// any other, and goes once the synchronisation has ended: a requester that
// gives up meanwhile (its connection closed, or the driver's verdict bound
// passed) has it withdrawn, so it is never sent after it.
TEST_F(DsmProcessorTest, AChangeWhoseRequesterWaitsIsHeldWhileTheDsmSynchronisesUntilWithdrawn) {
  UseProcessor();
  ASSERT_TRUE(Load());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  Stub()->SetIteratorObjects(Objects(2));
  // The listing's first read is held: the synchronisation stays under way.
  Stub()->HoldNext("ReadObject");
  struct Release {
    nim::test::StubDriverControl* stub;
    ~Release() { stub->ReleaseHeld(); }
  } release{Stub()};
  ASSERT_TRUE(dsm_->Sync(Types(), true));
  ASSERT_TRUE(Stub()->WaitUntilHeld(5s));
  ASSERT_EQ(State(), Nim::synchronizing);
  CContext waiting;
  waiting.Set("_originator", "alice");
  waiting.Set("clientNumber", "1");
  waiting.Set("clientConnector", "c1");
  long tid = -1;
  std::thread driver([&] { tid = Stub()->NotifyChange(MT_CHANGE, {"user.cn=u1"}, &waiting); });
  driver.join();
  ASSERT_GE(tid, 0) << "a change whose requester waits is queued while the DSM synchronises";
  EXPECT_GE(Change(2), 0) << "a change nobody waits for is queued";
  EXPECT_EQ(real_->QueuedNotifications(), 2u);

  CContext request;
  request.Set("clientNumber", "1");
  request.Set("clientConnector", "c1");
  request.Set("_tid", std::to_string(tid));
  long answer = -1;
  std::thread withdraw([&] { answer = Stub()->NotifyChange(MT_WITHDRAW_CHANGE, {}, &request); });
  withdraw.join();
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(real_->QueuedNotifications(), 1u);
  EXPECT_TRUE(log_.Contains("Change " + std::to_string(tid) + " withdrawn by the driver: it is not sent to the router."));
}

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
  ASSERT_TRUE(real_->StartSync(first, false));
  ASSERT_TRUE(Stub()->WaitUntilHeld(5s));
  EXPECT_FALSE(real_->StartSync(second, false));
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


// A host the state agent detaches before it loaded its driver (a new
// process) has nothing listening: the detach says nothing is wrong.
TEST_F(DsmProcessorTest, ADetachBeforeTheDriverIsLoadedWarnsOfNothing) {
  UseProcessor();
  dsm_->DetachRouter(false);
  ASSERT_TRUE(log_.WaitFor("DSM has detached router as requested.", 5s));
  EXPECT_FALSE(log_.Contains("Protocol Exception on detach"));
  EXPECT_FALSE(log_.Contains("Protocol Driver missing or invalid"));
}

// ---- Changes from the router and results of the changes sent ----

Nim::ChangeDescriptor Descriptor(const std::vector<std::string>& lines, const std::string& context) {
  Nim::ChangeDescriptor cd;
  cd.transID = 7;
  cd.trans_context = CORBA::string_dup(context.c_str());
  cd.valStrings = SeqStrOf(lines);
  return cd;
}

TEST_F(DsmProcessorTest, DriverResultsBecomeTheAnswerToTheRouter) {
  const std::vector<std::string> added = {"User.cn=ann", "User.uid=42"};
  const struct {
    int driver;
    const char* op;
    const char* message;  // the driver's remark, "" for none
    Nim::UpdateResult result;
    Nim::MsgType type;
    std::string text;
    std::vector<std::string> objects;
    bool raises = false;  // answered DSMFailure with the text
  } cases[] = {
      {0, "QUERY", "", Nim::success, Nim::infoOnly, "", {}},
      {1, "QUERY", "xyz", Nim::modified, Nim::addedValue, "", added},
      {2, "deleted", "", Nim::success, Nim::infoOnly,
       "The object to be deleted could not be found at the target device.", {}},
      {2, "QUERY", "", Nim::failure, Nim::infoOnly,
       "The transaction failed because the specified object could not be found.", {}},
      {3, "QUERY", "", Nim::failure, Nim::infoOnly,
       "The transaction failed because the specified object already exists.", {}},
      {4, "QUERY", "xyz", Nim::failure, Nim::infoOnly, "The transaction failed at the target device. [xyz]", {}, true},
      {5, "QUERY", "", Nim::failure, Nim::infoOnly,
       "An error occurred during transaction processing.  The results are indeterminate.", {}, true},
      {6, "QUERY", "", Nim::ignored, Nim::infoOnly, "The driver ignored the request.", {}},
      {9, "QUERY", "", Nim::failure, Nim::infoOnly,
       "The device returned an invalid result code(9) for the transaction.  The results are indeterminate.", {}, true},
  };
  UseProcessor();
  ASSERT_TRUE(Load());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.driver) + " for " + c.op);
    Stub()->QueueCommandResult("", {static_cast<DSProtocolResult>(c.driver), c.driver == 1 ? added : std::vector<std::string>{}, ""});
    const std::string context = *c.message != '\0' ? std::string("_message=") + c.message : std::string();
    Nim::UpdateMsg_var msg;
    const Nim::ChangeDescriptor cd = Descriptor({std::string("User.opType=") + c.op, "User.cn=ann"}, context);
    if (c.raises) {
      // The device refused the change, or whether it made it is unknown:
      // it is kept and offered again.
      EXPECT_EQ(FailureOf([&] { real_->Update(cd, msg, nullptr); }), c.text);
      continue;
    }
    const Nim::UpdateResult result = real_->Update(cd, msg, nullptr);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(msg->m_msgType, c.type);
    EXPECT_EQ(std::string(msg->msgText), c.text);
    EXPECT_EQ(Joined(msg->msgObjects), Joined(SeqStrOf(c.objects)));
  }
  EXPECT_TRUE(log_.Contains("*** (7) Command Result: INVALID VALUE: 9"));
  EXPECT_TRUE(log_.Contains("****************************** (Added Value: 2 strings)"));
}

TEST_F(DsmProcessorTest, ADriverExceptionFailsTheUpdate) {
  UseProcessor();
  ASSERT_TRUE(Load());
  Stub()->FailNext("ExecCommand", DSE_COMMAND, "store gone", 2);
  Nim::UpdateMsg_var msg;
  EXPECT_THAT(FailureOf([&] { real_->Update(Descriptor({"User.opType=QUERY", "User.cn=ann"}, ""), msg, nullptr); }),
              HasSubstr("Protocol Exception (2): store gone"));
}

// How an offer of a change fared at the host: "taken", "failure" (an
// ordinary failure answer), "DSMFailure" (kept and offered again) or "set
// aside". kLoginRefused: the session is lost and the login the driver
// tries again is refused. kUnreachable is no offer: the host fails to log
// in to its device again.
// kUnknown: the driver answers indeterminate (the device may have made the
// change); kExists: it answers "already exists".
enum class Outcome {
  kTaken, kDropped, kRefusedCommand, kRefusedResult, kLoginRefused, kUnreachable, kReconnected, kUnknown, kExists
};

// A change that fails is answered with DSMFailure, so that the router offers
// it again, until there is evidence that the device works and this change
// does not: the device took another change after it first failed, and it
// fails again at least the set-aside time after that first failure. Then it
// is answered failure with the message type unfixedError, named, and logged
// at error level. A fault every change meets, or two changes failing in
// turn, or a failure within the set-aside time, sets nothing aside. A lost
// session counts against a change only while no other change lost one and
// the device could be reached since its first failure: a flapping device
// sets nothing aside, and the change that alone keeps losing its session
// afterwards still is. A change offered on the session another's failure
// broke, before the host made it anew, has lost none of its own.
TEST_F(DsmProcessorTest, AChangeIsSetAsideOnlyWhenTheDeviceTookAnotherAfterItFailed) {
  Nim::ChangeDescriptor bad = Descriptor({"User.opType=MODIFY", "User.cn=4870", "User.sn=x"}, "");
  Nim::ChangeDescriptor good = Descriptor({"User.opType=MODIFY", "User.cn=4871", "User.sn=y"}, "");
  Nim::ChangeDescriptor also_bad = Descriptor({"User.opType=MODIFY", "User.cn=4872", "User.sn=z"}, "");
  good.transID = 8;
  also_bad.transID = 9;
  // More failing changes than the host remembers.
  std::vector<Nim::ChangeDescriptor> many;
  for (int i = 0; i <= static_cast<int>(nim::dsmhost::UpdateApplier::kFailedChangesKept); ++i) {
    many.push_back(Descriptor({"User.opType=MODIFY", "User.cn=" + std::to_string(4900 + i), "User.sn=w"}, ""));
    many.back().transID = 20 + i;
  }
  std::vector<std::pair<const Nim::ChangeDescriptor*, Outcome>> many_fail;
  for (const auto& cd : many) many_fail.emplace_back(&cd, Outcome::kRefusedCommand);
  const auto then = [](std::vector<std::pair<const Nim::ChangeDescriptor*, Outcome>> offers,
                       std::vector<std::pair<const Nim::ChangeDescriptor*, Outcome>> more) {
    offers.insert(offers.end(), more.begin(), more.end());
    return offers;
  };
  Nim::UpdateMsg_var msg;
  const auto offer = [&](const Nim::ChangeDescriptor& cd, Outcome how) -> std::string {
    switch (how) {
      case Outcome::kUnreachable: {
        const DSProtocolStatus was = Stub()->CurrentStatus();
        Stub()->SetConnectResult(DSProtocolStatus::CONN_CLOSED);
        Stub()->SetStatus(DSProtocolStatus(DSProtocolStatus::CONN_CLOSED, DSProtocolStatus::CONN_OPEN, 0));
        const bool reconnected = real_->ReconnectDevice();
        Stub()->SetConnectResult(DSProtocolStatus::CONN_OPEN);
        Stub()->SetStatus(was);
        return reconnected ? "reconnected" : "unreachable";
      }
      case Outcome::kReconnected: {
        // The host makes the session anew, as its recovery does after a
        // lost one.
        const DSProtocolStatus was = Stub()->CurrentStatus();
        Stub()->SetStatus(DSProtocolStatus(DSProtocolStatus::CONN_CLOSED, DSProtocolStatus::CONN_OPEN, 0));
        const bool reconnected = real_->ReconnectDevice();
        Stub()->SetStatus(was);
        return reconnected ? "made anew" : "not made anew";
      }
      case Outcome::kLoginRefused: {
        // The driver still calls its connection open, so a reconnection is
        // tried, and refused.
        const DSProtocolStatus was = Stub()->CurrentStatus();
        Stub()->SetStatus(DSProtocolStatus(DSProtocolStatus::CONN_OPEN, DSProtocolStatus::CONN_OPEN, 0));
        Stub()->SetConnectResult(DSProtocolStatus::CONN_CLOSED);
        Stub()->FailNext("ExecCommand", DSE_CONNECTION, "session dropped", 1);
        std::string answered;
        try {
          const Nim::UpdateResult result = real_->Update(cd, msg, nullptr);
          answered = result == Nim::failure && msg->m_msgType == Nim::unfixedError ? "set aside" : "answered";
        } catch (const Nim::DSMFailure&) {
          answered = "DSMFailure";
        }
        Stub()->SetConnectResult(DSProtocolStatus::CONN_OPEN);
        Stub()->SetStatus(was);
        return answered;
      }
      case Outcome::kTaken: break;
      case Outcome::kDropped: Stub()->FailNext("ExecCommand", DSE_CONNECTION, "session dropped", 1); break;
      case Outcome::kRefusedCommand: Stub()->FailNext("ExecCommand", DSE_COMMAND, "store refuses", 1); break;
      case Outcome::kRefusedResult: Stub()->QueueCommandResult("", {nim::protocol::DS_FAILURE, {}, ""}); break;
      case Outcome::kUnknown: Stub()->QueueCommandResult("", {nim::protocol::DS_INDETERMINATE, {}, ""}); break;
      case Outcome::kExists: Stub()->QueueCommandResult("", {nim::protocol::DS_ALREADY_EXISTS, {}, ""}); break;
    }
    try {
      const Nim::UpdateResult result = real_->Update(cd, msg, nullptr);
      if (result == Nim::failure) return msg->m_msgType == Nim::unfixedError ? "set aside" : "failure";
      return "taken";
    } catch (const Nim::DSMFailure&) {
      return "DSMFailure";
    }
  };
  const struct {
    const char* name;
    std::chrono::milliseconds after;  // the set-aside time
    // The offers in order: which change and how the device fares with it.
    std::vector<std::pair<const Nim::ChangeDescriptor*, Outcome>> offers;
    const char* last;  // the last offer's outcome
    std::vector<size_t> set_aside = {};  // earlier offers that set aside
  } cases[] = {
      {"a fault every change meets", 0ms,
       {{&bad, Outcome::kDropped}, {&good, Outcome::kDropped}, {&bad, Outcome::kDropped},
        {&bad, Outcome::kRefusedCommand}, {&bad, Outcome::kRefusedResult}},
       "DSMFailure"},
      {"another taken after it failed", 0ms,
       {{&bad, Outcome::kDropped}, {&good, Outcome::kTaken}, {&bad, Outcome::kDropped}}, "set aside"},
      {"refused by the device's answer", 0ms,
       {{&bad, Outcome::kRefusedResult}, {&good, Outcome::kTaken}, {&bad, Outcome::kRefusedResult}}, "set aside"},
      {"refused while connected", 0ms,
       {{&bad, Outcome::kRefusedCommand}, {&good, Outcome::kTaken}, {&bad, Outcome::kRefusedCommand}}, "set aside"},
      {"within the set-aside time", 3600s,
       {{&bad, Outcome::kDropped}, {&good, Outcome::kTaken}, {&bad, Outcome::kDropped}}, "DSMFailure"},
      // Each keeps its own first failure: neither pushes the other out.
      {"two bad changes among good ones", 0ms,
       {{&good, Outcome::kTaken}, {&bad, Outcome::kDropped}, {&also_bad, Outcome::kRefusedResult},
        {&good, Outcome::kTaken}, {&bad, Outcome::kDropped}, {&also_bad, Outcome::kRefusedResult},
        {&good, Outcome::kTaken}},
       "taken", {4, 5}},
      {"two bad changes, nothing taken between", 0ms,
       {{&bad, Outcome::kDropped}, {&also_bad, Outcome::kDropped}, {&bad, Outcome::kDropped},
        {&also_bad, Outcome::kDropped}},
       "DSMFailure"},
      // The oldest is forgotten: it counts from its next failure again.
      {"more failing changes than remembered", 0ms,
       then(many_fail, {{&good, Outcome::kTaken}, {&many.back(), Outcome::kRefusedCommand},
                        {&many.front(), Outcome::kRefusedCommand}}),
       "DSMFailure", {many.size() + 1}},
      // A flapping device: sessions lost by other changes too, or logins
      // refused, between a change's losses.
      {"sessions lost by other changes too", 0ms,
       {{&bad, Outcome::kDropped}, {nullptr, Outcome::kReconnected}, {&good, Outcome::kDropped},
        {nullptr, Outcome::kReconnected}, {&good, Outcome::kTaken}, {&bad, Outcome::kDropped}},
       "DSMFailure"},
      // The change after it offered on the session its failure broke,
      // before the host made one anew, lost no session of its own.
      {"the next change meeting the session it broke", 0ms,
       {{&bad, Outcome::kDropped}, {&good, Outcome::kDropped}, {nullptr, Outcome::kReconnected},
        {&good, Outcome::kTaken}, {nullptr, Outcome::kReconnected}, {&bad, Outcome::kDropped}},
       "set aside"},
      {"the device unreachable between", 0ms,
       {{&bad, Outcome::kDropped}, {&good, Outcome::kTaken}, {nullptr, Outcome::kUnreachable},
        {&bad, Outcome::kDropped}},
       "DSMFailure"},
      // A login refused on the way is no failure of the change, nor is it
      // one of the change it came after.
      {"logins refused when tried", 0ms,
       {{&bad, Outcome::kLoginRefused}, {&good, Outcome::kTaken}, {&bad, Outcome::kLoginRefused},
        {&good, Outcome::kTaken}, {&bad, Outcome::kDropped}},
       "DSMFailure"},
      {"a login refused after it lost its session", 0ms,
       {{&bad, Outcome::kDropped}, {&good, Outcome::kTaken}, {&good, Outcome::kLoginRefused},
        {&good, Outcome::kTaken}, {&bad, Outcome::kDropped}},
       "DSMFailure"},
      // After the flap it alone loses its session, the device taking others.
      {"alone losing its session after a flap", 0ms,
       {{&bad, Outcome::kDropped}, {nullptr, Outcome::kReconnected}, {&good, Outcome::kDropped},
        {nullptr, Outcome::kReconnected}, {&good, Outcome::kTaken}, {&bad, Outcome::kDropped},
        {nullptr, Outcome::kReconnected}, {&good, Outcome::kTaken}, {&bad, Outcome::kDropped}},
       "set aside"},
      // A change the device refuses while others lose their sessions is
      // still refused by a device that works.
      {"refused among lost sessions", 0ms,
       {{&bad, Outcome::kRefusedResult}, {&good, Outcome::kDropped}, {&good, Outcome::kTaken},
        {&bad, Outcome::kRefusedResult}},
       "set aside"},
      // An outcome unknown is kept like a lost session, also after a lost
      // session between; the driver, told so, settles it: made, or
      // "already exists" for an object that is not the change's.
      {"found made after its outcome was unknown", 0ms,
       {{&bad, Outcome::kUnknown}, {&bad, Outcome::kDropped}, {&bad, Outcome::kTaken}}, "taken"},
      {"another's object after its outcome was unknown", 0ms,
       {{&bad, Outcome::kUnknown}, {&bad, Outcome::kDropped}, {&bad, Outcome::kExists}}, "failure"},
      {"unknown each time, another taken between", 0ms,
       {{&bad, Outcome::kUnknown}, {&good, Outcome::kTaken}, {&bad, Outcome::kUnknown}}, "set aside"},
      {"unknown, others unknown too", 0ms,
       {{&bad, Outcome::kUnknown}, {&good, Outcome::kUnknown}, {&good, Outcome::kTaken}, {&bad, Outcome::kUnknown}},
       "DSMFailure"},
      // "Already exists" is answered as it is, with or without an unknown
      // try before it.
      {"exists after a lost session", 0ms, {{&bad, Outcome::kDropped}, {&bad, Outcome::kExists}}, "failure"},
      {"exists after it was confirmed", 0ms,
       {{&bad, Outcome::kUnknown}, {&bad, Outcome::kExists}, {&bad, Outcome::kExists}}, "failure"},
      {"taken at last", 0ms, {{&bad, Outcome::kDropped}, {&good, Outcome::kTaken}, {&bad, Outcome::kTaken}}, "taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timings_.set_aside_after = c.after;
    UseProcessor();
    ASSERT_TRUE(Load({"[User]", "Keys=cn"}));
    std::string outcome;
    for (size_t i = 0; i < c.offers.size(); ++i) {
      outcome = c.offers[i].first == nullptr ? offer(bad, c.offers[i].second)
                                             : offer(*c.offers[i].first, c.offers[i].second);
      EXPECT_NE(outcome, "reconnected") << i;
      EXPECT_NE(outcome, "not made anew") << i;
      if (std::find(c.set_aside.begin(), c.set_aside.end(), i) != c.set_aside.end()) {
        EXPECT_EQ(outcome, "set aside") << i;
      } else if (i + 1 < c.offers.size()) {
        EXPECT_NE(outcome, "set aside") << i;
      }
    }
    EXPECT_EQ(outcome, c.last);
  }
  EXPECT_THAT(std::string(msg->msgText), ::testing::IsEmpty());
  const std::string line = "Set aside: change 7 of User 4870 cannot be applied: the device failed it again while it "
                           "was connected, after the device took 1 other change(s) in the 0 s since it first failed";
  EXPECT_TRUE(log_.Contains(line));
  EXPECT_EQ(log_.LevelOf(line), 3);
  EXPECT_TRUE(log_.Contains("the device failed it again when it answered"));
  EXPECT_TRUE(log_.Contains("the device failed it again with its outcome unknown"));
  EXPECT_EQ(log_.Count("Set aside: change"), 10);
}

// A try whose outcome was unknown may have made the change: its next try
// tells the driver so, which alone can read whether the device holds the
// change's values. "Already exists" is then answered as it is, never taken
// for made, and leaves nothing to settle: a later offer tells nothing.
TEST_F(DsmProcessorTest, TheTryAfterAnUnknownOutcomeTellsTheDriverItMayHaveBeenMade) {
  UseProcessor();
  ASSERT_TRUE(Load({"[User]", "Keys=cn"}));
  const Nim::ChangeDescriptor cd = Descriptor({"User.opType=ADD", "User.cn=4870", "User.sn=x"}, "");
  Nim::UpdateMsg_var msg;
  const auto told = [&] {
    std::string context;
    for (const nim::test::StubCall& call : Stub()->Calls()) {
      if (call.name == "ExecCommand") context = call.context;
    }
    return context.find(std::string(nim::protocol::kMayHaveBeenMadeKey) + "=1") != std::string::npos;
  };
  Stub()->QueueCommandResult("", {nim::protocol::DS_INDETERMINATE, {}, ""});
  EXPECT_THROW(real_->Update(cd, msg, nullptr), Nim::DSMFailure);
  EXPECT_FALSE(told());
  for (const bool after_unknown : {true, false}) {
    SCOPED_TRACE(after_unknown ? "after the unknown try" : "after the refusal");
    // The look-up before it finds the object: told, the driver reads it.
    if (after_unknown) Stub()->QueueCommandResult("ADD", {nim::protocol::DS_ALREADY_EXISTS, {}, ""});
    EXPECT_EQ(real_->Update(cd, msg, nullptr), Nim::failure);
    EXPECT_EQ(told(), after_unknown);
    EXPECT_EQ(msg->m_msgType, Nim::infoOnly);
    EXPECT_THAT(std::string(msg->msgText), ::testing::HasSubstr("already exists"));
  }
  EXPECT_FALSE(log_.Contains("made it"));
}

// A local store that counts how often the failed change is written.
class CountingStore : public LocalSyncStore {
 public:
  CountingStore(std::string folder, int& writes) : LocalSyncStore(std::move(folder)), writes_(writes) {}
  void RecordFailedChange(const std::string& identity) override {
    ++writes_;
    LocalSyncStore::RecordFailedChange(identity);
  }

 private:
  int& writes_;
};

// The host's memory of the change that failed last, and since when,
// survives a restart of the host (the state agent restarts a host it finds
// in device error): in the new process the change is set aside once the
// device took another change and it fails again. A change that goes
// through is forgotten. The file is written when the memory changes, not
// at every offer or success.
TEST_F(DsmProcessorTest, AChangeThatFailedBeforeARestartIsSetAsideWhenItFailsAfterAnotherWasTaken) {
  const std::string path = data_.path() + std::string("/") + kDsmId + ".dta";
  int writes = 0;
  timings_.set_aside_after = 0ms;
  Nim::ChangeDescriptor cd = Descriptor({"User.opType=MODIFY", "User.cn=4870", "User.sn=x"}, "");
  cd.transID = 7;
  Nim::ChangeDescriptor other = Descriptor({"User.opType=MODIFY", "User.cn=4871", "User.sn=y"}, "");
  other.transID = 8;
  Nim::UpdateMsg_var msg;
  // A new process of the host over the same local store.
  auto restart = [&] {
    UseProcessor(std::make_unique<CountingStore>(data_.path(), writes));
    ASSERT_TRUE(Load({"[User]", "Keys=cn"}));
  };
  auto failure = [&](nim::protocol::DSErrorCode code) {
    Stub()->FailNext("ExecCommand", code, "session dropped", 1);
    try {
      if (real_->Update(cd, msg, nullptr) == Nim::failure && msg->m_msgType == Nim::unfixedError) return "set aside";
    } catch (const Nim::DSMFailure&) {
      return "DSMFailure";
    }
    return "taken";
  };
  auto kept = [&] { return CWinConfigEx(path.c_str(), 0).GetString("_sync_", "LAST_FAILED_CHANGE", ""); };

  // Twice with nothing taken between: remembered once, with its time.
  restart();
  EXPECT_STREQ(failure(DSE_CONNECTION), "DSMFailure");
  EXPECT_STREQ(failure(DSE_CONNECTION), "DSMFailure");
  EXPECT_THAT(kept(), ::testing::MatchesRegex("7:[0-9a-f]{16} [0-9]+"));
  EXPECT_EQ(writes, 1);

  // The next process: a failure before it took anything decides nothing;
  // after it took another change the change is set aside, and forgotten.
  restart();
  const std::string identity = kept().substr(0, kept().find(' '));
  EXPECT_TRUE(log_.Contains("Change " + identity + " failed before this host started"));
  EXPECT_STREQ(failure(DSE_CONNECTION), "DSMFailure");
  EXPECT_EQ(real_->Update(other, msg, nullptr), Nim::success);
  EXPECT_STREQ(failure(DSE_CONNECTION), "set aside");
  EXPECT_THAT(std::string(msg->msgText), HasSubstr("change 7 of User 4870 cannot be applied: the device failed it "
                                                   "again on a session made anew since it last failed, after the "
                                                   "device took 1 other change(s)"));
  EXPECT_EQ(kept(), "");
  EXPECT_EQ(writes, 2);

  // It goes through after a restart: forgotten with one write, and another
  // change's success writes nothing.
  restart();
  EXPECT_STREQ(failure(DSE_COMMAND), "DSMFailure");
  EXPECT_EQ(writes, 3);
  restart();
  EXPECT_EQ(real_->Update(cd, msg, nullptr), Nim::success);
  EXPECT_EQ(real_->Update(other, msg, nullptr), Nim::success);
  EXPECT_EQ(kept(), "");
  EXPECT_EQ(writes, 4);

  // A record written before the time was kept counts from its reading.
  CWinConfigEx(path.c_str(), 0).PutString("_sync_", "LAST_FAILED_CHANGE", identity.c_str());
  restart();
  EXPECT_EQ(real_->Update(other, msg, nullptr), Nim::success);
  EXPECT_STREQ(failure(DSE_COMMAND), "set aside");

  // Two changes that failed before a restart are both kept, and both set
  // aside once the next process took a third.
  Nim::ChangeDescriptor third = Descriptor({"User.opType=MODIFY", "User.cn=4872", "User.sn=z"}, "");
  third.transID = 9;
  const auto other_fails = [&] {
    Stub()->FailNext("ExecCommand", DSE_COMMAND, "store refuses", 1);
    try {
      if (real_->Update(other, msg, nullptr) == Nim::failure && msg->m_msgType == Nim::unfixedError) {
        return "set aside";
      }
    } catch (const Nim::DSMFailure&) {
      return "DSMFailure";
    }
    return "taken";
  };
  EXPECT_STREQ(failure(DSE_COMMAND), "DSMFailure");
  EXPECT_STREQ(other_fails(), "DSMFailure");
  EXPECT_THAT(kept(), ::testing::MatchesRegex("7:[0-9a-f]{16} [0-9]+,8:[0-9a-f]{16} [0-9]+"));
  restart();
  EXPECT_EQ(real_->Update(third, msg, nullptr), Nim::success);
  EXPECT_STREQ(failure(DSE_COMMAND), "set aside");
  EXPECT_STREQ(other_fails(), "set aside");
  EXPECT_EQ(kept(), "");

  // A try whose outcome was unknown is remembered so: the next process
  // tells the driver, which finds the object the change's.
  Stub()->QueueCommandResult("", {nim::protocol::DS_INDETERMINATE, {}, ""});
  EXPECT_THROW(real_->Update(cd, msg, nullptr), Nim::DSMFailure);
  EXPECT_THAT(kept(), ::testing::MatchesRegex("7:[0-9a-f]{16} [0-9]+ unknown"));
  restart();
  EXPECT_EQ(real_->Update(cd, msg, nullptr), Nim::success);
  EXPECT_NE(Stub()->Calls().back().context.find(std::string(nim::protocol::kMayHaveBeenMadeKey) + "=1"),
            std::string::npos);
  EXPECT_EQ(kept(), "");

  // Killed while the device drops sessions, which it goes on doing: in the
  // next process another change loses its session too before the device
  // takes it, and the change's next lost session starts its memory again,
  // unwritten; only when it alone loses its session again after the device
  // took another change is it set aside.
  EXPECT_STREQ(failure(DSE_CONNECTION), "DSMFailure");
  const int before_kill = writes;
  restart();
  Stub()->FailNext("ExecCommand", DSE_CONNECTION, "session dropped", 1);
  EXPECT_THROW(real_->Update(third, msg, nullptr), Nim::DSMFailure);
  EXPECT_EQ(real_->Update(third, msg, nullptr), Nim::success);
  EXPECT_STREQ(failure(DSE_CONNECTION), "DSMFailure");
  EXPECT_EQ(writes, before_kill + 2);  // the third remembered, then forgotten
  EXPECT_EQ(real_->Update(other, msg, nullptr), Nim::success);
  EXPECT_STREQ(failure(DSE_CONNECTION), "set aside");
  EXPECT_EQ(kept(), "");
}

// What reaches the driver for the result of a change this DSM sent: the
// write-back's operation and "_commit", and the agent command.
std::vector<std::string> DriverSaw(nim::test::StubDriverControl* stub) {
  std::vector<std::string> seen;
  for (const nim::test::StubCall& call : stub->Calls()) {
    if (call.name == "ExecCommand") {
      const size_t at = call.context.find("_commit=");
      seen.push_back(call.argument + " " + call.context.substr(at, call.context.find(';', at) - at));
    } else if (call.name == "ExecAgentCommand") {
      seen.push_back(call.argument);
    }
  }
  return seen;
}

TEST_F(DsmProcessorTest, ResultsOfSentChangesAreWrittenBackAndToldToTheAgent) {
  using Seen = std::vector<std::string>;
  const struct {
    bool writeback;
    Nim::UpdateResult result;
    const char* tid;
    Seen driver;
    bool timestamp_recorded;
  } cases[] = {
      {true, Nim::success, "5", {"DELETED _commit=success", "COMMIT"}, true},
      {true, Nim::modified, "5", {"DELETED _commit=modified", "COMMIT_MODIFIED"}, true},
      {true, Nim::failure, "5", {"REJECT"}, true},
      {true, Nim::ignored, "5", {"COMMIT"}, true},
      {true, Nim::endTrans, "5", {}, false},
      {true, Nim::success, "-1", {}, false},
      {true, Nim::modified, "-1", {"DELETED _commit=modified", "COMMIT_MODIFIED"}, false},
      {false, Nim::modified, "5", {"COMMIT_MODIFIED"}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(n) + ": result " + std::to_string(static_cast<int>(c.result)) + " tid " + c.tid);
    UseProcessor(std::make_unique<LocalSyncStore>(data_.path()));
    const std::string id = "W" + std::to_string(n++);
    std::vector<std::string> lines = {"[_Root_]", "DSMID=" + id, "Name=Results", "[_Protocol_]", "Driver=stubdriver",
                                      "[_Subscriptions_]", "User=*", "[general]"};
    lines.push_back(c.writeback ? "Writeback=1" : "Writeback=0");
    ASSERT_TRUE(Initialize(lines));
    nim::test::StubDriverControl* stub = nim::test::StubDriverFor(id);
    ASSERT_NE(stub, nullptr);
    const std::string context = std::string("_opType=DELETED") + kContextSeparator + "_tid=" + c.tid +
                                kContextSeparator + "_qid=3" + kContextSeparator + "_timestamp=20261212060501";
    servant_->NotifyResult(Descriptor({"User.cn=ann"}, context), c.result);
    EXPECT_EQ(DriverSaw(stub), c.driver);
    // The stamp goes to the file with the store's next record, or when the
    // store closes.
    UseProcessor();
    CWinConfigEx store((data_.path() + "/" + id + ".dta").c_str(), 0);
    EXPECT_EQ(store.GetString("_sync_", "SERVER_LAST_NOTIFICATION_TS", ""),
              c.timestamp_recorded ? "20261212060501" : "");
  }
}

// The local store across two lives of the DSM with a driver that reports
// its changes as they happen.
TEST_F(DsmProcessorTest, TheLocalStoreMakesTheNextSynchronisationIncremental) {
  const std::string path = data_.path() + std::string("/") + kDsmId + ".dta";
  UseProcessor(std::make_unique<LocalSyncStore>(data_.path()));
  ASSERT_TRUE(Load());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  Stub()->SetIteratorObjects({});
  ASSERT_TRUE(dsm_->Sync(SeqStrOf({"user", "group"}), true));
  ASSERT_TRUE(WaitForState(Nim::running, 5s));
  servant_->NotifyResult(Descriptor({"User.cn=ann"}, std::string("_tid=4") + kContextSeparator + "_timestamp=20261212060501"),
                         Nim::failure);
  {
    CWinConfigEx store(path.c_str(), 0);
    EXPECT_EQ(store.GetInt("_sync_", "user_SYNC_FLAG", -1), 1);
    EXPECT_EQ(store.GetInt("_sync_", "group_SYNC_FLAG", -1), 1);
  }

  // The next life: entering ready turns the flags into start times.
  UseProcessor(std::make_unique<LocalSyncStore>(data_.path()));
  ASSERT_TRUE(Load());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  ASSERT_TRUE(WaitForState(Nim::ready, 5s));
  {
    CWinConfigEx store(path.c_str(), 0);
    EXPECT_EQ(store.GetInt("_sync_", "user_SYNC_FLAG", -1), 0);
    EXPECT_EQ(store.GetInt("_sync_", "group_SYNC_FLAG", -1), 0);
    EXPECT_EQ(store.GetString("_sync_", "user_NEXT_SYNC_TS", ""), "20261212060501");
    EXPECT_EQ(store.GetString("_sync_", "group_NEXT_SYNC_TS", ""), "20261212060501");
  }
  Stub()->ClearCalls();
  Stub()->SetIteratorObjects({});
  ASSERT_TRUE(dsm_->Sync(SeqStrOf({"group", "user"}), false));
  std::string iterator_context;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       iterator_context.empty() && std::chrono::steady_clock::now() < until;) {
    for (const nim::test::StubCall& call : Stub()->Calls()) {
      if (call.name == "GetIterator") iterator_context = call.context;
    }
    if (iterator_context.empty()) std::this_thread::sleep_for(5ms);
  }
  EXPECT_THAT(iterator_context, HasSubstr("_timestamp=20261212060501"));
  EXPECT_THAT(iterator_context, HasSubstr("type1=group"));
  EXPECT_THAT(iterator_context, HasSubstr("type2=user"));
}

// A driver that can only list its device in full, across two lives of its
// host: the second life's incremental synchronisation passes on only what
// the first did not, and the removal of what the device no longer holds.
TEST_F(DsmProcessorTest, AnIncrementalListingSendsOnlyWhatChangedAndWhatWent) {
  const auto live = [&](const std::vector<std::vector<std::string>>& objects) {
    UseProcessor(std::make_unique<LocalSyncStore>(data_.path()));
    ASSERT_TRUE(Load({"[User]", "Key=cn", "[_Stub_]", "IncrementalListing=0"}));
    ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
    Stub()->SetIteratorObjects(objects);
    Stub()->SetDeviceObjects(objects);
    ASSERT_TRUE(dsm_->Sync(Types(), false));
    ASSERT_TRUE(WaitForState(Nim::running, 5s));
  };
  live({{"user.cn=a", "user.sn=1"}, {"user.cn=b", "user.sn=1"}, {"user.cn=c", "user.sn=1"}});
  // A first run remembers nothing: everything goes.
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 4, 10s));
  const size_t first = router_servant_->Notifies().size();
  EXPECT_TRUE(std::filesystem::exists(data_.path() + std::string("/") + kDsmId + ".passed"));

  live({{"user.cn=a", "user.sn=1"}, {"user.cn=b", "user.sn=2"}, {"user.cn=d", "user.sn=1"}});
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, first + 4, 10s));
  // A change after the listing reaches the router after anything more the
  // listing would send.
  Change(99);
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, first + 5, 10s));
  const std::vector<Notify> calls = router_servant_->Notifies();
  ASSERT_EQ(calls.size(), first + 5);
  EXPECT_THAT(Joined(calls[first + 4].cd.valStrings), HasSubstr("user.cn=u99"));
  EXPECT_THAT(Joined(calls[first].cd.valStrings), AllOf(HasSubstr("SYNC_BEGIN"), HasSubstr("user.cn=b")));
  EXPECT_THAT(Joined(calls[first + 1].cd.valStrings), HasSubstr("user.cn=d"));
  EXPECT_THAT(Joined(calls[first + 2].cd.valStrings),
              AllOf(HasSubstr("user.cn=c"), HasSubstr("user.opType=DELETED"), HasSubstr("SYNC_END")));
  EXPECT_EQ(ContextOf(calls[first + 3]).Get("_OpType"), "EndOfSync");
  EXPECT_TRUE(log_.Contains("DSM Synchronization is complete."));
  EXPECT_TRUE(log_.Contains("1 object(s) left out as the router already has them, 1 removal(s)"));

  // A full synchronisation sends everything again.
  ASSERT_TRUE(dsm_->Sync(Types(), true));
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, first + 9, 10s));
}

// A listing that ends early (nothing listed, or a page cut short) looks
// just like a device whose objects were removed. So each object passed on
// before and not listed now is read: only one the device answers "not
// found" for is removed, in every run, an operator's full synchronisation
// included. One that still reads, or whose read fails, is kept and named
// in a warning, and the run is not complete (what the device did not list
// was not read): it ends with an abort, its types are named as left out of
// synchronisation, and the DSM runs on; the host's own is tried again.
TEST_F(DsmProcessorTest, OnlyARemovalTheDeviceConfirmsLeavesWhatTheListingMissed) {
  std::vector<std::vector<std::string>> ten;
  for (char c = 'a'; c < 'k'; ++c) ten.push_back({std::string("user.cn=") + c, "user.sn=1"});
  const auto first = [&](size_t n) { return std::vector<std::vector<std::string>>(ten.begin(), ten.begin() + n); };
  // kOwn: the synchronisation the host starts itself once the device
  // reports lost changes, which no operator asked for.
  enum How { kCatchUp, kFull, kOwn };
  // How a read of an object not listed fares, beside what the device holds.
  enum Read { kAnswered, kFirstReadFails, kFirstReadThrows };
  // How the last run ended: "EndOfSync" or "AbortSync".
  std::string end;
  // One life of the host: a synchronisation listing `listed` of a device
  // that holds `held`; the names of the objects it sent removals of.
  const auto run = [&](const std::vector<std::vector<std::string>>& listed,
                       const std::vector<std::vector<std::string>>& held, How how, Read read = kAnswered) {
    UseProcessor(std::make_unique<LocalSyncStore>(data_.path()));
    EXPECT_TRUE(Load({"[User]", "Key=cn", "[_Stub_]", "IncrementalListing=0"}));
    EXPECT_TRUE(dsm_->AttachRouter(router_.in()));
    Stub()->SetIteratorObjects(listed);
    Stub()->SetDeviceObjects(held);
    if (read == kFirstReadFails) Stub()->QueueCommandResult("QUERY", {nim::protocol::DS_FAILURE});
    if (read == kFirstReadThrows) Stub()->FailNext("ExecCommand", DSE_COMMAND, "the device stopped answering");
    Stub()->ClearCalls();
    const size_t before = router_servant_->Notifies().size();
    if (how == kOwn) {
      EXPECT_TRUE(dsm_->Run());
      LoseChanges();
    } else {
      EXPECT_TRUE(dsm_->Sync(Types(), how == kFull));
    }
    std::vector<Notify> calls;
    end = "";
    const auto ended = [&] {
      calls = router_servant_->Notifies();
      for (size_t i = before; i < calls.size(); ++i) {
        const std::string op = ContextOf(calls[i]).Get("_OpType");
        if (op == "EndOfSync" || op == "AbortSync") {
          end = op;
          return true;
        }
      }
      return false;
    };
    for (auto until = std::chrono::steady_clock::now() + 10s; !ended() && std::chrono::steady_clock::now() < until;) {
      router_servant_->WaitForCalls(Op::kNotify, calls.size() + 1, 100ms);
    }
    EXPECT_TRUE(ended());
    // Complete or not, the DSM runs on afterwards.
    EXPECT_TRUE(WaitForState(Nim::running, 10s));
    std::set<std::string> removed;
    for (size_t i = before; i < calls.size(); ++i) {
      const std::string text = Joined(calls[i].cd.valStrings);
      // The run's first object opens it, a removal too.
      if (i == before && calls.size() > before + 1) {
        EXPECT_THAT(text, HasSubstr("SYNC_BEGIN"));
      }
      if (text.find("user.opType=DELETED") == std::string::npos) continue;
      removed.insert(text.substr(text.find("user.cn=") + 8, 1));
    }
    // A read of each object not listed, by its key alone, and only of those.
    std::set<std::string> read_keys;
    for (const nim::test::StubCall& call : Stub()->Calls()) {
      if (call.name != "ExecCommand" || call.argument != "QUERY") continue;
      EXPECT_EQ(call.lines.size(), 1u) << ::testing::PrintToString(call.lines);
      if (!call.lines.empty()) read_keys.insert(call.lines.front());
    }
    for (const std::string& key : read_keys) {
      EXPECT_TRUE(std::none_of(listed.begin(), listed.end(), [&](const auto& o) { return o.front() == key; }))
          << key << " was listed, yet read";
    }
    for (const std::string& name : removed) EXPECT_EQ(read_keys.count("user.cn=" + name), 1u) << name;
    return removed;
  };
  EXPECT_TRUE(run(ten, ten, kFull).empty());

  const struct {
    const char* what;
    size_t listed;
    size_t held;  // the device holds the first `held` of the ten
    How how;
    Read read;
    std::set<std::string> removed;
    const char* warning;  // empty: none
  } steps[] = {
      {"a listing that ended at once", 0, 10, kCatchUp, kAnswered, {},
       "holds back 10 removal(s) of objects passed on before that the device did not list (user a, user b, user c, "
       "user d, user e, user f, user g, user h, user i, user j): 10 of them the device still holds, 0 could not be "
       "read."},
      {"a listing cut after a short page", 4, 10, kCatchUp, kAnswered, {},
       "holds back 6 removal(s) of objects passed on before that the device did not list (user e, user f, user g, "
       "user h, user i, user j): 6 of them the device still holds, 0 could not be read."},
      {"one object really removed", 9, 9, kCatchUp, kAnswered, {"j"}, ""},
      // An operator's word is no evidence that the device lost them.
      {"an operator's full synchronisation whose listing ended early", 5, 9, kFull, kAnswered, {},
       "holds back 4 removal(s) of objects passed on before that the device did not list (user f, user g, user h, "
       "user i): 4 of them the device still holds, 0 could not be read."},
      {"objects really removed, in a listing that also ended early", 2, 6, kFull, kAnswered, {"g", "h", "i"},
       "holds back 4 removal(s) of objects passed on before that the device did not list (user c, user d, user e, "
       "user f): 4 of them the device still holds, 0 could not be read."},
      {"a read the device did not answer", 2, 6, kCatchUp, kFirstReadFails, {},
       "holds back 4 removal(s) of objects passed on before that the device did not list (user c, user d, user e, "
       "user f): 3 of them the device still holds, 1 could not be read."},
      {"a driver that failed: no read more", 2, 2, kCatchUp, kFirstReadThrows, {},
       "holds back 4 removal(s) of objects passed on before that the device did not list (user c, user d, user e, "
       "user f): 0 of them the device still holds, 4 could not be read."},
      {"an empty device", 0, 0, kFull, kAnswered, {"a", "b", "c", "d", "e", "f"}, ""},
      {"all ten again", 10, 10, kFull, kAnswered, {}, ""},
      {"the host's own, its listing cut after a short page", 4, 10, kOwn, kAnswered, {},
       "holds back 6 removal(s) of objects passed on before that the device did not list (user e, user f, user g, "
       "user h, user i, user j): 6 of them the device still holds, 0 could not be read."},
      {"the host's own, one object really removed", 9, 9, kOwn, kAnswered, {"j"}, ""},
  };
  const std::string incomplete = "The synchronisation of user held removals back, so it is not complete: these "
                                 "types stay out of synchronisation";
  const std::string retried = "The host's full synchronisation of the types whose changes were lost held removals "
                              "back, so it may not have read everything; it is tried again in 5 s (try 1 of 3).";
  const std::string advice = "The listing ended early: nothing of them is removed, and the synchronisation is not "
                             "complete.";
  for (const auto& step : steps) {
    const int warned = log_.Count("Synchronisation holds back");
    const int told = log_.Count(incomplete) + log_.Count(retried);
    EXPECT_EQ(run(first(step.listed), first(step.held), step.how, step.read), step.removed) << step.what;
    if (*step.warning == '\0') {
      EXPECT_EQ(log_.Count("Synchronisation holds back"), warned) << step.what;
      EXPECT_EQ(end, "EndOfSync") << step.what;
      EXPECT_EQ(log_.Count(incomplete) + log_.Count(retried), told) << step.what;
    } else {
      EXPECT_EQ(log_.Count("Synchronisation holds back"), warned + 1) << step.what;
      EXPECT_TRUE(log_.Contains(std::string(step.warning) + " " + advice)) << step.what;
      EXPECT_EQ(log_.LevelOf(step.warning), 2) << step.what;
      EXPECT_EQ(end, "AbortSync") << step.what;
      // Told once, after the abort passed: as left out for the
      // operator, or, the host's own, as tried again.
      const std::string said = step.how == kOwn ? retried : incomplete;
      const auto told_now = [&] { return log_.Count(incomplete) + log_.Count(retried); };
      for (auto until = std::chrono::steady_clock::now() + 10s;
           told_now() == told && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(told_now(), told + 1) << step.what;
      EXPECT_TRUE(log_.Contains(said)) << step.what;
      EXPECT_EQ(log_.LevelOf(said), 2) << step.what;
    }
  }

  // Each host after the first remembers what was passed on: its catch-up
  // needs no time stamp, and is not warned of as lacking one.
  EXPECT_FALSE(log_.Contains("Prior Sync not detected")) << "the runs above were incremental";
  // Neither does the host's own send again what the router has as it is.
  EXPECT_EQ(log_.Count("9 object(s) left out as the router already has them, 1 removal(s)"), 2);

  // The warning names twenty of them, and how many more it holds back.
  std::vector<std::vector<std::string>> many;
  for (char c = 'a'; c <= 'y'; ++c) many.push_back({std::string("user.cn=") + c, "user.sn=1"});
  EXPECT_TRUE(run(many, many, kFull).empty());
  EXPECT_TRUE(run({}, many, kCatchUp).empty());
  EXPECT_TRUE(log_.Contains("holds back 25 removal(s) of objects passed on before that the device did not list (user "
                            "a, user b, user c, user d, user e, user f, user g, user h, user i, user j, user k, user "
                            "l, user m, user n, user o, user p, user q, user r, user s, user t and 5 more): 25 of "
                            "them the device still holds"));

  // Long key values are shown cut, and never cut the warning's own words.
  std::vector<std::vector<std::string>> long_names;
  for (char c = 'a'; c <= 'y'; ++c) long_names.push_back({"user.cn=" + std::string(100, c), "user.sn=1"});
  // The short names are gone from the device.
  EXPECT_EQ(run(long_names, long_names, kFull).size(), 25u);
  EXPECT_TRUE(run({}, long_names, kCatchUp).empty());
  const std::string cut = "user " + std::string(75, 'a') + "..., user " + std::string(75, 'b') + "...";
  EXPECT_TRUE(log_.Contains("device did not list (" + cut)) << "names cut at 80 characters";
  EXPECT_TRUE(log_.Contains(std::string(75, 't') + "... and 5 more): 25 of them the device still holds, 0 could not "
                            "be read. " + advice));
}

// What the router writes into the device is no object the device passed
// on: a removal it wrote leaves the memory (its file too), so that the next
// listing, which misses it, neither reads it nor sends its removal back; an
// add it wrote is not known either, and goes once as an object the device
// holds.
TEST_F(DsmProcessorTest, WhatTheRouterWroteIsNoObjectTheDevicePassedOn) {
  // One life of the host, over a device that holds and lists `objects`.
  const auto life = [&](const std::vector<std::vector<std::string>>& objects) {
    UseProcessor(std::make_unique<LocalSyncStore>(data_.path()));
    ASSERT_TRUE(Load({"[User]", "Key=cn", "[_Stub_]", "IncrementalListing=0"}));
    ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
    Stub()->SetIteratorObjects(objects);
    Stub()->SetDeviceObjects(objects);
  };
  life({{"user.cn=a", "user.sn=1"}, {"user.cn=b", "user.sn=1"}, {"user.cn=c", "user.sn=1"}});
  ASSERT_TRUE(dsm_->Sync(Types(), true));
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 4, 10s));
  ASSERT_TRUE(WaitForState(Nim::running, 5s));

  const auto update = [&](const std::vector<std::string>& lines) {
    Nim::UpdateMsg_var msg;
    return callback_->Update(Descriptor(lines, ""), msg.out());
  };
  EXPECT_EQ(update({"user.opType=DELETED", "user.cn=b"}), Nim::success);
  EXPECT_EQ(update({"user.opType=ADD", "user.cn=z", "user.sn=1"}), Nim::success);

  // The host's next life catches up.
  life({{"user.cn=a", "user.sn=1"}, {"user.cn=c", "user.sn=1"}, {"user.cn=z", "user.sn=1"}});
  Stub()->ClearCalls();
  const size_t before = router_servant_->Notifies().size();
  ASSERT_TRUE(dsm_->Sync(Types(), false));
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, before + 2, 10s));
  ASSERT_TRUE(WaitForState(Nim::running, 5s));
  const std::vector<Notify> calls = router_servant_->Notifies();
  ASSERT_EQ(calls.size(), before + 2);
  const std::string sent = Joined(calls[before].cd.valStrings);
  EXPECT_THAT(sent, AllOf(HasSubstr("SYNC_BEGIN"), HasSubstr("user.cn=z\n"), HasSubstr("SYNC_END")));
  EXPECT_EQ(sent.find("DELETED"), std::string::npos);
  EXPECT_EQ(ContextOf(calls[before + 1]).Get("_OpType"), "EndOfSync");
  for (const nim::test::StubCall& call : Stub()->Calls()) EXPECT_NE(call.argument, "QUERY");
  EXPECT_TRUE(log_.Contains("2 object(s) left out as the router already has them, 0 removal(s)"));
}

// The router queues changes for a DSM that is away, and delivers them once
// it is back. A synchronisation reads the device only after them (the
// router says so, with "run"), or it would send objects those changes
// remove or alter as they were, over them: the host's own after lost
// changes, and a catch-up asked for. A router that never says so holds it
// back for a bound only.
TEST_F(DsmProcessorTest, ASynchronisationWaitsForTheChangesTheRouterQueuedForTheDsm) {
  UseProcessor();
  ASSERT_TRUE(Load());
  Stub()->SetIteratorObjects({{"user.cn=a", "user.sn=1"}});
  const std::string waits = "The synchronisation waits until the router has delivered the changes it queued for "
                            "this DSM (at most 2 s).";
  const std::string gave_up = "The router did not say within 2 s that it delivered the changes it queued for this "
                              "DSM: the synchronisation starts without waiting longer.";
  const auto listings = [&] {
    const std::vector<std::string> names = Stub()->CallNames();
    return std::count(names.begin(), names.end(), "GetIterator");
  };
  // Attached anew, with changes queued or not, and running.
  const auto attach = [&](bool queued) {
    router_servant_->AnswerQueueEmpty(!queued);
    if (State() != Nim::detached) {
      dsm_->DetachRouter(true);
      ASSERT_TRUE(WaitForState(Nim::detached, 5s));
    }
    ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
    ASSERT_TRUE(dsm_->Run());
    Stub()->ClearCalls();
  };
  size_t ends = 0;
  const auto synchronised = [&] {
    ends += 2;
    ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, ends, 10s));
    ASSERT_TRUE(WaitForState(Nim::running, 5s));
    EXPECT_EQ(listings(), 1);
  };

  attach(true);
  LoseChanges();
  ASSERT_TRUE(log_.WaitFor(waits, 5s));
  EXPECT_EQ(listings(), 0);
  callback_->NotifySEState(Nim::run);
  synchronised();

  // A catch-up asked for waits the same way.
  attach(true);
  ASSERT_TRUE(dsm_->Sync(Types(), false));
  for (auto until = std::chrono::steady_clock::now() + 5s;
       log_.Count(waits) < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(log_.Count(waits), 2);
  EXPECT_EQ(listings(), 0);
  callback_->NotifySEState(Nim::run);
  synchronised();
  EXPECT_FALSE(log_.Contains(gave_up));

  // No word from the router.
  attach(true);
  LoseChanges();
  ASSERT_TRUE(log_.WaitFor(gave_up, 10s));
  EXPECT_EQ(log_.LevelOf(gave_up), 2);
  EXPECT_EQ(log_.Count(waits), 3);
  synchronised();

  // Without changes queued at the last attach, it starts at once.
  attach(false);
  LoseChanges();
  synchronised();
  EXPECT_EQ(log_.Count(waits), 3);
}

}  // namespace
}  // namespace nim::dsmhost::test
