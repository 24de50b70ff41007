// Python maps inside the router: the mapped change reaches the subscribers
// of the target type, a script's published change becomes a transaction of
// its own, and a failing script leaves the change and the other maps alone.
#include <gmock/gmock.h>

#include "find_sync_engine.h"
#include "router_fixture.h"
#include "script_folder.h"
#include "support/child_process.h"

namespace nim::lumbra::testing {
namespace {

using nim::test::MakeChange;
using ::testing::ElementsAre;

class PythonMapRouteTest : public RouterFixture {
 protected:
  static void SetUpTestSuite() { ScriptFolder::Prepare(); }

  static void WriteScript(const std::string& module, const std::string& body) {
    ScriptFolder::Write(module, kCdClass + body);
  }

  // Gives the router maps and reloads its catalogue.
  void UseMaps(const std::vector<std::string>& declarations) {
    std::vector<std::string> lines = GoodConfigLines();
    lines.push_back("[maps]");
    for (size_t i = 0; i < declarations.size(); ++i) lines.push_back(std::to_string(i + 1) + "=" + declarations[i]);
    config_.Set(std::make_shared<const CIniConfig>(lines, "GLOBAL"));
    router_->propagator().Reload();
  }
};

TEST_F(PythonMapRouteTest, MappedLinesReplaceTheChangeAndEditsTakeEffectAtOnce) {
  WriteScript("route_rules", "def doMap(cd):\n    return CD([l.replace('X.', 'Y.') for l in cd.getCDData()])\n");
  UseMaps({"route_rules.py,0,X,Y,1"});
  auto& a = NewDsm();
  auto& b = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"X", ""}});
  AttachDsm(b, "B", {{"Y", ""}});

  ref_->Notify(idA, MakeChange({"X.cn=one", "X.opType=ADD"}, idA));
  ASSERT_TRUE(b.WaitForCalls("Update", 1, 5s));
  ASSERT_TRUE(a.WaitForCalls("NotifyResult", 2, 5s));
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("Y.cn=one"));

  // The edited script and the declaration without its ending run the same
  // module, read afresh.
  WriteScript("route_rules", "def doMap(cd):\n    return CD(['Y.cn=edited', 'Y.opType=ADD'])\n");
  UseMaps({"route_rules,0,X,Y,1"});
  ref_->Notify(idA, MakeChange({"X.cn=two", "X.opType=ADD"}, idA));
  ASSERT_TRUE(b.WaitForCalls("Update", 2, 5s));
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("Y.cn=one", "Y.cn=edited"));
}

TEST_F(PythonMapRouteTest, PublishedChangeIsATransactionOfItsOwnAfterTheCurrentOne) {
  WriteScript("route_publisher",
              "import Mirvel\n"
              "def doMap(cd):\n"
              "    Mirvel.publish(['W.cn=' + cd.getCDData()[0].split('=')[1], 'W.opType=ADD'])\n"
              "    return None\n");
  UseMaps({"route_publisher.py,0,X,Y,1"});
  auto& a = NewDsm();
  auto& b = NewDsm();
  auto& c = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"X", ""}});
  AttachDsm(b, "B", {{"Y", ""}});
  AttachDsm(c, "C", {{"W", ""}});

  const int32_t trans = ref_->Notify(idA, MakeChange({"X.cn=ann", "X.opType=ADD"}, idA));
  ASSERT_TRUE(c.WaitForCalls("Update", 1, 5s));
  ASSERT_TRUE(a.WaitForCalls("NotifyResult", 2, 5s));
  const auto update = c.CallsOf("Update").at(0);
  EXPECT_THAT(c.UpdatedFirstLines(), ElementsAre("W.cn=ann"));
  EXPECT_GT(update.cd.transID, trans);
  // The source's transaction ended before the published one was delivered.
  EXPECT_LE(a.CallsOf("NotifyResult").at(1).at, update.at);
  // None from doMap: no mapped change and no error.
  EXPECT_TRUE(b.CallsOf("Update").empty());
  EXPECT_FALSE(log_.Contains("Map failed"));
  EXPECT_FALSE(log_.Contains("empty CD"));
  EXPECT_EQ(a.CallsOf("NotifyResult").at(0).result, Nim::success);
  // The published change has no source DSM to tell: once the next
  // transaction is over, its own is too, and no sending error was logged.
  ref_->Notify(idA, MakeChange({"Z.cn=next", "Z.opType=ADD"}, idA));
  ASSERT_TRUE(a.WaitForCalls("NotifyResult", 4, 5s));
  EXPECT_FALSE(log_.Contains("Unknown sending error"));
}

TEST_F(PythonMapRouteTest, AFailingScriptLeavesTheChangeAndTheOtherMaps) {
  WriteScript("route_broken", "def doMap(:\n");
  WriteScript("route_good", "def doMap(cd):\n    return CD(['Z.cn=good', 'Z.opType=ADD'])\n");
  UseMaps({"route_broken.py,0,X,Y,1", "route_good.py,0,X,Z,1"});
  auto& a = NewDsm();
  auto& b = NewDsm();
  auto& z = NewDsm();
  auto& x = NewDsm();
  const int32_t idA = AttachDsm(a, "A", {{"X", ""}});
  AttachDsm(b, "B", {{"Y", ""}});
  AttachDsm(z, "Z", {{"Z", ""}});
  AttachDsm(x, "XS", {{"X", ""}});

  ref_->Notify(idA, MakeChange({"X.cn=kept", "X.opType=ADD"}, idA));
  ASSERT_TRUE(x.WaitForCalls("Update", 1, 5s));
  ASSERT_TRUE(a.WaitForCalls("NotifyResult", 2, 5s));
  EXPECT_THAT(x.UpdatedFirstLines(), ElementsAre("X.cn=kept"));
  EXPECT_THAT(z.UpdatedFirstLines(), ElementsAre("Z.cn=good"));
  EXPECT_TRUE(b.CallsOf("Update").empty());
  EXPECT_TRUE(log_.Contains("Map failed for X to Y."));
  EXPECT_TRUE(log_.Contains("Python map route_broken.py failed: Unable to load map in PyMapper::runmap()"));
}

// The program finds the shipped sample map and the extension modules beside
// itself, as in the system's sample configuration.
TEST(LumbraPythonMapTest, TheProgramRunsTheSampleMapFromBesideIt) {
  nim::test::NamingService names;
  nim::test::TempDir dir;
  nim::test::ChildProcess lumbra({LUMBRA_PROGRAM, "-ORBInitRef", names.InitRef(), "-L" + dir.File("se.log")},
                                 {"NIMBREL_ENGINE_DATA=" + dir.path()});
  lumbra.WaitForOutput("Running server: ZURA_POA", 20s);
  Nim::SyncEngine_var se = FindSyncEngine(names);
  ASSERT_FALSE(CORBA::is_nil(se));

  std::vector<std::string> config = GoodConfigLines();
  config.insert(config.end(), {"[maps]", "1=person_to_mailbox.py,0,Person,Mailbox,1"});
  Nim::SeqStr lines;
  lines.length(static_cast<CORBA::ULong>(config.size()));
  for (CORBA::ULong i = 0; i < lines.length(); ++i) lines[i] = config[i].c_str();
  ASSERT_TRUE(se->Init(lines));
  Nim::Router_var router = se->GetRouter();

  nim::test::DsmStandIn mailbox;
  Nim::DSMCallback_var callback = mailbox.Reference();
  CORBA::Boolean queueEmpty = false;
  router->Attach(callback.in(), nim::test::MakeSubscriptions({{"Mailbox", ""}}), queueEmpty, "MB");
  // The attach completes on a thread of the router: send until it has.
  const bool delivered = Eventually(
      [&] {
        router->Notify(-1, MakeChange({"Person.opType=ADD", "Person.cn=Ann"}));
        return mailbox.WaitForCalls("Update", 1, 200ms);
      },
      10s);
  ASSERT_TRUE(delivered) << lumbra.Output();
  EXPECT_THAT(mailbox.UpdatedFirstLines().at(0), ::testing::StartsWith("Mailbox."));

  EXPECT_TRUE(se->Stop());
  EXPECT_EQ(lumbra.Wait(10s), 0) << lumbra.Output();
  mailbox.Deactivate();
}

}  // namespace
}  // namespace nim::lumbra::testing
