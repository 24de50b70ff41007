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
    world_.config->DefineEngine("SE1", "cfgSE");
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

// The DSMs are not given the engine here: the service records those it
// held as attached to an engine that is gone, and the DSM validation of the
// same scan attaches them (RealizeTest).
TEST_F(SyncEngineGoalTest, CrashedEngineIsStartedAgain) {
  agent_->ApplyGoalSE(Goal("SE1", "cfgSE"));
  agent_->ApplyActiveSE(Active("", ""));
  EXPECT_EQ(agent_->seActual(), SERecord{});
  EXPECT_EQ(agent_->seGoal(), (SERecord{"SE1", "cfgSE", true}));
  agent_->validateSEState();
  EXPECT_EQ(watch_.activations, 1);  // the engine's server is started first
  EXPECT_THAT(world_.calls.Calls(),
              ElementsAre("ListDefinedSE", "StartSyncEngine(SE1,cfgSE)", "GetConfigurationExp(cfgSE,se)",
                          "InitializeSE(SE1,[[ROUTERHOME],home=/opt/nimbrel])"));
}

// A goal for an engine no definition names (an operator deleted it) is
// dropped, and the engine is not started; while the definitions cannot be
// read the goal stays.
TEST_F(SyncEngineGoalTest, AGoalForAnEngineNoLongerDefinedIsDroppedAsAStop) {
  world_.config->failListings = true;
  agent_->ApplyActiveSE(Active("", ""));
  agent_->validateSEState();
  EXPECT_EQ(agent_->seGoal(), (SERecord{"SE1", "cfgSE", true}));
  world_.config->failListings = false;

  AgentWorld other;
  ScriptedWatch watch;
  TervakOptions options = TestOptions(dir_, &other.calls, &console_);
  options.engine_watch = &watch;
  TERVAK agent(AgentWorld::Orb(), other.deviceRef(), other.configRef(), options);
  agent.set_recovering(false);
  agent.ApplyGoalSE(Goal("SE1", "cfgSE"));
  agent.ApplyActiveSE(Active("", ""));
  agent.validateSEState();
  EXPECT_THAT(other.calls.Calls(), ElementsAre("ListDefinedSE"));
  EXPECT_EQ(agent.seGoal(), SERecord{});
  EXPECT_EQ(watch.activations, 0);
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

TEST_F(SyncEngineGoalTest, FailuresToStartAreLogged) {
  agent_->ApplyActiveSE(Active("", ""));
  world_.device->Answer("InitializeSE", false);
  agent_->validateSEState();
  EXPECT_THAT(world_.calls.Calls(),
              ElementsAre("ListDefinedSE", "StartSyncEngine(SE1,cfgSE)", "GetConfigurationExp(cfgSE,se)",
                          "InitializeSE(SE1,[[ROUTERHOME],home=/opt/nimbrel])"));
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("TERVAK: failed to initialize SE"));
  EXPECT_THAT(log, HasSubstr("TERVAK: failed to achieve SE goal state: SE1"));

  world_.calls.Clear();
  world_.device->Answer("StartSyncEngine", false);
  agent_->validateSEState();
  EXPECT_THAT(world_.calls.Calls(), ElementsAre("ListDefinedSE", "StartSyncEngine(SE1,cfgSE)"));
  EXPECT_THAT(Log(), HasSubstr("TERVAK: failed to start SE"));
}


}  // namespace
}  // namespace nim::tervak::test
