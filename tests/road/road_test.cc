// A change written into store A travels through real processes: A's DSM
// host, the sync engine (a type rule and the map contact -> phone) and B's
// DSM host, which writes it into store B; the outcome comes back to A. The
// hosts and the engine are started by the activator and driven through the
// administration service's DeviceMgr, as the console drives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orb/naming.h"
#include "support/count_of.h"
#include "support/child_process.h"
#include "support/road_processes.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace {

using nim::test::CountOf;

using namespace std::chrono_literals;
using nim::test::ChildProcess;
using ::testing::HasSubstr;

const std::string kRoad = std::string(BIN_DIR) + "/road";

using nim::test::Eventually;
std::string ReadAll(const std::string& path) { return nim::test::ReadFile(path); }


class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    road_.Start();
    road_.DefineEngine();
    for (const char* dsm : {"WOLVIN_B", "WOLVIN_A"}) {
      road_.DefineDsm(dsm);
      road_.RegisterHost(dsm);
    }
    ASSERT_TRUE(road_.StartEngine()) << Log("vodud.log");
    ASSERT_TRUE(road_.StartDsm("WOLVIN_B")) << Log("vodud.log");
    ASSERT_TRUE(road_.StartDsm("WOLVIN_A")) << Log("vodud.log");
  }

  // The engine killed was started again through the activator and
  // initialised; B first, so that the new router knows where a held change
  // goes.
  void RestartSyncEngine() {
    ASSERT_TRUE(road_.StartEngine()) << Log("vodud.log");
    ASSERT_TRUE(road_.Reattach("WOLVIN_B")) << Log("vodud.log");
    ASSERT_TRUE(road_.Reattach("WOLVIN_A")) << Log("vodud.log");
    EXPECT_EQ(road_.PolledState("WOLVIN_A"), Nim::running);
  }

  // A host killed comes back as the console brings it: the poll finds it
  // gone, StopDS forgets it, and it is started through the activator.
  void RestartHost(const std::string& name) {
    ASSERT_TRUE(Eventually([&] { return road_.PolledState(name) == Nim::invalid; }, 30s));
    ASSERT_TRUE(road_.StopDsm(name)) << Log("vodud.log");
    ASSERT_TRUE(road_.StartDsm(name)) << Log("vodud.log");
  }

  std::string Log(const std::string& name) const { return ReadAll(data_.File(name)); }
  std::string HostOutput(const std::string& name) { return road_.ServerOutput(name); }

  // Adds an object to store A as a user would: the file is replaced whole.
  void WriteIntoA(const std::string& cn, const std::string& tel) {
    ReplaceA(ReadAll(Store("A")) + "contact.cn=" + cn + "|contact.tel=" + tel + "\n");
  }

  // Replaces store A's lines as a user's editor would.
  void ReplaceA(const std::string& text) { ASSERT_TRUE(nim::test::ReplaceFile(Store("A"), text)); }

  std::string Store(const std::string& dsm) const { return data_.File("store" + dsm + ".txt"); }
  std::string File(const std::string& name) const { return data_.File(name); }

  bool InB(const std::string& line) {
    return Eventually([&] { return ReadAll(Store("B")).find(line) != std::string::npos; });
  }

  bool RouterLost(const std::string& name) {
    return Eventually([&] { return road_.PolledState(name) == Nim::routerError; }, 30s);
  }

  nim::test::RoadProcesses road_{kRoad};
  nim::test::TempDir& data_ = road_.data();
};

TEST_F(RoadTest, AChangeInAReachesBMappedAndItsOutcomeComesBack) {
  WriteIntoA("ann", "4001");
  ASSERT_TRUE(InB("phone.cn=ann|phone.ext=4001|phone.via=road")) << ReadAll(Store("B"));
  // A's agent hears the commit, and A's host the end of the transaction.
  EXPECT_TRUE(Eventually([&] { return ReadAll(File("storeA.agent")).find("COMMIT: ") == 0; }))
      << ReadAll(File("storeA.agent"));
  EXPECT_TRUE(Eventually([&] { return HostOutput("WOLVIN_A").find("rc=END_TRANSACTION") != std::string::npos; }))
      << HostOutput("WOLVIN_A");
  // B applied the change once, as an ADD of a phone, and reported nothing
  // back of its own.
  EXPECT_EQ(CountOf(ReadAll(File("storeB.commands")), "ADD phone ann 0"), 1u) << ReadAll(File("storeB.commands"));
  EXPECT_EQ(ReadAll(Store("A")), "contact.cn=ann|contact.tel=4001\n");
}

TEST_F(RoadTest, AChangeForAHostThatIsDownArrivesWhenItComesBack) {
  const int killed = road_.Kill("WOLVIN_B");
  WriteIntoA("bob", "4002");
  // A hears its transaction out although B is down; the change waits.
  ASSERT_TRUE(Eventually([&] { return HostOutput("WOLVIN_A").find("rc=END_TRANSACTION") != std::string::npos; }))
      << HostOutput("WOLVIN_A");
  EXPECT_EQ(ReadAll(Store("B")).find("bob"), std::string::npos);
  RestartHost("WOLVIN_B");
  EXPECT_NE(road_.Server("WOLVIN_B").pid, killed);
  ASSERT_TRUE(InB("phone.cn=bob|phone.ext=4002")) << ReadAll(Store("B")) << HostOutput("WOLVIN_B");
  // The store's line is written before its command log's.
  EXPECT_TRUE(Eventually([&] { return CountOf(ReadAll(File("storeB.commands")), "ADD phone bob 0") > 0; }));
  EXPECT_EQ(CountOf(ReadAll(File("storeB.commands")), "ADD phone bob 0"), 1u)
      << ReadAll(File("storeB.commands")) << HostOutput("WOLVIN_B");
}

TEST_F(RoadTest, AChangeHeldThroughASyncEngineRestartArrivesOnce) {
  WriteIntoA("cy", "4003");
  ASSERT_TRUE(InB("phone.cn=cy"));
  road_.Kill("ZURA_POA");
  WriteIntoA("dee", "4004");
  EXPECT_TRUE(RouterLost("WOLVIN_A")) << HostOutput("WOLVIN_A");

  RestartSyncEngine();
  ASSERT_TRUE(InB("phone.cn=dee|phone.ext=4004")) << ReadAll(Store("B")) << HostOutput("WOLVIN_A");
  std::this_thread::sleep_for(500ms);
  const std::string commands = ReadAll(File("storeB.commands"));
  EXPECT_EQ(CountOf(commands, "ADD phone dee"), 1u) << commands;
  EXPECT_EQ(CountOf(commands, "ADD phone cy"), 1u) << commands;
}

// The sync engine is killed while A sends a burst: what it had accepted is
// in its journal and goes out from the next engine, which reports the
// outcome to A once A attaches; what A still held goes to the next engine.
// Every change reaches B once and A's agent hears a commit for each.
TEST_F(RoadTest, ASyncEngineKilledMidBurstLosesNoChangeInSilence) {
  constexpr int kBurst = 10;
  {
    std::string text = ReadAll(Store("A"));
    for (int i = 0; i < kBurst; ++i) text += "contact.cn=burst" + std::to_string(i) + "|contact.tel=5" + std::to_string(i) + "\n";
    ReplaceA(text);
  }
  ASSERT_TRUE(InB("phone.cn=burst1|")) << ReadAll(Store("B"));
  road_.Kill("ZURA_POA");
  // A notices while its changes wait for room, though no call of its fails.
  EXPECT_TRUE(RouterLost("WOLVIN_A")) << HostOutput("WOLVIN_A");

  RestartSyncEngine();
  const auto arrived = [&] {
    const std::string commands = ReadAll(File("storeB.commands"));
    int count = 0;
    for (int i = 0; i < kBurst; ++i) count += CountOf(commands, "ADD phone burst" + std::to_string(i) + " ") > 0;
    return count;
  };
  ASSERT_TRUE(Eventually([&] { return arrived() == kBurst; }, 60s))
      << ReadAll(File("storeB.commands")) << Log("zura.log");
  ASSERT_TRUE(Eventually([&] { return CountOf(ReadAll(File("storeA.agent")), "COMMIT: ") >= size_t{kBurst}; }, 60s))
      << ReadAll(File("storeA.agent")) << HostOutput("WOLVIN_A");
  // Whatever would come twice has had the time of a whole round to come.
  ASSERT_TRUE(InB("phone.cn=burst" + std::to_string(kBurst - 1) + "|"));
  WriteIntoA("last", "5999");
  ASSERT_TRUE(InB("phone.cn=last|")) << ReadAll(Store("B"));
  ASSERT_TRUE(Eventually([&] { return CountOf(ReadAll(File("storeA.agent")), "COMMIT: ") >= size_t{kBurst + 1}; }))
      << ReadAll(File("storeA.agent"));
  const std::string commands = ReadAll(File("storeB.commands"));
  const std::string agent = ReadAll(File("storeA.agent"));
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(CountOf(commands, "ADD phone burst" + std::to_string(i) + " "), 1u) << "burst" << i << "\n" << commands;
  }
  EXPECT_EQ(CountOf(agent, "COMMIT: "), static_cast<size_t>(kBurst + 1)) << agent;
  EXPECT_EQ(CountOf(agent, "REJECT: "), 0u) << agent;
  // One commit for each transaction of the burst and the last change.
  std::multiset<std::string> committed;
  std::istringstream lines(agent);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("COMMIT: ", 0) != 0) continue;
    const size_t at = line.find("_tid=");
    if (at != std::string::npos) committed.insert(line.substr(at + 5, line.find(';', at) - at - 5));
  }
  for (int tid = 0; tid <= kBurst; ++tid) EXPECT_EQ(committed.count(std::to_string(tid)), 1u) << tid << "\n" << agent;
}

// Store A behaves as a store: a changed line reaches B as a change and a
// removed one as a delete, each applied once; a malformed line is reported
// once, naming its file and line, and the lines after it still go.
TEST_F(RoadTest, AddsChangesAndRemovalsInAReachBAndAMalformedLineIsReportedOnce) {
  WriteIntoA("ann", "4001");
  ASSERT_TRUE(InB("phone.cn=ann|phone.ext=4001")) << ReadAll(Store("B"));
  ReplaceA("contact.cn=ann|contact.tel=4011\nno object here\ncontact.cn=bea|contact.tel=4012\n");
  ASSERT_TRUE(InB("phone.cn=ann|phone.ext=4011")) << ReadAll(Store("B")) << ReadAll(File("storeB.commands"));
  ASSERT_TRUE(InB("phone.cn=bea|phone.ext=4012")) << ReadAll(Store("B"));
  ReplaceA("contact.cn=bea|contact.tel=4012\nno object here\n");
  ASSERT_TRUE(Eventually([&] { return ReadAll(Store("B")).find("phone.cn=ann") == std::string::npos; }))
      << ReadAll(Store("B")) << ReadAll(File("storeB.commands"));
  // Some looks at the file later, the malformed line is still reported once.
  std::this_thread::sleep_for(1s);
  const std::string commands = ReadAll(File("storeB.commands"));
  EXPECT_EQ(CountOf(commands, "ADD phone ann 0"), 1u) << commands;
  EXPECT_EQ(CountOf(commands, "MODIFY phone ann 0"), 1u) << commands;
  EXPECT_EQ(CountOf(commands, "DELETED phone ann 0"), 1u) << commands;
  EXPECT_EQ(CountOf(commands, "ADD phone bea 0"), 1u) << commands;
  const std::string log = Log("WOLVIN_A.log");
  EXPECT_EQ(CountOf(log, Store("A") + " line 2 is skipped"), 1u) << log;
  EXPECT_EQ(CountOf(ReadAll(File("storeA.agent")), "COMMIT: "), 4u) << ReadAll(File("storeA.agent"));
}

// A's host is killed while it sends a burst: the lines it had read but not
// had a verdict for are offered again by the next host, and every line
// reaches B once.
TEST_F(RoadTest, AHostKilledMidBurstLosesNoLine) {
  constexpr int kBurst = 100;
  std::string text;
  for (int i = 0; i < kBurst; ++i) text += "contact.cn=burst" + std::to_string(i) + "|contact.tel=6" + std::to_string(i) + "\n";
  ReplaceA(text);
  ASSERT_TRUE(InB("phone.cn=burst3|")) << ReadAll(Store("B"));
  road_.Kill("WOLVIN_A");
  // Written while A's host is down.
  WriteIntoA("late", "6999");
  RestartHost("WOLVIN_A");
  const auto in_b = [&] {
    const std::string store = ReadAll(Store("B"));
    int count = 0;
    for (int i = 0; i < kBurst; ++i) count += store.find("phone.cn=burst" + std::to_string(i) + "|") != std::string::npos;
    return count;
  };
  ASSERT_TRUE(Eventually([&] { return in_b() == kBurst; }, 120s)) << in_b() << "\n" << ReadAll(Store("B"));
  ASSERT_TRUE(InB("phone.cn=late|phone.ext=6999")) << ReadAll(Store("B"));
  const std::string store = ReadAll(Store("B"));
  const std::string commands = ReadAll(File("storeB.commands"));
  for (int i = 0; i < kBurst; ++i) {
    const std::string name = "burst" + std::to_string(i);
    EXPECT_EQ(CountOf(store, "phone.cn=" + name + "|"), 1u) << name;
    EXPECT_EQ(CountOf(commands, "ADD phone " + name + " "), 1u) << name << "\n" << commands;
  }
}

// Changes the sync engine accepted survive a SIGKILL of the engine: they
// are kept in its journal and reach B once B attaches to the engine that
// replaced it.
TEST_F(RoadTest, ChangesForADownHostSurviveAKillOfTheSyncEngine) {
  road_.Kill("WOLVIN_B");
  WriteIntoA("eve", "4005");
  WriteIntoA("fay", "4006");
  WriteIntoA("gus", "4007");
  // Every transaction was accepted and ended for A.
  ASSERT_TRUE(Eventually([&] { return CountOf(HostOutput("WOLVIN_A"), "rc=END_TRANSACTION") >= 3; }))
      << HostOutput("WOLVIN_A");
  road_.Kill("ZURA_POA");

  ASSERT_TRUE(road_.StartEngine()) << Log("vodud.log");
  RestartHost("WOLVIN_B");
  ASSERT_TRUE(InB("phone.cn=gus")) << ReadAll(Store("B")) << Log("zura.log");
  std::this_thread::sleep_for(500ms);
  const std::string commands = ReadAll(File("storeB.commands"));
  EXPECT_EQ(CountOf(commands, "ADD phone eve"), 1u) << commands;
  EXPECT_EQ(CountOf(commands, "ADD phone fay"), 1u) << commands;
  EXPECT_EQ(CountOf(commands, "ADD phone gus"), 1u) << commands;
  EXPECT_LT(commands.find("ADD phone eve"), commands.find("ADD phone fay"));
  EXPECT_LT(commands.find("ADD phone fay"), commands.find("ADD phone gus"));
}

// Registering a DSM whose host runs, as a conversion or the wizard's Finish
// does on a live system, starts no second host: the seed run is skipped,
// StartDS finds the running host, and changes still reach it.
TEST_F(RoadTest, RegisteringARunningDsmAgainStartsNoSecondHost) {
  const int host = road_.Server("WOLVIN_B").pid;
  ASSERT_GT(host, 0);
  ASSERT_EQ(road_.HostsOf("WOLVIN_B"), 1);
  ASSERT_TRUE(road_.RegisterDsm("WOLVIN_B")) << Log("vodud.log");
  const std::string skipped = "DSM WOLVIN_B: its host runs (pid " + std::to_string(host) + "); the seed run is skipped";
  EXPECT_TRUE(Eventually([&] { return Log("vodud.log").find(skipped) != std::string::npos; }, 10s)) << skipped;
  EXPECT_EQ(road_.HostsOf("WOLVIN_B"), 1);
  EXPECT_TRUE(road_.StartDs("WOLVIN_B")) << Log("vodud.log");
  EXPECT_EQ(road_.HostsOf("WOLVIN_B"), 1);
  EXPECT_EQ(road_.Server("WOLVIN_B").pid, host);
  WriteIntoA("ann", "4010");
  ASSERT_TRUE(InB("phone.cn=ann")) << ReadAll(Store("B"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(CountOf(ReadAll(File("storeB.commands")), "ADD phone ann"), 1u);
  EXPECT_EQ(road_.HostsOf("WOLVIN_B"), 1);
}

// The administration service with the activator and the naming service,
// nothing defined yet.
class ServiceRoadTest : public ::testing::Test {
 protected:
  void SetUp() override { road_.Start(); }

  std::string Log() { return ReadAll(road_.data().File("vodud.log")); }

  nim::test::RoadProcesses road_{kRoad};
};

// A DSM may not take a system server's name: RegisterDSM of each of them,
// in any case, answers false with the reason, and every new client still
// reaches the five managers of the service the activator still runs.
TEST_F(ServiceRoadTest, RegisterDSMRefusesTheSystemsOwnNames) {
  const NimActivator::ServerInfo before = road_.Server("VODUD");
  ASSERT_EQ(before.state, NimActivator::RUNNING);
  for (const std::string system : {"ConfigMgr", "DeviceMgr", "SecurityMgr", "SchedMgr", "MapMgr", "Monitor", "ZURA",
                                   "ZURA_POA", "MONITOR_POA", "VODUD", "ImplRepoService", "XRZAdapter", "TERVAK"}) {
    std::string upper = system, lower = system;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& name : {system, upper, lower}) {
      EXPECT_FALSE(road_.RegisterDsm(name)) << name;
      // The service's log is written by a thread of its own.
      const std::string reason = "DSM " + name + ": not registered: \"" + name +
                                 "\" is the name of one of the system's own servers";
      EXPECT_TRUE(Eventually([&] { return Log().find(reason) != std::string::npos; }, 10s)) << reason;
    }
  }
  const NimActivator::ServerInfo after = road_.Server("VODUD");
  EXPECT_EQ(after.state, NimActivator::RUNNING);
  EXPECT_EQ(after.pid, before.pid);
  ASSERT_EQ(after.args.length(), before.args.length());
  for (CORBA::ULong i = 0; i < after.args.length(); ++i) EXPECT_STREQ(after.args[i].in(), before.args[i].in());
  EXPECT_STREQ(after.args[0].in(), "Ostrel");

  // A fresh client of the naming service reaches each manager.
  CORBA::Object_var root = nim::test::Resolve(road_.names().Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root);
  const std::pair<const char*, const char*> managers[] = {
      {"ConfigMgr", "IDL:ConfigMgr:1.0"}, {"DeviceMgr", "IDL:DeviceMgr:1.0"}, {"SecurityMgr", "IDL:SecurityMgr:1.0"},
      {"SchedMgr", "IDL:GWScheduler:1.0"}, {"MapMgr", "IDL:MapMgr:1.0"}};
  for (const auto& [name, type] : managers) {
    CORBA::Object_var obj = nim::orb::ResolveName(context.in(), name);
    try {
      EXPECT_TRUE(obj->_is_a(type)) << name;
    } catch (const CORBA::Exception& ex) {
      ADD_FAILURE() << name << ": " << ex._name();
    }
  }
  EXPECT_EQ(road_.Server("VODUD").pid, before.pid);
}

}  // namespace
