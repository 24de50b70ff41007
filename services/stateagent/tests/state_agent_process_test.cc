// The state-agent program against fakes of the administration service's
// managers served by the test process: start-up and its failures, the
// registration, the goals clients send through the agent's object, and the
// rebinding between scans. The activator is the real one, with nothing
// registered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_fakes.h"
#include "orb/naming.h"
#include "state_agent.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"
#include "tervak_process.h"

namespace nim::tervak::test {
namespace {

using nim::test::ChildProcess;
using nim::test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class StateAgentProcessTest : public ::testing::Test {
 protected:
  // The activator has no registrations.
  StateAgentProcessTest() : root_("tervak-process"), activator_(root_.File("imr-home"), NamingInitRef()) {}

  static std::string NamingInitRef() { return "NameService=" + AgentWorld::NamingCorbaloc(); }

  std::vector<std::string> OrbArgs() const {
    return {"-ORBInitRef", NamingInitRef(), "-ORBInitRef", activator_.InitRef()};
  }

  // The program with the managers bound and the settings given.
  std::unique_ptr<TervakProcess> Start(const std::string& interval, const std::string& timings = kShortTimings) {
    root_.Write("tervak.ini", TervakIni("1", interval));
    world_.BindManagers();
    return std::make_unique<TervakProcess>(root_.path(), OrbArgs(), timings);
  }

  Nim::IStateAgent_ptr Agent() {
    Nim::IStateAgent_var agent = world_.device->StateAgent();
    EXPECT_FALSE(CORBA::is_nil(agent));
    return agent._retn();
  }

  std::string GoalsFile() { return nim::test::ReadFile(root_.File("TERVAK.dat")); }

  TempDir root_;
  AgentWorld world_;
  ActivatorProcess activator_;
};

TEST(StateAgentTimingsTest, DefaultsAndOverrides) {
  StateAgentTimings t;
  EXPECT_EQ(t.bindPause + t.bindPause + t.bindLastPause, 16s);
  EXPECT_EQ(t.registerRetry, 20s);
  EXPECT_EQ(t.rebindRetry, 2s);
  EXPECT_EQ(t.vodudRetry, 5s);
  EXPECT_EQ(t.minute, 60s);
  std::string error;
  EXPECT_TRUE(ApplyStateAgentTimings("minute=10,,registerRetry=0", &t, &error));
  EXPECT_EQ(t.minute, 10ms);
  EXPECT_EQ(t.registerRetry, 0ms);
  for (const char* bad : {"minute", "minute=", "minute=-1", "minute=1x", "hour=5", "minute=2147483648",
                          "minute=99999999999999999999"}) {
    EXPECT_FALSE(ApplyStateAgentTimings(bad, &t, &error)) << bad;
    EXPECT_THAT(error, HasSubstr(bad)) << bad;
  }
}

// Every start-up failure ends the program with exit code 1 and its text.
TEST_F(StateAgentProcessTest, StartUpFailuresExitWithTheirText) {
  nim::test::NamingService empty;  // a naming service where nothing is bound
  nim::test::NamingService configOnly;
  {
    // Only the device manager: the configuration manager is missing.
    CORBA::Object_var obj = nim::test::Resolve(configOnly.Corbaloc());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(obj);
    nim::orb::BindName(context, "DeviceMgr", world_.deviceRef());
  }
  const std::string deadImr =
      "ImplRepoService=corbaloc::127.0.0.1:" + std::to_string(nim::test::FreeLoopbackPort()) + "/ImplRepoService";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string timings;
    const char* printed;
    int printedTimes;
  } cases[] = {
      {"no naming service", {"-ORBInitRef", activator_.InitRef()}, kShortTimings,
       "Error locating Name Service! Exiting...", 1},
      {"no activator", {"-ORBInitRef", NamingInitRef()}, kShortTimings, "Error locating IMR! Exiting...", 1},
      {"activator down",
       {"-ORBInitRef", NamingInitRef(), "-ORBInitRef", deadImr},
       kShortTimings,
       "Failed to verify IR / NS are alive for VODUD, MONITOR_POA & ZURA_POA activation. Make sure "
       "TAO_Implementation_Repository and TAO_Naming_Service are running",
       1},
      {"service neither running nor registered",
       {"-ORBInitRef", empty.InitRef(), "-ORBInitRef", activator_.InitRef()},
       kShortTimings,
       "Critical init failure...exiting.",
       1},
      {"no configuration manager",
       {"-ORBInitRef", configOnly.InitRef(), "-ORBInitRef", activator_.InitRef()},
       kShortTimings,
       "Failed to bind to the Config Manager - exiting.",
       1},
      {"bad timings", OrbArgs(), "minute=soon", "NIMBREL_TERVAK_TIMINGS refused, bad timing entry: minute=soon", 1},
  };
  root_.Write("tervak.ini", TervakIni("1", "0"));
  for (const auto& c : cases) {
    TervakProcess agent(root_.path(), c.args, c.timings);
    EXPECT_EQ(agent.Exit(), 1) << c.name << "\n" << agent.Output();
    EXPECT_EQ(agent.Count(c.printed), c.printedTimes) << c.name << "\n" << agent.Output();
    EXPECT_EQ(agent.Count("Scanning..."), 0) << c.name;
  }

  // Four attempts to bind DeviceMgr, with the pauses between them.
  const auto started = std::chrono::steady_clock::now();
  TervakProcess unbound(root_.path(), {"-ORBInitRef", empty.InitRef(), "-ORBInitRef", activator_.InitRef()},
                        "bindPause=400,bindLastPause=800,vodudRetry=0");
  EXPECT_EQ(unbound.Exit(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1600ms);
  EXPECT_EQ(unbound.Count("Failed to bind to the Device Manager."), 4) << unbound.Output();
  // Nothing is registered with the activator: each activation fails, the
  // administration service's twice.
  EXPECT_EQ(unbound.Count("Failed to start the VODUD, Try Again"), 1);
  EXPECT_EQ(unbound.Count("Failed to start the VODUD"), 1);
  EXPECT_EQ(unbound.Count("Failed to start the MONITOR_POA."), 1);
  EXPECT_EQ(unbound.Count("Failed to start the ZURA_POA."), 1);
  EXPECT_THAT(unbound.Output(), HasSubstr("no server is registered as \"VODUD\""));

  // An agent that is not enabled binds both managers before it ends.
  root_.Write("tervak.ini", TervakIni("yes", "0"));
  world_.BindManagers();
  TervakProcess disabled(root_.path(), OrbArgs());
  EXPECT_EQ(disabled.Exit(), 1);
  EXPECT_EQ(disabled.Count("Services accessed successfully."), 1) << disabled.Output();
  EXPECT_EQ(disabled.Count("TERVAK not configured to run... exiting."), 1);
  EXPECT_EQ(disabled.Count("Scanning..."), 0);
}

// Until setStateAgent succeeds the agent retries it and scans nothing.
TEST_F(StateAgentProcessTest, RegistrationIsRetriedUntilItSucceedsBeforeAnyScan) {
  world_.device->Fail("setStateAgent", Raise::kTransient);
  const auto started = std::chrono::steady_clock::now();
  auto agent = Start("0", std::string(kShortTimings) + ",registerRetry=400");
  agent->WaitForCount("Unknown failure: Failed to set callback....resetting.", 3);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
  EXPECT_EQ(agent->Count("Scanning..."), 0);
  for (const auto& call : world_.calls.Calls()) EXPECT_EQ(call, "setStateAgent");

  world_.device->Fail("setStateAgent", Raise::kNothing);
  agent->WaitForCount("Goals saved.", 1);
  Nim::IStateAgent_var registered = Agent();
  EXPECT_TRUE(registered->_is_a("IDL:IStateAgent:1.0"));
  const std::string output = agent->Output();
  EXPECT_GT(output.find("Scanning..."), output.rfind("Unknown failure: Failed to set callback....resetting."));
}

// The goals clients send through the agent's object. Every scan here is a
// recovery pass (the fake keeps its reset flag raised), so the goals of the
// DSMs the service does not list stay until a client removes them.
TEST_F(StateAgentProcessTest, GoalsSentThroughTheAgentsObject) {
  root_.Write("TERVAK.dat", "dsm|A|DSM_RUNNING\r\ndsm|B|DSM_RUNNING\r\n");
  world_.Dsm("A").state = Nim::running;
  world_.Dsm("B").state = Nim::running;
  world_.device->resetFlag = true;
  world_.device->keepResetFlag = true;
  auto agent = Start("0");
  agent->WaitForCount("Goals saved.", 1);
  EXPECT_GE(agent->Count("Validating state for: A"), 1);
  EXPECT_THAT(GoalsFile(), HasSubstr("dsm|A|DSM_RUNNING"));
  Nim::IStateAgent_var self = Agent();

  // DSM_NULL removes the goal: A is neither validated nor written again.
  int setting = agent->Count("\tSetting goal...");
  self->ISetDSMGoalState("A", Nim::DSM_NULL);
  agent->WaitForCount("\tSetting goal...", setting + 1);
  int saved = agent->Count("Goals saved.");
  agent->WaitForCount("Goals saved.", saved + 2);
  std::string output = agent->Output();
  size_t from = 0;
  for (int i = 0; i <= saved; ++i) from = output.find("Goals saved.\n", from) + 1;
  EXPECT_THAT(output.substr(from), Not(HasSubstr("Validating state for: A\n")));
  EXPECT_THAT(output.substr(from), HasSubstr("Validating state for: B\n"));
  EXPECT_THAT(GoalsFile(), Not(HasSubstr("|A|")));
  EXPECT_THAT(GoalsFile(), HasSubstr("dsm|B|DSM_RUNNING"));

  // A sync-engine goal that arrives during a recovery pass changes nothing.
  // It is sent while the agent waits for the service's list; the DSM goal
  // sent after it on the same connection shows when it has been handled.
  std::atomic<bool> sent{false};
  TervakProcess* watched = agent.get();
  world_.device->WhilePolling([&] {
    if (sent.exchange(true)) return;
    int before = watched->Count("\tSetting goal...");
    self->ISetGoalSEState("SE9", "cfg9", true);
    self->ISetDSMGoalState("B", Nim::DSM_RUNNING);
    watched->WaitForCount("\tSetting goal...", before + 1);
  });
  saved = agent->Count("Goals saved.");
  agent->WaitForCount("Goals saved.", saved + 2);
  ASSERT_TRUE(sent);
  EXPECT_THAT(GoalsFile(), Not(HasSubstr("se|")));

  // Outside a recovery pass the same goal counts.
  world_.device->WhilePolling(nullptr);
  world_.device->keepResetFlag = false;
  world_.device->resetFlag = false;
  saved = agent->Count("Goals saved.");
  agent->WaitForCount("Goals saved.", saved + 2);
  self->ISetGoalSEState("SE9", "cfg9", true);
  saved = agent->Count("Goals saved.");
  agent->WaitForCount("Goals saved.", saved + 2);
  EXPECT_THAT(GoalsFile(), HasSubstr("se|SE9|1"));
}

// The service restarted just after it listed the engine, within one scan:
// a restarted service knows no engine, so the scan, reading the service's
// flag again after the listing, tells it the engine meant to run.
TEST_F(StateAgentProcessTest, AServiceRestartedJustAfterListingTheEngineIsToldItAgain) {
  root_.Write("TERVAK.dat", "se|SE1|1\r\n");
  world_.config->DefineEngine("SE1", "cfg1");
  world_.config->SetLines("cfg1", Nim::se, {"[ROUTERHOME]", "home=/opt/nimbrel"});
  world_.device->activeSE = "SE1";
  world_.device->activeSEConfiguration = "cfg1";
  auto agent = Start("0");
  agent->WaitForCount("Goals saved.", 2);
  const auto starts = [&] {
    const std::vector<std::string> calls = world_.calls.Calls();
    return std::count(calls.begin(), calls.end(), "StartSyncEngine(SE1,cfg1)");
  };
  EXPECT_EQ(starts(), 0) << "the engine listed is the one meant to run";
  world_.device->restartAfterListing = true;
  const int saved = agent->Count("Goals saved.");
  agent->WaitForCount("Goals saved.", saved + 2);
  EXPECT_EQ(starts(), 1) << agent->Output();
  EXPECT_GE(agent->Count("SE initialized OK."), 1);
}

// The agent's object serves while the program sleeps between scans.
TEST_F(StateAgentProcessTest, AGoalSentWhileTheAgentSleepsIsAppliedAtOnce) {
  auto agent = Start("1", std::string(kShortTimings) + ",minute=600000");
  agent->WaitForCount("Sleeping for 1 minutes.", 1);
  Nim::IStateAgent_var self = Agent();
  int setting = agent->Count("\tSetting goal...");
  self->ISetDSMGoalState("C", Nim::DSM_ATTACHED);
  agent->WaitForCount("\tSetting goal...", setting + 1);
  EXPECT_EQ(agent->Count("Scanning..."), 1);
}

// A manager that disappears from the naming service is looked for again
// every rebinding pause until it is back; then the scans go on.
TEST_F(StateAgentProcessTest, AnUnboundManagerIsLookedForUntilItIsBack) {
  auto agent = Start("0");
  agent->WaitForCount("Goals saved.", 1);
  world_.UnbindDsm("DeviceMgr");
  agent->WaitForCount("connection difficulty...re-trying", 3);
  const int scans = agent->Count("Scanning...");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent->Count("Scanning..."), scans);
  world_.BindManagers();
  agent->WaitForCount("Scanning...", scans + 1);
  const int saved = agent->Count("Goals saved.");
  agent->WaitForCount("Goals saved.", saved + 1);
  EXPECT_GE(agent->Count("DM connection refreshed."), 3);
}

// A failing step of the scan prints its text and skips only its own part:
// the goals are still saved and the agent still sleeps.
TEST_F(StateAgentProcessTest, AFailingStepSkipsOnlyItsPart) {
  struct Case {
    const char* op;
    Raise raise;
    const char* printed;
    const char* stillPrinted;
  } cases[] = {
      {"isResetFlag", Raise::kTransient, "CORBA error checking VODUD status", "finished ListActiveSE()"},
      {"ListActiveSE", Raise::kTransient, "CORBA error calling ListActiveSE", "0 goal states received in list."},
      {"PollDevicesLite", Raise::kUnknown, "Unknown problem...resetting", "Sleeping for 0 minutes."},
  };
  for (const auto& c : cases) {
    world_.device->Fail(c.op, c.raise);
    auto agent = Start("0");
    agent->WaitForCount("Goals saved.", 2);
    EXPECT_GE(agent->Count(c.printed), 2) << c.op << "\n" << agent->Output();
    EXPECT_GE(agent->Count(c.stillPrinted), 2) << c.op;
    world_.device->Fail(c.op, Raise::kNothing);
  }
}

}  // namespace
}  // namespace nim::tervak::test
