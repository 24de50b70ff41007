// The device manager's DSM life cycle and polling: against DSM-host
// stand-ins (copies named Wolvin in a programs folder of the test's own,
// with an activator beside them), and against the real Wolvin over the file
// driver with the real Lumbra.
#include <csignal>
#include <functional>
#include <map>

#include "admin/config/config_mgr_impl.h"
#include "admin/devices/dsm_registration.h"
#include "process/started_program.h"
#include "admin/scheduler/scheduler_impl.h"
#include "admin_tables.h"
#include "device_mgr_fixture.h"
#include "support/count_of.h"

namespace nim::admin {
namespace {

using namespace device_test;

// Every SetState the console heard for the DSM, in order.
std::vector<long> StatesHeard(RecordingServiceCB& console, const std::string& name) {
  std::vector<long> states;
  for (const auto& call : console.Calls()) {
    if (call.operation == "SetState" && call.name == name) states.push_back(call.value);
  }
  return states;
}

std::map<std::string, Nim::DSMState> StatesOf(const Nim::DSInfoSeq& list) {
  std::map<std::string, Nim::DSMState> states;
  for (CORBA::ULong i = 0; i < list.length(); ++i) states[list[i].dsmName.in()] = list[i].state;
  return states;
}

// The configuration lines a stand-in received with Initialize.
std::vector<std::string> InitializeLines(const ChildProcess& host) {
  std::vector<std::string> lines;
  const std::string out = host.Output();
  for (size_t at = out.find("LINE "); at != std::string::npos; at = out.find("LINE ", at + 1)) {
    if (at > 0 && out[at - 1] != '\n') continue;
    lines.push_back(out.substr(at + 5, out.find('\n', at) - at - 5));
  }
  return lines;
}

int TimesLogged(const std::string& text) {
  int n = 0;
  for (const auto& line : LogLines::Get().Lines()) n += line.second == text ? 1 : 0;
  return n;
}

bool LoggedStartingWith(int level, const std::string& text) {
  for (const auto& line : LogLines::Get().Lines()) {
    if (line.first == level && line.second.rfind(text, 0) == 0) return true;
  }
  return false;
}

class LifeCycleTest : public HostProcessTest {
 protected:
  // A stand-in host for `name`, started from the programs folder and bound by StartDS.
  std::unique_ptr<ChildProcess> Started(DeviceMgr_impl& mgr, const std::string& name,
                                        std::vector<std::string> script = {}) {
    auto host = Start(Host(), name, false, std::move(script));
    EXPECT_TRUE(mgr.StartDS(Dsm(name.c_str()))) << name;
    return host;
  }

  // The sync-engine stub as the active, initialised engine "SE1".
  std::unique_ptr<ChildProcess> ActiveEngine(DeviceMgr_impl& mgr) {
    auto engine = StartEngine();
    EXPECT_TRUE(mgr.StartSyncEngine(Engine("SE1")));
    EXPECT_TRUE(mgr.InitializeSE(Engine("SE1"), Lines({"[ROUTERHOME]"})));
    return engine;
  }
};

ConfigMgrSettings SandboxSettings() {
  ConfigMgrSettings settings;
  settings.connect = test::SandboxConnect();
  settings.renewal_period = std::chrono::milliseconds(0);
  return settings;
}

// ---------------------------------------------------------------- life cycle

TEST_F(LifeCycleTest, AStandInGoesFromItsConfigurationThroughRunAndSynchronizeToItsEnd) {
  auto db = test::FreshAdminTables();
  ConfigMgr_impl config(nim::test::TestOrb(), CosNaming::NamingContext::_nil(), PortableServer::POA::_nil(),
                        SandboxSettings());
  ASSERT_TRUE(config.SetConfiguration(
      "DSM1", Nim::ds, Lines({"[_Includes_]", "1=BASE", "[classes]", "class1=user", "[connection]", "host=beta"})));
  ASSERT_TRUE(config.SetConfiguration("BASE", Nim::ds,
                                      Lines({"[_MergeIncludes_]", "a=EXTRA", "[classes]", "class1=person",
                                             "[connection]", "host=alpha", "port=389"})));
  ASSERT_TRUE(config.SetConfiguration(
      "EXTRA", Nim::ds, Lines({"[classes]", "class1=group", "class2=device", "[connection]", "port=636"})));

  DeviceMgr_impl& mgr = MakeForHosts(HostTimings(), &config);
  auto [console, ref] = Console();
  mgr.SetServiceCB(ref.in());
  auto host = Start(Host(), "DSM1", false, {"--sync-for", "1500"});
  Nim::DSInfo dsm = Dsm("DSM1");
  dsm.configurationID = "DSM1";

  ASSERT_TRUE(mgr.StartInitDS(dsm)) << host->Output();
  EXPECT_EQ(mgr.RecordedState("DSM1"), Nim::detached);
  EXPECT_THAT(host->Output(), HasSubstr("CALL Initialize DSM1\n"));
  EXPECT_EQ(InitializeLines(*host), (std::vector<std::string>{"[classes]", "class1=user", "class2=group",
                                                              "class3=device", "[connection]", "host=beta",
                                                              "port=636"}));
  EXPECT_EQ(mgr.PidMap()["DSM1"], std::to_string(host->pid()));

  auto engine = ActiveEngine(mgr);
  ASSERT_TRUE(mgr.AttachDS(dsm, Engine("SE1")));
  EXPECT_EQ(mgr.RecordedState("DSM1"), Nim::ready);
  ASSERT_TRUE(mgr.RunDS(dsm));
  EXPECT_EQ(mgr.RecordedState("DSM1"), Nim::running);
  ASSERT_TRUE(mgr.PauseDS(dsm));
  EXPECT_EQ(mgr.RecordedState("DSM1"), Nim::paused);
  ASSERT_TRUE(mgr.ResumeDS(dsm));
  EXPECT_EQ(mgr.RecordedState("DSM1"), Nim::running);
  // (Re) Attach to the router it works with: the running DSM is left as it
  // is, its host not made to take the router again, and the console hears
  // the state the host reports.
  const int attaches = Count(host->Output(), "CALL AttachRouter");
  ASSERT_TRUE(mgr.AttachDS(dsm, Engine("SE1")));
  EXPECT_EQ(Count(host->Output(), "CALL AttachRouter"), attaches) << host->Output();
  EXPECT_EQ(mgr.RecordedState("DSM1"), Nim::running);
  // Initialised again without having stopped, the engine keeps the DSM's
  // registration: the (Re) Attach still leaves the DSM as it is.
  ASSERT_TRUE(mgr.InitializeSE(Engine("SE1"), Lines({"[ROUTERHOME]"})));
  ASSERT_TRUE(mgr.AttachDS(dsm, Engine("SE1")));
  EXPECT_EQ(Count(host->Output(), "CALL AttachRouter"), attaches) << host->Output();
  EXPECT_EQ(mgr.RecordedState("DSM1"), Nim::running);
  // An engine started afresh, in the console's order (its router's
  // reference may be the same) holds no registration of the DSM: the DSM
  // still says it runs, but is recorded, published and polled as having
  // lost its router, and the attach is made for real.
  engine.reset();
  engine = ActiveEngine(mgr);
  EXPECT_EQ(mgr.RecordedState("DSM1"), Nim::routerError);
  EXPECT_EQ(StatesOf(Nim::DSInfoSeq_var(mgr.PollDevices()).in())["DSM1"], Nim::routerError);
  EXPECT_EQ(StatesHeard(*console, "DSM1").back(), static_cast<long>(Nim::routerError));
  ASSERT_TRUE(mgr.AttachDS(dsm, Engine("SE1")));
  EXPECT_EQ(Count(host->Output(), "CALL AttachRouter"), attaches + 1) << host->Output();
  EXPECT_EQ(mgr.RecordedState("DSM1"), Nim::ready);
  ASSERT_TRUE(mgr.RunDS(dsm));
  EXPECT_EQ(StatesOf(Nim::DSInfoSeq_var(mgr.PollDevices()).in())["DSM1"], Nim::running);

  // With block: the answer comes at the first check after the DSM has left
  // synchronizing (1.5 s after the call here).
  LogLines::Get().Clear();
  const int runningAsked = Count(host->Output(), "CALL GetState running");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(mgr.Synchronize(dsm, Lines({"contact"}), true, true));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1500ms);
  EXPECT_EQ(LogLines::Get().LevelOf("Synchronize with block on."), nim::log::kTrace);
  EXPECT_GE(Count(host->Output(), "CALL GetState synchronizing"), 1);
  // Answered at the first check that found it running, not at a later one.
  EXPECT_EQ(Count(host->Output(), "CALL GetState running"), runningAsked + 1);
  EXPECT_EQ(mgr.RecordedState("DSM1"), Nim::running);
  // Without block it answers at once.
  EXPECT_TRUE(mgr.Synchronize(dsm, Lines({"contact"}), false, false));

  ASSERT_TRUE(mgr.StopDS(dsm));
  EXPECT_THAT(host->Output(), HasSubstr("CALL DetachRouter"));
  EXPECT_THAT(host->Output(), HasSubstr("CALL Exit"));
  EXPECT_EQ(mgr.RecordedState("DSM1"), Nim::null);
  EXPECT_NE(host->Wait(5s), -1);
  EXPECT_TRUE(mgr.PidMap().empty());

  // Pause and resume are not published; the engine started afresh, the
  // stop's detach and the end are.
  ASSERT_TRUE(console->WaitForCalls(9, 5s));
  EXPECT_EQ(StatesHeard(*console, "DSM1"),
            (std::vector<long>{Nim::detached, Nim::ready, Nim::running, Nim::running, Nim::running, Nim::routerError,
                               Nim::ready, Nim::running, Nim::detached, Nim::null}));

  // A configuration over the 1 MiB that one reply may carry: nothing starts,
  // and the console hears which limit it passed.
  ASSERT_TRUE(config.SetConfiguration("HUGE", Nim::ds, Lines({"[s]", "k=" + std::string(1 << 20, 'x')})));
  Nim::DSInfo huge = Dsm("HUGE");
  huge.configurationID = "HUGE";
  const size_t heard = console->Calls().size();
  EXPECT_FALSE(mgr.StartInitDS(huge));
  EXPECT_EQ(mgr.RecordedState("HUGE"), Nim::null);
  ASSERT_TRUE(console->WaitForCalls(heard + 1, 5s));
  EXPECT_EQ(console->Calls().back().operation, "RelayMessage");
  EXPECT_THAT(console->Calls().back().name,
              ::testing::MatchesRegex("Unable to retrieve expanded configuration for DSM HUGE: Configuration HUGE and its "
                           "includes come to [0-9]+ bytes; at most 1048576 are expanded\\."));
}

TEST_F(LifeCycleTest, FailedAndRefusedCallsAreLoggedByTheirKind) {
  DeviceMgrTimings timings = HostTimings();
  timings.initialize_bound = 300ms;
  DeviceMgr_impl& mgr = MakeForHosts(timings);
  auto [console, ref] = Console();
  mgr.SetServiceCB(ref.in());

  // Attaching needs the engine initialised, and the active engine named.
  auto plain = Started(mgr, "PLAIN");
  EXPECT_FALSE(mgr.AttachDS(Dsm("PLAIN"), Engine("SE1")));
  EXPECT_EQ(LogLines::Get().LevelOf("No Active SE to attach to."), nim::log::kError);
  auto engine = ActiveEngine(mgr);
  EXPECT_FALSE(mgr.AttachDS(Dsm("PLAIN"), Engine("SE2")));
  EXPECT_EQ(LogLines::Get().LevelOf("Specified SE (in AttachDS())is not the active SE."), nim::log::kError);
  EXPECT_THAT(plain->Output(), Not(HasSubstr("CALL AttachRouter")));

  // Initialize past its bound, once per try. (The second try opens a new
  // connection, and the ORB bounds such a call by no less than its connect
  // time-out, 10 s, so the stand-in answers later than that.)
  auto slow = Started(mgr, "SLOW", {"--answer", "Initialize=true@15000"});
  LogLines::Get().Clear();
  EXPECT_FALSE(mgr.InitializeDS(Dsm("SLOW"), Lines({"[s]", "k=v"})));
  EXPECT_EQ(TimesLogged("DSM/CORBA call failure: Timeout Error initializing DSM., during Init call."), 2);

  // A DSMFailure reaches the console; nothing is recorded.
  auto failing = Started(mgr, "FAILING", {"--answer", "Run=fail:boom"});
  EXPECT_FALSE(mgr.RunDS(Dsm("FAILING")));
  EXPECT_EQ(mgr.RecordedState("FAILING"), Nim::detached);
  console->WaitForCalls(console->Calls().size() + 1, 5s);
  bool relayed = false;
  for (const auto& call : console->Calls()) {
    relayed = relayed || (call.operation == "RelayMessage" && call.name == "DSM FAILING: DSMFailure exception: boom, during Run call.");
  }
  EXPECT_TRUE(relayed);

  // A refused attach publishes detached and keeps the recorded state.
  auto refusing = Started(mgr, "REFUSING", {"--answer", "AttachRouter=false"});
  ASSERT_TRUE(mgr.RunDS(Dsm("REFUSING")));
  LogLines::Get().Clear();
  EXPECT_FALSE(mgr.AttachDS(Dsm("REFUSING"), Engine("SE1")));
  EXPECT_EQ(mgr.RecordedState("REFUSING"), Nim::running);
  EXPECT_EQ(LogLines::Get().LevelOf(
                "DSM/CORBA call failure: Failing to attach, pumping detached state, during AttachRouter call."),
            nim::log::kError);

  // A refused Run publishes the state the registry records, never running.
  auto lazy = Started(mgr, "LAZY", {"--answer", "Run=false"});
  EXPECT_FALSE(mgr.RunDS(Dsm("LAZY")));
  EXPECT_EQ(mgr.RecordedState("LAZY"), Nim::detached);

  // A DSM recorded busy is not asked to synchronise.
  auto busy = Started(mgr, "BUSY", {"--state", "busy", "--pin-state"});
  Nim::DSInfoSeq_var polled = mgr.PollDevices();
  ASSERT_EQ(mgr.RecordedState("BUSY"), Nim::busy);
  LogLines::Get().Clear();
  EXPECT_FALSE(mgr.Synchronize(Dsm("BUSY"), Lines({}), true, true));
  EXPECT_EQ(LogLines::Get().LevelOf("DSM is busy and cannot synchronize."), nim::log::kWarning);
  EXPECT_THAT(busy->Output(), Not(HasSubstr("CALL Sync")));

  ASSERT_TRUE(console->WaitForCalls(11, 5s));
  EXPECT_EQ(StatesHeard(*console, "REFUSING"), (std::vector<long>{Nim::detached, Nim::running, Nim::detached}));
  EXPECT_EQ(StatesHeard(*console, "LAZY"), (std::vector<long>{Nim::detached, Nim::detached}));

  // A DSM the registry does not hold.
  struct Case {
    const char* what;
    std::function<bool()> call;
    const char* logged;
  } cases[] = {
      {"attach", [&] { return mgr.AttachDS(Dsm("NOBODY"), Engine("SE1")); },
       "Specified DSM in AttachDS() is not available."},
      {"detach", [&] { return mgr.DetachDS(Dsm("NOBODY"), true); }, "Specified DSM in DetachDS() is not active."},
      {"initialise", [&] { return mgr.InitializeDSM(Dsm("NOBODY"), Lines({})); },
       "DSM specified in InitializeDS() is not available."},
      {"synchronise", [&] { return mgr.Synchronize(Dsm("NOBODY"), Lines({}), false, false); },
       "DSM specified in Synchronize() is not available."},
      {"stop", [&] { return mgr.StopDS(Dsm("NOBODY")); }, "Specified DSM in StopDS() is not active."},
      {"pause", [&] { return mgr.PauseDS(Dsm("NOBODY")); }, "DSM specified in PauseDS() is not available."},
      {"resume", [&] { return mgr.ResumeDS(Dsm("NOBODY")); }, "DSM specified in ResumeDS() is not available."},
      {"run", [&] { return mgr.RunDS(Dsm("NOBODY")); }, "DSM specified in RunDS() is not available."},
  };
  for (const Case& c : cases) {
    LogLines::Get().Clear();
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(LogLines::Get().LevelOf(c.logged), nim::log::kError) << c.what;
  }
  // An empty name is nobody's either.
  EXPECT_FALSE(mgr.StartDS(Dsm("")));
  EXPECT_FALSE(mgr.StartInitDS(Dsm("")));
  EXPECT_EQ(mgr.RecordedState(""), Nim::null);
}

TEST_F(LifeCycleTest, StartDSIgnoresARunningDSMAndRestartsAnUnboundOneThroughTheActivator) {
  DeviceMgrTimings timings = HostTimings();
  timings.activation_settle = DeviceMgrTimings().activation_settle;
  timings.activation_retry = DeviceMgrTimings().activation_retry;
  timings.naming_bound = 10s;  // the activator starts the host inside the narrow
  DeviceMgr_impl& mgr = MakeForHosts(timings);

  // Recorded running: a warning, true, and no call.
  auto host = Started(mgr, "DSM1");
  ASSERT_TRUE(mgr.RunDS(Dsm("DSM1")));
  const int questions = Count(host->Output(), "CALL _is_a");
  LogLines::Get().Clear();
  EXPECT_TRUE(mgr.StartDS(Dsm("DSM1")));
  EXPECT_TRUE(mgr.StartInitDS(Dsm("DSM1")));  // before it would look for a configuration servant
  EXPECT_EQ(TimesLogged("DSM DSM1 needs to be shutdown before activating. Ignoring Activate request.\n"), 2);
  EXPECT_EQ(Count(host->Output(), "CALL _is_a"), questions);
  EXPECT_EQ(mgr.RecordedState("DSM1"), Nim::running);

  // A service that does not hold it (restarted while the host ran on): an
  // operator's Activate binds it and takes the state it reports; nothing is
  // started, detached or lowered, and the goal stays.
  auto restart = [&] {
    PortableServer::Servant_var<DeviceMgr_impl> second =
        new DeviceMgr_impl(nim::test::TestOrb(), naming_.in(), nullptr, dir_.path(), timings);
    second->SetHostProgram(Host());
    CORBA::Object_var imr = nim::test::Resolve(ImrRef());
    second->SetImplRepoService(imr.in());
    return second;
  };
  {
    PortableServer::Servant_var<DeviceMgr_impl> second = restart();
    DeviceMgr_impl& restarted = *second.in();
    EXPECT_TRUE(restarted.StartDS(Dsm("DSM1")));
    EXPECT_EQ(restarted.RecordedState("DSM1"), Nim::running);
    Nim::DSInfoSeq_var goals = restarted.PollDevicesLite();
    EXPECT_EQ(StatesOf(goals.in())["DSM1"], Nim::running);
    EXPECT_THAT(host->Output(), Not(HasSubstr("CALL DetachRouter")));
    EXPECT_THAT(host->Output(), Not(HasSubstr("CALL Exit")));
  }
  // Restarted with the engine: the service initialises an engine afresh
  // before it takes the running host on. The host may hold the router of
  // the engine that is gone: it is listed routerError, never running, until
  // it is attached to the live one.
  {
    auto engine = StartEngine();
    PortableServer::Servant_var<DeviceMgr_impl> second = restart();
    DeviceMgr_impl& restarted = *second.in();
    ASSERT_TRUE(restarted.StartSyncEngine(Engine("SE1")));
    ASSERT_TRUE(restarted.InitializeSE(Engine("SE1"), Lines({"[ROUTERHOME]"})));
    const int attaches = Count(host->Output(), "CALL AttachRouter");
    EXPECT_TRUE(restarted.StartDS(Dsm("DSM1")));
    EXPECT_EQ(restarted.RecordedState("DSM1"), Nim::routerError);
    EXPECT_EQ(StatesOf(Nim::DSInfoSeq_var(restarted.PollDevices()).in())["DSM1"], Nim::routerError);
    EXPECT_TRUE(LoggedStartingWith(nim::log::kWarning, "DSM DSM1 is attached to a sync engine that is gone"));
    ASSERT_TRUE(restarted.AttachDS(Dsm("DSM1"), Engine("SE1")));
    EXPECT_EQ(Count(host->Output(), "CALL AttachRouter"), attaches + 1) << host->Output();
    EXPECT_NE(restarted.RecordedState("DSM1"), Nim::routerError);
    EXPECT_NE(StatesOf(Nim::DSInfoSeq_var(restarted.PollDevices()).in())["DSM1"], Nim::routerError);
  }

  // Unknown to the naming service: the activator is asked, the bind is
  // tried again 3 s later, and the answer is false.
  LogLines::Get().Clear();
  ::testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mgr.StartDS(Dsm("NOBODY")));
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_GE(took, 3s);
  // One retry, and the answer after it.
  EXPECT_EQ(Count(out, "CORBA::UserException nsbinding to:NOBODY\n"), 2);
  EXPECT_TRUE(LoggedStartingWith(nim::log::kWarning, "Unable to perform IMR startup - activation error."));
  EXPECT_EQ(LogLines::Get().LevelOf("Normal activation failed - retry underway."), nim::log::kWarning);
  EXPECT_EQ(LogLines::Get().LevelOf("DSM / PID LIST BEFORE DSM Activate:\n"), nim::log::kTrace);
  EXPECT_EQ(LogLines::Get().LevelOf("DSM / PID LIST AFTER DSM Activate:\n"), nim::log::kTrace);
  EXPECT_EQ(mgr.RecordedState("NOBODY"), Nim::null);

  // Registered and stopped: binding through the activator starts the host,
  // and the map holds the pid the activator knows.
  RegisterWithActivator("DSM2");
  EXPECT_EQ(ActivatorPid("DSM2"), 0);
  ASSERT_TRUE(mgr.StartDS(Dsm("DSM2"))) << activator_->Output();
  const int pid = ActivatorPid("DSM2");
  ASSERT_NE(pid, 0);
  EXPECT_EQ(mgr.PidMap()["DSM2"], std::to_string(pid));
  EXPECT_EQ(mgr.RecordedState("DSM2"), Nim::detached);
  ASSERT_TRUE(mgr.StopDS(Dsm("DSM2")));
  activator_->WaitUntil([&] { return ActivatorPid("DSM2") == 0; }, 10s, "the host's end");
}

TEST_F(LifeCycleTest, StopDSEndsAHostThatIgnoresExitAndRemovesAnEntryWhoseDetachFailed) {
  DeviceMgr_impl& mgr = MakeForHosts();
  auto stubborn = Started(mgr, "STUBBORN", {"--ignore-exit", "--ignore-term"});
  ASSERT_TRUE(mgr.StopDS(Dsm("STUBBORN")));
  EXPECT_THAT(stubborn->Output(), HasSubstr("CALL Exit"));
  EXPECT_EQ(stubborn->Wait(5s), 128 + 9);
  EXPECT_EQ(mgr.RecordedState("STUBBORN"), Nim::null);
  EXPECT_EQ(mgr.PidMap().count("STUBBORN"), 0u);

  // A host that does not detach is ended at once, not at a second stop.
  auto sticky = Started(mgr, "STICKY", {"--answer", "DetachRouter=fail:cannot leave"});
  LogLines::Get().Clear();
  EXPECT_TRUE(mgr.StopDS(Dsm("STICKY")));
  EXPECT_EQ(LogLines::Get().LevelOf("DSM STICKY did not detach: its host is ended."), nim::log::kWarning);
  EXPECT_EQ(Count(sticky->Output(), "CALL DetachRouter"), 1);
  EXPECT_EQ(mgr.RecordedState("STICKY"), Nim::null);
  EXPECT_NE(sticky->Wait(5s), -1);
  EXPECT_TRUE(mgr.PidMap().empty());
  // Nothing is left to ask.
  LogLines::Get().Clear();
  EXPECT_FALSE(mgr.PauseDS(Dsm("STICKY")));
  EXPECT_FALSE(mgr.RunDS(Dsm("STICKY")));
  EXPECT_THAT(sticky->Output(), Not(HasSubstr("CALL Pause")));

  // A host killed while a blocking Synchronize waits for it: the wait ends
  // with the failure, and the entry is stopped in two steps as above.
  auto dying = Started(mgr, "DYING", {"--sync-for", "60000"});
  std::atomic<bool> synchronized{true};
  std::thread waiter([&] { synchronized = mgr.Synchronize(Dsm("DYING"), Lines({}), true, true); });
  dying->WaitForOutput("CALL GetState synchronizing", 20s);
  LogLines::Get().Clear();
  dying->Signal(SIGKILL);
  waiter.join();
  EXPECT_FALSE(synchronized.load());
  EXPECT_TRUE(LoggedStartingWith(nim::log::kError, "DSM/CORBA call failure: "));
  EXPECT_EQ(LogLines::Get().LevelOf("DSM PID MAP CONTENTS:\n"), nim::log::kInformation);
  EXPECT_TRUE(mgr.StopDS(Dsm("DYING")));
  EXPECT_EQ(mgr.RecordedState("DYING"), Nim::null);
}

// A host registered as a wrapper script that sets the environment and execs
// the host program (by another name, from another folder), as sites start
// it: StartDS notes the pid the activator started for it; frozen with
// SIGSTOP, its detach fails, and the stop answers true only once the host
// has ended, also when its pid was never noted.
TEST_F(LifeCycleTest, StopDSEndsAFrozenHostStartedThroughAWrapperScript) {
  DeviceMgrTimings timings = HostTimings();
  timings.naming_bound = 10s;  // the activator starts the host inside the narrow
  timings.detach_bound = timings.exit_bound = 500ms;
  DeviceMgr_impl& mgr = MakeForHosts(timings);
  fs::create_directories(dir_.File("real"));
  fs::copy_file(DSM_HOST_STAND_IN, dir_.File("real/wolvin-bin"));
  fs::remove(Host());
  dir_.Write("programs/Wolvin", "#!/bin/sh\nSITE_SETTING=1; export SITE_SETTING\nexec " +
                                    dir_.File("real/wolvin-bin") + " \"$@\"\n");
  fs::permissions(Host(), fs::perms::owner_all);
  RegisterWithActivator("WRAPPED");
  ASSERT_TRUE(mgr.StartDS(Dsm("WRAPPED"))) << activator_->Output();
  const int pid = ActivatorPid("WRAPPED");
  ASSERT_GT(pid, 0);
  const process::ProcessIdentity identity = process::IdentifyProcess(pid);
  ASSERT_EQ(identity.executable, dir_.File("real/wolvin-bin"));
  EXPECT_EQ(mgr.PidMap()["WRAPPED"], std::to_string(pid));

  ASSERT_TRUE(nim::test::StopProcess(pid));
  EXPECT_TRUE(mgr.StopDS(Dsm("WRAPPED")));
  EXPECT_EQ(mgr.RecordedState("WRAPPED"), Nim::null);
  EXPECT_TRUE(process::IsGone(pid, identity));
  EXPECT_EQ(LogLines::Get().LevelOf("Forced SHUTDOWN for WRAPPED: Pid: " + std::to_string(pid) +
                                    " was successfull.\n"),
            nim::log::kTrace);
  EXPECT_TRUE(mgr.PidMap().empty());

  // A host whose pid was never noted: the activator names it, and it is
  // ended all the same before StopDS answers true.
  RegisterWithActivator("UNNOTED");
  ASSERT_TRUE(mgr.StartDS(Dsm("UNNOTED"))) << activator_->Output();
  const int unnoted = ActivatorPid("UNNOTED");
  ASSERT_GT(unnoted, 0);
  const process::ProcessIdentity unnoted_identity = process::IdentifyProcess(unnoted);
  mgr.RemovePID("UNNOTED");
  ASSERT_TRUE(nim::test::StopProcess(unnoted));
  EXPECT_TRUE(mgr.StopDS(Dsm("UNNOTED")));
  EXPECT_TRUE(process::IsGone(unnoted, unnoted_identity));
  EXPECT_TRUE(mgr.PidMap().empty());
}

// ------------------------------------------------------------------ polling

TEST_F(LifeCycleTest, PollingRecordsWhatEachDSMReportsAndRebindsTheLostOnes) {
  DeviceMgrTimings timings = HostTimings();
  // Room for the restart of a lost host and the look-up of its pid, which
  // take seconds on a busy machine; the slow DSM answers long after it.
  timings.poll_bound = 15s;
  timings.naming_bound = 10s;  // the activator starts the host inside the narrow
  DeviceMgr_impl& mgr = MakeForHosts(timings);

  Nim::DSInfoSeq_var none = mgr.PollDevices();
  EXPECT_EQ(none->length(), 0u);
  EXPECT_EQ(LogLines::Get().LevelOf("Reporting active DSM states."), nim::log::kTrace);
  EXPECT_EQ(LogLines::Get().LevelOf("0 DSMs examined."), nim::log::kTrace);
  EXPECT_EQ(LogLines::Get().LevelOf("0 DSMs remapped."), nim::log::kTrace);
  EXPECT_EQ(mgr.getCurrentStateEx("unknown"), Nim::null);

  auto lost = Started(mgr, "LOST");
  auto slow = Started(mgr, "SLOW", {"--answer", "GetState=true@60000"});
  auto forgetful = Started(mgr, "FORGETFUL", {"--state", "null", "--pin-state"});
  auto steady = Started(mgr, "STEADY");
  auto engine = ActiveEngine(mgr);
  ASSERT_TRUE(mgr.AttachDS(Dsm("FORGETFUL"), Engine("SE1")));
  ASSERT_TRUE(mgr.AttachDS(Dsm("STEADY"), Engine("SE1")));
  lost->Signal(SIGKILL);
  ASSERT_NE(lost->Wait(5s), -1);

  LogLines::Get().Clear();
  Nim::DSInfoSeq_var first = mgr.PollDevices();
  EXPECT_EQ(StatesOf(first.in()), (std::map<std::string, Nim::DSMState>{{"FORGETFUL", Nim::invalid},
                                                                         {"LOST", Nim::invalid},
                                                                         {"SLOW", Nim::busy},
                                                                         {"STEADY", Nim::ready}}));
  EXPECT_EQ(LogLines::Get().LevelOf("4 DSMs examined."), nim::log::kTrace);
  EXPECT_EQ(LogLines::Get().LevelOf("4 DSMs remapped."), nim::log::kTrace);
  EXPECT_EQ(LogLines::Get().LevelOf("Polling timed out, marking as busy"), nim::log::kWarning);
  EXPECT_EQ(LogLines::Get().LevelOf("StateReporter failed to report state"), nim::log::kError);
  // The goals the operator's commands gave stay what they were, whatever
  // the poll found.
  Nim::DSInfoSeq_var lite = mgr.PollDevicesLite();
  EXPECT_EQ(StatesOf(lite.in()), (std::map<std::string, Nim::DSMState>{{"FORGETFUL", Nim::ready},
                                                                        {"LOST", Nim::detached},
                                                                        {"SLOW", Nim::detached},
                                                                        {"STEADY", Nim::ready}}));
  EXPECT_EQ(mgr.getCurrentStateEx("SLOW"), Nim::busy);
  // Asked again, the slow one would cost the next poll its whole bound.
  slow->Signal(SIGKILL);
  ASSERT_NE(slow->Wait(5s), -1);

  // The lost host's registration brings it back at the next poll.
  RegisterWithActivator("LOST");
  LogLines::Get().Clear();
  Nim::DSInfoSeq_var second = mgr.ListActiveDS();
  EXPECT_EQ(StatesOf(second.in())["LOST"], Nim::detached) << activator_->Output();
  EXPECT_EQ(LogLines::Get().LevelOf("DSM restarted"), nim::log::kTrace);
  EXPECT_EQ(mgr.PidMap()["LOST"], std::to_string(ActivatorPid("LOST")));
  // The forgetful DSM's host still runs: it keeps it, and takes no other.
  EXPECT_EQ(mgr.PidMap()["FORGETFUL"], std::to_string(forgetful->pid()));
  // A forgetful DSM that still reports null stays invalid.
  EXPECT_EQ(StatesOf(second.in())["FORGETFUL"], Nim::invalid);
  EXPECT_EQ(LogLines::Get().LevelOf("DSM invalid..trying to rebind/restart"), nim::log::kWarning);
  // The rebound DSM answers again.
  EXPECT_TRUE(mgr.RunDS(Dsm("LOST")));
}

// However many DSMs hang, a poll costs its one bound: they are asked side by
// side, and those whose turn comes after the bound are recorded busy unasked.
TEST_F(LifeCycleTest, ManyHungDSMsCostAPollItsOneBound) {
  std::vector<std::unique_ptr<ChildProcess>> hosts;
  for (int i = 0; i < 6; ++i) hosts.push_back(Start(Host(), "HUNG" + std::to_string(i), false, {"--answer", "GetState=true@30000"}));
  for (size_t workers : {size_t{32}, size_t{2}}) {
    SCOPED_TRACE(workers);
    DeviceMgrTimings timings = HostTimings();
    timings.poll_bound = 3s;
    timings.poll_workers = workers;
    DeviceMgr_impl& mgr = MakeForHosts(timings);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(mgr.StartDS(Dsm(("HUNG" + std::to_string(i)).c_str())));
    const auto start = std::chrono::steady_clock::now();
    Nim::DSInfoSeq_var polled = mgr.PollDevices();
    // One after the other they would take six bounds (18 s); four leave a
    // busy machine room, and nothing else in the test can tell the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
    ASSERT_EQ(polled->length(), 6u);
    for (CORBA::ULong i = 0; i < polled->length(); ++i) EXPECT_EQ(polled[i].state, Nim::busy) << polled[i].dsmName.in();
  }
}

// A host that hung at one poll is given only the short bound at the later
// ones, and its row reads busy while the other rows carry what their DSMs
// report: a console's Refresh does not wait the whole bound at every call
// while one host hangs. The host is stopped through the first poll, then
// answers each question after a pause far beyond the short bound and well
// within the poll's: a later poll that gave it the poll's bound again would
// hear its state.
TEST_F(LifeCycleTest, AHungHostCostsLaterPollsOnlyItsOwnRow) {
  auto hung = Start(Host(), "HUNG", false, {"--answer", "GetState=true@2000"});
  auto fine = Start(Host(), "FINE", false);
  DeviceMgrTimings timings = HostTimings();
  timings.naming_bound = 200ms;
  // Only a guard against hanging: the pause is well within it.
  timings.poll_bound = 8s;
  timings.poll_hung_bound = 100ms;
  DeviceMgr_impl& mgr = MakeForHosts(timings);
  ASSERT_TRUE(mgr.StartDS(Dsm("HUNG")));
  ASSERT_TRUE(mgr.StartDS(Dsm("FINE")));
  const size_t asked_before = nim::test::CountOf(hung->Output(), "CALL GetState");

  hung->Signal(SIGSTOP);
  struct Resume {
    ChildProcess& host;
    ~Resume() { host.Signal(SIGCONT); }
  } resume{*hung};
  Nim::DSInfoSeq_var polled = mgr.PollDevices();
  EXPECT_EQ(StatesOf(polled.in())["HUNG"], Nim::busy);
  EXPECT_EQ(StatesOf(polled.in())["FINE"], Nim::detached);
  hung->Signal(SIGCONT);

  constexpr int kLaterPolls = 3;
  for (int i = 0; i < kLaterPolls; ++i) {
    polled = mgr.PollDevices();
    EXPECT_EQ(StatesOf(polled.in())["HUNG"], Nim::busy) << i;
    EXPECT_EQ(StatesOf(polled.in())["FINE"], Nim::detached) << i;
  }
  // Each later poll asked it (none skipped it as if it were gone): their
  // questions reach it, and it answers each after its pause.
  hung->WaitUntil([&] { return nim::test::CountOf(hung->Output(), "CALL GetState") >= asked_before + kLaterPolls; }, 60s,
                  "answering the later polls");
}

// Hosts that are gone while the activator does not answer: the pid look-ups
// of the poll are bounded by what is left of it and made without the pid
// lock, so the poll answers within its bound and another client's StopDS
// waits for neither; no pid is guessed meanwhile.
TEST_F(LifeCycleTest, GoneHostsAndASilentActivatorHoldNeitherThePollNorAStop) {
  DeviceMgrTimings timings = HostTimings();
  // The silent activator holds the poll to its bound: long enough for the
  // stop to come back before it ends, however busy the machine. Look-ups
  // bounded by the activator's own bound instead (a minute) would take far
  // longer.
  timings.poll_bound = 10s;
  timings.naming_bound = 10s;
  DeviceMgr_impl& mgr = MakeForHosts(timings);
  std::vector<std::unique_ptr<ChildProcess>> gone;
  for (int i = 0; i < 4; ++i) gone.push_back(Started(mgr, "GONE" + std::to_string(i)));
  auto kept = Started(mgr, "KEPT");
  std::map<std::string, std::string> pids = mgr.PidMap();
  ASSERT_EQ(pids.size(), 5u);
  for (auto& host : gone) {
    host->Signal(SIGKILL);
    ASSERT_NE(host->Wait(5s), -1);
  }
  activator_->Signal(SIGSTOP);
  struct Resume {
    ChildProcess& activator;
    ~Resume() { activator.Signal(SIGCONT); }
  } resume{*activator_};

  LogLines::Get().Clear();
  std::atomic<bool> polling{true};
  std::chrono::steady_clock::duration poll_took{};
  std::map<std::string, Nim::DSMState> polled;
  std::thread poller([&] {
    const auto start = std::chrono::steady_clock::now();
    Nim::DSInfoSeq_var list = mgr.PollDevices();
    poll_took = std::chrono::steady_clock::now() - start;
    polled = StatesOf(list.in());
    polling = false;
  });
  // The poll has found a gone host and asks the silent activator for its pid.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (LogLines::Get().LevelOf("StateReporter failed to report state") < 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(mgr.StopDS(Dsm("KEPT")));
  // Back while the poll still waits on the activator: it waited for neither.
  EXPECT_TRUE(polling) << "the stop waited for the poll";
  poller.join();
  EXPECT_LT(poll_took, timings.poll_bound + 20s) << [] {
    std::string all;
    for (const auto& line : LogLines::Get().Lines()) all += line.second + "\n";
    return all;
  }();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(polled["GONE" + std::to_string(i)], Nim::invalid) << i;
  EXPECT_EQ(polled.count("KEPT"), 0u);
  pids.erase("KEPT");
  EXPECT_EQ(mgr.PidMap(), pids);
  EXPECT_TRUE(LoggedStartingWith(nim::log::kWarning, "The activator did not answer for GONE"));
}

// --------------------------------------------------------------- bounds

TEST_F(LifeCycleTest, HungDSMsHoldNobodyLongerThanTheirBounds) {
  DeviceMgrTimings timings = HostTimings();
  timings.sync_block_bound = 600ms;
  timings.pause_bound = 500ms;
  timings.poll_bound = 5s;
  DeviceMgr_impl& mgr = MakeForHosts(timings);
  auto stuck = Started(mgr, "STUCK");  // stays synchronizing once asked
  auto hung = Started(mgr, "HUNG", {"--answer", "Pause=true@30000", "--answer", "GetState=true@30000"});

  LogLines::Get().Clear();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mgr.Synchronize(Dsm("STUCK"), Lines({}), true, true));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(LoggedStartingWith(nim::log::kWarning, "DSM STUCK still synchronizing after"));

  // A hung Pause holds the registry only for its bound.
  std::atomic<bool> paused{true};
  std::thread pauser([&] { paused = mgr.PauseDS(Dsm("HUNG")); });
  hung->WaitForOutput("CALL Pause", 20s);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(mgr.getCurrentStateEx("HUNG"), Nim::detached);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  pauser.join();
  EXPECT_FALSE(paused.load());
  EXPECT_EQ(mgr.RecordedState("HUNG"), Nim::detached);

  // A poll waiting on the hung DSM leaves the registry free.
  std::atomic<bool> polled{false};
  std::thread poller([&] {
    Nim::DSInfoSeq_var list = mgr.PollDevices();
    polled = true;
  });
  hung->WaitForOutput("CALL GetReporter", 20s);  // then it waits for the state
  EXPECT_EQ(mgr.getCurrentStateEx("STUCK"), Nim::detached);
  EXPECT_FALSE(polled.load());
  poller.join();
  EXPECT_EQ(mgr.RecordedState("HUNG"), Nim::busy);
  EXPECT_EQ(mgr.RecordedState("STUCK"), Nim::synchronizing);
}

// ------------------------------------------------------------ real programs

// The real host over the file driver, registered with the activator as the
// console registers it, its configuration stored and the real sync engine
// running beside it.
class RealWolvinTest : public DeviceMgrTest {
 protected:
  RealWolvinTest()
      : root("dsm-real"),
        imr_port(nim::test::FreeLoopbackPort()),
        imr_ref("corbaloc::127.0.0.1:" + std::to_string(imr_port) + "/ImplRepoService"),
        monitor({MONITOR_PROGRAM, "-ORBInitRef", names_.InitRef(), "-L" + root.File("monitor.log")}),
        activator({ACTIVATOR_PROGRAM, "-ORBInitRef", names_.InitRef(), "-ORBendPoint",
                   "giop:tcp:127.0.0.1:" + std::to_string(imr_port)},
                  {"NIMBREL_HOME=" + root.path(), "NIMBREL_DSM_DATA=" + root.path()}),
        data("lumbra"),
        db(test::FreshAdminTables()),
        config(nim::test::TestOrb(), CosNaming::NamingContext::_nil(), PortableServer::POA::_nil(),
               SandboxSettings()) {
    fs::create_directories(root.File("bin"));
    root.Write("Ostrel.ini", "[home]\nhost=127.0.0.1\nNameServicePort=" + std::to_string(names_.port()) +
                                 "\nImplRepoServicePort=" + std::to_string(imr_port) + "\n");
    monitor.WaitForOutput("Running server: MONITOR_POA", 20s);
    activator.WaitForOutput("Activator ready", 20s);
    RegistrationTimings quick;
    quick.after_add = quick.after_update = quick.after_seed = 10ms;
    DsmRegistrar registrar(nim::test::TestOrb(), {root.path(), BIN_DIR, root.File("bin")}, quick);
    EXPECT_TRUE(registrar.Register("DSMW"));
    lumbra = StartLumbra(data);
    EXPECT_TRUE(config.SetConfiguration(
        "W", Nim::ds,
        Lines({"[_Root_]", "DSMID=DSMW", "[_Protocol_]", "Driver=filedriver", "[_Subscriptions_]", "contact=*",
               "[_FileStore_]", "Path=" + root.File("store.txt"), "AgentLog=" + root.File("store.agent"),
               "CommandLog=" + root.File("store.commands"), "PollInterval=100"})));
  }

  DeviceMgr_impl& MakeForWolvin() {
    DeviceMgrTimings timings = QuickTimings();
    timings.naming_bound = 20s;  // the activator starts the host inside the narrow
    timings.exit_settle = DeviceMgrTimings().exit_settle;
    DeviceMgr_impl& mgr = Make(timings, &config);
    mgr.SetHostProgram(WOLVIN_PROGRAM);
    CORBA::Object_var imr = nim::test::Resolve(imr_ref);
    mgr.SetImplRepoService(imr.in());
    return mgr;
  }
  static Nim::DSInfo Wolvin() {
    Nim::DSInfo dsm = Dsm("DSMW");
    dsm.configurationID = "W";
    return dsm;
  }

  TempDir root;
  const int imr_port;
  const std::string imr_ref;
  ChildProcess monitor;
  ChildProcess activator;
  TempDir data;
  std::unique_ptr<ChildProcess> lumbra;
  std::unique_ptr<odbc::Connection> db;
  ConfigMgr_impl config;
};

TEST_F(RealWolvinTest, ARegisteredWolvinRunsUnderTheRealSyncEngineAndEndsWithStopDS) {
  DeviceMgr_impl& mgr = MakeForWolvin();
  const Nim::DSInfo dsm = Wolvin();
  ASSERT_TRUE(mgr.StartInitDS(dsm)) << activator.Output() << nim::test::ReadFile(root.File("DSMW.out"));
  const std::string pid = mgr.PidMap()["DSMW"];
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(mgr.StartSyncEngine(Engine("ZURA")));
  ASSERT_TRUE(mgr.InitializeSE(Engine("ZURA"), Lines(SampleEngineLines()))) << lumbra->Output();
  ASSERT_TRUE(mgr.AttachDS(dsm, Engine("ZURA")));
  ASSERT_TRUE(mgr.RunDS(dsm));
  Nim::DSInfoSeq_var polled = mgr.PollDevices();
  EXPECT_EQ(StatesOf(polled.in())["DSMW"], Nim::running);

  ASSERT_TRUE(mgr.StopDS(dsm));
  EXPECT_EQ(mgr.RecordedState("DSMW"), Nim::null);
  activator.WaitUntil([&] { return !nim::test::ProcessExists(std::stoi(pid)); }, 10s, "the end of Wolvin");
}

// The scheduler's event runner calls the same servants from an event run.
TEST_F(RealWolvinTest, AScheduledEventActivatesAttachesAndRunsAWolvin) {
  DeviceMgr_impl& mgr = MakeForWolvin();
  ASSERT_TRUE(config.DefineDS(Wolvin()));
  ASSERT_TRUE(mgr.StartSyncEngine(Engine("ZURA")));
  ASSERT_TRUE(mgr.InitializeSE(Engine("ZURA"), Lines(SampleEngineLines()))) << lumbra->Output();

  SchedulerBindings bindings;
  CORBA::Object_var unused = nim::test::TestOrb()->string_to_object("corbaloc::127.0.0.1:9/Unused");
  bindings.deviceRef = Nim::DeviceMgr::_unchecked_narrow(unused.in());
  bindings.configRef = Nim::ConfigMgr::_unchecked_narrow(unused.in());
  bindings.deviceServant = &mgr;
  bindings.configServant = &config;
  SchedulerSettings settings;
  settings.dataSource = nim::test::OdbcSandbox::DataSource();
  settings.firstWait = std::chrono::hours(1);
  GWScheduler_impl scheduler(bindings, settings);

  Nim::GWEvent event;
  event.eventID = 1;
  event.eventName = "bring up DSMW";
  event.dateTime = "2030-01-01T00:00:00";
  event.interval = 60;
  event.enabled = true;
  event.bDirty = event.bDeleted = false;
  event.groups.length(1);
  event.groups[0].idNumber = 1;
  event.groups[0].asynchronous = false;
  event.groups[0].items.length(3);
  for (CORBA::ULong i = 0; i < 3; ++i) {
    Nim::GWEventItem& item = event.groups[0].items[i];
    item.idNumber = static_cast<CORBA::Long>(i) + 1;
    item.action = static_cast<CORBA::Short>(i == 0 ? 0 : i == 1 ? 1 : 3);  // Activate, Attach, Run
    item.deviceName = "DSMW";
    item.deviceClass = "DSM";
    item.bCritical = true;
    item.enabled = true;
    item.sync = true;
  }
  ASSERT_TRUE(scheduler.addEvent(event));
  ASSERT_TRUE(scheduler.runEvent(1));

  std::vector<std::string> results;
  activator.WaitUntil(
      [&] {
        Nim::GWEventSeq_var listed = scheduler.listEvents();
        results.clear();
        for (CORBA::ULong i = 0; i < 3; ++i) results.push_back(listed[0].groups[0].items[i].lastResultMsg.in());
        return results[2] != "";
      },
      60s, "the end of the event's run");
  EXPECT_EQ(results, std::vector<std::string>(3, "Completed: Success.")) << activator.Output();
  Nim::DSInfoSeq_var polled = mgr.PollDevices();
  EXPECT_EQ(StatesOf(polled.in())["DSMW"], Nim::running);
  EXPECT_TRUE(mgr.StopDS(Wolvin()));
}

}  // namespace
}  // namespace nim::admin
