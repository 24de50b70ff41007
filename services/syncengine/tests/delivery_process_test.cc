// Delivery over real processes: the sync engine program and DSM stand-ins
// in processes of their own, real ORB time-outs shortened through the
// engine's timing settings. A subscriber that fails once, one that answers
// after the router stopped waiting and a master whose validation timed out
// (asked again) each get every later change, in order, once; a killed
// master's change waits aside, bounded, for the master to attach again; a
// hung subscriber or master holds only its own changes, a hung source only
// its own outcomes; a journal damaged
// in the middle gives back what is around the damage.
#include <gmock/gmock.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "find_sync_engine.h"
#include "remote_dsm.h"
#include "router/journal.h"
#include "router_fixture.h"
#include "support/child_process.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"

namespace nim::lumbra::testing {
namespace {

using ::testing::ElementsAre;

Nim::SeqStr Lines(const std::vector<std::string>& lines) {
  Nim::SeqStr seq;
  seq.length(static_cast<CORBA::ULong>(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) seq[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
  return seq;
}

// The first value lines of a stand-in's Updates, in the order it got them.
std::vector<std::string> Updated(RemoteDsm& dsm) {
  std::vector<std::string> lines;
  for (const std::string& call : dsm.Calls()) {
    if (call.rfind("Update ", 0) == 0) lines.push_back(call.substr(call.rfind(' ') + 1));
  }
  return lines;
}

// "<transID> <result>" of each NotifyResult a stand-in got, in order (the
// closing endTrans is the result 4).
std::vector<std::string> Outcomes(RemoteDsm& dsm) {
  std::vector<std::string> outcomes;
  for (const std::string& call : dsm.Calls()) {
    if (call.rfind("NotifyResult ", 0) != 0) continue;
    std::istringstream in(call.substr(13));
    std::string id;
    std::string result;
    in >> id >> result;
    outcomes.push_back(id + " " + result);
  }
  return outcomes;
}

std::string Outcome(Nim::TransID id, Nim::UpdateResult result) {
  return std::to_string(static_cast<long>(id)) + " " + std::to_string(static_cast<int>(result));
}

// How many attaches the engine's log records as complete (with or without
// a queue to send).
size_t CompletedAttaches(const std::string& log) {
  size_t count = 0;
  for (const char* end : {"$ completeAttach() - 2.", "$ completeAttach() - 3."}) {
    for (size_t at = log.find(end); at != std::string::npos; at = log.find(end, at + 1)) ++count;
  }
  return count;
}

std::vector<std::string> OfType(const std::vector<std::string>& lines, const std::string& type) {
  std::vector<std::string> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [&](const std::string& l) { return l.rfind(type + ".", 0) == 0; });
  return out;
}

// The sync engine program on a naming service of its own, its journal and
// log (se.log) in dir, its waits shortened.
class EngineProcess {
 public:
  // more: further timings, which override those before them.
  explicit EngineProcess(const std::string& lateAnswer, const std::string& masterAbsent = "60000",
                         const std::string& more = "")
      : lumbra_({LUMBRA_PROGRAM, "-ORBInitRef", names_.InitRef(), "-L" + dir.File("se.log")},
                {"NIMBREL_ENGINE_DATA=" + dir.path(),
                 "NIMBREL_ROUTER_TIMINGS=pumpStart=0,afterRequest=0,afterDispatch=0,subscriberUpdate=500,"
                 "masterUpdate=500,lateAnswer=" + lateAnswer +
                     ",resendDelay=50,resendRetryMin=50,resendRetryMax=400,resendUpdate=500,masterAbsent=" +
                     masterAbsent + (more.empty() ? "" : "," + more)}) {
    lumbra_.WaitForOutput("Running server: ZURA_POA", 20s);
    se = FindSyncEngine(names_);
  }
  // Init with the configuration; the router, nil when Init failed.
  Nim::Router_ptr Start(const std::vector<std::string>& config) {
    if (CORBA::is_nil(se) || !se->Init(Lines(config))) return Nim::Router::_nil();
    return se->GetRouter();
  }
  int Stop() { return se->Stop() ? lumbra_.Wait(10s) : -1; }
  std::string Log() { return nim::test::ReadFile(dir.File("se.log")); }

 private:
  nim::test::NamingService names_;

 public:
  nim::test::TempDir dir;
  Nim::SyncEngine_var se;

 private:
  nim::test::ChildProcess lumbra_;
};

// Attaches `master` as M, the master of User, and `subscriber` as S (User
// and Phone), and routes User.cn=0 through both: the engine's connection to
// the master is open, so its calls are bounded by masterUpdate, not by the
// time-out of a connect.
void AttachOpenMaster(EngineProcess& engine, Nim::Router_ptr router, RemoteDsm& master, RemoteDsm& subscriber) {
  CORBA::Boolean empty = false;
  router->Attach(master.ref(), nim::test::MakeSubscriptions({{"User", "master"}}), empty, "M");
  router->Attach(subscriber.ref(), nim::test::MakeSubscriptions({{"User", ""}, {"Phone", ""}}), empty, "S");
  ASSERT_TRUE(Eventually([&] { return CompletedAttaches(engine.Log()) == 2; }, 10s)) << engine.Log();
  ASSERT_GT(router->Notify(-1, nim::test::MakeChange({"User.cn=0"})), 0);
  ASSERT_TRUE(Eventually([&] { return Updated(subscriber) == std::vector<std::string>{"User.cn=0"}; }, 10s))
      << engine.Log();
}

TEST(DeliveryProcessTest, DsmsThatFailOnceGetEveryLaterChangeInOrderOnce) {
  EngineProcess engine("6000");
  std::vector<std::string> config = GoodConfigLines();
  config.insert(config.end(), {"[Controlled Types]", "1=User"});
  Nim::Router_var router = engine.Start(config);
  ASSERT_FALSE(CORBA::is_nil(router));

  // The master's first validation outlasts its bound; the subscriber T
  // raises TRANSIENT once; L answers its first change after the router
  // stopped waiting for it.
  RemoteDsm master({"success@1500"});
  RemoteDsm transient({"transient"});
  RemoteDsm late({"success@1500"});
  auto attach = [&](RemoteDsm& dsm, const char* name, const std::vector<std::pair<std::string, std::string>>& subs) {
    CORBA::Boolean empty = false;
    router->Attach(dsm.ref(), nim::test::MakeSubscriptions(subs), empty, name);
  };
  attach(master, "M", {{"User", "master"}, {"Phone", ""}});
  attach(transient, "T", {{"User", ""}, {"Phone", ""}});
  attach(late, "L", {{"User", ""}, {"Phone", ""}});
  ASSERT_TRUE(Eventually([&] { return CompletedAttaches(engine.Log()) == 3; }, 10s)) << engine.Log();

  const std::vector<std::string> changes = {"User.cn=1", "Phone.p=1", "User.cn=2", "Phone.p=2", "User.cn=3",
                                            "Phone.p=3"};
  for (const auto& line : changes) ASSERT_GT(router->Notify(-1, nim::test::MakeChange({line})), 0);

  // The master's answer on User.cn=1 came after the router stopped
  // waiting: whether it took the change is unknown, so it is asked again,
  // answers, and the change is published like the others.
  const std::vector<std::string>& published = changes;
  ASSERT_TRUE(Eventually([&] { return Updated(transient).size() == published.size() + 1; }, 15s))
      << ::testing::PrintToString(Updated(transient));
  ASSERT_TRUE(Eventually([&] { return Updated(late).size() >= published.size(); }, 15s))
      << ::testing::PrintToString(Updated(late));
  ASSERT_TRUE(Eventually([&] { return Updated(master).size() >= 6; }, 15s))
      << ::testing::PrintToString(Updated(master));
  // One more change after them reaches each DSM after anything it would
  // get twice.
  ASSERT_GT(router->Notify(-1, nim::test::MakeChange({"Phone.p=last"})), 0);
  auto got_last = [](RemoteDsm& dsm) {
    const std::vector<std::string> lines = Updated(dsm);
    return !lines.empty() && lines.back() == "Phone.p=last";
  };
  ASSERT_TRUE(Eventually([&] { return got_last(transient) && got_last(late) && got_last(master); }, 15s))
      << ::testing::PrintToString(Updated(transient)) << ::testing::PrintToString(Updated(late))
      << ::testing::PrintToString(Updated(master));
  auto before_last = [](RemoteDsm& dsm) {
    std::vector<std::string> lines = Updated(dsm);
    lines.pop_back();
    return lines;
  };

  // The master's change waited aside while the others went on: the order
  // holds per type (per master), not across them.
  auto in_order = [](const std::vector<std::string>& lines) {
    EXPECT_THAT(OfType(lines, "User"), ElementsAre("User.cn=1", "User.cn=2", "User.cn=3"));
    EXPECT_THAT(OfType(lines, "Phone"), ElementsAre("Phone.p=1", "Phone.p=2", "Phone.p=3"));
    EXPECT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  };
  // T: the call that raised, then everything in order, once.
  std::vector<std::string> t = before_last(transient);
  t.erase(t.begin());
  in_order(t);
  // L: its late answer counted; nothing twice.
  in_order(before_last(late));
  // M validates every User change (the first twice) and gets every Phone
  // change, once and in order.
  const std::vector<std::string> m = before_last(master);
  EXPECT_THAT(OfType(m, "User"), ElementsAre("User.cn=1", "User.cn=1", "User.cn=2", "User.cn=3"));
  EXPECT_THAT(OfType(m, "Phone"), ElementsAre("Phone.p=1", "Phone.p=2", "Phone.p=3"));
  EXPECT_EQ(m.size(), 7u);

  EXPECT_EQ(engine.Stop(), 0);
  const std::string logged = engine.Log();
  EXPECT_THAT(logged, ::testing::HasSubstr("Problem validating CD to master."));
  EXPECT_THAT(logged, ::testing::HasSubstr("Change 1 (User cn=1) was validated by its master at try 2"));
  EXPECT_THAT(logged, ::testing::ContainsRegex("Late answer from L to change [0-9]+: its queued copy is dropped"));
  EXPECT_THAT(logged, ::testing::Not(::testing::HasSubstr("may have applied it twice")));
}

// A master killed while changes wait for its validation: the changes of
// other routes go on at once; the master's changes wait aside, in order,
// and are asked of the master that attaches next as soon as it attaches
// (the pauses between tries are longer than the test waits). A master that
// stays away past the bound leaves each of its changes named as not
// validated, and the other routes never waited for it.
TEST(DeliveryProcessTest, AChangeWaitsForItsKilledMasterToAttachAgain) {
  for (const bool back : {true, false}) {
    SCOPED_TRACE(back ? "the master attaches again" : "the master stays away");
    EngineProcess engine("6000", back ? "60000" : "1000", back ? "resendRetryMin=60000,resendRetryMax=60000" : "");
    std::vector<std::string> config = GoodConfigLines();
    config.insert(config.end(), {"[Controlled Types]", "1=User"});
    Nim::Router_var router = engine.Start(config);
    ASSERT_FALSE(CORBA::is_nil(router));
    auto attach = [&](RemoteDsm& dsm, const char* name, const std::vector<std::pair<std::string, std::string>>& subs) {
      CORBA::Boolean empty = false;
      router->Attach(dsm.ref(), nim::test::MakeSubscriptions(subs), empty, name);
    };
    auto first = std::make_unique<RemoteDsm>(std::vector<std::string>{});
    RemoteDsm subscriber({});
    attach(*first, "M", {{"User", "master"}});
    attach(subscriber, "S", {{"User", ""}, {"Phone", ""}});
    ASSERT_TRUE(Eventually([&] { return CompletedAttaches(engine.Log()) == 2; }, 10s)) << engine.Log();
    first->Signal(SIGKILL);
    first.reset();

    for (const char* line : {"User.cn=1", "User.cn=2", "Phone.p=1"}) {
      ASSERT_GT(router->Notify(-1, nim::test::MakeChange({line})), 0);
    }
    // Another route goes on while the master is away.
    ASSERT_TRUE(Eventually([&] { return Updated(subscriber) == std::vector<std::string>{"Phone.p=1"}; }, 10s))
        << ::testing::PrintToString(Updated(subscriber)) << engine.Log();
    EXPECT_THAT(engine.Log(), ::testing::HasSubstr("Problem validating CD to master."));
    if (back) {
      RemoteDsm second({});
      attach(second, "M", {{"User", "master"}});
      ASSERT_TRUE(Eventually([&] { return Updated(subscriber).size() == 3; }, 10s))
          << ::testing::PrintToString(Updated(subscriber)) << engine.Log();
      EXPECT_THAT(Updated(subscriber), ElementsAre("Phone.p=1", "User.cn=1", "User.cn=2"));
      EXPECT_THAT(Updated(second), ElementsAre("User.cn=1", "User.cn=2"));
      // No try reached the killed master: the new one is not told otherwise.
      EXPECT_TRUE(second.Earlier().empty()) << ::testing::PrintToString(second.Earlier());
      EXPECT_THAT(engine.Log(), ::testing::HasSubstr("Change 1 (User cn=1) was validated by its master at try "));
    } else {
      for (const char* change : {"Change 1 (User cn=1)", "Change 2 (User cn=2)"}) {
        ASSERT_TRUE(Eventually([&] {
          return engine.Log().find(std::string(change) + " was not validated by its master M (") != std::string::npos;
        }, 20s)) << engine.Log();
      }
      EXPECT_EQ(Updated(subscriber), std::vector<std::string>{"Phone.p=1"});
    }
    EXPECT_EQ(engine.Stop(), 0);
  }
}

// A subscriber stopped (SIGSTOP) while changes flow: the other subscriber
// and the master get theirs while it stays stopped (the pump waits 300 ms
// for a subscriber, though a call may take a minute); once it goes on it
// gets each of its changes once, in order.
TEST(DeliveryProcessTest, AHungSubscriberHoldsOnlyItsOwnChanges) {
  EngineProcess engine("60000", "60000", "subscriberUpdate=60000,subscriberWait=300,resendUpdate=60000");
  std::vector<std::string> config = GoodConfigLines();
  config.insert(config.end(), {"[Controlled Types]", "1=User"});
  Nim::Router_var router = engine.Start(config);
  ASSERT_FALSE(CORBA::is_nil(router));
  RemoteDsm master({});
  RemoteDsm hung({});
  RemoteDsm other({});
  CORBA::Boolean empty = false;
  router->Attach(master.ref(), nim::test::MakeSubscriptions({{"User", "master"}}), empty, "M");
  router->Attach(hung.ref(), nim::test::MakeSubscriptions({{"Phone", ""}}), empty, "H");
  router->Attach(other.ref(), nim::test::MakeSubscriptions({{"User", ""}, {"Contact", ""}}), empty, "O");
  ASSERT_TRUE(Eventually([&] { return CompletedAttaches(engine.Log()) == 3; }, 10s)) << engine.Log();

  hung.Signal(SIGSTOP);
  for (const char* n : {"1", "2", "3"}) {
    for (const char* type : {"Phone.p=", "Contact.c=", "User.cn="}) {
      ASSERT_GT(router->Notify(-1, nim::test::MakeChange({std::string(type) + n})), 0);
    }
  }
  ASSERT_TRUE(Eventually([&] { return Updated(other).size() == 6; }, 15s))
      << ::testing::PrintToString(Updated(other)) << engine.Log();
  EXPECT_THAT(OfType(Updated(other), "User"), ElementsAre("User.cn=1", "User.cn=2", "User.cn=3"));
  EXPECT_THAT(OfType(Updated(other), "Contact"), ElementsAre("Contact.c=1", "Contact.c=2", "Contact.c=3"));
  EXPECT_THAT(Updated(master), ElementsAre("User.cn=1", "User.cn=2", "User.cn=3"));
  EXPECT_TRUE(Updated(hung).empty());

  hung.Signal(SIGCONT);
  ASSERT_GT(router->Notify(-1, nim::test::MakeChange({"Phone.p=last"})), 0);
  ASSERT_TRUE(Eventually([&] { return !Updated(hung).empty() && Updated(hung).back() == "Phone.p=last"; }, 30s))
      << ::testing::PrintToString(Updated(hung)) << engine.Log();
  EXPECT_THAT(Updated(hung), ElementsAre("Phone.p=1", "Phone.p=2", "Phone.p=3", "Phone.p=last"));
  EXPECT_EQ(engine.Stop(), 0);
}

// A source stopped (SIGSTOP) right after it notified two changes: its
// outcomes wait for it on their own (a call to it may take a minute), while
// another source's change reaches the subscriber, and that source its
// outcome, at once. Once it goes on it hears each of its outcomes once, in
// order, each change's end after its result.
TEST(DeliveryProcessTest, AHungSourceHoldsOnlyItsOwnOutcomes) {
  EngineProcess engine("60000", "60000", "subscriberWait=300,notifyResult=60000,endTrans=60000");
  Nim::Router_var router = engine.Start(GoodConfigLines());
  ASSERT_FALSE(CORBA::is_nil(router));
  // A source that takes its calls one at a time, in the order they come.
  RemoteDsm hung({"-ORBmaxServerThreadPerConnection", "1"});
  RemoteDsm other({});
  RemoteDsm subscriber({});
  CORBA::Boolean empty = false;
  const Nim::SubscriberID hungId =
      router->Attach(hung.ref(), nim::test::MakeSubscriptions({{"Phone", ""}}), empty, "H");
  const Nim::SubscriberID otherId =
      router->Attach(other.ref(), nim::test::MakeSubscriptions({{"Contact", ""}}), empty, "T");
  router->Attach(subscriber.ref(), nim::test::MakeSubscriptions({{"Phone", ""}, {"Contact", ""}}), empty, "S");
  ASSERT_TRUE(Eventually([&] { return CompletedAttaches(engine.Log()) == 3; }, 10s)) << engine.Log();

  // Notified on its behalf once it stopped, so that every outcome finds it
  // stopped.
  hung.Signal(SIGSTOP);
  const Nim::TransID first = router->Notify(hungId, nim::test::MakeChange({"Phone.p=1"}, hungId));
  const Nim::TransID second = router->Notify(hungId, nim::test::MakeChange({"Phone.p=2"}, hungId));
  const Nim::TransID third = router->Notify(otherId, nim::test::MakeChange({"Contact.c=1"}, otherId));
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_GT(third, 0);
  ASSERT_TRUE(Eventually([&] { return Updated(subscriber).size() == 3; }, 15s))
      << ::testing::PrintToString(Updated(subscriber)) << engine.Log();
  EXPECT_THAT(Updated(subscriber), ElementsAre("Phone.p=1", "Phone.p=2", "Contact.c=1"));
  ASSERT_TRUE(Eventually([&] { return Outcomes(other).size() == 2; }, 15s)) << engine.Log();
  EXPECT_THAT(Outcomes(other), ElementsAre(Outcome(third, Nim::success), Outcome(third, Nim::endTrans)));

  hung.Signal(SIGCONT);
  const std::vector<std::string> expected = {Outcome(first, Nim::success), Outcome(first, Nim::endTrans),
                                             Outcome(second, Nim::success), Outcome(second, Nim::endTrans)};
  ASSERT_TRUE(Eventually([&] { return Outcomes(hung).size() >= expected.size(); }, 30s))
      << ::testing::PrintToString(Outcomes(hung)) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
  EXPECT_EQ(Outcomes(hung), expected);
  EXPECT_EQ(Outcomes(other).size(), 2u);
  EXPECT_THAT(engine.Log(), ::testing::HasSubstr("H has not taken the result of change " + std::to_string(first)));
}

// A master stopped (SIGSTOP) while a change waits for its verdict: the
// changes of other routes go on. Its call times out, so whether the master
// took the change is unknown: it is asked again, saying an earlier try may
// have made it, and once the master goes on the change reaches the
// subscriber once; the one behind it, for the same master, after it.
TEST(DeliveryProcessTest, AHungMasterHoldsOnlyTheChangesThatNeedIt) {
  EngineProcess engine("6000", "60000", "masterUpdate=2000,masterWait=300");
  std::vector<std::string> config = GoodConfigLines();
  config.insert(config.end(), {"[Controlled Types]", "1=User"});
  Nim::Router_var router = engine.Start(config);
  ASSERT_FALSE(CORBA::is_nil(router));
  RemoteDsm master({});
  RemoteDsm subscriber({});
  AttachOpenMaster(engine, router, master, subscriber);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  master.Signal(SIGSTOP);
  for (const char* line : {"User.cn=1", "Phone.p=1", "User.cn=2"}) {
    ASSERT_GT(router->Notify(-1, nim::test::MakeChange({line})), 0);
  }
  ASSERT_TRUE(Eventually([&] { return Updated(subscriber).size() == 2; }, 10s))
      << ::testing::PrintToString(Updated(subscriber)) << engine.Log();
  EXPECT_EQ(Updated(subscriber).back(), "Phone.p=1");
  ASSERT_TRUE(Eventually([&] { return engine.Log().find("Problem validating CD to master.") != std::string::npos; },
                         10s))
      << engine.Log();
  master.Signal(SIGCONT);

  ASSERT_TRUE(Eventually([&] { return Updated(subscriber).size() == 4; }, 20s))
      << ::testing::PrintToString(Updated(subscriber)) << engine.Log();
  EXPECT_THAT(Updated(subscriber), ElementsAre("User.cn=0", "Phone.p=1", "User.cn=1", "User.cn=2"));
  // The tries after the one that timed out say that an earlier one may
  // have made the change (the master may or may not have gone on with the
  // first, which its host dropped once the call had timed out); the change
  // behind it was asked once, and needed no such word.
  const std::vector<std::string> asked = OfType(Updated(master), "User");
  const auto firsts = std::count(asked.begin(), asked.end(), "User.cn=1");
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "User.cn=2"), 1) << ::testing::PrintToString(asked);
  const std::vector<std::string> earlier = master.Earlier();
  EXPECT_GE(earlier.size(), 1u);
  EXPECT_GE(static_cast<long>(earlier.size()), firsts - 1) << ::testing::PrintToString(asked);
  for (const std::string& call : earlier) EXPECT_EQ(call, "Update 2 User.cn=1");
  EXPECT_EQ(engine.Stop(), 0);
  EXPECT_THAT(engine.Log(), ::testing::Not(::testing::HasSubstr("reaches neither")));
  EXPECT_THAT(engine.Log(), ::testing::Not(::testing::HasSubstr("was not validated")));
}

// The engine stopped while a change waits for its hung master (SIGSTOP):
// the stop ends within its bound though the call to the master is still
// out, and nothing more goes out. The next engine, started on the journal
// before any DSM attached, holds that change and one that arrives before
// the master is back aside for the master, while other routes go on; once
// the master attaches it is asked, told that the old engine's try may
// have made the change, and each change reaches the subscriber once, in
// order.
TEST(DeliveryProcessTest, AChangeHeldAtAStopWaitsForItsMasterInTheNextEngine) {
  std::vector<std::string> config = GoodConfigLines();
  config.insert(config.end(), {"[Controlled Types]", "1=User"});
  RemoteDsm master({});
  CORBA::Boolean empty = false;
  std::string journal;
  {
    EngineProcess engine("6000", "60000", "masterUpdate=60000,masterWait=300,stopCalls=500");
    Nim::Router_var router = engine.Start(config);
    ASSERT_FALSE(CORBA::is_nil(router));
    RemoteDsm subscriber({});
    AttachOpenMaster(engine, router, master, subscriber);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    master.Signal(SIGSTOP);
    ASSERT_GT(router->Notify(-1, nim::test::MakeChange({"User.cn=1"})), 0);
    ASSERT_TRUE(Eventually([&] { return engine.Log().find("Change 2 (User cn=1) waits for its master M") !=
                                        std::string::npos; }, 10s))
        << engine.Log();
    // The call to the master is bounded by a minute: the stop does not
    // wait for it.
    EXPECT_EQ(engine.Stop(), 0) << engine.Log();
    EXPECT_THAT(engine.Log(), ::testing::HasSubstr("Stopping: calls to DSMs are still out after 500 ms"));
    EXPECT_EQ(Updated(subscriber), std::vector<std::string>{"User.cn=0"});
    journal = nim::test::ReadFile(engine.dir.File(router_i::kJournalFile));
  }

  EngineProcess engine("6000", "60000", "masterUpdate=60000,masterWait=300,resendRetryMin=60000,resendRetryMax=60000");
  {
    std::ofstream out(engine.dir.File(router_i::kJournalFile), std::ios::binary);
    out << journal;
  }
  Nim::Router_var router = engine.Start(config);
  ASSERT_FALSE(CORBA::is_nil(router)) << engine.Log();
  RemoteDsm subscriber({});
  router->Attach(subscriber.ref(), nim::test::MakeSubscriptions({{"User", ""}, {"Phone", ""}}), empty, "S");
  ASSERT_TRUE(Eventually([&] { return CompletedAttaches(engine.Log()) == 1; }, 10s)) << engine.Log();
  ASSERT_GT(router->Notify(-1, nim::test::MakeChange({"User.cn=2"})), 0);
  ASSERT_GT(router->Notify(-1, nim::test::MakeChange({"Phone.p=1"})), 0);
  ASSERT_TRUE(Eventually([&] { return Updated(subscriber) == std::vector<std::string>{"Phone.p=1"}; }, 10s))
      << ::testing::PrintToString(Updated(subscriber)) << engine.Log();
  EXPECT_THAT(engine.Log(), ::testing::HasSubstr("Change 2 (User cn=1) waits for its master M"));
  EXPECT_THAT(engine.Log(), ::testing::HasSubstr("Change 3 (User cn=2) waits for its master M"));

  master.Signal(SIGCONT);
  router->Attach(master.ref(), nim::test::MakeSubscriptions({{"User", "master"}}), empty, "M");
  ASSERT_TRUE(Eventually([&] { return Updated(subscriber).size() == 3; }, 20s))
      << ::testing::PrintToString(Updated(subscriber)) << engine.Log();
  EXPECT_THAT(Updated(subscriber), ElementsAre("Phone.p=1", "User.cn=1", "User.cn=2"));
  // The old engine's call may or may not have been served after SIGCONT;
  // the new engine's try says that it may have made the change.
  const std::vector<std::string> asked = Updated(master);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "User.cn=2"), 1) << ::testing::PrintToString(asked);
  EXPECT_THAT(master.Earlier(), ElementsAre("Update 2 User.cn=1"));
  EXPECT_EQ(engine.Stop(), 0);
  EXPECT_THAT(engine.Log(), ::testing::Not(::testing::HasSubstr("was not validated")));
  EXPECT_THAT(engine.Log(), ::testing::Not(::testing::HasSubstr("Required master not found")));
}

// A change restored at the start whose master never attaches waits for it
// no longer than masterAbsent: then a warning names it, says that the
// engine before may have reached the master, and it reaches no subscriber.
TEST(DeliveryProcessTest, ARestoredChangeWhoseMasterStaysAwayIsNamedAtTheBound) {
  EngineProcess engine("1000", "1000");
  {
    RecordingLog log;
    std::string error;
    auto journal = Journal::Open(engine.dir.File(router_i::kJournalFile), log, &error);
    ASSERT_TRUE(journal) << error;
    journal->Registered("M", {{"User", "master"}});
    Nim::ChangeDescriptor cd = nim::test::MakeChange({"User.cn=1"});
    cd.transID = 5;
    journal->TriedMaster(journal->Accepted("", cd));
  }
  std::vector<std::string> config = GoodConfigLines();
  config.insert(config.end(), {"[Controlled Types]", "1=User"});
  Nim::Router_var router = engine.Start(config);
  ASSERT_FALSE(CORBA::is_nil(router)) << engine.Log();
  RemoteDsm subscriber({});
  CORBA::Boolean empty = false;
  router->Attach(subscriber.ref(), nim::test::MakeSubscriptions({{"User", ""}}), empty, "S");
  const std::string named = "Change 5 (User cn=1) was not validated by its master M (it has not attached to this "
                            "engine, 0 tries): a try may have reached M";
  ASSERT_TRUE(Eventually([&] { return engine.Log().find(named) != std::string::npos; }, 20s)) << engine.Log();
  EXPECT_THAT(engine.Log(), ::testing::HasSubstr("Change 5 (User cn=1) waits for its master M"));
  ASSERT_GT(router->Notify(-1, nim::test::MakeChange({"User.cn=2"})), 0);
  ASSERT_TRUE(Eventually([&] { return engine.Log().find("Change 6 (User cn=2) was not validated") != std::string::npos; },
                         20s))
      << engine.Log();
  EXPECT_TRUE(Updated(subscriber).empty()) << ::testing::PrintToString(Updated(subscriber));
  EXPECT_EQ(engine.Stop(), 0);
}

// A DSM down while changes carrying 100 KB photos arrive: its queue holds
// no more than the configured bytes (1 MiB); past them each change is
// refused, logged with the bound, and the DSM marked in FullSync.ini. The
// DSM attaching again gets exactly what was kept, in order.
TEST(DeliveryProcessTest, ADownDsmsQueueOfLargeChangesStaysWithinItsBytes) {
  EngineProcess engine("1000");
  nim::test::TempDir& dir = engine.dir;
  std::vector<std::string> config = GoodConfigLines();
  config.insert(config.begin() + 1, "ResendQueueBytes=1048576");
  Nim::Router_var router = engine.Start(config);
  ASSERT_FALSE(CORBA::is_nil(router));

  auto down = std::make_unique<RemoteDsm>(std::vector<std::string>{});
  CORBA::Boolean empty = false;
  router->Attach(down->ref(), nim::test::MakeSubscriptions({{"User", ""}}), empty, "B");
  ASSERT_TRUE(Eventually([&] { return CompletedAttaches(engine.Log()) == 1; }, 10s)) << engine.Log();
  down->Signal(SIGKILL);
  down.reset();

  const std::string photo(100 * 1024, 'p');
  constexpr int kChanges = 30;
  for (int i = 1; i <= kChanges; ++i) {
    ASSERT_GT(router->Notify(-1, nim::test::MakeChange({"User.cn=" + std::to_string(i), "User.photo=" + photo})), 0);
  }
  const std::string marks = dir.File("FullSync.ini");
  uint64_t refused = 0;
  // The mark is written before the line that tells of it: once the last
  // change's line is there, the file holds the whole count.
  ASSERT_TRUE(Eventually([&] {
    if (engine.Log().find("change " + std::to_string(kChanges) + " refused") == std::string::npos) return false;
    const std::string text = nim::test::ReadFile(marks);
    const size_t at = text.find("\nB=");
    if (at == std::string::npos) return false;
    refused = std::stoull(text.substr(at + 3));
    return true;
  }, 20s)) << engine.Log();
  const uint64_t kept = kChanges - refused;
  EXPECT_GE(kept, 5u);
  EXPECT_LE(kept * photo.size(), 1048576u);
  EXPECT_THAT(engine.Log(),
              ::testing::HasSubstr("Resend queue of DSM B is full (1048576 bytes)"));

  RemoteDsm back({});
  router->Attach(back.ref(), nim::test::MakeSubscriptions({{"User", ""}}), empty, "B");
  // A change after the queue's reaches B after anything of the queue sent
  // twice.
  ASSERT_GT(router->Notify(-1, nim::test::MakeChange({"User.cn=after"})), 0);
  ASSERT_TRUE(Eventually([&] { return !Updated(back).empty() && Updated(back).back() == "User.cn=after"; }, 20s))
      << ::testing::PrintToString(Updated(back));
  std::vector<std::string> expected;
  for (uint64_t i = 1; i <= kept; ++i) expected.push_back("User.cn=" + std::to_string(i));
  expected.push_back("User.cn=after");
  EXPECT_EQ(Updated(back), expected);
  EXPECT_EQ(engine.Stop(), 0);
}

// The engine started over a journal damaged in the middle of a DSM's
// queue: the changes queued before and after the damage reach the DSM when
// it attaches, the loss is logged, and the file as it was is kept aside.
TEST(DeliveryProcessTest, AJournalDamagedInTheMiddleGivesBackTheChangesAroundIt) {
  EngineProcess engine("1000");
  nim::test::TempDir& dir = engine.dir;
  const std::string path = dir.File(router_i::kJournalFile);
  uint64_t damageAt = 0;
  {
    RecordingLog log;
    std::string error;
    auto journal = Journal::Open(path, log, &error);
    ASSERT_TRUE(journal) << error;
    journal->Registered("B", {{"User", ""}});
    journal->Queued("B", 1, nim::test::MakeChange({"User.cn=1"}));
    damageAt = std::filesystem::file_size(path) + 30;
    journal->Queued("B", 2, nim::test::MakeChange({"User.cn=2"}));
    journal->Queued("B", 3, nim::test::MakeChange({"User.cn=3"}));
  }
  {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(damageAt));
    file.put('#');
  }
  Nim::Router_var router = engine.Start(GoodConfigLines());
  ASSERT_FALSE(CORBA::is_nil(router)) << engine.Log();
  EXPECT_THAT(engine.Log(), ::testing::HasSubstr("bytes in 1 place (from byte "));
  EXPECT_THAT(engine.Log(), ::testing::HasSubstr("kept as " + path + ".damaged-"));

  RemoteDsm back({});
  CORBA::Boolean empty = false;
  router->Attach(back.ref(), nim::test::MakeSubscriptions({{"User", ""}}), empty, "B");
  ASSERT_GT(router->Notify(-1, nim::test::MakeChange({"User.cn=after"})), 0);
  ASSERT_TRUE(Eventually([&] { return !Updated(back).empty() && Updated(back).back() == "User.cn=after"; }, 20s))
      << ::testing::PrintToString(Updated(back)) << engine.Log();
  EXPECT_THAT(Updated(back), ElementsAre("User.cn=1", "User.cn=3", "User.cn=after"));
  EXPECT_EQ(engine.Stop(), 0);
  size_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    aside += entry.path().filename().string().rfind("Lumbra.journal.damaged-", 0) == 0;
  }
  EXPECT_EQ(aside, 1u);
}

}  // namespace
}  // namespace nim::lumbra::testing
