// The sync-engine goal: what the scan takes from the administration service,
// and what validateSEState does about it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "agent_options.h"

namespace nim::tervak::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class ScriptedWatch : public SyncEngineWatch {
 public:
  void ActivateEngine() override { ++activations; }
  int activations = 0;
};

Nim::SEInfo Active(const std::string& name, const std::string& configurationID) {
  Nim::SEInfo info;
  info.rtrName = name.c_str();
  info.configurationID = configurationID.c_str();
  return info;
}

// ListGoalSE's answer: no entry, or the one engine (empty after a stop).
Nim::SESeq Goal(std::optional<std::string> name, const std::string& configurationID = "") {
  Nim::SESeq goals;
  if (name) {
    goals.length(1);
    goals[0] = Active(*name, configurationID);
  }
  return goals;
}

class SyncEngineGoalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.config->SetLines("cfgSE", Nim::se, {"[ROUTERHOME]", "home=/opt/nimbrel"});
    TervakOptions options = TestOptions(dir_, &world_.calls, &console_);
    options.engine_watch = &watch_;
    agent_ = std::make_unique<TERVAK>(AgentWorld::Orb(), world_.deviceRef(), world_.configRef(), options);
    agent_->set_recovering(false);
    agent_->SetDSMGoal("A", Nim::DSM_RUNNING);
    agent_->SetDSMGoal("B", Nim::DSM_ATTACHED);
    agent_->SetDSMGoal("C", Nim::DSM_DETACHED);
    // An ordinary scan: an operator activated SE1, which runs.
    agent_->ApplyGoalSE(Goal("SE1", "cfgSE"));
    agent_->ApplyActiveSE(Active("SE1", "cfgSE"));
    agent_->validateSEState();
  }

  std::string Log() {
    agent_->log().Flush();
    return nim::test::ReadFile(dir_.File("tervak.log"));
  }

  AgentWorld world_;
  nim::test::TempDir dir_;
  Console console_;
  ScriptedWatch watch_;
  std::unique_ptr<TERVAK> agent_;
};

TEST_F(SyncEngineGoalTest, GoalEqualToActualMakesNoCall) {
  EXPECT_EQ(agent_->seGoal(), (SERecord{"SE1", "cfgSE", true}));
  EXPECT_EQ(agent_->seActual(), agent_->seGoal());
  EXPECT_THAT(world_.calls.Calls(), IsEmpty());
}

TEST_F(SyncEngineGoalTest, CrashedEngineIsStartedAgainAndGivenItsDsms) {
  agent_->ApplyGoalSE(Goal("SE1", "cfgSE"));
  agent_->ApplyActiveSE(Active("", ""));
  EXPECT_EQ(agent_->seActual(), SERecord{});
  EXPECT_EQ(agent_->seGoal(), (SERecord{"SE1", "cfgSE", true}));
  agent_->validateSEState();
  EXPECT_EQ(watch_.activations, 1);  // the engine's server is started first
  EXPECT_THAT(world_.calls.Calls(),
              ElementsAre("StartSyncEngine(SE1,cfgSE)", "GetConfigurationExp(cfgSE,se)",
                          "InitializeSE(SE1,[[ROUTERHOME],home=/opt/nimbrel])", "AttachDS(A,SE1)", "RunDS(A)",
                          "AttachDS(B,SE1)"));
}

// After a restart of the administration service, the DSMs it does not know
// yet are left to the DSM validation that makes them known: no attach is
// tried through it, and no failure is logged.
TEST_F(SyncEngineGoalTest, DsmsTheServiceDoesNotKnowAreLeftToTheValidation) {
  world_.device->Forget("A");
  agent_->ApplyActiveSE(Active("", ""));
  agent_->validateSEState();
  EXPECT_THAT(world_.calls.Calls(),
              ElementsAre("StartSyncEngine(SE1,cfgSE)", "GetConfigurationExp(cfgSE,se)",
                          "InitializeSE(SE1,[[ROUTERHOME],home=/opt/nimbrel])", "AttachDS(B,SE1)"));
  const std::string log = Log();
  EXPECT_THAT(log, ::testing::Not(HasSubstr("failed to attach")));
  EXPECT_THAT(log, HasSubstr("TERVAK: A is not known to the administration service; the DSM validation attaches it."));
}

// The goal is the operator's: a stop empties it, and a listing with no
// engine running changes nothing of it. Without a goal noted by the
// service the agent keeps its own. An engine found running is never taken
// as the goal, and a goal not meant to run starts nothing.
TEST_F(SyncEngineGoalTest, OnlyAnOperatorsCommandGivesTheGoal) {
  agent_->ApplyActiveSE(Active("", ""));
  EXPECT_EQ(agent_->seGoal(), (SERecord{"SE1", "cfgSE", true}));
  agent_->ApplyGoalSE(Goal(std::nullopt));
  EXPECT_EQ(agent_->seGoal(), (SERecord{"SE1", "cfgSE", true}));

  agent_->ApplyGoalSE(Goal(""));
  agent_->validateSEState();
  EXPECT_THAT(world_.calls.Calls(), IsEmpty());
  EXPECT_EQ(agent_->seGoal(), SERecord{});

  // Also in a recovery pass: the service kept the operator's stop.
  agent_->SetSEGoalFromFile("SE1", "cfgSE", true);
  agent_->set_recovering(true);
  agent_->ApplyGoalSE(Goal(""));
  EXPECT_EQ(agent_->seGoal(), SERecord{});
  agent_->set_recovering(false);

  agent_->ApplyActiveSE(Active("SE2", "cfg2"));
  agent_->validateSEState();
  EXPECT_EQ(agent_->seGoal(), SERecord{});

  agent_->SetSEGoal("SE1", "cfgSE", false);
  agent_->SetActualSE("", "", false);
  agent_->validateSEState();
  EXPECT_THAT(world_.calls.Calls(), IsEmpty());
}

// In a recovery pass the goal read from the goals file wins over the engine
// that happens to be active.
TEST_F(SyncEngineGoalTest, RecoveryStartsTheGoalFromTheFile) {
  agent_->set_recovering(true);
  agent_->SetSEGoalFromFile("SE1", "cfgSE", true);
  agent_->SetSEGoal("SE9", "cfg9", true);
  agent_->ApplyActiveSE(Active("SE9", "cfg9"));
  EXPECT_EQ(agent_->seGoal(), (SERecord{"SE1", "cfgSE", true}));
  agent_->validateSEState();
  EXPECT_THAT(world_.calls.Calls(), ::testing::Contains("StartSyncEngine(SE1,cfgSE)"));
}

TEST_F(SyncEngineGoalTest, FailuresToStartAreLoggedAndGiveNoDsmTheEngine) {
  agent_->ApplyActiveSE(Active("", ""));
  world_.device->Answer("InitializeSE", false);
  agent_->validateSEState();
  EXPECT_THAT(world_.calls.Calls(), ElementsAre("StartSyncEngine(SE1,cfgSE)", "GetConfigurationExp(cfgSE,se)",
                                                "InitializeSE(SE1,[[ROUTERHOME],home=/opt/nimbrel])"));
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("TERVAK: failed to initialize SE"));
  EXPECT_THAT(log, HasSubstr("TERVAK: failed to achieve SE goal state: SE1"));

  world_.calls.Clear();
  world_.device->Answer("StartSyncEngine", false);
  agent_->validateSEState();
  EXPECT_THAT(world_.calls.Calls(), ElementsAre("StartSyncEngine(SE1,cfgSE)"));
  EXPECT_THAT(Log(), HasSubstr("TERVAK: failed to start SE"));
}


// A DSM that was synchronizing when its engine died comes back to
// synchronizing with the new router and refuses Run: it is no failure, and
// the service is polled so that it records that state (the ready of the
// attach would become the DSM's goal). A DSM that refuses Run from any other
// state is a failure.
TEST_F(SyncEngineGoalTest, ADsmStillSynchronizingIsLeftToFinish) {
  world_.Dsm("A").state = Nim::synchronizing;
  world_.device->Answer("RunDS", false);
  agent_->ApplyActiveSE(Active("", ""));
  agent_->validateSEState();
  EXPECT_THAT(world_.calls.Calls(), ::testing::Contains("PollDevices"));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("TERVAK: failed to run A on the restarted SE")));

  world_.calls.Clear();
  world_.Dsm("A").state = Nim::ready;
  agent_->ApplyActiveSE(Active("", ""));
  agent_->validateSEState();
  EXPECT_THAT(world_.calls.Calls(), ::testing::Not(::testing::Contains("PollDevices")));
  EXPECT_THAT(Log(), HasSubstr("TERVAK: failed to run A on the restarted SE"));
}

}  // namespace
}  // namespace nim::tervak::test
