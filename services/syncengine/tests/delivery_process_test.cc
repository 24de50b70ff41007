// Delivery over real processes: the sync engine program and DSM stand-ins
// in processes of their own, real ORB time-outs shortened through the
// engine's timing settings. A subscriber that fails once, one that answers
// after the router stopped waiting and a master whose validation timed out
// (asked again) each get every later change, in order, once; a killed
// master's change waits, bounded, for the master to attach again; a journal damaged in the
// middle gives back what is around the damage.
#include <gmock/gmock.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>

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
  explicit EngineProcess(const std::string& lateAnswer, const std::string& masterAbsent = "60000")
      : lumbra_({LUMBRA_PROGRAM, "-ORBInitRef", names_.InitRef(), "-L" + dir.File("se.log")},
                {"NIMBREL_ENGINE_DATA=" + dir.path(),
                 "NIMBREL_ROUTER_TIMINGS=pumpStart=0,afterRequest=0,afterDispatch=0,subscriberUpdate=500,"
                 "masterUpdate=500,lateAnswer=" + lateAnswer +
                     ",resendDelay=50,resendRetryMin=50,resendRetryMax=400,resendUpdate=500,masterAbsent=" +
                     masterAbsent}) {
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

  // T: the call that raised, then everything in order, once.
  std::vector<std::string> t = before_last(transient);
  EXPECT_EQ(t.front(), "User.cn=1");
  t.erase(t.begin());
  EXPECT_EQ(t, published);
  // L: its late answer counted; nothing twice.
  EXPECT_EQ(before_last(late), published);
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
  EXPECT_THAT(logged, ::testing::HasSubstr("Late answer from L to change 1: its queued copy is dropped"));
  EXPECT_THAT(logged, ::testing::Not(::testing::HasSubstr("may have applied it twice")));
}

// A master killed while changes wait for its validation: the change is
// asked again of the master that attaches next, and the subscribers get it
// once it answers. A master that stays away past the bound leaves the
// change named as not validated, and the changes after it do not wait
// for it again.
TEST(DeliveryProcessTest, AChangeWaitsForItsKilledMasterToAttachAgain) {
  for (const bool back : {true, false}) {
    SCOPED_TRACE(back ? "the master attaches again" : "the master stays away");
    EngineProcess engine("6000", back ? "60000" : "1000");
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
    attach(subscriber, "S", {{"User", ""}});
    ASSERT_TRUE(Eventually([&] { return CompletedAttaches(engine.Log()) == 2; }, 10s)) << engine.Log();
    first->Signal(SIGKILL);
    first.reset();

    ASSERT_GT(router->Notify(-1, nim::test::MakeChange({"User.cn=1"})), 0);
    ASSERT_TRUE(Eventually([&] { return engine.Log().find("Problem validating CD to master.") != std::string::npos; },
                           10s))
        << engine.Log();
    if (back) {
      RemoteDsm second({});
      attach(second, "M", {{"User", "master"}});
      ASSERT_TRUE(Eventually([&] { return Updated(subscriber) == std::vector<std::string>{"User.cn=1"}; }, 20s))
          << engine.Log();
      EXPECT_EQ(Updated(second), std::vector<std::string>{"User.cn=1"});
      EXPECT_THAT(engine.Log(), ::testing::HasSubstr("Change 1 (User cn=1) was validated by its master at try "));
    } else {
      ASSERT_TRUE(Eventually([&] {
        return engine.Log().find("Change 1 (User cn=1) was not validated by its master M (") != std::string::npos;
      }, 20s)) << engine.Log();
      ASSERT_GT(router->Notify(-1, nim::test::MakeChange({"User.cn=2"})), 0);
      ASSERT_TRUE(Eventually([&] {
        return engine.Log().find("Change 2 (User cn=2) was not validated by its master M (") != std::string::npos;
      }, 20s)) << engine.Log();
      const std::string logged = engine.Log();
      EXPECT_THAT(logged.substr(logged.find("Change 2 (User cn=2) was not")), ::testing::HasSubstr(", 1 try)"))
          << "a master that stayed away past the bound is not waited for again";
      EXPECT_TRUE(Updated(subscriber).empty()) << ::testing::PrintToString(Updated(subscriber));
    }
    EXPECT_EQ(engine.Stop(), 0);
  }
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
