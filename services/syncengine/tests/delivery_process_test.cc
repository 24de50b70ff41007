// Delivery over real processes: the sync engine program and DSM stand-ins
// in processes of their own, real ORB time-outs shortened through the
// engine's timing settings. A subscriber that fails once, one that answers
// after the router stopped waiting and a master whose validation timed out
// each get every later change, in order, once.
#include <gmock/gmock.h>

#include <algorithm>
#include <csignal>
#include <memory>

#include "find_sync_engine.h"
#include "remote_dsm.h"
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

std::vector<std::string> OfType(const std::vector<std::string>& lines, const std::string& type) {
  std::vector<std::string> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [&](const std::string& l) { return l.rfind(type + ".", 0) == 0; });
  return out;
}

TEST(DeliveryProcessTest, DsmsThatFailOnceGetEveryLaterChangeInOrderOnce) {
  nim::test::NamingService names;
  nim::test::TempDir dir;
  nim::test::ChildProcess lumbra(
      {LUMBRA_PROGRAM, "-ORBInitRef", names.InitRef(), "-L" + dir.File("se.log")},
      {"NIMBREL_ENGINE_DATA=" + dir.path(),
       "NIMBREL_ROUTER_TIMINGS=pumpStart=0,afterRequest=0,afterDispatch=0,subscriberUpdate=500,masterUpdate=500,"
       "lateAnswer=6000,resendDelay=50,resendRetryMin=50,resendRetryMax=400,resendUpdate=500"});
  lumbra.WaitForOutput("Running server: ZURA_POA", 20s);
  Nim::SyncEngine_var se = FindSyncEngine(names);
  ASSERT_FALSE(CORBA::is_nil(se));
  std::vector<std::string> config = GoodConfigLines();
  config.insert(config.end(), {"[Controlled Types]", "1=User"});
  ASSERT_TRUE(se->Init(Lines(config)));
  Nim::Router_var router = se->GetRouter();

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
  std::this_thread::sleep_for(200ms);  // the attaches complete

  const std::vector<std::string> changes = {"User.cn=1", "Phone.p=1", "User.cn=2", "Phone.p=2", "User.cn=3",
                                            "Phone.p=3"};
  for (const auto& line : changes) ASSERT_GT(router->Notify(-1, nim::test::MakeChange({line})), 0);

  // The master refused User.cn=1 by timing out: it is published to nobody.
  const std::vector<std::string> published = {"Phone.p=1", "User.cn=2", "Phone.p=2", "User.cn=3", "Phone.p=3"};
  ASSERT_TRUE(Eventually([&] { return Updated(transient).size() == published.size() + 1; }, 15s))
      << ::testing::PrintToString(Updated(transient));
  ASSERT_TRUE(Eventually([&] { return Updated(late).size() >= published.size(); }, 15s))
      << ::testing::PrintToString(Updated(late));
  ASSERT_TRUE(Eventually([&] { return Updated(master).size() >= 6; }, 15s))
      << ::testing::PrintToString(Updated(master));
  std::this_thread::sleep_for(700ms);

  // T: the call that raised, then everything in order, once.
  std::vector<std::string> t = Updated(transient);
  EXPECT_EQ(t.front(), "Phone.p=1");
  t.erase(t.begin());
  EXPECT_EQ(t, published);
  // L: its late answer counted; nothing twice.
  EXPECT_EQ(Updated(late), published);
  // M validates every User change and gets every Phone change, each once
  // and in order.
  const std::vector<std::string> m = Updated(master);
  EXPECT_THAT(OfType(m, "User"), ElementsAre("User.cn=1", "User.cn=2", "User.cn=3"));
  EXPECT_THAT(OfType(m, "Phone"), ElementsAre("Phone.p=1", "Phone.p=2", "Phone.p=3"));
  EXPECT_EQ(m.size(), 6u);

  EXPECT_TRUE(se->Stop());
  EXPECT_EQ(lumbra.Wait(10s), 0) << lumbra.Output();
  const std::string logged = nim::test::ReadFile(dir.File("se.log"));
  EXPECT_THAT(logged, ::testing::HasSubstr("Problem validating CD to master."));
  EXPECT_THAT(logged, ::testing::HasSubstr("Late answer from L to change 2: its queued copy is dropped"));
  EXPECT_THAT(logged, ::testing::Not(::testing::HasSubstr("may have applied it twice")));
}

// A DSM down while changes carrying 100 KB photos arrive: its queue holds
// no more than the configured bytes (1 MiB); past them each change is
// refused, logged with the bound, and the DSM marked in FullSync.ini. The
// DSM attaching again gets exactly what was kept, in order.
TEST(DeliveryProcessTest, ADownDsmsQueueOfLargeChangesStaysWithinItsBytes) {
  nim::test::NamingService names;
  nim::test::TempDir dir;
  nim::test::ChildProcess lumbra(
      {LUMBRA_PROGRAM, "-ORBInitRef", names.InitRef(), "-L" + dir.File("se.log")},
      {"NIMBREL_ENGINE_DATA=" + dir.path(),
       "NIMBREL_ROUTER_TIMINGS=pumpStart=0,afterRequest=0,afterDispatch=0,subscriberUpdate=500,"
       "lateAnswer=1000,resendDelay=50,resendRetryMin=50,resendRetryMax=400,resendUpdate=500"});
  lumbra.WaitForOutput("Running server: ZURA_POA", 20s);
  Nim::SyncEngine_var se = FindSyncEngine(names);
  ASSERT_FALSE(CORBA::is_nil(se));
  std::vector<std::string> config = GoodConfigLines();
  config.insert(config.begin() + 1, "ResendQueueBytes=1048576");
  ASSERT_TRUE(se->Init(Lines(config)));
  Nim::Router_var router = se->GetRouter();

  auto down = std::make_unique<RemoteDsm>(std::vector<std::string>{});
  CORBA::Boolean empty = false;
  router->Attach(down->ref(), nim::test::MakeSubscriptions({{"User", ""}}), empty, "B");
  std::this_thread::sleep_for(200ms);
  down->Signal(SIGKILL);
  down.reset();

  const std::string photo(100 * 1024, 'p');
  constexpr int kChanges = 30;
  for (int i = 1; i <= kChanges; ++i) {
    ASSERT_GT(router->Notify(-1, nim::test::MakeChange({"User.cn=" + std::to_string(i), "User.photo=" + photo})), 0);
  }
  const std::string marks = dir.File("FullSync.ini");
  uint64_t refused = 0;
  ASSERT_TRUE(Eventually([&] {
    const std::string text = nim::test::ReadFile(marks);
    const size_t at = text.find("\nB=");
    if (at == std::string::npos) return false;
    refused = std::stoull(text.substr(at + 3));
    return nim::test::ReadFile(dir.File("se.log")).find("change " + std::to_string(kChanges) + " refused") !=
           std::string::npos;
  }, 20s)) << nim::test::ReadFile(dir.File("se.log"));
  const uint64_t kept = kChanges - refused;
  EXPECT_GE(kept, 5u);
  EXPECT_LE(kept * photo.size(), 1048576u);
  EXPECT_THAT(nim::test::ReadFile(dir.File("se.log")),
              ::testing::HasSubstr("Resend queue of DSM B is full (1048576 bytes)"));

  RemoteDsm back({});
  router->Attach(back.ref(), nim::test::MakeSubscriptions({{"User", ""}}), empty, "B");
  ASSERT_TRUE(Eventually([&] { return Updated(back).size() >= kept; }, 20s));
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> expected;
  for (uint64_t i = 1; i <= kept; ++i) expected.push_back("User.cn=" + std::to_string(i));
  EXPECT_EQ(Updated(back), expected);
  EXPECT_TRUE(se->Stop());
  EXPECT_EQ(lumbra.Wait(10s), 0) << lumbra.Output();
}

}  // namespace
}  // namespace nim::lumbra::testing
