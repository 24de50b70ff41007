// Validation and realisation of DSM goals against recording fakes of the
// administration service and of the DSMs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "agent_options.h"
#include "orb/naming.h"
#include "support/child_process.h"
#include "support/free_port.h"

namespace nim::tervak::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Calls = std::vector<std::string>;

const Calls kActivateA = {"ListDefinedDS", "StartDS(A{cfgA})", "sleep 2000", "GetConfigurationExp(cfgA,ds)",
                          "InitializeDS(A{cfgA},[[general],store=a.txt,[autosync],b=Alpha,a=Beta])"};

Calls Concat(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A restart reads the definition before it stops the DSM: one that no
// definition names is not touched.
const Calls kStopAndActivateA = {"ListDefinedDS", "StopDS(A)", "StartDS(A{cfgA})", "sleep 2000",
                                 "GetConfigurationExp(cfgA,ds)",
                                 "InitializeDS(A{cfgA},[[general],store=a.txt,[autosync],b=Alpha,a=Beta])"};

const Calls kFullRunA = Concat({kStopAndActivateA,
                                {"getSEName", "AttachDS(A,SE1)", "RunDS(A)", "ListDefinedDS",
                                 "GetConfigurationExp(cfgA,ds)", "Synchronize(A{cfgA},[Beta,Alpha],false,false)"}});

class RealizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.config->DefineDSM("A");
    world_.config->SetLines("cfgA", Nim::ds, {"[general]", "store=a.txt", "[autosync]", "b=Alpha", "a=Beta"});
    agent_ = std::make_unique<TERVAK>(AgentWorld::Orb(), world_.deviceRef(), world_.configRef(),
                                      TestOptions(dir_, &world_.calls, &console_));
    agent_->set_recovering(false);
  }

  // One validation pass over A with the goal and the DSM's state.
  Calls Validate(Nim::DSMGoalState goal, Nim::DSMState state) {
    agent_->SetDSMGoal("A", goal);
    world_.Dsm("A").state = state;
    world_.calls.Clear();
    agent_->validateDSMState({"A"});
    return world_.calls.Calls();
  }

  std::string Log() {
    agent_->log().Flush();
    return nim::test::ReadFile(dir_.File("tervak.log"));
  }

  bool Printed(const std::string& line) {
    for (const auto& l : console_.Lines()) {
      if (l == line) return true;
    }
    return false;
  }

  AgentWorld world_;
  nim::test::TempDir dir_;
  Console console_;
  std::unique_ptr<TERVAK> agent_;
};

TEST_F(RealizeTest, RunningFromAGoneHostRunsTheWholeSequenceAndSynchronisesInKeyOrder) {
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::invalid), ElementsAreArray(Concat({{"PollDevicesLite"}, kFullRunA})));
  EXPECT_TRUE(Printed("Actual state for A: invalid"));
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("TERVAK: null state achieved"));
  EXPECT_THAT(log, HasSubstr("TERVAK: attached state achieved"));
  EXPECT_THAT(log, HasSubstr("TERVAK: running state achieved"));
}

// A host that answers null runs and holds nothing yet (the activator
// started it for a console's Refresh): it is given its configuration where
// it runs, meant to be attached or running, never stopped for another.
TEST_F(RealizeTest, AHostThatAnswersNullIsTakenOnWhereItRuns) {
  Calls withoutStop = kFullRunA;
  withoutStop.erase(withoutStop.begin() + 1);  // "StopDS(A)"
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::null), ElementsAreArray(Concat({{"PollDevicesLite"}, withoutStop})));
  const Calls attach(withoutStop.begin(), withoutStop.begin() + static_cast<long>(kActivateA.size()) + 2);
  EXPECT_THAT(Validate(Nim::DSM_ATTACHED, Nim::null), ElementsAreArray(Concat({{"PollDevicesLite"}, attach})));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("TERVAK: null state achieved")));
}

// A DSM that lost its running state is taken on from where it stands, so
// that it keeps the changes it holds.
TEST_F(RealizeTest, RunningGoalFromEachState) {
  const std::vector<std::pair<Nim::DSMState, Calls>> cases = {
      {Nim::ready, {"PollDevicesLite", "RunDS(A)"}},
      {Nim::paused, {"PollDevicesLite", "ResumeDS(A)"}},
      {Nim::routerError, {"PollDevicesLite", "getSEName", "AttachDS(A,SE1)", "RunDS(A)"}},
      {Nim::running, {}},
      {Nim::synchronizing, {}},
      {Nim::busy, {}},
      {Nim::detached, Concat({{"PollDevicesLite"}, kFullRunA})},
      {Nim::deviceError, Concat({{"PollDevicesLite"}, kFullRunA})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TERVAK::StateToText(c.first));
    EXPECT_THAT(Validate(Nim::DSM_RUNNING, c.first), ElementsAreArray(c.second));
  }
}

// A DSM that says it runs while the service records it as attached to an
// engine that is gone (routerError: the engine was started afresh, by
// anyone) is attached to the live engine; one that runs on with it is not
// run again. While no engine is ready for it (none runs, or one is still
// being started) it is left for the next scan, never restarted.
TEST_F(RealizeTest, ADsmOnAnEngineThatIsGoneIsAttachedToTheLiveOne) {
  world_.device->Record("A", Nim::routerError);
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::running), ElementsAre("PollDevicesLite", "getSEName", "AttachDS(A,SE1)"));
  EXPECT_THAT(Validate(Nim::DSM_ATTACHED, Nim::ready), ElementsAre("PollDevicesLite", "getSEName", "AttachDS(A,SE1)"));
  // Back on the live engine: acceptable, nothing done.
  world_.device->Record("A", Nim::running);
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::running), IsEmpty());

  world_.device->Record("A", Nim::routerError);
  world_.device->seName = "";
  world_.device->Answer("AttachDS", false);
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::running), ElementsAre("PollDevicesLite", "getSEName", "AttachDS(A,)"));
  world_.device->seName = "SE1";
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::routerError), ElementsAre("PollDevicesLite", "getSEName", "AttachDS(A,SE1)"));
  EXPECT_THAT(Log(), HasSubstr("TERVAK: A could not be attached to a live sync engine; it is tried again at the next scan."));
}

TEST_F(RealizeTest, ATakeOverThatFailsRestartsTheDsm) {
  world_.device->Answer("ResumeDS", false);
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::paused),
              ElementsAreArray(Concat({{"PollDevicesLite", "ResumeDS(A)"}, kFullRunA})));
  EXPECT_THAT(Log(), HasSubstr("TERVAK: could not take A on from paused, restarting it."));
}

TEST_F(RealizeTest, DetachedAndAttachedGoals) {
  EXPECT_THAT(Validate(Nim::DSM_DETACHED, Nim::running),
              ElementsAreArray(Concat({{"PollDevicesLite"}, kStopAndActivateA})));
  EXPECT_THAT(Validate(Nim::DSM_DETACHED, Nim::detached), IsEmpty());
  EXPECT_THAT(Validate(Nim::DSM_ATTACHED, Nim::detached),
              ElementsAreArray(Concat({{"PollDevicesLite"}, kStopAndActivateA, {"getSEName", "AttachDS(A,SE1)"}})));
  EXPECT_THAT(Validate(Nim::DSM_ATTACHED, Nim::ready), IsEmpty());
}

// A's goal is what an operator's command gave it, read from the service
// just before the agent acts on A: a start or a stop given after the scan's
// list is A's goal, and the agent leaves A to it; a DSM lost, killed or
// restarted keeps its goal and is brought back to it, whether an operator
// gave the goal or only the goals file named it. A list that cannot be
// read again leaves A alone; and a DSM meant to be detached that says null
// (an operator's start has bound it, its configuration still on its way)
// is left to its starter like a busy one.
TEST_F(RealizeTest, TheGoalIsTheOperatorsAndALostDsmIsBroughtBackToIt) {
  struct Case {
    const char* what;
    Nim::DSMGoalState goal;  // A's goal when its turn comes
    bool listed;             // whether an operator gave A a goal
    Nim::DSMState given;     // that goal, as the state it stands for
    Nim::DSMState actual;
    Calls calls;
    Nim::DSMGoalState after;  // A's goal afterwards
  };
  const std::vector<Case> cases = {
      {"run by an operator since the list", Nim::DSM_DETACHED, true, Nim::running, Nim::running, {"PollDevicesLite"},
       Nim::DSM_RUNNING},
      {"stopped by an operator since the list", Nim::DSM_RUNNING, true, Nim::null, Nim::null, {"PollDevicesLite"},
       Nim::DSM_NULL},
      {"detached by an operator since the list", Nim::DSM_RUNNING, true, Nim::detached, Nim::detached,
       {"PollDevicesLite"}, Nim::DSM_DETACHED},
      {"an operator's running DSM lost", Nim::DSM_RUNNING, true, Nim::running, Nim::invalid,
       Concat({{"PollDevicesLite"}, kFullRunA}), Nim::DSM_RUNNING},
      {"a running DSM of the goals file killed", Nim::DSM_RUNNING, false, Nim::null, Nim::invalid,
       Concat({{"PollDevicesLite"}, kFullRunA}), Nim::DSM_RUNNING},
      {"a running DSM of the goals file left detached by a failed start", Nim::DSM_RUNNING, false, Nim::null,
       Nim::detached, Concat({{"PollDevicesLite"}, kFullRunA}), Nim::DSM_RUNNING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.listed) {
      world_.device->List("A", c.given);
    } else {
      world_.device->Unlist("A");
    }
    EXPECT_THAT(Validate(c.goal, c.actual), ElementsAreArray(c.calls));
    EXPECT_EQ(agent_->GetDSMGoal("A"), c.after);
  }
  EXPECT_THAT(Log(), HasSubstr("TERVAK: an operator gave A the goal DSM_RUNNING since this scan read the goals"));

  // The service does not answer the second look: A is left as it stands,
  // its goal kept for the next scan.
  world_.device->Unlist("A");
  world_.device->Fail("PollDevicesLite", Raise::kTransient);
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::null), ElementsAre("PollDevicesLite"));
  EXPECT_EQ(agent_->GetDSMGoal("A"), Nim::DSM_RUNNING);
  EXPECT_THAT(Log(), HasSubstr("TERVAK: the goals the operators gave could not be read again"));

  // Bound by an operator's start, its configuration still on its way (the
  // DSM says null): left to its starter like a busy DSM, and restarted only
  // when it is still so at the third scan in a row.
  world_.device->Fail("PollDevicesLite", Raise::kNothing);
  world_.device->List("A", Nim::detached);
  for (int scan = 1; scan <= 3; ++scan) {
    SCOPED_TRACE(scan);
    if (scan < 3) {
      EXPECT_THAT(Validate(Nim::DSM_DETACHED, Nim::null), IsEmpty());
    } else {
      EXPECT_THAT(Validate(Nim::DSM_DETACHED, Nim::null),
                  ElementsAreArray(Concat({{"PollDevicesLite"}, kStopAndActivateA})));
    }
  }
}

TEST_F(RealizeTest, HungDsmIsRealisedAtTheThirdBusyScanInARow) {
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::busy), IsEmpty());
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::busy), IsEmpty());
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::running), IsEmpty());  // an answer resets the count
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::busy), IsEmpty());
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::busy), IsEmpty());
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::busy), ElementsAreArray(Concat({{"PollDevicesLite"}, kFullRunA})));
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::busy), IsEmpty());  // counting starts again
}

TEST_F(RealizeTest, RecoveryReannouncesAcceptableDsms) {
  agent_->set_recovering(true);
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::running), ElementsAre("StartDS(A)", "PollDevices"));
  EXPECT_TRUE(Printed("Re-aquainting DSM to VODUD"));
  EXPECT_TRUE(Printed("A state deemed acceptable."));
  // A busy DSM is left alone, also in a recovery pass.
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::busy), IsEmpty());
}

TEST_F(RealizeTest, DsmWithoutGoalIsNeitherAskedNorTouched) {
  DsmBehaviour& dsm = world_.Dsm("A");
  dsm.state = Nim::running;
  agent_->validateDSMState({"A"});
  EXPECT_EQ(dsm.stateCalls.load(), 0);
  EXPECT_THAT(world_.calls.Calls(), IsEmpty());
}

// A goal the agent failed to realise is no goal lowered: the DSM, left
// detached by the failed attach, is tried again at every scan until it runs.
TEST_F(RealizeTest, AFailedRealisationKeepsTheGoalForTheNextScans) {
  world_.device->Answer("AttachDS", false);
  const Calls failed = Concat({{"PollDevicesLite"}, kStopAndActivateA, {"getSEName", "AttachDS(A,SE1)"}});
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::invalid), ElementsAreArray(failed));
  EXPECT_TRUE(Printed("TERVAK: Unable to realize goal state on: A"));
  EXPECT_THAT(Log(), HasSubstr("TERVAK: failed to achieve attached state: running context"));
  for (int scan = 0; scan < 2; ++scan) {
    world_.Dsm("A").state = Nim::detached;
    world_.calls.Clear();
    agent_->validateDSMState(agent_->GetDSMCheckList());
    EXPECT_THAT(world_.calls.Calls(), ElementsAreArray(failed));
    EXPECT_EQ(agent_->GetDSMGoal("A"), Nim::DSM_RUNNING);
  }
  world_.device->Answer("AttachDS", true);
  world_.Dsm("A").state = Nim::detached;
  world_.calls.Clear();
  agent_->validateDSMState(agent_->GetDSMCheckList());
  EXPECT_THAT(world_.calls.Calls(), ElementsAreArray(Concat({{"PollDevicesLite"}, kFullRunA})));
  EXPECT_EQ(agent_->GetDSMGoal("A"), Nim::DSM_RUNNING);
}

TEST_F(RealizeTest, AGoalNoDefinitionNamesIsDroppedOnceButNotWhileTheDefinitionsCannotBeRead) {
  // The definitions cannot be read: the DSM may well exist, its goal stays.
  world_.config->failListings = true;
  agent_->SetDSMGoal("Ghost", Nim::DSM_RUNNING);
  agent_->validateDSMState({"Ghost"});
  EXPECT_TRUE(Printed("TERVAK: Unable to realize goal state on: Ghost"));
  EXPECT_EQ(agent_->Goals().count("Ghost"), 1u);

  // Read, they name no such DSM: the goal goes with one warning, and no
  // later scan tries it again.
  world_.config->failListings = false;
  world_.calls.Clear();
  agent_->validateDSMState({"Ghost"});
  EXPECT_EQ(agent_->Goals().count("Ghost"), 0u);
  // Nothing of it was touched: no stop, and so no failed stop logged.
  EXPECT_THAT(world_.calls.Calls(), ::testing::Not(::testing::Contains("StopDS(Ghost)")));
  world_.calls.Clear();
  agent_->validateDSMState(agent_->GetDSMCheckList());
  EXPECT_THAT(world_.calls.Calls(), IsEmpty());
  const std::string warning = "TERVAK: no DSM definition names Ghost: its goal DSM_RUNNING is dropped.";
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr(warning));
  EXPECT_EQ(log.find(warning), log.rfind(warning));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("failed to achieve null state")));
}

TEST_F(RealizeTest, ActivationIsTriedTwiceAndUndefinedDsmFails) {
  world_.device->Answer("StartDS", false);
  EXPECT_THAT(Validate(Nim::DSM_ATTACHED, Nim::invalid),
              ElementsAre("PollDevicesLite", "ListDefinedDS", "StopDS(A)", "StartDS(A{cfgA})", "sleep 2000", "ListDefinedDS",
                          "StartDS(A{cfgA})", "sleep 2000"));
  EXPECT_THAT(Log(), HasSubstr("TERVAK: failed to activate and init(2nd try): attach context"));

  world_.calls.Clear();
  EXPECT_FALSE(agent_->ActivateAndInit("Undefined"));
  EXPECT_THAT(world_.calls.Calls(), ElementsAre("ListDefinedDS"));
}

TEST_F(RealizeTest, RemoteFailuresPrintTheirTextsAndCountAsFalse) {
  world_.device->Fail("StopDS", Raise::kTimeout);
  world_.device->Fail("RunDS", Raise::kTransient);
  world_.device->Fail("StartDS", Raise::kUnknown);
  EXPECT_FALSE(agent_->realizeNull("A"));
  EXPECT_FALSE(agent_->ActivateAndInit("A"));
  world_.Dsm("A").state = Nim::ready;
  EXPECT_FALSE(agent_->realizeRunning("A"));  // RunDS fails, and so does the restart
  EXPECT_TRUE(Printed("CORBA error trying to RunDS"));
  EXPECT_TRUE(Printed("CORBA Timeout trying to realizeNull"));
  EXPECT_TRUE(Printed("CORBA error trying to StartDS"));
  EXPECT_THAT(Log(), HasSubstr("TERVAK: failed to achieve null state: A"));

  world_.config->failListings = true;
  Nim::DSInfo info;
  EXPECT_FALSE(agent_->FindDefinedDS("A", info));
  EXPECT_TRUE(Printed("CORBA error trying to ListDefinedDS"));
}

TEST_F(RealizeTest, AutoSyncReportsWhatItDidNotDo) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"[general]", "store=a.txt"}, "TERVAK: did not auto-sync: no autosync specified."},
      {{"[autosync]", "[general]", "x=1"}, "TERVAK: did not auto-sync: no types specified."},
  };
  for (const auto& c : cases) {
    world_.config->SetLines("cfgA", Nim::ds, c.first);
    world_.calls.Clear();
    EXPECT_FALSE(agent_->AutoSync("A"));
    EXPECT_THAT(world_.calls.Calls(), ElementsAre("ListDefinedDS", "GetConfigurationExp(cfgA,ds)"));
    EXPECT_THAT(Log(), HasSubstr(c.second));
  }
  world_.config->SetLines("cfgA", Nim::ds, {"[general]"});
  EXPECT_TRUE(agent_->realizeRunning("A"));  // the DSM's state is null: brought up without a synchronisation
  EXPECT_THAT(Log(), HasSubstr("TERVAK: auto-sync not completed, see log for details."));

  // A refused or failed synchronisation is not one started, though the
  // realisation stands.
  world_.config->SetLines("cfgA", Nim::ds, {"[autosync]", "1=User"});
  world_.device->Answer("Synchronize", false);
  EXPECT_FALSE(agent_->AutoSync("A"));
  EXPECT_THAT(Log(), HasSubstr("TERVAK: auto-sync refused by the administration service: A"));

  world_.device->Fail("Synchronize", Raise::kTransient);
  EXPECT_FALSE(agent_->AutoSync("A"));
  EXPECT_THAT(Log(), HasSubstr("TERVAK: did not auto-sync: sync call failed - CORBA error."));
  world_.Dsm("A").state = Nim::null;
  EXPECT_TRUE(agent_->realizeRunning("A"));
}

// A DSM the agent brings up owes its auto-sync until the service takes one:
// a Run whose answer was lost (the DSM runs all the same), a Run refused
// and done at the next scan from ready, a synchronisation refused or not
// answered. Each scan that finds the DSM running starts it, and nothing
// more once it was taken; a DSM running that the agent did not bring up
// owes none.
TEST_F(RealizeTest, ADsmBroughtUpIsSynchronisedOnceAtTheFirstScanThatFindsItRunning) {
  const Calls kSyncA = {"ListDefinedDS", "GetConfigurationExp(cfgA,ds)",
                        "Synchronize(A{cfgA},[Beta,Alpha],false,false)"};
  Calls upToRun = kFullRunA;
  upToRun.resize(upToRun.size() - kSyncA.size());
  struct Case {
    const char* what;
    std::function<void()> fault;
    Calls first;
    Nim::DSMState found;  // the state the second scan finds
    Calls second;
  };
  const std::vector<Case> cases = {
      {"the Run's answer lost", [this] { world_.device->Fail("RunDS", Raise::kTimeout); }, upToRun, Nim::running,
       kSyncA},
      {"the Run refused", [this] { world_.device->Answer("RunDS", false); }, upToRun, Nim::ready,
       Concat({{"PollDevicesLite", "RunDS(A)"}, kSyncA})},
      {"the synchronisation refused", [this] { world_.device->Answer("Synchronize", false); }, kFullRunA,
       Nim::running, kSyncA},
      {"the synchronisation not answered", [this] { world_.device->Fail("Synchronize", Raise::kTimeout); },
       kFullRunA, Nim::running, kSyncA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.fault();
    EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::invalid), ElementsAreArray(Concat({{"PollDevicesLite"}, c.first})));
    world_.device->Answer("RunDS", true);
    world_.device->Fail("RunDS", Raise::kNothing);
    world_.device->Answer("Synchronize", true);
    world_.device->Fail("Synchronize", Raise::kNothing);
    // A scan that finds it synchronising leaves it be.
    EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::synchronizing), IsEmpty());
    EXPECT_THAT(Validate(Nim::DSM_RUNNING, c.found), ElementsAreArray(c.second));
    EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::running), IsEmpty());
  }
  EXPECT_THAT(Log(), HasSubstr("TERVAK: the auto-sync of A is tried again at the next scan that finds it running "
                               "(try 1 of 5)."));
}

// A synchronisation that does not start is tried at five scans in all; the
// last says which types stay out of synchronisation, and no later scan
// tries again until the agent brings the DSM up anew.
TEST_F(RealizeTest, AnAutoSyncThatNeverStartsIsGivenUpAfterFiveTriesAndNamed) {
  world_.device->Answer("Synchronize", false);
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::invalid), ElementsAreArray(Concat({{"PollDevicesLite"}, kFullRunA})));
  for (int scan = 2; scan <= 5; ++scan) {
    SCOPED_TRACE(scan);
    EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::running),
                ElementsAre("ListDefinedDS", "GetConfigurationExp(cfgA,ds)",
                            "Synchronize(A{cfgA},[Beta,Alpha],false,false)"));
  }
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::running), IsEmpty());
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("(try 4 of 5)"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("(try 5 of 5)")));
  EXPECT_THAT(log, HasSubstr("TERVAK: the auto-sync of A did not start in 5 tries; it is not tried again until the "
                             "agent brings the DSM up anew. Its types (Beta, Alpha) stay out of synchronisation "
                             "until an operator synchronises them."));
  // Brought up anew (its host gone), it owes one again.
  world_.device->Answer("Synchronize", true);
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::invalid), ElementsAreArray(Concat({{"PollDevicesLite"}, kFullRunA})));
  EXPECT_THAT(Validate(Nim::DSM_RUNNING, Nim::running), IsEmpty());
}

TEST_F(RealizeTest, ActualStateMapsEveryFailureToBusyOrInvalid) {
  DsmBehaviour& dsm = world_.Dsm("A");
  for (int state = 0; state < 10; ++state) {
    dsm.state = state;
    EXPECT_EQ(agent_->GetActualState("A"), state);
  }
  EXPECT_EQ(agent_->GetActualState("NotBound"), Nim::invalid);
  EXPECT_TRUE(Printed("Unable to narrow dsm object"));

  dsm.nilReporter = true;
  EXPECT_EQ(agent_->GetActualState("A"), Nim::busy);
  EXPECT_TRUE(Printed("Unable to get StateReporter"));
  dsm.nilReporter = false;
}

// A refused reference is a gone host only on the activator's word that its
// server no longer runs: the reference leads through the activator, whose
// own restart (the hosts run on) refuses it too.
TEST(RealizeGoneHostTest, ARefusedReferenceIsAGoneHostOnlyOnTheActivatorsWord) {
  class ScriptedServers : public SyncEngineWatch {
   public:
    bool ServerEnded(const std::string& server) override {
      asked.push_back(server);
      return ended;
    }
    bool ended = false;
    std::vector<std::string> asked;
  };
  AgentWorld world;
  nim::test::TempDir dir;
  Console console;
  ScriptedServers servers;
  TervakOptions options = TestOptions(dir, &world.calls, &console);
  options.engine_watch = &servers;
  TERVAK agent(AgentWorld::Orb(), world.deviceRef(), world.configRef(), options);
  world.Dsm("A").refuseReporter = true;
  EXPECT_EQ(agent.GetActualState("A"), Nim::busy);
  servers.ended = true;
  EXPECT_EQ(agent.GetActualState("A"), Nim::invalid);
  EXPECT_THAT(servers.asked, ElementsAre("A", "A"));
}

// A name whose process is gone: its untyped reference cannot be narrowed,
// so the agent pauses once and tries again before giving up.
TEST_F(RealizeTest, DsmWhoseProcessIsGoneCostsOnePauseAndAnswersInvalid) {
  CORBA::Object_var dead = AgentWorld::Orb()->string_to_object(
      ("corbaloc::127.0.0.1:" + std::to_string(nim::test::FreeLoopbackPort()) + "/Gone").c_str());
  CosNaming::NamingContext_var root = nim::orb::RootNamingContext(AgentWorld::Orb());
  nim::orb::BindName(root, "Gone", dead);
  EXPECT_EQ(agent_->GetActualState("Gone"), Nim::invalid);
  world_.UnbindDsm("Gone");
  EXPECT_THAT(world_.calls.Calls(), ElementsAre("sleep 8000"));
  EXPECT_TRUE(Printed("retrying bind"));
  EXPECT_TRUE(Printed("Exception on DSM get state"));
}

TEST(RealizeTimeoutTest, HungStateQueryIsBoundedAndAnswersBusy) {
  AgentWorld world;
  nim::test::TempDir dir;
  Console console;
  TervakOptions options = TestOptions(dir, &world.calls, &console);
  options.timings.state_call_bound = std::chrono::milliseconds(300);
  TERVAK agent(AgentWorld::Orb(), world.deviceRef(), world.configRef(), options);
  nim::test::ChildProcess slow({SLOW_DSM, AgentWorld::NamingCorbaloc(), "Slow", "4", "3000"});
  slow.WaitForOutput("bound", std::chrono::seconds(20));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.GetActualState("Slow"), Nim::busy);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  world.UnbindDsm("Slow");
}

}  // namespace
}  // namespace nim::tervak::test
