// DSM registration with the activator, as the console asks for it: a
// naming service and the activator on free ports, "Ostrel.ini" in a
// temporary installation root pointing at them, and the host program Wolvin
// (or a scripted stand-in for it) doing the seed run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <activator.hh>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dsm.hh>

#include "admin/config/config_mgr_impl.h"
#include "admin/devices/device_mgr_impl.h"
#include "admin/devices/dsm_registration.h"
#include "orb/naming.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace nim::admin {
namespace {

namespace fs = std::filesystem;
using nim::test::ChildProcess;
using nim::test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

Nim::DSInfo Dsm(const char* name) {
  Nim::DSInfo ds;
  ds.dsmName = name;
  ds.state = Nim::null;
  ds.host = ds.hostIP = ds.marker = ds.server = ds.hostLocation = "";
  ds.configurationID = ds.deviceName = ds.deviceLocation = "";
  ds.attached = false;
  ds.autorun = false;
  return ds;
}

class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest() : root_("dsm-registration") {
    fs::create_directories(root_.File("bin"));
    imr_port_ = test::FreeLoopbackPort();
    WriteSettings("127.0.0.1");
    StartActivator();
  }

  void StartActivator() {
    activator_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ACTIVATOR_PROGRAM, "-ORBInitRef", names_.InitRef(), "-ORBendPoint",
                                 "giop:tcp:127.0.0.1:" + std::to_string(imr_port_), "-a20000", "-g1000"},
        std::vector<std::string>{"NIMBREL_HOME=" + root_.path()});
    activator_->WaitForOutput("Activator ready", 20s);
  }

  void WriteSettings(const std::string& host) {
    root_.Write("Ostrel.ini", "[home]\nhost=" + host + "\nNameServicePort=" + std::to_string(names_.port()) +
                                  "\nImplRepoServicePort=" + std::to_string(imr_port_) + "\n");
  }

  RegistrationPlaces Places(const std::string& programs = BIN_DIR) const {
    return {root_.path(), programs, root_.File("bin")};
  }

  DsmRegistrar Registrar(const std::string& programs = BIN_DIR,
                         std::chrono::milliseconds seed_bound = std::chrono::milliseconds(60000)) {
    RegistrationTimings t;
    t.after_add = t.after_update = t.after_seed = t.after_remove = 10ms;
    t.seed_bound = seed_bound;
    t.call_bound = 10000ms;
    return DsmRegistrar(test::TestOrb(), Places(programs), t, [this](int level, const std::string& text) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.push_back(std::to_string(level) + " " + text);
    });
  }

  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }

  std::string Log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::string all;
    for (const auto& line : log_) all += line + "\n";
    return all;
  }

  NimActivator::ServerInfoList* List() {
    CORBA::Object_var obj =
        test::Resolve("corbaloc::127.0.0.1:" + std::to_string(imr_port_) + "/ImplRepoService");
    NimActivator::Administration_var admin = NimActivator::Administration::_narrow(obj);
    return admin->list();
  }

  bool NameBound(const std::string& name) {
    CORBA::Object_var obj = test::Resolve(names_.Corbaloc());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(obj);
    try {
      CORBA::Object_var found = orb::ResolveName(context.in(), name);
      return !CORBA::is_nil(found);
    } catch (const CosNaming::NamingContext::NotFound&) {
      return false;
    }
  }

  // A host program made of a shell script, in a programs folder of its own.
  std::string ScriptedHost(const std::string& body) {
    const std::string programs = root_.File("programs");
    fs::create_directories(programs);
    const std::string path = programs + "/Wolvin";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return programs;
  }

  std::vector<std::string> Expected(const std::string& dsm, const std::string& host) const {
    const std::string np = std::to_string(names_.port()), ip = std::to_string(imr_port_);
    return {"Wolvin", "-ORBUseIMR", "1", "-s" + dsm, "-ORBInitRef",
            "NameService=iioploc://" + host + ":" + np + "/NameService", "-ORBInitRef",
            "ImplRepoService=iioploc://" + host + ":" + ip + "/ImplRepoService", "-v", "-M", "-t0",
            "-L../" + dsm + ".log:3000.30"};
  }

  TempDir root_;
  test::NamingService names_;
  int imr_port_ = 0;
  std::unique_ptr<ChildProcess> activator_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

std::vector<std::string> ArgsOf(const NimActivator::ServerInfo& info) {
  std::vector<std::string> args;
  for (CORBA::ULong i = 0; i < info.args.length(); ++i) args.emplace_back(info.args[i].in());
  return args;
}

// Through the servant, with the service's own places and pauses: the root
// comes from NIMBREL_HOME, the host program from the programs folder.
TEST_F(RegistrationTest, RegisterDSMRegistersSeedsAndUnRegisterDSMRemoves) {
  ::setenv("NIMBREL_HOME", root_.path().c_str(), 1);
  ConfigMgrSettings settings;
  settings.connect = "DSN=unused";
  ConfigMgr_impl config(test::TestOrb(), CosNaming::NamingContext::_nil(), PortableServer::POA::_nil(), settings);

  testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  const bool registered = config.RegisterDSM(Dsm("DSM1"));
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string progress = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(registered) << progress;
  EXPECT_GE(took, 4s);  // the pauses after add, update and the seed run

  NimActivator::ServerInfoList_var list = List();
  ASSERT_EQ(list->length(), 1u);
  EXPECT_STREQ(list[0].name.in(), "DSM1");
  EXPECT_EQ(ArgsOf(list[0]), Expected("DSM1", "127.0.0.1"));
  EXPECT_EQ(list[0].mode, NimActivator::NORMAL);
  EXPECT_EQ(fs::path(list[0].working_folder.in()), fs::path(root_.File("bin")));
  EXPECT_TRUE(NameBound("DSM1"));
  const std::string ip = std::to_string(imr_port_), np = std::to_string(names_.port());
  EXPECT_THAT(progress, HasSubstr("Registering DSM: DSM1 -c Wolvin -ORBUseIMR 1 -sDSM1 "));
  EXPECT_THAT(progress, HasSubstr("Seeding DSM into NS: Wolvin -ORBUseIMR 1 -sDSM1 -t3 -ORBInitRef "
                                  "ImplRepoService=iioploc://127.0.0.1:" + ip +
                                  "/ImplRepoService -ORBInitRef NameService=iioploc://127.0.0.1:" + np +
                                  "/NameService\n"));

  // The seed run has ended and said so: no host runs for the DSM.
  std::this_thread::sleep_for(4s);
  list = List();
  ASSERT_EQ(list->length(), 1u);
  EXPECT_NE(list[0].state, NimActivator::RUNNING);
  EXPECT_EQ(list[0].pid, 0);

  // Registering again keeps one entry (a quick seed: the name is bound already).
  EXPECT_TRUE(Registrar(ScriptedHost("exit 0")).Register("DSM1")) << Log();
  list = List();
  EXPECT_EQ(list->length(), 1u);

  testing::internal::CaptureStderr();
  EXPECT_TRUE(config.UnRegisterDSM(Dsm("DSM1")));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Unregistering DSM: DSM1"));
  list = List();
  EXPECT_EQ(list->length(), 0u);
  // Removing what is not registered is a failure, not a success.
  EXPECT_FALSE(Registrar().Unregister("DSM1"));
  EXPECT_THAT(Log(), HasSubstr("the activator holds no registration of that name"));
  ::unsetenv("NIMBREL_HOME");
}

// Names that would split a command line, reach into other folders or read
// as options never reach the activator or a process.
TEST_F(RegistrationTest, OnlySafeNamesAreRegistered) {
  const std::string bad[] = {"a b", "a;touch x", "$(id)", "../x", "-v", "", std::string(65, 'a'), ".hidden",
                             "a\nb"};
  const std::string programs = ScriptedHost("touch \"" + root_.File("seed-ran") + "\"; exit 0");
  for (const auto& name : bad) {
    testing::internal::CaptureStderr();
    const size_t logged = LogLines().size();
    EXPECT_FALSE(Registrar(programs).Register(name)) << name;
    EXPECT_FALSE(Registrar(programs).Unregister(name)) << name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
    // Each call stopped at the check: its refusal is the one line it wrote.
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), logged + 2) << name << ":\n" << Log();
    for (size_t i = logged; i < lines.size(); ++i) {
      std::string why;
      CheckDsmName(name, &why);
      EXPECT_THAT(lines[i], HasSubstr(why)) << name;
    }
  }
  EXPECT_FALSE(fs::exists(root_.File("seed-ran")));
  EXPECT_FALSE(fs::exists("x"));
  NimActivator::ServerInfoList_var list = List();
  EXPECT_EQ(list->length(), 0u);
  EXPECT_THAT(Log(), HasSubstr("a DSM name holds only letters"));

  // The names of the system's own servers, in any case, are no DSM names.
  for (const std::string system : {"ConfigMgr", "DeviceMgr", "SecurityMgr", "SchedMgr", "MapMgr", "Monitor", "ZURA",
                                   "ZURA_POA", "MONITOR_POA", "VODUD", "ImplRepoService", "XRZAdapter", "TERVAK",
                                   "NameService"}) {
    std::string upper = system, lower = system;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& name : {system, upper, lower}) {
      std::string why;
      EXPECT_FALSE(CheckDsmName(name, &why)) << name;
      EXPECT_THAT(why, HasSubstr("the name of one of the system's own servers")) << name;
      EXPECT_FALSE(Registrar(programs).Register(name)) << name;
      EXPECT_FALSE(Registrar(programs).Unregister(name)) << name;
    }
  }
  EXPECT_FALSE(fs::exists(root_.File("seed-ran")));
  NimActivator::ServerInfoList_var after_system = List();
  EXPECT_EQ(after_system->length(), 0u);
  // Names that only contain one are DSM names.
  std::string why;
  EXPECT_TRUE(CheckDsmName("VODUD2", &why));
  EXPECT_TRUE(CheckDsmName("MyMonitor", &why));

  // A name of every allowed kind of character registers; 64 characters pass the check.
  std::string reason;
  EXPECT_TRUE(CheckDsmName(std::string(64, 'a'), &reason));
  EXPECT_TRUE(CheckDsmName("_x", &reason));
  EXPECT_TRUE(Registrar().Register("DSM_1.a-b")) << Log();
  list = List();
  EXPECT_EQ(list->length(), 1u);
  EXPECT_TRUE(NameBound("DSM_1.a-b"));
}

// Every way the sequence can fail answers false and says why.
TEST_F(RegistrationTest, FailuresAnswerFalseWithTheReason) {
  struct Case {
    const char* name;
    std::string body;  // of the scripted host; empty: the real one
    std::chrono::milliseconds seed_bound;
    const char* logged;
  } cases[] = {
      {"seed exits 1", "exit 1", 60000ms, "the seed run ended with exit code 1"},
      {"seed hangs", "exec sleep 30", 300ms, "the seed run did not end within 300 ms"},
      {"seed binds nothing", "exit 0", 60000ms, "the seed run did not bind the name"},
  };
  for (const auto& c : cases) {
    const std::string programs = ScriptedHost(c.body);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(Registrar(programs, c.seed_bound).Register("DSM1")) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
    EXPECT_THAT(Log(), HasSubstr(c.logged)) << c.name;
    // Nothing of the attempt is left: no registration, no binding.
    NimActivator::ServerInfoList_var list = List();
    EXPECT_EQ(list->length(), 0u) << c.name;
    EXPECT_FALSE(NameBound("DSM1")) << c.name;
  }
  EXPECT_THAT(Log(), HasSubstr("DSM1 not registered: its registration is removed, the name is unbound"));

  // A programs folder without the host program.
  EXPECT_FALSE(Registrar(root_.File("empty")).Register("DSM1"));
  EXPECT_THAT(Log(), HasSubstr("the seed run could not start"));
  NimActivator::ServerInfoList_var none = List();
  EXPECT_EQ(none->length(), 0u);

  // A failed registration over an earlier one puts that one back, with the
  // name bound as it was.
  ASSERT_TRUE(Registrar().Register("DSM3")) << Log();
  CORBA::Object_var naming_obj = test::Resolve(names_.Corbaloc());
  CosNaming::NamingContext_var naming = CosNaming::NamingContext::_narrow(naming_obj);
  CORBA::Object_var bound_before = orb::ResolveName(naming.in(), "DSM3");
  NimActivator::ServerInfoList_var before = List();
  ASSERT_EQ(before->length(), 1u);
  DsmRegistrar failing = Registrar(ScriptedHost("exit 1"));
  failing.SetActivationCommand([](const std::string& dsm, const RegistrationSettings& settings) {
    std::vector<std::string> command = ActivationCommand(dsm, settings);
    command.push_back("-T2");
    return command;
  });
  EXPECT_FALSE(failing.Register("DSM3"));
  EXPECT_THAT(Log(), HasSubstr("DSM3 not registered: its earlier registration is back, the name is bound as before"));
  NimActivator::ServerInfoList_var after = List();
  ASSERT_EQ(after->length(), 1u);
  EXPECT_EQ(ArgsOf(after[0]), ArgsOf(before[0]));
  CORBA::Object_var bound_after = orb::ResolveName(naming.in(), "DSM3");
  EXPECT_TRUE(bound_after->_is_equivalent(bound_before.in()));
  EXPECT_TRUE(Registrar().Unregister("DSM3")) << Log();

  // With the activator gone nothing is seeded.
  ASSERT_EQ(activator_->Stop(), 0) << activator_->Output();
  const std::string programs = ScriptedHost("touch \"" + root_.File("seed-ran") + "\"; exit 0");
  EXPECT_FALSE(Registrar(programs).Register("DSM2"));
  EXPECT_THAT(Log(), HasSubstr("not registered: the activator at 127.0.0.1:" + std::to_string(imr_port_) +
                               " could not be reached"));
  EXPECT_FALSE(fs::exists(root_.File("seed-ran")));
  EXPECT_FALSE(Registrar(programs).Unregister("DSM2"));
  EXPECT_THAT(Log(), HasSubstr("not unregistered: the activator at 127.0.0.1"));
}

// The settings host, not the computer's name, is in every reference.
TEST_F(RegistrationTest, EveryReferenceNamesTheSettingsHost) {
  WriteSettings("localhost");
  const std::string recorded = root_.File("seed-args");
  const std::string programs =
      ScriptedHost("echo \"$@\" > \"" + recorded + "\"\nexec \"" + std::string(WOLVIN_PROGRAM) + "\" \"$@\"");
  ASSERT_TRUE(Registrar(programs).Register("DSM1")) << Log();

  NimActivator::ServerInfoList_var list = List();
  ASSERT_EQ(list->length(), 1u);
  EXPECT_EQ(ArgsOf(list[0]), Expected("DSM1", "localhost"));
  std::ifstream in(recorded);
  std::string seed;
  std::getline(in, seed);
  const std::string ip = std::to_string(imr_port_), np = std::to_string(names_.port());
  EXPECT_EQ(seed, "-ORBUseIMR 1 -sDSM1 -t3 -ORBInitRef ImplRepoService=iioploc://localhost:" + ip +
                      "/ImplRepoService -ORBInitRef NameService=iioploc://localhost:" + np + "/NameService");
  EXPECT_TRUE(Registrar(programs).Unregister("DSM1")) << Log();
}

// The real host: the seed run binds the name and ends; the first call
// through the binding starts the host, which logs in the installation root;
// the device manager restarts it through the activator and ends it.
TEST_F(RegistrationTest, TheHostStartsOnTheFirstCallAndTheDeviceManagerRestartsAndEndsIt) {
  // The activation command line forwards warnings to the monitor (-M).
  ChildProcess monitor({MONITOR_PROGRAM, "-ORBInitRef", names_.InitRef(), "-L" + root_.File("monitor.log")});
  monitor.WaitForOutput("Running server: MONITOR_POA", 20s);
  ASSERT_TRUE(Registrar().Register("DSM7")) << Log();
  NimActivator::ServerInfoList_var list = List();
  ASSERT_EQ(list->length(), 1u);
  EXPECT_NE(list[0].state, NimActivator::RUNNING);

  CORBA::Object_var naming_obj = test::Resolve(names_.Corbaloc());
  CosNaming::NamingContext_var naming = CosNaming::NamingContext::_narrow(naming_obj);
  CORBA::Object_var bound = orb::ResolveName(naming.in(), "DSM7");
  Nim::DSM_var dsm = Nim::DSM::_narrow(bound);
  ASSERT_FALSE(CORBA::is_nil(dsm));
  try {
    Nim::StateReporter_var reporter = dsm->GetReporter();
    EXPECT_FALSE(CORBA::is_nil(reporter));
  } catch (const CORBA::Exception& e) {
    FAIL() << "the first call failed: " << e._name() << "\n" << test::ReadFile(root_.File("DSM7.out"));
  }
  list = List();
  ASSERT_EQ(list[0].state, NimActivator::RUNNING);
  EXPECT_TRUE(list[0].started_by_activator);
  const CORBA::Long first = list[0].pid;
  activator_->WaitUntil([&] { return fs::exists(root_.File("DSM7.log")); }, 20s, "the host's log in the root");

  DeviceMgrTimings timings;
  timings.kill_grace = 2000ms;
  DeviceMgr_impl devices(test::TestOrb(), naming.in(), nullptr, root_.path(), timings);
  devices.SetHostProgram(WOLVIN_PROGRAM);
  CORBA::Object_var imr = test::Resolve("corbaloc::127.0.0.1:" + std::to_string(imr_port_) + "/ImplRepoService");
  devices.SetImplRepoService(imr.in());
  ASSERT_TRUE(devices.ActivateViaIMR("DSM7"));
  list = List();
  ASSERT_EQ(list[0].state, NimActivator::RUNNING);
  EXPECT_NE(list[0].pid, first);

  devices.CapturePID("DSM7", true);
  EXPECT_EQ(devices.PidMap()["DSM7"], std::to_string(list[0].pid));
  EXPECT_TRUE(devices.ShutdownProcess("DSM7"));
  EXPECT_TRUE(devices.PidMap().empty());
  activator_->WaitUntil(
      [&] {
        NimActivator::ServerInfoList_var now = List();
        return now[0].state != NimActivator::RUNNING;
      },
      10s, "the host's end");
  // A name the activator does not hold cannot be activated.
  EXPECT_FALSE(devices.ActivateViaIMR("NOT_REGISTERED"));
}

TEST(RegistrationSettingsTest, DefaultsAndValues) {
  TempDir dir("ostrel-ini");
  RegistrationSettings missing = LoadRegistrationSettings(dir.File("Ostrel.ini"));
  EXPECT_FALSE(missing.host.empty());
  EXPECT_EQ(missing.naming_port, 10013);
  EXPECT_EQ(missing.imr_port, 10014);

  dir.Write("Ostrel.ini", "[HOME]\r\nHost=h1\r\nnameserviceport=2001\r\nImplRepoServicePort=70000\r\n");
  RegistrationSettings read = LoadRegistrationSettings(dir.File("Ostrel.ini"));
  EXPECT_EQ(read.host, "h1");
  EXPECT_EQ(read.naming_port, 2001);
  EXPECT_EQ(read.imr_port, 10014);  // out of range: the default
}

}  // namespace
}  // namespace nim::admin
