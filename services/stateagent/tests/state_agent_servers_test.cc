// The state agent with the servers it has the activator start: a naming
// service and the activator on free ports, the servers registered by
// scripts/register-servers in a temporary installation root with the
// administration database installed, and DSM hosts stood in for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <activator.hh>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "admin/admin_idl.h"
#include "orb/naming.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/naming_service.h"
#include "support/ostrel_sandbox.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"
#include "tervak_process.h"

namespace nim::tervak::test {
namespace {

using nim::test::ChildProcess;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class StateAgentServersTest : public ::testing::Test {
 protected:
  StateAgentServersTest() : sandbox_("tervak-servers") {}

  void SetUp() override {
    std::string output;
    ASSERT_EQ(sandbox_.Install(OSTREL_INSTALL, &output), 0) << output;
    // The servers the activator starts inherit its environment: the
    // database's data source, the root, the sync engine's journal folder.
    std::vector<std::string> env = sandbox_.Env();
    env.push_back("NIMBREL_ENGINE_DATA=" + Root());
    activator_ = std::make_unique<ActivatorProcess>(Root(), names_.InitRef(), env);
    RegisterServers();
  }

  void RegisterServers() {
    ChildProcess registering({REGISTER_SERVERS, names_.Corbaloc(), ImrCorbaloc(), Root()},
                             {std::string("NIMBREL_BIN=") + BIN_DIR});
    ASSERT_EQ(registering.Wait(60s), 0) << registering.Output();
  }

  std::string Root() const { return sandbox_.Root(); }
  std::string ImrCorbaloc() const { return activator_->Corbaloc(); }

  std::unique_ptr<TervakProcess> Start(const std::string& enabled, const std::string& interval,
                                       const std::string& timings) {
    sandbox_.dir().Write("root/tervak.ini", TervakIni(enabled, interval));
    return std::make_unique<TervakProcess>(
        Root(), std::vector<std::string>{"-ORBInitRef", names_.InitRef(), "-ORBInitRef", "ImplRepoService=" + ImrCorbaloc()},
        timings, sandbox_.Env());
  }

  NimActivator::ServerInfo Server(const std::string& name) {
    CORBA::Object_var obj = nim::test::Resolve(ImrCorbaloc());
    NimActivator::Administration_var activator = NimActivator::Administration::_narrow(obj);
    NimActivator::ServerInfoList_var list = activator->list();
    for (CORBA::ULong i = 0; i < list->length(); ++i) {
      if (name == list[i].name.in()) return list[i];
    }
    ADD_FAILURE() << name << " is not registered";
    return NimActivator::ServerInfo();
  }

  bool Running(const std::string& name) { return Server(name).state == NimActivator::RUNNING; }

  template <typename T>
  typename T::_ptr_type Manager(const std::string& name) {
    CORBA::Object_var root = nim::test::Resolve(names_.Corbaloc());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root);
    CORBA::Object_var obj = nim::orb::ResolveName(context.in(), name);
    return T::_narrow(obj);
  }

  std::string OstrelLog() { return nim::test::ReadFile(Root() + "/vodud.log"); }

  static int Occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  // The goal an operator gave the DSM, as the state it stands for; null
  // when the service lists none.
  static Nim::DSMState Listed(Nim::DeviceMgr_ptr device, const std::string& name) {
    Nim::DSInfoSeq_var listed = device->PollDevicesLite();
    for (CORBA::ULong i = 0; i < listed->length(); ++i) {
      if (name == listed[i].dsmName.in()) return listed[i].state;
    }
    return Nim::null;
  }

  // The state the DSM reports through the service (a console's Refresh);
  // null when the service knows no such DSM.
  static Nim::DSMState Polled(Nim::DeviceMgr_ptr device, const std::string& name) {
    Nim::DSInfoSeq_var polled = device->PollDevices();
    for (CORBA::ULong i = 0; i < polled->length(); ++i) {
      if (name == polled[i].dsmName.in()) return polled[i].state;
    }
    return Nim::null;
  }

  // A DSM host stood in for, bound under the name, reporting the state.
  std::unique_ptr<ChildProcess> StandIn(const std::string& name, const std::string& state,
                                        const std::vector<std::string>& more = {"--pin-state"}) {
    std::vector<std::string> args{DSM_HOST_STAND_IN, "-ORBInitRef", names_.InitRef(), "--name", name, "--state", state};
    args.insert(args.end(), more.begin(), more.end());
    auto host = std::make_unique<ChildProcess>(args);
    host->WaitForOutput("READY", 20s);
    return host;
  }

  // Registers a stand-in host for the DSM with the activator, started when
  // the service asks for it.
  void AddHost(const std::string& name) {
    CORBA::Object_var obj = nim::test::Resolve(ImrCorbaloc());
    NimActivator::Administration_var activator = NimActivator::Administration::_narrow(obj);
    const std::string program = DSM_HOST_STAND_IN;
    const std::vector<std::string> words{program.substr(program.rfind('/') + 1), "-ORBInitRef", names_.InitRef(),
                                         "-ORBInitRef", "ImplRepoService=" + ImrCorbaloc(), "--name", name,
                                         "--announce", "--control"};
    NimActivator::Arguments args;
    args.length(static_cast<CORBA::ULong>(words.size()));
    for (CORBA::ULong i = 0; i < args.length(); ++i) args[i] = words[i].c_str();
    activator->add(name.c_str(), args, "", NimActivator::NORMAL);
  }

  nim::test::OstrelSandbox sandbox_;
  nim::test::NamingService names_;
  std::unique_ptr<ActivatorProcess> activator_;
};

// Start-up has the activator start the three servers, binds both managers
// and registers; the first scan is a recovery pass, so the goal of a DSM
// the service does not list is kept and the running DSM made known to the
// service.
// A disabled agent does all of that but the registration, then ends.
TEST_F(StateAgentServersTest, StartUpBringsUpTheServersRegistersAndRecovers) {
  auto disabled = Start("yes", "0", kShortTimings);
  EXPECT_EQ(disabled->Exit(), 1);
  EXPECT_EQ(disabled->Count("Services accessed successfully."), 1) << disabled->Output();
  EXPECT_EQ(disabled->Count("TERVAK not configured to run... exiting."), 1);
  for (const char* server : {"VODUD", "MONITOR_POA", "ZURA_POA"}) {
    EXPECT_TRUE(Running(server)) << server;
    EXPECT_TRUE(Server(server).started_by_activator) << server;
  }
  EXPECT_THAT(OstrelLog(), Not(HasSubstr("StateAgent callback set OK.")));

  auto host = StandIn("A", "running");
  sandbox_.dir().Write("root/TERVAK.dat", "dsm|A|DSM_RUNNING\r\n");
  auto agent = Start("1", "0", kShortTimings);
  agent->WaitForCount("Goals saved.", 3);
  const std::string output = agent->Output();
  EXPECT_EQ(agent->Count("Services accessed successfully."), 1);
  EXPECT_THAT(output, Not(HasSubstr("Failed to start")));
  EXPECT_EQ(agent->Count("Re-aquainting DSM to VODUD"), 1) << output;
  EXPECT_LT(output.find("Re-aquainting DSM to VODUD"), output.find("Goals saved."));
  EXPECT_THAT(OstrelLog(), HasSubstr("StateAgent callback set OK."));
  Nim::DeviceMgr_var device = Manager<Nim::DeviceMgr>("DeviceMgr");
  ASSERT_FALSE(CORBA::is_nil(device));
  EXPECT_FALSE(device->isResetFlag());
  // The recovery pass made the service know the running DSM (StartDS, then
  // PollDevices); the agent's own calls gave it no goal.
  EXPECT_EQ(Polled(device.in(), "A"), Nim::running);
  EXPECT_EQ(Listed(device.in(), "A"), Nim::null);
  EXPECT_THAT(nim::test::ReadFile(Root() + "/TERVAK.dat"), HasSubstr("dsm|A|DSM_RUNNING"));
  EXPECT_THAT(host->Output(), Not(HasSubstr("CALL Exit")));

  // Registering again leaves the running monitor alone.
  const int monitor = Server("MONITOR_POA").pid;
  RegisterServers();
  EXPECT_TRUE(Running("MONITOR_POA"));
  EXPECT_EQ(Server("MONITOR_POA").pid, monitor);
}

// The administration service killed between scans comes back at the
// agent's next call through the activator; its reset flag makes that scan
// a recovery pass, and the agent registers with it again.
TEST_F(StateAgentServersTest, AKilledServiceComesBackAndTheNextScanRecovers) {
  auto host = StandIn("A", "running");
  sandbox_.dir().Write("root/TERVAK.dat", "dsm|A|DSM_RUNNING\r\n");
  auto agent = Start("1", "1", std::string(kShortTimings) + ",minute=5000");
  agent->WaitForCount("Sleeping for 1 minutes.", 1);
  const int registrations = Occurrences(OstrelLog(), "StateAgent callback set OK.");
  const NimActivator::ServerInfo before = Server("VODUD");
  ASSERT_EQ(before.state, NimActivator::RUNNING);
  ASSERT_GT(before.pid, 0);
  ASSERT_TRUE(nim::test::SignalProcess(before.pid, SIGKILL));

  agent->WaitForCount("Goals saved.", 2, 120s);
  const NimActivator::ServerInfo after = Server("VODUD");
  EXPECT_EQ(after.state, NimActivator::RUNNING);
  EXPECT_NE(after.pid, before.pid);
  EXPECT_EQ(agent->Count("Re-aquainting DSM to VODUD"), 2) << agent->Output();
  EXPECT_GT(Occurrences(OstrelLog(), "StateAgent callback set OK."), registrations);
  EXPECT_EQ(agent->Count("Scanning..."), 2);
  // The restarted service knew no DSM: the goal the agent kept for A made
  // it start and poll A again.
  Nim::DeviceMgr_var device = Manager<Nim::DeviceMgr>("DeviceMgr");
  EXPECT_EQ(Polled(device.in(), "A"), Nim::running);
  EXPECT_THAT(host->Output(), Not(HasSubstr("CALL Exit")));
}

Nim::SeqStr Lines(const std::vector<std::string>& lines) {
  Nim::SeqStr seq;
  seq.length(static_cast<CORBA::ULong>(lines.size()));
  for (CORBA::ULong i = 0; i < seq.length(); ++i) seq[i] = lines[i].c_str();
  return seq;
}

Nim::SEInfo Engine(const char* name, const char* configurationID) {
  Nim::SEInfo se;
  se.rtrName = name;
  se.marker = se.server = se.host = se.hostIP = "";
  se.configurationID = configurationID;
  return se;
}

// Defines, starts and initialises the engine as an operator would.
void StartEngine(Nim::ConfigMgr_ptr config, Nim::DeviceMgr_ptr device, const Nim::SEInfo& se) {
  const Nim::SeqStr lines = Lines({"[ROUTERHOME]", std::string("home=") + BIN_DIR, "_lookup_="});
  ASSERT_TRUE(config->DefineSE(se));
  ASSERT_TRUE(config->SetConfiguration(se.configurationID.in(), Nim::se, lines));
  ASSERT_TRUE(device->StartSyncEngine(se));
  ASSERT_TRUE(device->InitializeSE(se, lines));
}

// A sync engine that died is started through the activator and initialised
// again, and the DSMs meant to run are attached to it and run, whether they
// lost their router or still run: none is restarted. An engine an operator
// stopped stays stopped, also when the service is killed before the agent
// has seen the stop.
TEST_F(StateAgentServersTest, ADeadSyncEngineIsStartedAgainAndAStoppedOneLeftStopped) {
  // Two running DSMs, made known to the service by the first scan.
  auto running = StandIn("U", "running");
  auto lost = StandIn("R", "running", {"--usr1-state", "routerError"});
  sandbox_.dir().Write("root/TERVAK.dat", "dsm|U|DSM_RUNNING\r\ndsm|R|DSM_RUNNING\r\n");
  auto agent = Start("1", "1", std::string(kShortTimings) + ",minute=4000");
  agent->WaitForCount("Sleeping for 1 minutes.", 1);
  Nim::ConfigMgr_var config = Manager<Nim::ConfigMgr>("ConfigMgr");
  Nim::DeviceMgr_var device = Manager<Nim::DeviceMgr>("DeviceMgr");
  ASSERT_FALSE(CORBA::is_nil(config));
  ASSERT_FALSE(CORBA::is_nil(device));
  const Nim::SEInfo se = Engine("SE1", "cfgSE");
  ASSERT_NO_FATAL_FAILURE(StartEngine(config.in(), device.in(), se));

  // A scan takes the running engine as its goal; then it dies.
  const std::string goals = Root() + "/TERVAK.dat";
  agent->process().WaitUntil([&] { return nim::test::ReadFile(goals).find("se|SE1|1") != std::string::npos; },
                             60s, "the engine's goal saved");
  agent->WaitForCount("Sleeping for 1 minutes.", agent->Count("Goals saved."));
  const NimActivator::ServerInfo killed = Server("ZURA_POA");
  ASSERT_EQ(killed.state, NimActivator::RUNNING);
  ASSERT_TRUE(nim::test::SignalProcess(killed.pid, SIGKILL));
  // R lost its router with the engine; U still reports running.
  const size_t runningSeen = running->Output().size();
  const size_t lostSeen = lost->Output().size();
  lost->Signal(SIGUSR1);
  lost->WaitForOutput("STATE routerError", 20s);

  agent->WaitForCount("SE initialized OK.", 1, 120s);
  const NimActivator::ServerInfo restarted = Server("ZURA_POA");
  EXPECT_EQ(restarted.state, NimActivator::RUNNING);
  EXPECT_NE(restarted.pid, killed.pid);
  Nim::SESeq_var active = device->ListActiveSE();
  ASSERT_EQ(active->length(), 1u);
  EXPECT_STREQ(active[0].rtrName.in(), "SE1");
  // The hosts are given the engine after "SE initialized OK."; the one
  // that lost its router comes back ready and is run, the one that runs on
  // is not run again.
  for (ChildProcess* host : {running.get(), lost.get()}) {
    const size_t seen = host == running.get() ? runningSeen : lostSeen;
    const bool run = host == lost.get();
    host->WaitUntil(
        [&] {
          const std::string since = host->Output().substr(seen);
          const size_t attach = since.find("CALL AttachRouter");
          return attach != std::string::npos && (!run || since.find("CALL Run", attach) != std::string::npos);
        },
        60s, "AttachRouter, then Run");
    const std::string since = host->Output().substr(seen);
    EXPECT_THAT(since, ContainsRegex(run ? "CALL AttachRouter(.|\n)*CALL Run" : "CALL AttachRouter")) << since;
    if (!run) {
      EXPECT_THAT(since, Not(HasSubstr("CALL Run"))) << since;
    }
    EXPECT_THAT(host->Output(), Not(HasSubstr("CALL Exit")));
    EXPECT_THAT(host->Output(), Not(HasSubstr("CALL Initialize")));
  }
  EXPECT_EQ(Polled(device.in(), "R"), Nim::running);
  EXPECT_EQ(Polled(device.in(), "U"), Nim::running);

  // The operator's stop, and the service killed before any scan of the
  // agent (held meanwhile) read it: the restarted service still has the
  // stop as the engine's goal, so the engine stays stopped scan after scan.
  const int agentPid = agent->process().pid();
  ASSERT_TRUE(nim::test::StopProcess(agentPid));
  const bool stopped = device->StopSyncEngine(se);
  const NimActivator::ServerInfo service = Server("VODUD");
  const bool serviceKilled = nim::test::SignalProcess(service.pid, SIGKILL);
  ASSERT_TRUE(nim::test::SignalProcess(agentPid, SIGCONT));
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(serviceKilled);
  agent->process().WaitUntil([&] { return Server("ZURA_POA").state == NimActivator::STOPPED; }, 30s,
                             "the engine stopped");
  const int saved = agent->Count("Goals saved.");
  agent->WaitForCount("Goals saved.", saved + 3, 120s);
  EXPECT_NE(Server("VODUD").pid, service.pid);
  EXPECT_EQ(agent->Count("SE initialized OK."), 1) << agent->Output();
  EXPECT_EQ(Server("ZURA_POA").state, NimActivator::STOPPED);
  EXPECT_THAT(nim::test::ReadFile(goals), Not(HasSubstr("se|")));

  // Activated again by the operator and killed: the agent brings it back.
  device = Manager<Nim::DeviceMgr>("DeviceMgr");
  config = Manager<Nim::ConfigMgr>("ConfigMgr");
  ASSERT_NO_FATAL_FAILURE(StartEngine(config.in(), device.in(), se));
  const NimActivator::ServerInfo again = Server("ZURA_POA");
  ASSERT_EQ(again.state, NimActivator::RUNNING);
  ASSERT_TRUE(nim::test::SignalProcess(again.pid, SIGKILL));
  agent->WaitForCount("SE initialized OK.", 2, 120s);
  agent->process().WaitUntil(
      [&] {
        const NimActivator::ServerInfo now = Server("ZURA_POA");
        return now.state == NimActivator::RUNNING && now.pid != again.pid;
      },
      30s, "the engine running again");
}


Nim::DSInfo DsmRecord(const char* name, const char* configurationID) {
  Nim::DSInfo info;
  info.dsmName = name;
  info.dsmType.typeName = "SampleStore";
  info.dsmType.protocol.length(0);
  info.state = Nim::null;
  info.host = "127.0.0.1";
  info.hostIP = info.marker = info.hostLocation = info.deviceName = info.deviceLocation = "";
  info.server = name;
  info.configurationID = configurationID;
  info.attached = false;
  info.autorun = false;
  return info;
}

// A DSM's goal is what an operator's command gave it. A DSM host killed
// -9 is back running within two scans, also when the service's record of
// it was lowered meanwhile by a console's Refresh that found it lost; a
// stop stays a stop and a start a start, also when the host is killed
// during them. The agent's own stops and starts on the way give no goal.
TEST_F(StateAgentServersTest, TheOperatorsCommandsAreTheGoalsAndAKilledHostComesBackToThem) {
  auto agent = Start("1", "1", std::string(kShortTimings) + ",minute=1500");
  agent->WaitForCount("Sleeping for 1 minutes.", 1);
  Nim::ConfigMgr_var config = Manager<Nim::ConfigMgr>("ConfigMgr");
  Nim::DeviceMgr_var device = Manager<Nim::DeviceMgr>("DeviceMgr");
  ASSERT_FALSE(CORBA::is_nil(config));
  ASSERT_FALSE(CORBA::is_nil(device));
  const Nim::SEInfo se = Engine("SE1", "cfgSE");
  ASSERT_NO_FATAL_FAILURE(StartEngine(config.in(), device.in(), se));
  const Nim::SeqStr dsmLines = Lines({"[general]", "store=a"});
  ASSERT_TRUE(config->SetConfiguration("cfgA", Nim::ds, dsmLines));
  ASSERT_TRUE(config->DefineDS(DsmRecord("A", "cfgA")));
  // A's host is started by the activator, as the service asks it to.
  {
    CORBA::Object_var obj = nim::test::Resolve(ImrCorbaloc());
    NimActivator::Administration_var activator = NimActivator::Administration::_narrow(obj);
    const std::string program = DSM_HOST_STAND_IN;
    const std::vector<std::string> words{program.substr(program.rfind('/') + 1), "-ORBInitRef", names_.InitRef(),
                                         "-ORBInitRef", "ImplRepoService=" + ImrCorbaloc(), "--name", "A",
                                         "--announce", "--control", "--usr1-state", "detached"};
    NimActivator::Arguments args;
    args.length(static_cast<CORBA::ULong>(words.size()));
    for (CORBA::ULong i = 0; i < args.length(); ++i) args[i] = words[i].c_str();
    activator->add("A", args, "", NimActivator::NORMAL);
  }
  const Nim::DSInfo a = DsmRecord("A", "cfgA");
  const auto refreshed = [&] { return Polled(device.in(), "A"); };
  const auto operator_start = [&] {
    return device->StartDS(a) && device->InitializeDS(a, dsmLines) && device->AttachDS(a, se) && device->RunDS(a);
  };
  // Waits for `scans` more scans to end.
  const auto scans_later = [&](int scans) {
    agent->WaitForCount("Goals saved.", agent->Count("Goals saved.") + scans, 120s);
  };
  const auto host_pid = [&] { return Server("A").state == NimActivator::RUNNING ? Server("A").pid : 0; };
  // Whether A is back running by the end of the second scan from now.
  const auto back_running_within_two_scans = [&] {
    const int from = agent->Count("Goals saved.");
    agent->process().WaitUntil(
        [&] { return agent->Count("Goals saved.") >= from + 2 || (host_pid() > 0 && refreshed() == Nim::running); },
        120s, "A running or two scans");
    return host_pid() > 0 && refreshed() == Nim::running;
  };

  ASSERT_TRUE(operator_start()) << agent->Output();
  EXPECT_EQ(Listed(device.in(), "A"), Nim::running);

  // Killed: back within two scans. The agent's own stop and start on the
  // way leave the goal the operator gave.
  int pid = host_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(nim::test::SignalProcess(pid, SIGKILL));
  EXPECT_TRUE(back_running_within_two_scans()) << agent->Output();
  EXPECT_NE(host_pid(), pid);
  EXPECT_EQ(Listed(device.in(), "A"), Nim::running);

  // The host loses its configuration (it reports detached) and a console's
  // Refresh records that, before the agent's poll and between it and the
  // agent's act: A is brought back to running all the same.
  pid = host_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(nim::test::SignalProcess(pid, SIGUSR1));
  const int from = agent->Count("Goals saved.");
  agent->process().WaitUntil(
      [&] {
        const Nim::DSMState state = refreshed();
        return agent->Count("Goals saved.") >= from + 2 || (host_pid() != pid && state == Nim::running);
      },
      120s, "A running again or two scans");
  EXPECT_NE(host_pid(), pid) << agent->Output();
  EXPECT_EQ(refreshed(), Nim::running);
  EXPECT_EQ(Listed(device.in(), "A"), Nim::running);

  // An operator's stop, the host killed just before it: A stays down.
  pid = host_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(nim::test::SignalProcess(pid, SIGKILL));
  device->StopDS(a);
  device->StopDS(a);
  EXPECT_EQ(Listed(device.in(), "A"), Nim::null);
  scans_later(3);
  EXPECT_EQ(host_pid(), 0) << agent->Output();
  EXPECT_EQ(Listed(device.in(), "A"), Nim::null);
  EXPECT_THAT(nim::test::ReadFile(Root() + "/TERVAK.dat"), Not(HasSubstr("dsm|A|")));

  // An operator's start, the host killed between its attach and its run:
  // the run fails, and the agent brings A up.
  ASSERT_TRUE(device->StartDS(a));
  ASSERT_TRUE(device->InitializeDS(a, dsmLines));
  ASSERT_TRUE(device->AttachDS(a, se));
  pid = host_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(nim::test::SignalProcess(pid, SIGKILL));
  EXPECT_FALSE(device->RunDS(a));
  EXPECT_EQ(Listed(device.in(), "A"), Nim::running);
  EXPECT_TRUE(back_running_within_two_scans()) << agent->Output();
  scans_later(1);
  EXPECT_THAT(nim::test::ReadFile(Root() + "/TERVAK.dat"), HasSubstr("dsm|A|DSM_RUNNING"));
}

// The console's order: Shutdown (StopSyncEngine), then Activate
// (StartSyncEngine, InitializeSE) of the engine. The DSMs attached to the
// engine that went are not reported running meanwhile, and within one scan
// of the agent each DSM meant to run is attached to the new engine, with
// nobody pressing (Re) Attach; none is restarted.
TEST_F(StateAgentServersTest, TheConsolesShutdownThenActivateOfTheEngineMovesEveryDsmToTheNewOneWithinAScan) {
  auto running = StandIn("U", "running");
  auto ready = StandIn("R", "running", {});
  sandbox_.dir().Write("root/TERVAK.dat", "dsm|U|DSM_RUNNING\r\ndsm|R|DSM_RUNNING\r\n");
  auto agent = Start("1", "1", std::string(kShortTimings) + ",minute=2000");
  agent->WaitForCount("Sleeping for 1 minutes.", 1);
  Nim::ConfigMgr_var config = Manager<Nim::ConfigMgr>("ConfigMgr");
  Nim::DeviceMgr_var device = Manager<Nim::DeviceMgr>("DeviceMgr");
  ASSERT_FALSE(CORBA::is_nil(config));
  ASSERT_FALSE(CORBA::is_nil(device));
  const Nim::SEInfo se = Engine("SE1", "cfgSE");
  ASSERT_NO_FATAL_FAILURE(StartEngine(config.in(), device.in(), se));
  // The first engine an operator started: the agent attaches both to it.
  for (ChildProcess* host : {running.get(), ready.get()}) host->WaitForOutput("CALL AttachRouter", 60s);
  agent->process().WaitUntil([&] { return Polled(device.in(), "R") == Nim::running; }, 60s, "R running");

  // The agent held, the console's Shutdown and Activate.
  const int agentPid = agent->process().pid();
  ASSERT_TRUE(nim::test::StopProcess(agentPid));
  const size_t runningSeen = running->Output().size();
  const size_t readySeen = ready->Output().size();
  const int killedEngine = Server("ZURA_POA").pid;
  ASSERT_TRUE(device->StopSyncEngine(se));
  agent->process().WaitUntil([&] { return Server("ZURA_POA").state != NimActivator::RUNNING; }, 30s,
                             "the engine stopped");
  // Attached to no engine now: not running, whatever the hosts say.
  EXPECT_EQ(Polled(device.in(), "U"), Nim::routerError);
  const Nim::SeqStr lines = Lines({"[ROUTERHOME]", std::string("home=") + BIN_DIR, "_lookup_="});
  ASSERT_TRUE(device->StartSyncEngine(se));
  ASSERT_TRUE(device->InitializeSE(se, lines));
  EXPECT_NE(Server("ZURA_POA").pid, killedEngine);
  EXPECT_EQ(Polled(device.in(), "U"), Nim::routerError);
  EXPECT_EQ(Polled(device.in(), "R"), Nim::routerError);
  const int from = agent->Count("Goals saved.");
  ASSERT_TRUE(nim::test::SignalProcess(agentPid, SIGCONT));

  // The scan the agent was held in, and the next one at the latest.
  agent->process().WaitUntil(
      [&] {
        return agent->Count("Goals saved.") >= from + 2 ||
               (running->Output().find("CALL AttachRouter", runningSeen) != std::string::npos &&
                ready->Output().find("CALL Run", readySeen) != std::string::npos);
      },
      120s, "both attached to the new engine, or two scans");
  EXPECT_THAT(running->Output().substr(runningSeen), HasSubstr("CALL AttachRouter")) << agent->Output();
  EXPECT_THAT(ready->Output().substr(readySeen), ContainsRegex("CALL AttachRouter(.|\n)*CALL Run"));
  // The service recorded what the attach left each DSM: U ran on, and was
  // not run again.
  EXPECT_EQ(device->getCurrentStateEx("U"), Nim::running);
  EXPECT_THAT(running->Output().substr(runningSeen), Not(HasSubstr("CALL Run")));
  EXPECT_EQ(Polled(device.in(), "U"), Nim::running);
  EXPECT_EQ(Polled(device.in(), "R"), Nim::running);
  for (ChildProcess* host : {running.get(), ready.get()}) {
    EXPECT_THAT(host->Output(), Not(HasSubstr("CALL Exit")));
    EXPECT_THAT(host->Output(), Not(HasSubstr("CALL DetachRouter")));
  }
  // The agent started no engine of its own.
  EXPECT_EQ(agent->Count("SE initialized OK."), 0) << agent->Output();
}

// An operator deleted the engine's definition: its goal is dropped as a
// stop, so the engine killed afterwards is not started again.
TEST_F(StateAgentServersTest, AnEngineWhoseDefinitionWasDeletedIsNotStartedAgain) {
  auto agent = Start("1", "1", std::string(kShortTimings) + ",minute=1000");
  agent->WaitForCount("Sleeping for 1 minutes.", 1);
  Nim::ConfigMgr_var config = Manager<Nim::ConfigMgr>("ConfigMgr");
  Nim::DeviceMgr_var device = Manager<Nim::DeviceMgr>("DeviceMgr");
  ASSERT_FALSE(CORBA::is_nil(config));
  ASSERT_FALSE(CORBA::is_nil(device));
  const Nim::SEInfo se = Engine("SE1", "cfgSE");
  ASSERT_NO_FATAL_FAILURE(StartEngine(config.in(), device.in(), se));
  const std::string goals = Root() + "/TERVAK.dat";
  agent->process().WaitUntil([&] { return nim::test::ReadFile(goals).find("se|SE1|1") != std::string::npos; },
                             60s, "the engine's goal saved");
  ASSERT_TRUE(config->DeleteSE(se));
  const NimActivator::ServerInfo engine = Server("ZURA_POA");
  ASSERT_EQ(engine.state, NimActivator::RUNNING);
  ASSERT_TRUE(nim::test::SignalProcess(engine.pid, SIGKILL));
  agent->process().WaitUntil([&] { return Server("ZURA_POA").state != NimActivator::RUNNING; }, 30s,
                             "the engine gone");
  agent->WaitForCount("Goals saved.", agent->Count("Goals saved.") + 3, 120s);
  EXPECT_NE(Server("ZURA_POA").state, NimActivator::RUNNING) << agent->Output();
  EXPECT_EQ(agent->Count("SE started...ready to initialize..."), 0) << agent->Output();
  EXPECT_THAT(nim::test::ReadFile(goals), Not(HasSubstr("se|")));
}

// The service killed -9 while a DSM runs: the restarted service asks the
// hosts that run before any scan of the agent has told it of them, so a
// console's Refresh finds the DSM running, never offline; and an operator's
// Activate of it (StartDS, InitializeDS, as the console makes it) leaves it
// running, with its goal, scan after scan.
TEST_F(StateAgentServersTest, AfterAKilledServiceARunningDsmIsReportedRunningAndAnActivateLeavesItRunning) {
  auto agent = Start("1", "1", std::string(kShortTimings) + ",minute=1500");
  agent->WaitForCount("Sleeping for 1 minutes.", 1);
  Nim::ConfigMgr_var config = Manager<Nim::ConfigMgr>("ConfigMgr");
  Nim::DeviceMgr_var device = Manager<Nim::DeviceMgr>("DeviceMgr");
  ASSERT_FALSE(CORBA::is_nil(config));
  ASSERT_FALSE(CORBA::is_nil(device));
  const Nim::SEInfo se = Engine("SE1", "cfgSE");
  ASSERT_NO_FATAL_FAILURE(StartEngine(config.in(), device.in(), se));
  const Nim::SeqStr dsmLines = Lines({"[general]", "store=a"});
  ASSERT_TRUE(config->SetConfiguration("cfgA", Nim::ds, dsmLines));
  ASSERT_TRUE(config->DefineDS(DsmRecord("A", "cfgA")));
  AddHost("A");
  const Nim::DSInfo a = DsmRecord("A", "cfgA");
  ASSERT_TRUE(device->StartDS(a) && device->InitializeDS(a, dsmLines) && device->AttachDS(a, se) && device->RunDS(a));
  const int host = Server("A").pid;
  ASSERT_GT(host, 0);

  // The agent held, so that only the service's own answers count.
  const int agentPid = agent->process().pid();
  ASSERT_TRUE(nim::test::StopProcess(agentPid));
  const NimActivator::ServerInfo service = Server("VODUD");
  ASSERT_TRUE(nim::test::SignalProcess(service.pid, SIGKILL));
  // The call through the activator brings the service back.
  EXPECT_EQ(Polled(device.in(), "A"), Nim::running);
  EXPECT_NE(Server("VODUD").pid, service.pid);
  ASSERT_TRUE(device->StartDS(a));
  ASSERT_TRUE(device->InitializeDS(a, dsmLines));
  EXPECT_EQ(device->getCurrentStateEx("A"), Nim::running);
  EXPECT_EQ(Listed(device.in(), "A"), Nim::running);
  ASSERT_TRUE(nim::test::SignalProcess(agentPid, SIGCONT));
  agent->WaitForCount("Goals saved.", agent->Count("Goals saved.") + 2, 120s);
  EXPECT_EQ(Polled(device.in(), "A"), Nim::running);
  // The same host, never detached or restarted.
  EXPECT_EQ(Server("A").pid, host) << agent->Output();
  EXPECT_EQ(Listed(device.in(), "A"), Nim::running);
}

// A goals file that cannot be read whole (a damaged goal, foreign text,
// empty, no file, a folder in its place) is named and kept aside where it is a file, and the DSMs found running are taken as
// meant to run: a host killed afterwards is started again.
TEST_F(StateAgentServersTest, ABadGoalsFileIsNamedAndLeavesNoDsmUnsupervised) {
  Nim::ConfigMgr_var config;
  Nim::DeviceMgr_var device;
  const Nim::SEInfo se = Engine("SE1", "cfgSE");
  const Nim::SeqStr dsmLines = Lines({"[general]", "store=a"});
  // The agent brings A up from a goals file, as `make run` has it.
  auto agent = Start("1", "1", std::string(kShortTimings) + ",minute=1000");
  agent->WaitForCount("Sleeping for 1 minutes.", 1);
  config = Manager<Nim::ConfigMgr>("ConfigMgr");
  device = Manager<Nim::DeviceMgr>("DeviceMgr");
  ASSERT_FALSE(CORBA::is_nil(config));
  ASSERT_NO_FATAL_FAILURE(StartEngine(config.in(), device.in(), se));
  ASSERT_TRUE(config->SetConfiguration("cfgA", Nim::ds, dsmLines));
  ASSERT_TRUE(config->DefineDS(DsmRecord("A", "cfgA")));
  AddHost("A");
  agent->process().Signal(SIGKILL);
  agent->Exit();
  const std::string goals = Root() + "/TERVAK.dat";
  sandbox_.dir().Write("root/TERVAK.dat", "se|SE1|1\r\ndsm|A|DSM_RUNNING\r\n");
  agent = Start("1", "1", std::string(kShortTimings) + ",minute=1000");
  agent->process().WaitUntil([&] { return Server("A").state == NimActivator::RUNNING && Polled(device.in(), "A") == Nim::running; },
                             120s, "A brought up by the agent");

  // text null: no file; folder: a folder in the file's place.
  struct Case {
    const char* what;
    const char* text;
    bool folder;
    const char* said;
  } cases[] = {
      {"a damaged goal", "se|SE1|1\r\ndsm|A|DSM_RUNNIMG\r\n", false, "kept as "},
      {"foreign text", "<html><body>not goals</body></html>\n", false, "kept as "},
      {"empty", "", false, "kept as "},
      {"no file", nullptr, false, "there is no such file"},
      {"a folder", nullptr, true, "it is not a file and is left as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    agent->process().Signal(SIGKILL);
    agent->Exit();
    std::filesystem::remove_all(goals);
    if (c.text != nullptr) sandbox_.dir().Write("root/TERVAK.dat", c.text);
    if (c.folder) sandbox_.dir().Write("root/TERVAK.dat/notes.txt", "the operator's");
    agent = Start("1", "1", std::string(kShortTimings) + ",minute=1000");
    agent->WaitForCount("Sleeping for 1 minutes.", 1, 120s);
    EXPECT_THAT(agent->Output(), HasSubstr("TERVAK: the goals file " + goals + " could not be read whole"));
    EXPECT_THAT(agent->Output(), HasSubstr(c.said));
    if (c.folder) {
      EXPECT_THAT(agent->Output(), HasSubstr("Could not save goals"));
      EXPECT_EQ(nim::test::ReadFile(goals + "/notes.txt"), "the operator's");
    } else {
      EXPECT_THAT(nim::test::ReadFile(goals), HasSubstr("dsm|A|DSM_RUNNING")) << agent->Output();
      EXPECT_THAT(nim::test::ReadFile(goals), HasSubstr("se|SE1|1"));
    }
    // A host killed now is brought back within three scans.
    const int pid = Server("A").pid;
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(nim::test::SignalProcess(pid, SIGKILL));
    const int from = agent->Count("Sleeping for 1 minutes.");
    agent->process().WaitUntil(
        [&] {
          const NimActivator::ServerInfo now = Server("A");
          return agent->Count("Sleeping for 1 minutes.") >= from + 3 ||
                 (now.state == NimActivator::RUNNING && now.pid != pid && Polled(device.in(), "A") == Nim::running);
        },
        120s, "A running again or three scans");
    EXPECT_NE(Server("A").pid, pid) << agent->Output();
    EXPECT_EQ(Polled(device.in(), "A"), Nim::running);
  }
  std::filesystem::remove_all(goals);
}

}  // namespace
}  // namespace nim::tervak::test
