// An operator's directory change, made through the trigger agent's
// stand-in, crosses real processes: the directory's DSM host asks nothing
// of the directory until the sync engine has carried the change to store B
// and its verdict has come back; only then does the agent apply it. The
// hosts and the engine are started by the activator and driven through the
// administration service's DeviceMgr, or brought up and kept up by the
// state agent through kills of a host, the sync engine and the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process/started_program.h"
#include "support/count_of.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/road_processes.h"
#include "support/people_directory.h"
#include "support/slapd.h"
#include "support/temp_dir.h"

namespace {

using nim::test::CountOf;

using namespace std::chrono_literals;
using nim::test::ChildProcess;

const std::string kRoad = ROAD_DIR;

using nim::test::Eventually;
std::string ReadAll(const std::string& path) { return nim::test::ReadFile(path); }

std::string Person(const std::string& cn, const std::string& phone) {
  return "dn: cn=" + cn + ",ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
         "objectClass: inetOrgPerson\ncn: " + cn + "\nsn: " + cn + "\ntelephoneNumber: " + phone + "\n";
}

// The directory, its DSM host L and store B's host, defined through the
// administration service.
class DirectoryRoad : public ::testing::Test {
 protected:
  void Define(const std::vector<std::string>& dsms) {
    slapd_ = nim::test::PeopleDirectory(NIMBREL_LDAP_SCHEMA);
    trigger_port_ = nim::test::FreeListenerPortPair(10);
    road_.extra_environment = {"LDAP_PORT=" + std::to_string(slapd_->port()), "LDAP_BASE=o=test",
                               "TRIGGER_PORT=" + std::to_string(trigger_port_)};
    road_.Start();
    road_.DefineEngine();
    for (const std::string& dsm : dsms) road_.DefineDsm(dsm);
  }

  // L's trigger listener serves once its driver is loaded.
  bool Listening() {
    return Eventually([&] { return nim::test::PortAcceptsConnections(trigger_port_); }, 30s);
  }

  std::string StoreB() const { return ReadAll(data_.File("storeB.txt")); }
  bool InB(const std::string& line, std::chrono::milliseconds timeout = 20s) {
    return Eventually([&] { return StoreB().find(line) != std::string::npos; }, timeout);
  }

  std::string OstrelLog() const { return nim::test::ReadFile(data_.File("vodud.log")); }
  std::string DirectoryOutput() { return road_.ServerOutput("WOLVIN_L"); }

  // Runs the agent over one LDIF file as the user; its output in agent_output_.
  int Agent(const std::string& ldif, const std::string& user, const std::string& password) {
    const std::string file = data_.File("change.ldif");
    std::ofstream(file) << ldif;
    ChildProcess agent({DIRECTORY_AGENT, "--driver", "127.0.0.1:" + std::to_string(trigger_port_), "--ldap",
                        slapd_->Url(), "--user", user, "--password", password, "--timeout", "30000", file},
                       {});
    const int status = agent.Wait(60s);
    agent_output_ = agent.Output();
    return status;
  }

  bool HasEntry(const std::string& dn) { return nim::test::DirectoryHasEntry(*slapd_, dn); }

  std::unique_ptr<nim::test::Slapd> slapd_;
  nim::test::RoadProcesses road_{kRoad};
  nim::test::TempDir& data_ = road_.data();
  std::string agent_output_;
  int trigger_port_ = 0;
};

// Driven as the console drives it: the engine and the DSMs started,
// attached and run through DeviceMgr.
class DirectoryRoadTest : public DirectoryRoad {
 protected:
  void SetUp() override {
    Define({"WOLVIN_B", "WOLVIN_L"});
    for (const char* dsm : {"WOLVIN_B", "WOLVIN_L"}) road_.RegisterHost(dsm);
    ASSERT_TRUE(road_.StartEngine()) << OstrelLog();
    ASSERT_TRUE(road_.StartDsm("WOLVIN_B")) << OstrelLog();
    ASSERT_TRUE(road_.StartDsm("WOLVIN_L")) << OstrelLog() << DirectoryOutput();
    ASSERT_TRUE(Listening()) << DirectoryOutput();
  }
};

TEST_F(DirectoryRoadTest, ADirectoryChangeReachesTheSecondStoreAndTheAgentSeesTheAccept) {
  const std::string ldif =
      "dn: cn=u9,ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
      "objectClass: inetOrgPerson\ncn: u9\nsn: Nine\ntelephoneNumber: 4009\n";
  EXPECT_EQ(Agent(ldif, "cn=writer,o=test", "wpw"), 0) << agent_output_ << DirectoryOutput();
  EXPECT_NE(agent_output_.find("VERDICT accept"), std::string::npos) << agent_output_;
  EXPECT_NE(agent_output_.find(" applied"), std::string::npos) << agent_output_;
  EXPECT_TRUE(HasEntry("cn=u9,ou=people,o=test"));
  EXPECT_TRUE(Eventually([&] {
    return ReadAll(data_.File("storeB.txt")).find("phone.cn=u9|phone.ext=4009") != std::string::npos;
  })) << ReadAll(data_.File("storeB.txt")) << DirectoryOutput();
}

TEST_F(DirectoryRoadTest, AChangeTheUserMayNotMakeGoesNowhere) {
  const std::string ldif =
      "dn: cn=u8,ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
      "objectClass: inetOrgPerson\ncn: u8\nsn: Eight\ntelephoneNumber: 4008\n";
  EXPECT_EQ(Agent(ldif, "cn=reader,o=test", "rpw"), 1) << agent_output_;
  EXPECT_NE(agent_output_.find("VERDICT reject"), std::string::npos) << agent_output_;
  EXPECT_FALSE(HasEntry("cn=u8,ou=people,o=test"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadAll(data_.File("storeB.txt")).find("u8"), std::string::npos);
}



// Brought up and kept up by the state agent, as `make run` does: the goals
// file names the engine and every DSM running, and the agent, scanning
// back to back, starts and initialises the engine and runs the DSMs. Store
// A's host joins B's and the directory's.
class AgentRoadTest : public DirectoryRoad {
 protected:
  const std::vector<std::string> kDsms{"WOLVIN_B", "WOLVIN_A", "WOLVIN_L"};
  static constexpr const char* kPastrel = "Pastrel";
  std::vector<std::string> goals_ = kDsms;  // the DSMs the agent keeps running

  // The DSMs registered through ConfigMgr::RegisterDSM (the seed run) or
  // straight with the activator; the directory holds two people first.
  // With Pastrel, the publishing DSM (registered with the activator as one
  // of the system's servers) joins them.
  void BringUp(bool through_service, bool with_pastrel = false) {
    Define(kDsms);
    slapd_->Add(Person("Ada", "4101") + "\n" + Person("Bo", "4102"));
    for (const std::string& dsm : kDsms) {
      if (through_service) {
        ASSERT_TRUE(road_.RegisterDsm(dsm)) << OstrelLog();
      } else {
        road_.RegisterHost(dsm);
      }
    }
    if (with_pastrel) {
      road_.DefineDsm(kPastrel, "pastrel.ini");
      goals_.push_back(kPastrel);
    }
    road_.WriteGoals(goals_);
    agent_ = road_.StartAgent();
    ASSERT_TRUE(Eventually([&] { return NotUp().empty(); }, 180s)) << Describe(NotUp()) << agent_->Output();
    ASSERT_TRUE(Listening()) << DirectoryOutput();
  }

  // The scans begun before every DSM was brought to running.
  int ScansToRunning() {
    const std::string output = agent_->Output();
    size_t at = 0;
    for (size_t n = 0; n < kDsms.size() && at != std::string::npos; ++n) {
      at = output.find("TERVAK: running state achieved", n == 0 ? 0 : at + 1);
    }
    return at == std::string::npos ? -1 : static_cast<int>(CountOf(output.substr(0, at), "Scanning..."));
  }

  std::vector<std::string> NotUp() { return road_.NotUp(goals_); }
  static std::string Describe(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += item + "\n";
    return text;
  }
  // The processes on the root, one line each.
  std::vector<std::string> ProcessLines() {
    std::vector<std::string> lines;
    for (const auto& [pid, words] : road_.RootProcesses()) {
      std::string line = std::to_string(pid);
      for (const std::string& word : words) line += " " + word;
      lines.push_back(line);
    }
    return lines;
  }
  // Scans begun so far.
  int Scans() { return static_cast<int>(CountOf(agent_->Output(), "Scanning...")); }
  std::map<std::string, int> HostPids() {
    std::map<std::string, int> pids;
    for (const std::string& dsm : kDsms) pids[dsm] = road_.Server(dsm).pid;
    return pids;
  }

  void WriteIntoA(const std::string& cn, const std::string& tel) {
    const std::string store = data_.File("storeA.txt");
    const std::string text = ReadAll(store) + "contact.cn=" + cn + "|contact.tel=" + tel + "\n";
    std::ofstream(store + ".new") << text;
    ASSERT_EQ(std::rename((store + ".new").c_str(), store.c_str()), 0);
  }

  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(AgentRoadTest, FromAnEmptyRootTheAgentRunsEveryDsmAndTheEngine) {
  ASSERT_NO_FATAL_FAILURE(BringUp(true));
  // The first scan is the recovery pass; it does it all.
  const int scans = ScansToRunning();
  EXPECT_GE(scans, 1) << agent_->Output();
  EXPECT_LE(scans, 3) << agent_->Output();
  Nim::SESeq_var active = road_.device()->ListActiveSE();
  ASSERT_EQ(active->length(), 1u);
  EXPECT_STREQ(active[0].rtrName.in(), "SE1");
  EXPECT_TRUE(Eventually([&] { return CountOf(road_.AgentLog(), "TERVAK: running state achieved") >= kDsms.size(); }))
      << road_.AgentLog();
  EXPECT_EQ(CountOf(road_.AgentLog(), "TERVAK: running state achieved"), kDsms.size()) << road_.AgentLog();
  // The directory's people are synchronised after L's start (autosync),
  // which goes on after the state agent has seen every DSM running.
  EXPECT_TRUE(Eventually([&] { return InB("phone.cn=Ada|phone.ext=4101"); }, 120s)) << StoreB() << DirectoryOutput();
  EXPECT_TRUE(Eventually([&] { return InB("phone.cn=Bo|phone.ext=4102"); }, 120s)) << StoreB();
}

TEST_F(AgentRoadTest, AKilledHostRunsAgainUnderANewProcessWithinThreeScans) {
  ASSERT_NO_FATAL_FAILURE(BringUp(false));
  const int scans = Scans();
  const int killed = road_.Kill("WOLVIN_L");
  int back_after = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        back_after = Scans();
        const NimActivator::ServerInfo host = road_.Server("WOLVIN_L");
        return host.state == NimActivator::RUNNING && host.pid != killed && host.pid > 0;
      },
      120s))
      << agent_->Output();
  EXPECT_LE(back_after - scans, 3) << agent_->Output();
  ASSERT_TRUE(Eventually([&] { return road_.PolledState("WOLVIN_L") == Nim::running; }, 120s)) << agent_->Output();
  ASSERT_TRUE(Listening()) << DirectoryOutput();
  EXPECT_EQ(Agent(Person("Cy", "4103"), nim::test::kPeopleWriter, nim::test::kPeopleWriterPassword), 0)
      << agent_output_ << DirectoryOutput();
  EXPECT_TRUE(InB("phone.cn=Cy|phone.ext=4103")) << StoreB() << DirectoryOutput();
}

TEST_F(AgentRoadTest, AKilledSyncEngineIsReplacedAndAHeldChangeArrivesOnce) {
  ASSERT_NO_FATAL_FAILURE(BringUp(false));
  const std::map<std::string, int> pids = HostPids();
  const size_t initialised = CountOf(agent_->Output(), "SE initialized OK.");
  const int killed = road_.Kill("ZURA_POA");
  WriteIntoA("Dee", "4004");
  ASSERT_TRUE(Eventually([&] { return CountOf(agent_->Output(), "SE initialized OK.") > initialised; }, 120s))
      << agent_->Output();
  const NimActivator::ServerInfo engine = road_.Server("ZURA_POA");
  EXPECT_EQ(engine.state, NimActivator::RUNNING);
  EXPECT_NE(engine.pid, killed);
  ASSERT_TRUE(InB("phone.cn=Dee|phone.ext=4004", 60s)) << StoreB() << road_.ServerOutput("WOLVIN_A");
  // A lost its router with the engine and was given the new one.
  EXPECT_NE(road_.ServerOutput("WOLVIN_A").find("Attempting to enter RouterError state"), std::string::npos)
      << road_.ServerOutput("WOLVIN_A");
  EXPECT_TRUE(Eventually([&] { return NotUp().empty(); }, 60s)) << Describe(NotUp()) << agent_->Output();
  // No host was restarted, and the change was applied once.
  EXPECT_EQ(HostPids(), pids);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(CountOf(ReadAll(data_.File("storeB.commands")), "ADD phone Dee "), 1u)
      << ReadAll(data_.File("storeB.commands"));
}

// The console's Shutdown, then Activate, of the engine: its calls, in its
// order (StopSyncEngine; StartSyncEngine and InitializeSE). Nobody presses
// (Re) Attach: the agent attaches every DSM to the new engine, and a change
// written into store A reaches store B; no host is restarted.
TEST_F(AgentRoadTest, TheConsolesShutdownThenActivateOfTheEngineKeepsChangesFlowing) {
  ASSERT_NO_FATAL_FAILURE(BringUp(false));
  const std::map<std::string, int> pids = HostPids();
  Nim::SESeq_var defined = road_.config()->ListDefinedSE();
  ASSERT_EQ(defined->length(), 1u);
  const Nim::SEInfo se = defined[0];
  Nim::SeqStr_var lines = road_.config()->GetConfigurationExp(se.configurationID.in(), Nim::se);
  const int stopped = road_.Server("ZURA_POA").pid;
  ASSERT_TRUE(road_.device()->StopSyncEngine(se));
  ASSERT_TRUE(Eventually([&] { return road_.Server("ZURA_POA").state != NimActivator::RUNNING; }, 60s));
  ASSERT_TRUE(road_.device()->StartSyncEngine(se));
  ASSERT_TRUE(road_.device()->InitializeSE(se, lines.in()));
  EXPECT_NE(road_.Server("ZURA_POA").pid, stopped);
  WriteIntoA("Fay", "4006");
  ASSERT_TRUE(InB("phone.cn=Fay|phone.ext=4006", 120s)) << StoreB() << agent_->Output();
  ASSERT_TRUE(Listening()) << DirectoryOutput();
  EXPECT_EQ(Agent(Person("Gil", "4107"), nim::test::kPeopleWriter, nim::test::kPeopleWriterPassword), 0)
      << agent_output_ << DirectoryOutput();
  EXPECT_TRUE(InB("phone.cn=Gil|phone.ext=4107", 120s)) << StoreB() << DirectoryOutput();
  EXPECT_TRUE(Eventually([&] { return NotUp().empty(); }, 60s)) << Describe(NotUp()) << agent_->Output();
  EXPECT_EQ(HostPids(), pids) << agent_->Output() << road_.ServerOutput("WOLVIN_B");
}

// The service killed -9: before any scan of the agent has told it of them
// (the agent held), the restarted service reports the running DSMs running,
// and the console's Activate of the running WOLVIN_B (StartDS, then
// InitializeDS) leaves it running: changes still reach store B.
TEST_F(AgentRoadTest, AfterAKilledServiceTheRunningDsmsAreReportedRunningAndAnActivateLeavesBRunning) {
  ASSERT_NO_FATAL_FAILURE(BringUp(false));
  const std::map<std::string, int> pids = HostPids();
  ASSERT_TRUE(nim::test::StopProcess(agent_->pid()));
  road_.Kill("VODUD");
  // The call through the activator brings the service back.
  for (const std::string& dsm : kDsms) EXPECT_EQ(road_.PolledState(dsm), Nim::running) << dsm;
  Nim::DSInfoSeq_var defined = road_.config()->ListDefinedDS();
  Nim::DSInfo b;
  for (CORBA::ULong i = 0; i < defined->length(); ++i) {
    if (std::string("WOLVIN_B") == defined[i].dsmName.in()) b = defined[i];
  }
  ASSERT_STREQ(b.dsmName.in(), "WOLVIN_B");
  Nim::SeqStr_var lines = road_.config()->GetConfigurationExp(b.configurationID.in(), Nim::ds);
  EXPECT_TRUE(road_.device()->StartDS(b));
  EXPECT_TRUE(road_.device()->InitializeDS(b, lines.in()));
  EXPECT_EQ(road_.PolledState("WOLVIN_B"), Nim::running);
  ASSERT_TRUE(nim::test::SignalProcess(agent_->pid(), SIGCONT));
  const int from = Scans();
  ASSERT_TRUE(Eventually([&] { return Scans() >= from + 2; }, 120s)) << agent_->Output();
  WriteIntoA("Hal", "4008");
  EXPECT_TRUE(InB("phone.cn=Hal|phone.ext=4008", 60s)) << StoreB() << agent_->Output();
  EXPECT_EQ(road_.PolledState("WOLVIN_B"), Nim::running);
  EXPECT_EQ(HostPids(), pids);
}

TEST_F(AgentRoadTest, AKilledServiceComesBackAndChangesFlowMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(BringUp(false));
  const std::map<std::string, int> pids = HostPids();
  const size_t recovered = CountOf(agent_->Output(), "Re-aquainting DSM to VODUD");
  const int killed = road_.Kill("VODUD");
  // The service is not in the change path.
  WriteIntoA("Eve", "4005");
  EXPECT_TRUE(InB("phone.cn=Eve|phone.ext=4005")) << StoreB();
  // The next scan brings it back through the activator; its reset flag
  // makes that scan a recovery pass.
  ASSERT_TRUE(Eventually([&] { return CountOf(agent_->Output(), "Re-aquainting DSM to VODUD") > recovered; }, 120s))
      << agent_->Output();
  const NimActivator::ServerInfo service = road_.Server("VODUD");
  EXPECT_EQ(service.state, NimActivator::RUNNING);
  EXPECT_NE(service.pid, killed);
  EXPECT_TRUE(Eventually([&] { return NotUp().empty(); }, 60s)) << Describe(NotUp()) << agent_->Output();
  EXPECT_EQ(HostPids(), pids);
}

// A host killed -9, and a console's Refresh before the agent's next scan:
// the Refresh asks the DSM through the activator, which starts a host for
// it. The agent takes that host on rather than stopping it for another: a
// count of the DSM's hosts never sees two, and one host is started in all.
TEST_F(AgentRoadTest, AKilledHostAConsoleRefreshedIsStartedOnce) {
  ASSERT_NO_FATAL_FAILURE(BringUp(false));
  const auto hosts = [&] {
    std::set<int> pids;
    for (const auto& [pid, line] : road_.RootProcesses()) {
      if (line[0] == "Wolvin" && std::find(line.begin(), line.end(), "-sWOLVIN_B") != line.end()) pids.insert(pid);
    }
    return pids;
  };
  // The agent is held, so that the Refresh comes before its scan.
  ASSERT_TRUE(nim::test::StopProcess(agent_->pid()));
  const int killed = road_.Kill("WOLVIN_B");
  std::atomic<bool> counting{true};
  std::set<int> started;
  size_t most = 0;
  std::thread counter([&] {
    while (counting) {
      const std::set<int> now = hosts();
      most = std::max(most, now.size());
      started.insert(now.begin(), now.end());
      std::this_thread::sleep_for(20ms);
    }
  });
  struct Join {
    std::atomic<bool>& counting;
    std::thread& thread;
    ~Join() {
      counting = false;
      if (thread.joinable()) thread.join();
    }
  } join{counting, counter};
  bool refreshed = true;
  try {
    Nim::DSInfoSeq_var polled = road_.device()->PollDevices();
  } catch (const CORBA::Exception&) {
    refreshed = false;
  }
  const size_t achieved = CountOf(road_.AgentLog(), "TERVAK: running state achieved");
  ASSERT_TRUE(nim::test::SignalProcess(agent_->pid(), SIGCONT));
  ASSERT_TRUE(refreshed);
  ASSERT_TRUE(Eventually([&] { return CountOf(road_.AgentLog(), "TERVAK: running state achieved") > achieved; }, 120s))
      << agent_->Output();
  // Two scans more: none of them starts another host.
  const size_t saved = CountOf(agent_->Output(), "Goals saved.");
  ASSERT_TRUE(Eventually([&] { return CountOf(agent_->Output(), "Goals saved.") >= saved + 2; }, 120s))
      << agent_->Output();
  counting = false;
  counter.join();
  EXPECT_LE(most, 1u) << Describe(ProcessLines());
  started.erase(killed);
  EXPECT_EQ(started.size(), 1u) << Describe(ProcessLines()) << OstrelLog();
  WriteIntoA("Gus", "4007");
  EXPECT_TRUE(InB("phone.cn=Gus|phone.ext=4007", 60s)) << StoreB();
}

// B's host hangs (SIGSTOP) while A's changes flow to it. The agent finds it
// busy scan after scan, takes it for hung and stops it, and starts a new
// host. Once the service has begun that stop, the hung host goes on with
// the stop's detach waiting in it, or is killed with it: either way every
// change A was told COMMIT for reaches store B, once.
class HungHostTest : public AgentRoadTest, public ::testing::WithParamInterface<int> {};

TEST_P(HungHostTest, EveryCommittedChangeReachesTheStoreOnce) {
  // The service gives up on a hung host's detach, and on its SIGTERM,
  // sooner than it would for a host on a busy machine.
  road_.service_timings = "detach_bound=5000,kill_grace=1000";
  ASSERT_NO_FATAL_FAILURE(BringUp(false));
  constexpr int kChanges = 40;
  const int hung = road_.Server("WOLVIN_B").pid;
  ASSERT_GT(hung, 0);
  const nim::process::ProcessIdentity identity = nim::process::IdentifyProcess(hung);
  ASSERT_TRUE(nim::test::StopProcess(hung));
  const size_t stops_before = CountOf(OstrelLog(), "STOPPING DSM: WOLVIN_B");
  // The changes wait for B's answer while it hangs, so the agent's stop
  // comes while they are being written: it is watched for meanwhile.
  std::atomic<bool> signalled{false};
  std::thread watcher([&] {
    signalled = Eventually([&] { return CountOf(OstrelLog(), "STOPPING DSM: WOLVIN_B") > stops_before; }, 180s) &&
                nim::process::IsSameProcess(hung, identity) && nim::test::SignalProcess(hung, GetParam());
  });
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{watcher};
  // The changes go while B hangs, in a few writes, as a user makes them.
  for (int i = 0; i < kChanges; ++i) {
    WriteIntoA("hang" + std::to_string(i), std::to_string(7000 + i));
    if (i % 10 == 9) {
      const size_t want = static_cast<size_t>(i + 1);
      ASSERT_TRUE(Eventually([&] { return CountOf(ReadAll(data_.File("storeA.agent")), "COMMIT: ") >= want; }, 60s))
          << ReadAll(data_.File("storeA.agent"));
    }
  }
  watcher.join();
  ASSERT_TRUE(signalled) << agent_->Output() << OstrelLog();
  // A new host runs for B, and the old one is gone.
  ASSERT_TRUE(Eventually(
      [&] {
        const NimActivator::ServerInfo host = road_.Server("WOLVIN_B");
        return host.state == NimActivator::RUNNING && host.pid != hung && host.pid > 0 &&
               road_.PolledState("WOLVIN_B") == Nim::running;
      },
      180s))
      << agent_->Output();
  EXPECT_TRUE(Eventually([&] { return !nim::process::IsSameProcess(hung, identity); }, 30s));

  const auto arrived = [&] {
    const std::string store = StoreB();
    int count = 0;
    for (int i = 0; i < kChanges; ++i) count += store.find("phone.cn=hang" + std::to_string(i) + "|") != std::string::npos;
    return count;
  };
  ASSERT_TRUE(Eventually([&] { return arrived() == kChanges; }, 120s))
      << arrived() << "\n" << StoreB() << nim::test::ReadFile(data_.File("zura.log"));
  // A change after them comes behind them; by then a change sent twice
  // would have come twice.
  WriteIntoA("after", "7999");
  ASSERT_TRUE(InB("phone.cn=after|phone.ext=7999", 60s)) << StoreB();
  const std::string commands = ReadAll(data_.File("storeB.commands"));
  for (int i = 0; i < kChanges; ++i) {
    EXPECT_EQ(CountOf(commands, "ADD phone hang" + std::to_string(i) + " "), 1u) << i << "\n" << commands;
  }
  EXPECT_EQ(CountOf(ReadAll(data_.File("storeA.agent")), "COMMIT: "), static_cast<size_t>(kChanges + 1));
  // Nothing was dropped and marked instead.
  EXPECT_EQ(nim::test::ReadFile(data_.File("FullSync.ini")).find("WOLVIN_B="), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(ContinuedOrKilled, HungHostTest, ::testing::Values(SIGCONT, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGCONT ? "Continued" : "Killed");
                         });

// An operator's stop, and the service killed before the agent's next scan
// read it: the restarted service still has the stop as the DSM's goal, so
// the agent leaves the DSM stopped, scan after scan.
TEST_F(AgentRoadTest, AnOperatorsStopOutlivesAKillOfTheService) {
  ASSERT_NO_FATAL_FAILURE(BringUp(false));
  // The agent is held, so that no scan of it sees the stop before the kill.
  ASSERT_TRUE(nim::test::StopProcess(agent_->pid()));
  ASSERT_TRUE(road_.StopDsm("WOLVIN_A")) << OstrelLog();
  road_.Kill("VODUD");
  ASSERT_TRUE(nim::test::SignalProcess(agent_->pid(), SIGCONT));
  const size_t achieved = CountOf(road_.AgentLog(), "TERVAK: running state achieved");
  const size_t saved = CountOf(agent_->Output(), "Goals saved.");
  ASSERT_TRUE(Eventually([&] { return CountOf(agent_->Output(), "Goals saved.") >= saved + 4; }, 180s))
      << agent_->Output();
  EXPECT_EQ(road_.HostsOf("WOLVIN_A"), 0) << Describe(ProcessLines());
  EXPECT_EQ(CountOf(road_.AgentLog(), "TERVAK: running state achieved"), achieved) << road_.AgentLog();
  EXPECT_EQ(nim::test::ReadFile(data_.File("TERVAK.dat")).find("dsm|WOLVIN_A|"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return road_.NotUp({"WOLVIN_B", "WOLVIN_L"}).empty(); }, 60s)) << agent_->Output();
}

// Pastrel runs no DSM host program, yet the service notes its process (the
// one the activator started for it) and no DSM host's: killed with SIGKILL,
// brought back by the agent, and stopped, it takes no host with it.
TEST_F(AgentRoadTest, AKilledAndStoppedPastrelEndsNoDsmHost) {
  ASSERT_NO_FATAL_FAILURE(BringUp(false, true));
  const std::map<std::string, int> pids = HostPids();
  const int killed = road_.Kill(kPastrel);
  ASSERT_TRUE(Eventually(
      [&] {
        const NimActivator::ServerInfo pastrel = road_.Server(kPastrel);
        return pastrel.state == NimActivator::RUNNING && pastrel.pid != killed && pastrel.pid > 0;
      },
      120s))
      << agent_->Output();
  ASSERT_TRUE(Eventually([&] { return NotUp().empty(); }, 120s)) << Describe(NotUp()) << agent_->Output();
  EXPECT_EQ(HostPids(), pids) << OstrelLog();

  // Stopped by hand, the agent no longer keeping it.
  agent_->Stop();
  const int pastrel = road_.Server(kPastrel).pid;
  EXPECT_TRUE(road_.StopDsm(kPastrel)) << OstrelLog();
  EXPECT_TRUE(Eventually([&] { return road_.Server(kPastrel).pid != pastrel; }, 30s));
  EXPECT_EQ(HostPids(), pids) << OstrelLog();
  for (const std::string& dsm : kDsms) EXPECT_EQ(road_.HostsOf(dsm), 1) << dsm << "\n" << Describe(ProcessLines());
  for (const auto& [dsm, pid] : pids) {
    EXPECT_EQ(OstrelLog().find("Pid: " + std::to_string(pid) + " was successfull"), std::string::npos) << dsm;
  }
}

// The activator killed with SIGKILL under the state agent and started
// again: the servers it had started run on in sessions of their own, and
// the restarted activator adopts them, so the agent's next scans start no
// second service, engine, monitor or host; changes flow once, and stopping
// the activator ends every server it adopted.
TEST_F(AgentRoadTest, ARestartedActivatorAdoptsTheServersThatStillRun) {
  ASSERT_NO_FATAL_FAILURE(BringUp(true));
  const auto expect_one_each = [&](const std::string& when) {
    const std::string all = Describe(ProcessLines());
    EXPECT_EQ(road_.CountRunning("Ostrel"), 1) << when << "\n" << all;
    EXPECT_EQ(road_.CountRunning("Lumbra"), 1) << when << "\n" << all;
    EXPECT_EQ(road_.CountRunning("monitor"), 1) << when << "\n" << all;
    for (const std::string& dsm : kDsms) EXPECT_EQ(road_.HostsOf(dsm), 1) << when << " " << dsm << "\n" << all;
    EXPECT_EQ(road_.CountRunning("Wolvin"), static_cast<int>(kDsms.size())) << when << "\n" << all;
  };
  expect_one_each("before the kill");
  const std::map<std::string, int> pids = HostPids();
  const int service = road_.Server("VODUD").pid;

  road_.KillAndRestartActivator();
  const size_t saved = CountOf(agent_->Output(), "Goals saved.");
  ASSERT_TRUE(Eventually([&] { return CountOf(agent_->Output(), "Goals saved.") >= saved + 2; }, 180s))
      << agent_->Output();
  expect_one_each("two scans after the restart");
  EXPECT_EQ(HostPids(), pids);
  const NimActivator::ServerInfo adopted = road_.Server("VODUD");
  EXPECT_EQ(adopted.pid, service);
  EXPECT_TRUE(adopted.started_by_activator);
  EXPECT_TRUE(Eventually([&] { return NotUp().empty(); }, 60s)) << Describe(NotUp()) << agent_->Output();

  WriteIntoA("Fay", "4006");
  ASSERT_TRUE(InB("phone.cn=Fay|phone.ext=4006")) << StoreB();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(CountOf(ReadAll(data_.File("storeB.commands")), "ADD phone Fay "), 1u)
      << ReadAll(data_.File("storeB.commands"));

  agent_->Stop();
  road_.StopActivator();
  EXPECT_TRUE(Eventually([&] { return road_.RootProcesses().empty(); }, 30s)) << Describe(ProcessLines());
}

}  // namespace
