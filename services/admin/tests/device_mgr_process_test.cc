// The device manager inside the administration service's process, reached
// over CORBA as the console and the state agent reach it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_idl.h"
#include "orb/call_timeout.h"
#include "orb/naming.h"
#include "orb/request_mark.h"
#include "support/child_process.h"
#include "support/count_of.h"
#include "support/naming_service.h"
#include "support/recording_service_cb.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace nim::admin {
namespace {

namespace fs = std::filesystem;
using nim::test::ChildProcess;
using nim::test::CountOf;
using nim::test::NamingService;
using nim::test::ReadFile;
using nim::test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class DeviceMgrProcessTest : public ::testing::Test {
 protected:
  DeviceMgrProcessTest() : dir_("ostrel-device") {
    fs::create_directories(dir_.File("odbc"));
    fs::create_directories(Root());
    fs::create_directories(Work());
  }
  ~DeviceMgrProcessTest() override {
    if (console_) console_->Deactivate();
  }
  std::string Root() const { return dir_.File("root"); }
  std::string Work() const { return dir_.File("work"); }
  std::string LogPath() const { return dir_.File("ostrel.log"); }
  std::vector<std::string> Env() const {
    return {"ODBCSYSINI=" + dir_.File("odbc"), "ODBCINI=" + dir_.File("user-odbc.ini"), "NIMBREL_HOME=" + Root()};
  }

  // Installs the database and starts the service in its own working folder.
  void StartService() {
    ChildProcess install({OSTREL_INSTALL, Root()}, Env());
    ASSERT_EQ(install.Wait(60s), 0) << install.Output();
    RestartService();
  }

  // Starts the service on the installed database, as the activator brings
  // it back after a crash.
  void RestartService() {
    ostrel_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{OSTREL_PROGRAM, "-ORBInitRef", names_.InitRef(), "-L" + LogPath(), "-T0"}, Env(),
        Work());
    ostrel_->WaitForOutput("Running server: VODUD", 30s);
    CORBA::Object_var obj = nim::test::Resolve(names_.Corbaloc());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(obj);
    CORBA::Object_var device = orb::ResolveName(context.in(), "DeviceMgr");
    device_ = Nim::DeviceMgr::_narrow(device);
    ASSERT_FALSE(CORBA::is_nil(device_));
    CORBA::Object_var config = orb::ResolveName(context.in(), "ConfigMgr");
    config_ = Nim::ConfigMgr::_narrow(config);
    ASSERT_FALSE(CORBA::is_nil(config_));
  }

  Nim::SEInfo Engine(const char* name) {
    Nim::SEInfo se;
    se.rtrName = name;
    se.marker = se.server = se.host = se.hostIP = "";
    se.configurationID = "cfg";
    return se;
  }

  TempDir dir_;
  NamingService names_;
  std::unique_ptr<ChildProcess> ostrel_;
  Nim::DeviceMgr_var device_;
  Nim::ConfigMgr_var config_;
  PortableServer::Servant_var<nim::test::RecordingServiceCB> console_;
};

TEST_F(DeviceMgrProcessTest, TheConsoleHearsTheServiceAndItsTextsAreLoggedVerbatim) {
  StartService();
  ChildProcess engine({SYNC_ENGINE_STUB, "-ORBInitRef", names_.InitRef()});
  engine.WaitForOutput("READY", 20s);

  console_ = new nim::test::RecordingServiceCB;
  Nim::ServiceCB_var callback = console_->Activate();
  device_->SetServiceCB(callback.in());
  CORBA::String_var ior = nim::test::TestOrb()->object_to_string(callback.in());
  EXPECT_EQ(ReadFile(Work() + "/cb_ior.txt"), std::string(ior.in()));

  ASSERT_TRUE(device_->StartSyncEngine(Engine("SE1")));
  ASSERT_TRUE(console_->WaitForCalls(1, 10s));
  EXPECT_EQ(console_->Calls()[0].operation, "SetSEState");
  EXPECT_EQ(console_->Calls()[0].name, "SE1");
  EXPECT_EQ(console_->Calls()[0].value, 1);
  EXPECT_THAT(ReadFile(Work() + "/se_ior.txt"), StartsWith("SE1|IOR:"));

  device_->ReleaseServiceCB();
  EXPECT_EQ(ReadFile(Work() + "/cb_ior.txt"), "");
  ASSERT_TRUE(device_->StopSyncEngine(Engine("SE1")));
  EXPECT_EQ(console_->Calls().size(), 1u);

  // A caller's text is never read as a format.
  device_->msg(3, "50%s %n done");
  device_->msg(1, "plain note");
  ASSERT_EQ(ostrel_->Stop(), 0) << ostrel_->Output();
  const std::string log = ReadFile(LogPath());
  EXPECT_THAT(log, ::testing::ContainsRegex(R"(-E:[0-9/:-]+ 50%s %n done\|VODUD\|VODUD\|)"));
  EXPECT_THAT(log, ::testing::ContainsRegex(R"(-I:[0-9/:-]+ plain note\|)"));
  EXPECT_THAT(log, HasSubstr("Service callback received and set.|"));
}

// The DSM operations answer through the service, and a failure is an
// answer, never an exception.
TEST_F(DeviceMgrProcessTest, TheDSMOperationsAnswerThroughTheService) {
  StartService();
  EXPECT_TRUE(device_->isResetFlag());
  Nim::DSInfoSeq_var polled = device_->PollDevices();
  EXPECT_EQ(polled->length(), 0u);
  Nim::DSInfo dsm;
  dsm.dsmName = "NOBODY";
  dsm.state = Nim::null;
  dsm.host = dsm.hostIP = dsm.marker = dsm.server = dsm.hostLocation = "";
  dsm.configurationID = dsm.deviceName = dsm.deviceLocation = "";
  dsm.attached = dsm.autorun = false;
  // Not bound, and no activator to restart it: false after the retry.
  EXPECT_FALSE(device_->StartDS(dsm));
  EXPECT_FALSE(device_->RunDS(dsm));
  EXPECT_FALSE(device_->StopDS(dsm));
  EXPECT_FALSE(device_->Synchronize(dsm, Nim::SeqStr(), true, true));
  EXPECT_EQ(device_->getCurrentStateEx("NOBODY"), Nim::null);
  // No definition names it: it has no goal.
  Nim::DSInfoSeq_var lite = device_->PollDevicesLite();
  EXPECT_EQ(lite->length(), 0u);
  device_->setResetFlag();
  EXPECT_FALSE(device_->isResetFlag());
  ASSERT_EQ(ostrel_->Stop(), 0) << ostrel_->Output();
  const std::string log = ReadFile(LogPath());
  EXPECT_THAT(log, HasSubstr("Normal activation failed - retry underway."));
  EXPECT_THAT(log, HasSubstr("Specified DSM in StopDS() is not active."));
}

Nim::DSInfo NamedDsm(const std::string& name) {
  Nim::DSInfo dsm;
  dsm.dsmName = name.c_str();
  dsm.state = Nim::null;
  dsm.host = dsm.hostIP = dsm.marker = dsm.server = dsm.hostLocation = "";
  dsm.configurationID = dsm.deviceName = dsm.deviceLocation = "";
  dsm.attached = dsm.autorun = false;
  return dsm;
}

// The state agent's goals are the operators' commands: each command names
// its DSM's goal, whatever it achieved (none of these DSMs runs), while the
// agent's own commands (its requests carry its mark) and a console's
// Refresh name none. A goal is only for a defined DSM; the goals outlive a
// kill of the service, and a goal goes with its DSM's definition.
TEST_F(DeviceMgrProcessTest, OnlyAnOperatorsCommandsGiveGoals) {
  StartService();
  for (const char* name : {"V", "W", "X", "Y", "Z"}) ASSERT_TRUE(config_->DefineDS(NamedDsm(name)));
  const auto goals = [&] {
    std::map<std::string, Nim::DSMState> listed;
    Nim::DSInfoSeq_var lite = device_->PollDevicesLite();
    for (CORBA::ULong i = 0; i < lite->length(); ++i) listed[lite[i].dsmName.in()] = lite[i].state;
    return listed;
  };
  EXPECT_FALSE(device_->AttachDS(NamedDsm("W"), Engine("SE1")));
  EXPECT_FALSE(device_->RunDS(NamedDsm("X")));
  EXPECT_FALSE(device_->StopDS(NamedDsm("Y")));
  EXPECT_FALSE(device_->DetachDS(NamedDsm("Z"), false));
  const std::map<std::string, Nim::DSMState> given{
      {"W", Nim::ready}, {"X", Nim::running}, {"Y", Nim::null}, {"Z", Nim::detached}};
  EXPECT_EQ(goals(), given);

  nim::orb::MarkOutgoingRequests(true);
  device_->StopDS(NamedDsm("X"));
  device_->DetachDS(NamedDsm("W"), false);
  device_->RunDS(NamedDsm("Y"));
  device_->AttachDS(NamedDsm("Z"), Engine("SE1"));
  device_->StopDS(NamedDsm("V"));
  nim::orb::MarkOutgoingRequests(false);
  Nim::DSInfoSeq_var refreshed = device_->PollDevices();
  EXPECT_EQ(goals(), given);

  // The sync engine's goal likewise: none before a command, then the last
  // start (the engine as defined) or stop an operator gave, whatever it
  // achieved (no engine runs here).
  const auto engineGoal = [&] {
    Nim::SESeq_var listed = device_->ListGoalSE();
    if (listed->length() == 0) return std::string("none");
    return std::string(listed[0].rtrName.in()) + "/" + listed[0].configurationID.in();
  };
  EXPECT_EQ(engineGoal(), "none");
  Nim::SEInfo defined = Engine("SE1");
  defined.configurationID = "cfgSE1";
  ASSERT_TRUE(config_->DefineSE(defined));
  EXPECT_FALSE(device_->StartSyncEngine(Engine("SE1")));
  EXPECT_EQ(engineGoal(), "SE1/cfgSE1");
  nim::orb::MarkOutgoingRequests(true);
  device_->StopSyncEngine(Engine("SE1"));
  nim::orb::MarkOutgoingRequests(false);
  EXPECT_EQ(engineGoal(), "SE1/cfgSE1");

  // A later command of an operator names the goal anew.
  EXPECT_FALSE(device_->StopDS(NamedDsm("X")));
  EXPECT_EQ(goals()["X"], Nim::null);
  EXPECT_FALSE(device_->StopSyncEngine(Engine("SE1")));
  EXPECT_EQ(engineGoal(), "/");

  // Killed and started again, the service lists the same goals.
  std::map<std::string, Nim::DSMState> now = given;
  now["X"] = Nim::null;
  ostrel_->Signal(SIGKILL);
  ostrel_->Wait(10s);
  RestartService();
  EXPECT_EQ(goals(), now);
  EXPECT_EQ(engineGoal(), "/");

  // An engine's goal goes with its definition too, and reads as a stop:
  // "none" would leave the state agent the goal it had.
  EXPECT_FALSE(device_->StartSyncEngine(Engine("SE1")));
  EXPECT_EQ(engineGoal(), "SE1/cfgSE1");
  ASSERT_TRUE(config_->DeleteSE(Engine("SE1")));
  EXPECT_EQ(engineGoal(), "/");
  EXPECT_EQ(engineGoal(), "/");

  // Names no definition has get no goal, and give one line each; a goal
  // goes with its DSM's definition, for good.
  EXPECT_FALSE(device_->RunDS(NamedDsm("UNDEFINED")));
  EXPECT_FALSE(device_->DetachDS(NamedDsm("GONE"), false));
  EXPECT_EQ(goals(), now);
  EXPECT_EQ(goals(), now);
  ASSERT_TRUE(config_->DeleteDS(NamedDsm("Z")));
  now.erase("Z");
  EXPECT_EQ(goals(), now);
  ASSERT_EQ(ostrel_->Stop(), 0) << ostrel_->Output();
  RestartService();
  ASSERT_TRUE(config_->DefineDS(NamedDsm("Z")));
  EXPECT_EQ(goals(), now);
  ASSERT_EQ(ostrel_->Stop(), 0) << ostrel_->Output();
  const std::string log = ReadFile(LogPath());
  for (const char* name : {"UNDEFINED", "GONE", "Z"}) {
    EXPECT_EQ(CountOf(log, std::string("No DSM definition names ") + name + ": the goal"), 1u) << name << "\n" << log;
  }
  EXPECT_EQ(CountOf(log, "No sync-engine definition names SE1: the goal"), 1u) << log;
}

// A damaged "vodud.goals" is kept aside with its readable goals kept, and
// one warning names the defined DSMs whose goals were in the records lost.
TEST_F(DeviceMgrProcessTest, ADamagedGoalsFileNamesTheDsmsThatLostTheirGoals) {
  StartService();
  for (const char* name : {"KEEPER", "LOSER"}) ASSERT_TRUE(config_->DefineDS(NamedDsm(name)));
  EXPECT_FALSE(device_->RunDS(NamedDsm("KEEPER")));
  EXPECT_FALSE(device_->RunDS(NamedDsm("LOSER")));
  ASSERT_EQ(ostrel_->Stop(), 0) << ostrel_->Output();
  std::string path;
  for (const auto& entry : fs::recursive_directory_iterator(Root())) {
    if (entry.path().filename() == "vodud.goals") path = entry.path().string();
  }
  ASSERT_FALSE(path.empty());
  std::string text = ReadFile(path);
  // A byte of LOSER's goal flipped: its record no longer reads.
  const size_t at = text.find("LOSER");
  ASSERT_NE(at, std::string::npos) << text;
  ASSERT_GE(at, 3u);
  text[at - 3] = text[at - 3] == 'X' ? 'Y' : 'X';
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  RestartService();
  std::map<std::string, Nim::DSMState> listed;
  Nim::DSInfoSeq_var lite = device_->PollDevicesLite();
  for (CORBA::ULong i = 0; i < lite->length(); ++i) listed[lite[i].dsmName.in()] = lite[i].state;
  EXPECT_EQ(listed, (std::map<std::string, Nim::DSMState>{{"KEEPER", Nim::running}}));
  lite = device_->PollDevicesLite();
  ASSERT_EQ(ostrel_->Stop(), 0) << ostrel_->Output();
  const std::string log = ReadFile(LogPath());
  EXPECT_EQ(CountOf(log, "could not be read, and are lost: LOSER."), 1u) << log;
  EXPECT_THAT(log, HasSubstr("kept as " + path + ".damaged-"));
}

// An engine that never stopped (it hung and went on, or the service was
// restarted) holds its router and its DSMs' registrations: the state
// agent's start of it (its requests carry its mark) does not initialise it
// again. An operator's Activate gives it its configuration anew; an engine
// started afresh is initialised.
TEST_F(DeviceMgrProcessTest, TheStateAgentDoesNotInitialiseAgainAnEngineThatNeverStopped) {
  StartService();
  Nim::SeqStr lines;
  lines.length(1);
  lines[0] = "[ROUTERHOME]";
  const auto inits = [](const ChildProcess& engine) { return CountOf(engine.Output(), "CALL Init [ROUTERHOME]"); };
  auto engine = std::make_unique<ChildProcess>(std::vector<std::string>{SYNC_ENGINE_STUB, "-ORBInitRef", names_.InitRef()});
  engine->WaitForOutput("READY", 20s);
  ASSERT_TRUE(device_->StartSyncEngine(Engine("SE1")));
  ASSERT_TRUE(device_->InitializeSE(Engine("SE1"), lines));
  EXPECT_EQ(inits(*engine), 1u);

  nim::orb::MarkOutgoingRequests(true);
  const bool started = device_->StartSyncEngine(Engine("SE1"));
  const bool initialised = device_->InitializeSE(Engine("SE1"), lines);
  nim::orb::MarkOutgoingRequests(false);
  EXPECT_TRUE(started);
  EXPECT_TRUE(initialised);
  EXPECT_EQ(inits(*engine), 1u) << engine->Output();
  CORBA::String_var name = device_->getSEName();
  EXPECT_STREQ(name.in(), "SE1");

  ASSERT_TRUE(device_->StartSyncEngine(Engine("SE1")));
  ASSERT_TRUE(device_->InitializeSE(Engine("SE1"), lines));
  EXPECT_EQ(inits(*engine), 2u);

  engine = std::make_unique<ChildProcess>(std::vector<std::string>{SYNC_ENGINE_STUB, "-ORBInitRef", names_.InitRef()});
  engine->WaitForOutput("READY", 20s);
  nim::orb::MarkOutgoingRequests(true);
  const bool restarted = device_->StartSyncEngine(Engine("SE1")) && device_->InitializeSE(Engine("SE1"), lines);
  nim::orb::MarkOutgoingRequests(false);
  EXPECT_TRUE(restarted);
  EXPECT_EQ(inits(*engine), 1u);
}

template <typename Call>
std::chrono::milliseconds Timed(Call call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Clients of their own threads, as separate consoles and the state agent
// are: a poll over DSM hosts that hang in GetState, and a blocking
// Synchronize of a DSM that synchronises for a while, hold no other caller,
// and the poll answers within its one bound.
TEST_F(DeviceMgrProcessTest, OneSlowCallHoldsNoOtherClient) {
  StartService();
  std::vector<std::unique_ptr<ChildProcess>> hosts;
  std::vector<std::string> names = {"HUNG1", "HUNG2", "HUNG3", "HUNG4", "SLOW"};
  for (const std::string& name : names) {
    std::vector<std::string> argv = {DSM_HOST_STAND_IN, "-ORBInitRef", names_.InitRef(), "--name", name};
    if (name == "SLOW") {
      argv.insert(argv.end(), {"--sync-for", "6000"});
    } else {
      argv.insert(argv.end(), {"--answer", "GetState=true@60000"});
    }
    hosts.push_back(std::make_unique<ChildProcess>(argv));
    hosts.back()->WaitForOutput("READY", 20s);
    ASSERT_TRUE(device_->StartDS(NamedDsm(name))) << name;
  }
  CORBA::Object_var obj = nim::test::Resolve(names_.Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(obj);
  Nim::SecurityMgr_var security =
      Nim::SecurityMgr::_narrow(CORBA::Object_var(orb::ResolveName(context.in(), "SecurityMgr")));
  ASSERT_FALSE(CORBA::is_nil(security));

  std::atomic<bool> synchronised{false};
  std::chrono::milliseconds syncTook{0};
  std::thread blocking([&] {
    orb::ScopedCallTimeout bound(std::chrono::milliseconds(120000));
    syncTook = Timed([&] { synchronised = device_->Synchronize(NamedDsm("SLOW"), Nim::SeqStr(), true, true); });
  });
  std::this_thread::sleep_for(500ms);
  Nim::DSInfoSeq_var polled;
  std::chrono::milliseconds pollTook{0};
  std::thread polling([&] {
    orb::ScopedCallTimeout bound(std::chrono::milliseconds(120000));
    pollTook = Timed([&] { polled = device_->PollDevices(); });
  });
  std::this_thread::sleep_for(1s);
  // Meanwhile other clients are served at once.
  {
    orb::ScopedCallTimeout bound(std::chrono::milliseconds(30000));
    EXPECT_LT(Timed([&] { Nim::SESeq_var engines = device_->ListActiveSE(); }), 5s);
    EXPECT_LT(Timed([&] { Nim::UserProfileSeq_var users = security->listProfiles(); }), 5s);
    EXPECT_LT(Timed([&] { Nim::DSInfoSeq_var lite = device_->PollDevicesLite(); }), 5s);
  }
  polling.join();
  blocking.join();
  RecordProperty("poll_ms", static_cast<int>(pollTook.count()));
  RecordProperty("blocking_sync_ms", static_cast<int>(syncTook.count()));
  // Four hung hosts cost the poll its one bound (12 s), not four of them.
  EXPECT_LT(pollTook, 25s);
  ASSERT_EQ(polled->length(), 5u);
  for (CORBA::ULong i = 0; i < polled->length(); ++i) {
    if (std::string(polled[i].dsmName.in()) != "SLOW") {
      EXPECT_EQ(polled[i].state, Nim::busy) << polled[i].dsmName.in();
    }
  }
  EXPECT_TRUE(synchronised);
  EXPECT_GE(syncTook, 5s);
  ASSERT_EQ(ostrel_->Stop(), 0) << ostrel_->Output();
}

}  // namespace
}  // namespace nim::admin
