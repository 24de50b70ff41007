// The SyncEngine object in the test process, and the Lumbra program.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <omniORB4/Naming.hh>

#include "find_sync_engine.h"
#include "router/sync_engine_servant.h"
#include "router_fixture.h"
#include "support/child_process.h"
#include "support/naming_service.h"
#include "support/pipe_reader.h"
#include "support/temp_dir.h"

namespace nim::lumbra::testing {
namespace {

using ::testing::HasSubstr;

// Setting the length first creates the elements that the loop then fills. Assigning a const char*
// to a CORBA string element copies the text, so the sequence does not depend on the vector
// afterwards.
Nim::SeqStr Lines(const std::vector<std::string>& lines) {
  Nim::SeqStr seq;
  seq.length(static_cast<CORBA::ULong>(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) seq[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
  return seq;
}

TEST(SyncEngineServantTest, InitCreatesTheRouterOnceAndRefusesAConfigurationWithoutIt) {
  nim::test::TestOrb();
  RouterTimings timings = QuickTimings();
  // A short, known wait keeps the Pause check at the end quick and gives it an exact lower bound
  // to compare with.
  timings.pauseWait = 150ms;
  RecordingLog log;
  int shutdowns = 0;
  PortableServer::Servant_var<SyncEngine_i> se = new SyncEngine_i(log, [&] { ++shutdowns; }, timings);

  // Before any successful Init the caller gets a nil reference and a log line, not an exception.
  Nim::Router_var none = se->GetRouter();
  EXPECT_TRUE(CORBA::is_nil(none));
  EXPECT_TRUE(log.Contains("GetRouter() called before SE/Router initialized."));

  struct Case {
    std::vector<std::string> lines;
    std::string logged;
  };
  // Each configuration gets one step further than the last: no section at all, then a section
  // without a home to hold Lexer.cfg, then a usable home without the _lookup_ key. The logged text
  // tells which step refused it.
  const std::vector<Case> refused = {
      {{}, "Could not find ROUTERHOME section of configuration"},
      {{"[ROUTERHOME]", "_lookup_=VARNEL"}, "Lexer.cfg file not found!"},
      {{"[ROUTERHOME]", "home=" + LexerHome()}, "Could not find _lookup_ key"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(se->Init(Lines(c.lines)));
    EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
  }
  EXPECT_TRUE(log.Contains("Unable to initialize Router!"));
  // Three failed attempts must leave no half-built router behind, since the next Init has to
  // create it from nothing.
  EXPECT_EQ(se->router(), nullptr);

  ASSERT_TRUE(se->Init(Lines(GoodConfigLines())));
  router_i* router = se->router();
  ASSERT_NE(router, nullptr);
  // A later configuration only re-initialises the router; one without
  // ROUTERHOME is refused and the running one stays.
  EXPECT_FALSE(se->Init(Lines({"[Controlled Types]", "1=User"})));
  // The configuration says "User" and the query says "user". The same query succeeds after the
  // accepted configuration below, so false here shows that the refused lines changed nothing.
  EXPECT_FALSE(router->propagator().maps().IsControlledType("user"));
  std::vector<std::string> controlled = GoodConfigLines();
  controlled.insert(controlled.end(), {"[Controlled Types]", "1=User"});
  EXPECT_TRUE(se->Init(Lines(controlled)));
  // The same pointer means that the router was reconfigured in place, so references handed out
  // earlier still name the live object.
  EXPECT_EQ(se->router(), router);
  EXPECT_TRUE(router->propagator().maps().IsControlledType("user"));

  Nim::Router_var r1 = se->GetRouter();
  Nim::Router_var r2 = se->GetRouter();
  EXPECT_TRUE(r1->_is_equivalent(r2.in()));
  // The narrow succeeds only if the object behind GetRouter also implements RouterController.
  Nim::RouterController_var controller = Nim::RouterController::_narrow(r1.in());
  EXPECT_FALSE(CORBA::is_nil(controller));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(se->Pause());
  // Only a lower bound is checked, so a slow machine cannot fail this. Pause has to wait the full
  // 150 ms before it answers false.
  EXPECT_GE(std::chrono::steady_clock::now() - start, timings.pauseWait);
  EXPECT_FALSE(se->Sync());
  EXPECT_TRUE(log.Contains("Sync requests to SyncEngine interface are ignored  - deprecated behavior"));
  EXPECT_TRUE(se->Run());
  EXPECT_TRUE(se->PingSE());

  // The router is shut down while it is still active in the root POA, and only then is its object
  // id looked up and deactivated.
  router->Shutdown();
  PortableServer::ObjectId_var oid = nim::test::RootPoa()->servant_to_id(router);
  nim::test::RootPoa()->deactivate_object(oid.in());
}

// A broken configuration handed to a running engine is refused whole: the
// maps and rules in use keep routing, and no later Init waits on it.
TEST(SyncEngineServantTest, ABrokenReinitialisationIsRefusedAndTheRunningMapsStillRoute) {
  nim::test::TestOrb();
  RecordingLog log;
  PortableServer::Servant_var<SyncEngine_i> se = new SyncEngine_i(log, [] {}, QuickTimings());
  nim::test::TempDir home;
  home.Write("Lexer.cfg", nim::test::ReadFile(NIMBREL_LEXER_CFG));
  std::filesystem::create_directories(home.File("maps"));
  // The only rule fills Y.cn from X.cn, so an update carrying Y.cn proves that this map was
  // applied.
  home.Write("maps/x_y.map", "[DEFAULT]\nY.cn = X.cn\n");
  const std::vector<std::string> good = {"[ROUTERHOME]", "home=" + home.path(), "_lookup_=",
                                         "[maps]",       "1=x_y.map,0,X,Y,0"};
  ASSERT_TRUE(se->Init(Lines(good)));
  Nim::Router_var router = se->GetRouter();
  nim::test::DsmStandIn a;
  nim::test::DsmStandIn b;
  Nim::DSMCallback_var refA = a.Reference();
  Nim::DSMCallback_var refB = b.Reference();
  CORBA::Boolean empty = false;
  // A only sends and B subscribes to Y. The id is kept because Notify takes it both as the caller
  // and inside the change.
  const int32_t idA = router->Attach(refA.in(), nim::test::MakeSubscriptions({{"Q", ""}}), empty, "A");
  router->Attach(refB.in(), nim::test::MakeSubscriptions({{"Y", ""}}), empty, "B");
  // Without this wait the first change could be sent before B is registered, and B would miss it.
  se->router()->WaitForRegistrations();

  // This counts the updates B should have received since the start, not per call: the first call
  // of routes waits for one, the second for two. One change must therefore give B exactly one
  // update.
  size_t routed = 0;
  const auto routes = [&](const std::string& cn) {
    // With cn "before", A sends X.cn=before and the newest update at B must begin with
    // Y.cn=before.
    router->Notify(idA, nim::test::MakeChange({"X.cn=" + cn}, idA));
    if (!b.WaitForCalls("Update", ++routed, 5s)) return false;
    const auto updates = b.CallsOf("Update");
    return std::string(updates.back().cd.valStrings[0].in()) == "Y.cn=" + cn;
  };
  ASSERT_TRUE(routes("before"));

  // A home whose Lexer.cfg is a FIFO that nobody writes.
  nim::test::TempDir fifoHome;
  // Opening a FIFO for reading blocks until a writer appears, so Init has to check the file type
  // before it opens the file.
  ASSERT_TRUE(nim::test::MakeFifo(fifoHome.File("Lexer.cfg")));
  std::string noise;
  // The formula gives the same noise on every run: i = 0 yields 13 and i = 1 yields 7932 % 256 =
  // 252. As 7919 is odd, every 256 consecutive bytes contain each value once.
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + 13) % 256);
  struct Case {
    const char* name;
    std::vector<std::string> lines;
  };
  // The three pieces of noise are 1000, 2000 and 1096 bytes long, which together make up the 4096.
  const std::vector<Case> broken = {
      {"random bytes", {noise.substr(0, 1000), noise.substr(1000, 2000), noise.substr(3000)}},
      {"only maps", {"[maps]"}},
      {"FIFO as Lexer.cfg", {"[ROUTERHOME]", "home=" + fifoHome.path(), "_lookup_=", "[maps]"}},
      {"empty home", {"[ROUTERHOME]", "home=", "_lookup_=", "[maps]"}},
  };
  for (const Case& c : broken) {
    // Init runs on a thread of its own so that the test can put a limit of five seconds on the
    // answer.
    auto answer = std::async(std::launch::async, [&] { return se->Init(Lines(c.lines)); });
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_FALSE(answer.get()) << c.name;
    // The argument is built before routes raises the counter, so the rounds send "after1",
    // "after2" and so on. A repeated older update can never pass for the new one.
    EXPECT_TRUE(routes("after" + std::to_string(routed)))
        << c.name;
  }
  EXPECT_TRUE(log.Contains("is not a regular file"));
  EXPECT_TRUE(log.Contains("Configuration refused; the running configuration stays in use."));
  auto later = std::async(std::launch::async, [&] { return se->Init(Lines(good)); });
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(later.get());
  EXPECT_TRUE(routes("last"));

  se->router()->Shutdown();
  PortableServer::ObjectId_var oid = nim::test::RootPoa()->servant_to_id(se->router());
  nim::test::RootPoa()->deactivate_object(oid.in());
  a.Deactivate();
  b.Deactivate();
}

// A file that cannot be opened gives an empty string, which then fails the HasSubstr checks of the
// caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LumbraProgramTest, BindsZuraTakesItsConfigurationAndStopsOnRequest) {
  // Locals are destroyed in reverse order, so the naming service and the directory outlive the
  // child process that uses them.
  nim::test::NamingService names;
  nim::test::TempDir dir;
  nim::test::ChildProcess lumbra({LUMBRA_PROGRAM, "-ORBInitRef", names.InitRef(), "-L" + dir.File("se.log")},
                                 {"NIMBREL_ENGINE_DATA=" + dir.path()});
  // The object can be looked up only once the server is up, so the test waits for this line before
  // it asks the naming service.
  lumbra.WaitForOutput("Running server: ZURA_POA", 20s);
  Nim::SyncEngine_var se = FindSyncEngine(names);
  ASSERT_FALSE(CORBA::is_nil(se));

  // A configuration without ROUTERHOME is refused; the engine lives on.
  EXPECT_FALSE(se->Init(Lines({"[Other]", "a=b"})));
  EXPECT_TRUE(se->PingSE());

  ASSERT_TRUE(se->Init(Lines(GoodConfigLines())));
  Nim::Router_var router = se->GetRouter();
  Nim::Router_var again = se->GetRouter();
  ASSERT_FALSE(CORBA::is_nil(router));
  EXPECT_TRUE(router->_is_equivalent(again.in()));
  Nim::RouterController_var controller = Nim::RouterController::_narrow(router.in());
  ASSERT_FALSE(CORBA::is_nil(controller));
  // Nothing has attached in this test, so the change is sent with -1 in place of an id from
  // Attach.
  EXPECT_EQ(router->Notify(-1, nim::test::MakeChange({"User.cn=x"})), 1);
  EXPECT_FALSE(se->Sync());

  EXPECT_TRUE(se->Stop());
  EXPECT_EQ(lumbra.Wait(10s), 0) << lumbra.Output();
  // The log is read after the process has ended, when nothing more can be added to it.
  const std::string logged = ReadAll(dir.File("se.log"));
  EXPECT_THAT(logged, HasSubstr("Could not find ROUTERHOME section of configuration|SE|ZURA|"));
  EXPECT_THAT(logged, HasSubstr("SE shutting down as requested."));
  EXPECT_THAT(logged, HasSubstr("OnDispatch(): 1|"));
}

// Under another server name the POA is named after it and the object is
// still "ZURA"; lumbra_init configures it from a file as the
// administration service would.
TEST(LumbraProgramTest, AnotherServerNameKeepsZuraAndTakesAConfigurationFile) {
  nim::test::NamingService names;
  nim::test::TempDir dir;
  nim::test::ChildProcess lumbra({LUMBRA_PROGRAM, "-ORBInitRef", names.InitRef(), "-sENGINE2"},
                                 {"NIMBREL_ENGINE_DATA=" + dir.path()});
  lumbra.WaitForOutput("Running server: ENGINE2", 20s);

  // Writes the lines to a file, runs the tool on it and returns exit status and output: 1 with
  // "Init: false" for a refusal, 0 with the router's IOR for success.
  auto init = [&](const std::vector<std::string>& lines) {
    std::ofstream file(dir.File("lumbra.ini"));
    for (const auto& line : lines) file << line << "\r\n";
    // The stream lives until the lambda returns, so without this close the tool could read a file
    // whose last lines are still in the buffer.
    file.close();
    nim::test::ChildProcess tool({LUMBRA_INIT, "-ORBInitRef", names.InitRef(), dir.File("lumbra.ini")});
    const int status = tool.Wait(20s);
    return std::make_pair(status, tool.Output());
  };
  const auto refused = init({"[Controlled Types]", "1=User"});
  EXPECT_EQ(refused.first, 1);
  EXPECT_THAT(refused.second, HasSubstr("Init: false"));
  const auto taken = init(GoodConfigLines());
  EXPECT_EQ(taken.first, 0) << taken.second;
  EXPECT_THAT(taken.second, HasSubstr("Router: IOR:"));

  Nim::SyncEngine_var se = FindSyncEngine(names);
  EXPECT_TRUE(se->Stop());
  EXPECT_EQ(lumbra.Wait(10s), 0) << lumbra.Output();
}

}  // namespace
}  // namespace nim::lumbra::testing
