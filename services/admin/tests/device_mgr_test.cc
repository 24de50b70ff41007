// The device manager's servant: the sync engine, the console callback, DSM
// binding and the DSM host processes.
#include "device_mgr_fixture.h"

#include <csignal>

#include "orb/request_mark.h"

namespace nim::admin {
namespace {

using namespace device_test;
TEST_F(DeviceMgrTest, StartingTheBoundEngineTellsTheConsoleAndWritesItsReference) {
  auto engine = StartEngine();
  DeviceMgr_impl& mgr = Make();
  auto [console, ref] = Console();
  mgr.SetServiceCB(ref.in());

  ASSERT_TRUE(mgr.StartSyncEngine(Engine("SE1")));
  ASSERT_TRUE(console->WaitForCalls(1, 5s));
  EXPECT_EQ(console->Calls()[0].operation, "SetSEState");
  EXPECT_EQ(console->Calls()[0].name, "SE1");
  EXPECT_EQ(console->Calls()[0].value, 1);
  EXPECT_THAT(File("se_ior.txt"), StartsWith("SE1|IOR:"));
  EXPECT_EQ(File("se_ior.txt").find('\n'), std::string::npos);
  CORBA::String_var name = mgr.getSEName();
  EXPECT_STREQ(name.in(), "SE1");

  // A second start replaces the reference and publishes again, under the new name.
  ASSERT_TRUE(mgr.StartSyncEngine(Engine("SE2")));
  ASSERT_TRUE(console->WaitForCalls(2, 5s));
  EXPECT_EQ(console->Calls()[1].name, "SE2");
  EXPECT_THAT(File("se_ior.txt"), StartsWith("SE2|IOR:"));

  Nim::SESeq_var list = mgr.ListActiveSE();
  ASSERT_EQ(list->length(), 1u);
  EXPECT_STREQ(list[0].rtrName.in(), "SE2");
  EXPECT_STREQ(list[0].configurationID.in(), "cfg1");
  EXPECT_THAT(engine->Output(), HasSubstr("CALL PingSE"));
}

TEST_F(DeviceMgrTest, WithNothingBoundTheStartFailsQuietlyButKeepsTheRecord) {
  DeviceMgr_impl& mgr = Make();
  // Before any start: one element of six empty strings.
  Nim::SESeq_var before = mgr.ListActiveSE();
  ASSERT_EQ(before->length(), 1u);
  EXPECT_STREQ(before[0].rtrName.in(), "");
  EXPECT_STREQ(before[0].hostIP.in(), "");

  EXPECT_FALSE(mgr.StartSyncEngine(Engine("SE1")));
  EXPECT_TRUE(LogLines::Get().Lines().empty());
  CORBA::String_var name = mgr.getSEName();
  EXPECT_STREQ(name.in(), "SE1");

  Nim::SESeq_var list = mgr.ListActiveSE();
  ASSERT_EQ(list->length(), 1u);
  EXPECT_STREQ(list[0].rtrName.in(), "");
  EXPECT_STREQ(list[0].configurationID.in(), "");
  EXPECT_STREQ(list[0].marker.in(), "m");
  EXPECT_STREQ(list[0].hostIP.in(), "127.0.0.1");

  // Not supported, whatever the record.
  EXPECT_FALSE(mgr.PauseSE(Engine("SE1")));
  EXPECT_FALSE(mgr.ResumeSE(Engine("")));
}

TEST_F(DeviceMgrTest, InitializeSEReportsEachWayItFails) {
  {
    DeviceMgr_impl& mgr = Make();
    EXPECT_FALSE(mgr.InitializeSE(Engine("SE1"), Lines({"[ROUTERHOME]"})));
    EXPECT_EQ(LogLines::Get().LevelOf("Cannot initialize SE -  SE not started yet."), nim::log::kError);
  }
  struct Case {
    std::vector<std::string> script;
    bool ok;
    const char* logged;
  } cases[] = {
      {{"--init", "false"}, false, "Cannot initialize SE -  unknown error in SE."},
      {{"--router", "nil"}, false, "Cannot initialize SE -  Router problem in SE."},
      {{}, true, nullptr},
  };
  for (const Case& c : cases) {
    auto engine = StartEngine(c.script);
    DeviceMgr_impl& mgr = Make();
    ASSERT_TRUE(mgr.StartSyncEngine(Engine("SE1")));
    LogLines::Get().Clear();
    EXPECT_EQ(mgr.InitializeSE(Engine("another name"), Lines({"[ROUTERHOME]", "home=/x"})), c.ok);
    engine->WaitForOutput("CALL Init [ROUTERHOME]", 5s);
    if (c.logged != nullptr) {
      EXPECT_EQ(LogLines::Get().LevelOf(c.logged), nim::log::kError) << c.logged;
    } else {
      EXPECT_TRUE(LogLines::Get().Lines().empty());
      engine->WaitForOutput("CALL GetRouter", 5s);
    }
  }
}

TEST_F(DeviceMgrTest, StopKeepsTheOldReferenceAndEmptiesTheName) {
  DeviceMgr_impl& mgr = Make();
  EXPECT_FALSE(mgr.StopSyncEngine(Engine("SE1")));
  EXPECT_EQ(LogLines::Get().LevelOf("Error stopping SE. SE not available (bound)."), nim::log::kError);

  auto engine = StartEngine();
  auto [console, ref] = Console();
  mgr.SetServiceCB(ref.in());
  ASSERT_TRUE(mgr.StartSyncEngine(Engine("SE1")));
  ASSERT_TRUE(mgr.StopSyncEngine(Engine("caller's name")));
  ASSERT_TRUE(console->WaitForCalls(2, 5s));
  EXPECT_EQ(console->Calls()[1].name, "caller's name");
  EXPECT_EQ(console->Calls()[1].value, 0);
  CORBA::String_var name = mgr.getSEName();
  EXPECT_STREQ(name.in(), "");
  EXPECT_THAT(File("se_ior.txt"), StartsWith("|IOR:"));

  // The stopped engine is asked again.
  EXPECT_TRUE(mgr.StopSyncEngine(Engine("SE1")));
  EXPECT_EQ(Count(engine->Output(), "CALL Stop"), 2);
}

TEST_F(DeviceMgrTest, StopRefusedByTheEngineAnswersFalseSilently) {
  auto engine = StartEngine({"--stop", "false"});
  DeviceMgr_impl& mgr = Make();
  ASSERT_TRUE(mgr.StartSyncEngine(Engine("SE1")));
  LogLines::Get().Clear();
  EXPECT_FALSE(mgr.StopSyncEngine(Engine("SE1")));
  EXPECT_TRUE(LogLines::Get().Lines().empty());
  CORBA::String_var name = mgr.getSEName();
  EXPECT_STREQ(name.in(), "SE1");
}

TEST_F(DeviceMgrTest, AGoneOrHungEngineEmptiesTheNameWithinTheBound) {
  DeviceMgrTimings timings = QuickTimings();
  timings.se_call_bound = 300ms;
  DeviceMgr_impl& mgr = Make(timings);

  auto engine = StartEngine();
  ASSERT_TRUE(mgr.StartSyncEngine(Engine("SE1")));
  engine->Stop();
  Nim::SESeq_var list = mgr.ListActiveSE();
  ASSERT_EQ(list->length(), 1u);
  EXPECT_STREQ(list[0].rtrName.in(), "");
  EXPECT_STREQ(list[0].configurationID.in(), "");

  // The ping's 2 s bound ends the wait, not the engine's answer a minute
  // later: half of that minute is room for a busy machine.
  auto hung = StartEngine({"--ping-delay", "60000"});
  ASSERT_TRUE(mgr.StartSyncEngine(Engine("SE2")));
  const auto start = std::chrono::steady_clock::now();
  list = mgr.ListActiveSE();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_EQ(list->length(), 1u);
  EXPECT_STREQ(list[0].rtrName.in(), "");
  EXPECT_STREQ(list[0].marker.in(), "m");
}

// The state agent starts the engine while a console asks for the active
// one: the question answered during the start must not cost the engine
// its name once the start has bound it.
TEST_F(DeviceMgrTest, AListingDuringAStartKeepsTheStartedEnginesName) {
  DeviceMgrTimings timings = QuickTimings();
  timings.naming_bound = 1500ms;
  timings.se_retry = 300ms;
  DeviceMgr_impl& mgr = Make(timings);
  auto engine = StartEngine();
  ASSERT_TRUE(nim::test::StopProcess(engine->pid()));
  std::atomic<bool> started{false};
  nim::thread::WorkerThread starter;
  starter.Start([&] { started = mgr.StartSyncEngine(Engine("SE1")); });
  std::this_thread::sleep_for(200ms);
  Nim::SESeq_var during = mgr.ListActiveSE();
  ASSERT_EQ(during->length(), 1u);
  EXPECT_STREQ(during[0].rtrName.in(), "");
  ASSERT_TRUE(nim::test::SignalProcess(engine->pid(), SIGCONT));
  starter.Join();
  ASSERT_TRUE(started);
  Nim::SESeq_var after = mgr.ListActiveSE();
  ASSERT_EQ(after->length(), 1u);
  EXPECT_STREQ(after[0].rtrName.in(), "SE1");
  EXPECT_STREQ(after[0].configurationID.in(), "cfg1");
}

// The real sync engine, with the sample road's configuration.
TEST_F(DeviceMgrTest, TheRealSyncEngineStartsAndTakesTheSampleConfiguration) {
  TempDir data("lumbra");
  auto lumbra = StartLumbra(data);
  const std::vector<std::string> lines = SampleEngineLines();
  ASSERT_FALSE(lines.empty());

  DeviceMgr_impl& mgr = Make();
  ASSERT_TRUE(mgr.StartSyncEngine(Engine("ZURA")));
  EXPECT_TRUE(mgr.InitializeSE(Engine("ZURA"), Lines(lines))) << lumbra->Output();
  Nim::SESeq_var list = mgr.ListActiveSE();
  EXPECT_STREQ(list[0].rtrName.in(), "ZURA");

  lumbra->Stop();
  list = mgr.ListActiveSE();
  EXPECT_STREQ(list[0].rtrName.in(), "");
}

// --------------------------------------------------------------- callback

TEST_F(DeviceMgrTest, OneConsoleAtATimeHearsTheChanges) {
  DeviceMgr_impl& mgr = Make();
  auto engine = StartEngine();
  auto [first, first_ref] = Console();
  auto [second, second_ref] = Console();

  mgr.SetServiceCB(first_ref.in());
  const std::string first_ior = File("cb_ior.txt");
  EXPECT_THAT(first_ior, StartsWith("IOR:"));
  EXPECT_EQ(first_ior.find('\n'), std::string::npos);

  // A nil registration keeps the first.
  LogLines::Get().Clear();
  mgr.SetServiceCB(Nim::ServiceCB::_nil());
  EXPECT_EQ(LogLines::Get().LevelOf("Received service callback received and not set."), nim::log::kTrace);
  EXPECT_EQ(File("cb_ior.txt"), first_ior);
  ASSERT_TRUE(mgr.StartSyncEngine(Engine("SE1")));
  ASSERT_TRUE(first->WaitForCalls(1, 5s));

  mgr.SetServiceCB(second_ref.in());
  EXPECT_NE(File("cb_ior.txt"), first_ior);
  ASSERT_TRUE(mgr.StopSyncEngine(Engine("SE1")));
  ASSERT_TRUE(second->WaitForCalls(1, 5s));
  EXPECT_EQ(second->Calls()[0].operation, "SetSEState");
  EXPECT_EQ(second->Calls()[0].value, 0);
  EXPECT_EQ(first->Calls().size(), 1u);

  LogLines::Get().Clear();
  mgr.ReleaseServiceCB();
  EXPECT_EQ(LogLines::Get().LevelOf("Releasing service callback interface."), nim::log::kTrace);
  EXPECT_EQ(File("cb_ior.txt"), "");

  // With none registered: logged, and the file is left as it is.
  std::ofstream(dir_.File("cb_ior.txt")) << "left alone";
  LogLines::Get().Clear();
  mgr.ReleaseServiceCB();
  EXPECT_EQ(LogLines::Get().LevelOf("Releasing service callback interface."), nim::log::kTrace);
  EXPECT_EQ(File("cb_ior.txt"), "left alone");
  ASSERT_TRUE(mgr.StartSyncEngine(Engine("SE1")));
  EXPECT_EQ(LogLines::Get().LevelOf("Publishing SE state via Service callback interface..."), -1);
  EXPECT_EQ(second->Calls().size(), 1u);
}

TEST_F(DeviceMgrTest, AFailureTextReachesTheConsoleAndOtherFailuresOnlyTheLog) {
  DeviceMgr_impl& mgr = Make();
  auto [console, ref] = Console();
  mgr.SetServiceCB(ref.in());
  LogLines::Get().Clear();

  mgr.FormatDSMFailure("WOLVIN_B", Nim::DSMFailure("Only one sync request"), "Sync");
  mgr.FormatCallFailure("TRANSIENT", "Run");
  const std::string relayed = "DSM WOLVIN_B: DSMFailure exception: Only one sync request, during Sync call.";
  EXPECT_EQ(LogLines::Get().LevelOf(relayed), nim::log::kError);
  EXPECT_EQ(LogLines::Get().LevelOf("DSM/CORBA call failure: TRANSIENT, during Run call."), nim::log::kError);
  ASSERT_TRUE(console->WaitForCalls(1, 5s));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(console->Calls().size(), 1u);
  EXPECT_EQ(console->Calls()[0].operation, "RelayMessage");
  EXPECT_EQ(console->Calls()[0].name, relayed);

  // A console that is gone: the relay failure is logged and swallowed.
  Nim::ServiceCB_var gone = GoneConsole();
  mgr.SetServiceCB(gone.in());
  LogLines::Get().Clear();
  mgr.RelayFailureText("text");
  EXPECT_EQ(LogLines::Get().LevelOf("CORBA exception using Service callback for msg. relay!"), nim::log::kError);
}

// ------------------------------------------------------------------- DSMs

TEST_F(DeviceMgrTest, AnUnknownNameIsRefusedAtOnceOnStandardOutput) {
  // Pauses far longer than the refusal could take even on a busy machine:
  // an answer within half of one shows that none was taken.
  DeviceMgrTimings timings;
  timings.bind_settle = timings.bind_retry = timings.bind_after = timings.se_retry = 60s;
  DeviceMgr_impl& mgr = Make(timings);
  ::testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mgr.BindDSM(Dsm("NOBODY")));
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_LT(took, 30s);
  EXPECT_THAT(out, HasSubstr("CORBA::UserException nsbinding to:NOBODY\n"));
  EXPECT_TRUE(LogLines::Get().Lines().empty());
  EXPECT_EQ(mgr.RecordedState("NOBODY"), Nim::null);
}

TEST_F(DeviceMgrTest, AHostStillStartingIsBoundOnTheRetryThreeSecondsLater) {
  auto host = StartHost("DSM_A", {"--transient-isa", "1"});
  DeviceMgr_impl& mgr = Make(DeviceMgrTimings());
  auto [console, ref] = Console();
  mgr.SetServiceCB(ref.in());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(mgr.BindDSM(Dsm("DSM_A")));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4300ms);  // 1 s, the failed question, 3 s, the second, 300 ms
  // Bound on the second question: no third was needed.
  EXPECT_EQ(Count(host->Output(), "CALL _is_a IDL:DSM:1.0"), 2);
  EXPECT_EQ(mgr.RecordedState("DSM_A"), Nim::detached);
  ASSERT_TRUE(console->WaitForCalls(1, 5s));
  EXPECT_EQ(console->Calls()[0].operation, "SetState");
  EXPECT_EQ(console->Calls()[0].name, "DSM_A");
  EXPECT_EQ(console->Calls()[0].value, static_cast<long>(Nim::detached));
}

TEST_F(DeviceMgrTest, BindingFailuresAreLoggedByKind) {
  auto not_a_dsm = StartEngine({"--name", "NOT_A_DSM"});
  auto unreachable = StartHost("DOWN", {"--transient-isa", "2"});
  struct Case {
    const char* name;
    const char* logged;
  } cases[] = {
      {"NOT_A_DSM", "Error binding to DSM in StartDS()."},
      {"DOWN", "Error starting DSM: CORBA System Error"},
  };
  DeviceMgr_impl& mgr = Make();
  for (const Case& c : cases) {
    LogLines::Get().Clear();
    EXPECT_FALSE(mgr.BindDSM(Dsm(c.name))) << c.name;
    EXPECT_EQ(LogLines::Get().LevelOf(c.logged), nim::log::kError) << c.name;
    EXPECT_EQ(mgr.RecordedState(c.name), Nim::null);
  }
}

TEST_F(DeviceMgrTest, TheRegistryKeysOnTheExactNameAndABindReplacesTheEntry) {
  auto lower = StartHost("dsm_a");
  auto upper = StartHost("DSM_A");
  DeviceMgr_impl& mgr = Make();

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(mgr.BindDSM(Dsm("dsm_a")));
  ASSERT_TRUE(mgr.BindDSM(Dsm("DSM_A")));
  // The same DSM again: its entry is replaced, detached whatever it was.
  ASSERT_TRUE(mgr.BindDSM(Dsm("DSM_A")));
  // With no console registered nothing is published.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("Publishing DSM state")));

  EXPECT_EQ(mgr.RecordedState("dsm_a"), Nim::detached);
  EXPECT_EQ(mgr.RecordedState("DSM_A"), Nim::detached);
  EXPECT_EQ(mgr.RecordedState("Dsm_A"), Nim::null);
  EXPECT_EQ(mgr.getCurrentStateEx("dSm_a"), Nim::null);

  mgr.RemoveDSM(Dsm("DSM_A"));
  EXPECT_EQ(mgr.RecordedState("DSM_A"), Nim::null);
  EXPECT_EQ(mgr.RecordedState("dsm_a"), Nim::detached);
  mgr.RemoveDSM(Dsm("NOBODY"));  // nothing to remove: nothing happens
}

TEST_F(DeviceMgrTest, AConsoleThatIsGoneDoesNotChangeTheAnswer) {
  auto host = StartHost("DSM_A");
  DeviceMgr_impl& mgr = Make();
  Nim::ServiceCB_var gone = GoneConsole();
  mgr.SetServiceCB(gone.in());
  LogLines::Get().Clear();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(mgr.BindDSM(Dsm("DSM_A")));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Publishing DSM state via Service callback interface...\n"));
  EXPECT_EQ(LogLines::Get().LevelOf("CORBA exception using Service callback for DSM state!"), nim::log::kError);
  EXPECT_EQ(mgr.RecordedState("DSM_A"), Nim::detached);

  auto engine = StartEngine();
  EXPECT_TRUE(mgr.StartSyncEngine(Engine("SE1")));
  EXPECT_EQ(LogLines::Get().LevelOf("CORBA exception using Service callback for SE state!"), nim::log::kError);
}

// ------------------------------------------------------------ small calls

TEST_F(DeviceMgrTest, TheStateAgentIsKeptAndANilOneEmptiesTheHolder) {
  DeviceMgr_impl& mgr = Make();
  CORBA::Object_var obj = nim::test::Resolve("corbaloc::127.0.0.1:1/Agent");
  Nim::IStateAgent_var agent = Nim::IStateAgent::_unchecked_narrow(obj);
  mgr.setStateAgent(agent.in());
  EXPECT_FALSE(CORBA::is_nil(Nim::IStateAgent_var(mgr.state_agent().Get())));
  mgr.setStateAgent(Nim::IStateAgent::_nil());
  EXPECT_TRUE(CORBA::is_nil(Nim::IStateAgent_var(mgr.state_agent().Get())));
  EXPECT_EQ(LogLines::Get().LevelOf("StateAgent callback set OK."), nim::log::kTrace);

  EXPECT_TRUE(mgr.isResetFlag());
  mgr.setResetFlag();
  EXPECT_FALSE(mgr.isResetFlag());
}

TEST_F(DeviceMgrTest, AReferenceFileThatCannotBeWrittenIsLogged) {
  servant_ = new DeviceMgr_impl(nim::test::TestOrb(), naming_.in(), nullptr, dir_.File("missing folder"),
                                QuickTimings());
  auto engine = StartEngine();
  auto [console, ref] = Console();
  servant_->SetServiceCB(ref.in());
  EXPECT_EQ(LogLines::Get().LevelOf("Unable to open/create Callback ior file!"), nim::log::kError);
  // The registration itself holds.
  EXPECT_TRUE(servant_->StartSyncEngine(Engine("SE1")));
  EXPECT_TRUE(console->WaitForCalls(1, 5s));
  EXPECT_EQ(LogLines::Get().LevelOf("Unable to open/create SE ior file!"), nim::log::kWarning);
}

// Threads of the service (the scheduler's runner) call the servant while
// the console calls through the ORB.
TEST_F(DeviceMgrTest, ConcurrentCallersNeitherRaceNorDeadlock) {
  auto engine = StartEngine();
  DeviceMgr_impl& mgr = Make();
  PortableServer::ObjectId_var id = nim::test::RootPoa()->activate_object(&mgr);
  CORBA::Object_var obj = nim::test::RootPoa()->id_to_reference(id.in());
  Nim::DeviceMgr_var remote = Nim::DeviceMgr::_narrow(obj);
  auto [console, ref] = Console();
  auto [other, other_ref] = Console();

  std::atomic<int> failures{0};
  {
    nim::thread::WorkerGroup threads;
    for (int t = 0; t < 4; ++t) {
      threads.Start([&, t] {
        for (int i = 0; i < 15; ++i) {
          switch ((t + i) % 3) {
            case 0:
              if (!mgr.StartSyncEngine(Engine("SE1"))) ++failures;
              break;
            case 1: {
              Nim::SESeq_var list = mgr.ListActiveSE();
              if (list->length() != 1) ++failures;
              break;
            }
            default:
              mgr.SetServiceCB(i % 2 ? ref.in() : other_ref.in());
          }
        }
      });
    }
    for (int i = 0; i < 20; ++i) {
      Nim::SESeq_var list = remote->ListActiveSE();
      CORBA::String_var name = remote->getSEName();
      remote->SetServiceCB(ref.in());
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(mgr.StopSyncEngine(Engine("SE1")));
  nim::test::RootPoa()->deactivate_object(id.in());
}


TEST_F(HostProcessTest, PidsComeFromTheActivatorAndOnlyTheCapturedHostIsEnded) {
  DeviceMgr_impl& mgr = MakeForHosts();
  // No host runs yet: nothing is captured.
  mgr.CapturePID("DSM1", true);
  EXPECT_EQ(LogLines::Get().LevelOf("Could not retrieve PID for newly activated DSM: DSM1"), nim::log::kWarning);
  mgr.CapturePID("DSM1", false);
  EXPECT_EQ(LogLines::Get().LevelOf("Could not retrieve PID for newly activated INVALID DSM: DSM1 .This is OK "
                                    "provided a PID is already associated with DSM1 in the PID map."),
            nim::log::kWarning);
  EXPECT_TRUE(mgr.PidMap().empty());

  // A host started by hand comes first in the process list; the activator
  // knows which process announced DSM1.
  auto stray = Start(Host(), "STRAY", false);
  auto host1 = Start(Host(), "DSM1", true, {"--ignore-term"});
  auto other = Start(dir_.File("programs/Other"), "OTHER", true);
  mgr.CapturePID("DSM1", true);
  EXPECT_EQ(mgr.PidMap()["DSM1"], std::to_string(host1->pid()));
  // Without an announcement the first host not yet in the map is taken; a
  // process of another program never is, even when the activator names it.
  mgr.CapturePID("DSM2", true);
  EXPECT_EQ(mgr.PidMap()["DSM2"], std::to_string(stray->pid()));
  mgr.CapturePID("OTHER", true);
  EXPECT_EQ(mgr.PidMap().count("OTHER"), 0u);

  LogLines::Get().Clear();
  mgr.CheckPIDMap();
  EXPECT_EQ(LogLines::Get().LevelOf("STATUS CHECK: # DSMs in PID MAP: 2  | # Wolvins processes: 2"),
            nim::log::kInformation);
  mgr.DumpPIDMap();
  EXPECT_EQ(LogLines::Get().LevelOf("DSM PID MAP CONTENTS:\n"), nim::log::kInformation);
  EXPECT_EQ(LogLines::Get().LevelOf("DSM NAME: DSM1 -- PID #: " + std::to_string(host1->pid()) + "\n"),
            nim::log::kInformation);

  // An id that now names another program's process (a reused id) is not
  // signalled.
  mgr.ForceKillProcess(std::to_string(other->pid()), "DSM1");
  EXPECT_TRUE(other->Running());

  // A host that ignores SIGTERM is killed; the entry leaves the map.
  EXPECT_TRUE(mgr.ShutdownProcess("DSM1"));
  EXPECT_EQ(host1->Wait(5s), 128 + 9);
  EXPECT_EQ(mgr.PidMap().count("DSM1"), 0u);
  EXPECT_EQ(LogLines::Get().LevelOf("Forced SHUTDOWN for DSM1: Pid: " + std::to_string(host1->pid()) +
                                    " was successfull.\n"),
            nim::log::kTrace);

  // A host that ended by itself is not signalled, and that is what the log says.
  const int stray_pid = stray->pid();
  stray->Stop();
  EXPECT_TRUE(mgr.ShutdownProcess("DSM2"));
  EXPECT_THAT(LogLines::Get().Lines().back().second,
              AllOf(StartsWith("Forced SHUTDOWN for DSM2: Pid: " + std::to_string(stray_pid) + " was NOT executed."),
                    HasSubstr("It was shutdown gracefully.")));
  EXPECT_TRUE(mgr.PidMap().empty());

  // A DSM without an entry has nothing to end.
  EXPECT_TRUE(mgr.ShutdownProcess("NOBODY"));
  EXPECT_TRUE(other->Running());
}

TEST_F(DeviceMgrTest, ActivationWithoutAnActivatorReferenceIsLoggedAndFails) {
  DeviceMgr_impl& mgr = Make();
  EXPECT_FALSE(mgr.ActivateViaIMR("DSM1"));
  EXPECT_EQ(LogLines::Get().LevelOf("Unable to perform IMR startup - no IMR reference."), nim::log::kError);
  // An activator that cannot be reached: a warning, never an exception.
  CORBA::Object_var gone = nim::test::Resolve("corbaloc::127.0.0.1:" + std::to_string(nim::test::FreeLoopbackPort()) +
                                              "/ImplRepoService");
  mgr.SetImplRepoService(gone.in());
  EXPECT_FALSE(mgr.ActivateViaIMR("DSM1"));
  bool warned = false;
  for (const auto& line : LogLines::Get().Lines()) {
    warned = warned || (line.first == nim::log::kWarning &&
                        line.second.rfind("Unable to perform IMR startup - activation error.", 0) == 0);
  }
  EXPECT_TRUE(warned);
}

// The engine as the activator runs it. One the activator did not run before
// this service's start is initialised without being asked for a router
// first (the engine logs such a question as an error, and errors reach the
// operators); one that runs is asked, and the state agent's start of it
// does not initialise it again.
TEST_F(HostProcessTest, AnEngineTheActivatorStartsAfreshIsNotAskedForARouterBeforeItsInit) {
  fs::copy_file(LUMBRA_PROGRAM, dir_.File("programs/Lumbra"));
  fs::create_directories(dir_.File("engine"));
  fs::copy_file(std::string(BIN_DIR) + "/Lexer.cfg", dir_.File("engine/Lexer.cfg"));
  const std::string log = dir_.File("zura.log");
  const std::vector<std::string> words{"Lumbra", "-ORBUseIMR", "1", "-ORBInitRef", names_.InitRef(),
                                       "-ORBInitRef", "ImplRepoService=" + ImrRef(), "-D", "-L" + log};
  NimActivator::Arguments args;
  args.length(static_cast<CORBA::ULong>(words.size()));
  for (CORBA::ULong i = 0; i < args.length(); ++i) args[i] = words[i].c_str();
  admin_->add("ZURA_POA", args, "", NimActivator::MANUAL);
  DeviceMgr_impl& mgr = MakeForHosts();
  const auto lines = Lines({"[ROUTERHOME]", "home=" + dir_.File("engine"), "_lookup_="});
  const char* asked_early = "GetRouter() called before SE/Router initialized.";

  // The console's order: started through the activator, then initialised.
  ASSERT_EQ(ActivatorPid("ZURA_POA"), 0);
  ASSERT_TRUE(mgr.StartSyncEngine(Engine("ZURA")));
  const int pid = ActivatorPid("ZURA_POA");
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(mgr.InitializeSE(Engine("ZURA"), lines)) << ReadFile(log);
  EXPECT_THAT(ReadFile(log), Not(HasSubstr(asked_early)));

  // The agent's start of the running engine: asked, holds its router, not
  // initialised again (a second Init would give it a router anew).
  nim::orb::MarkOutgoingRequests(true);
  const bool started = mgr.StartSyncEngine(Engine("ZURA"));
  const bool initialised = mgr.InitializeSE(Engine("ZURA"), lines);
  nim::orb::MarkOutgoingRequests(false);
  EXPECT_TRUE(started);
  EXPECT_TRUE(initialised);
  EXPECT_EQ(ActivatorPid("ZURA_POA"), pid);
  EXPECT_THAT(ReadFile(log), Not(HasSubstr(asked_early)));
  CORBA::String_var name = mgr.getSEName();
  EXPECT_STREQ(name.in(), "ZURA");

  // Stopped, it is started afresh again and not asked either.
  ASSERT_TRUE(mgr.StopSyncEngine(Engine("ZURA")));
  activator_->WaitUntil([&] { return ActivatorPid("ZURA_POA") == 0; }, 30s, "the engine stopped");
  ASSERT_TRUE(mgr.StartSyncEngine(Engine("ZURA")));
  EXPECT_NE(ActivatorPid("ZURA_POA"), pid);
  EXPECT_TRUE(mgr.InitializeSE(Engine("ZURA"), lines));
  EXPECT_THAT(ReadFile(log), Not(HasSubstr(asked_early)));
  EXPECT_TRUE(mgr.StopSyncEngine(Engine("ZURA")));
  activator_->WaitUntil([&] { return ActivatorPid("ZURA_POA") == 0; }, 30s, "the engine stopped");
}

}  // namespace
}  // namespace nim::admin
