// The goal and state tables, and the goals kept between scans.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_options.h"

namespace nim::tervak::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Checks the rules that tie DSM states to goals, and how goals change in memory through single
// calls, lists and the sync engine setters. The agent gets nil references, so these tests work on
// its own tables and log without a service behind them. Two switches shape what the setters
// accept: a new agent starts in recovery, where an engine goal is taken only from the file, and a
// disabled agent takes no goals. Tests that need an engine goal set by a call must therefore end
// recovery first.
class GoalTablesTest : public ::testing::Test {
 protected:
  GoalTablesTest() : agent_(CORBA::ORB::_nil(), Nim::DeviceMgr::_nil(), Nim::ConfigMgr::_nil(),
                            TestOptions(dir_, &calls_, &console_)) {}

  Nim::DSInfoSeq List(std::vector<std::pair<std::string, Nim::DSMState>> entries) {
    Nim::DSInfoSeq list;
    list.length(static_cast<CORBA::ULong>(entries.size()));
    for (CORBA::ULong i = 0; i < list.length(); ++i) {
      list[i].dsmName = entries[i].first.c_str();
      list[i].state = entries[i].second;
    }
    return list;
  }

  nim::test::TempDir dir_;
  CallLog calls_;
  Console console_;
  // Declared last because its options hold pointers to calls_ and console_ and the path of dir_:
  // those must exist before it and outlive it.
  TERVAK agent_;
};

TEST_F(GoalTablesTest, AcceptanceCoversEveryStateAndGoal) {
  // Rows: goal; columns: null .. busy.
  const std::vector<std::pair<Nim::DSMGoalState, std::string>> rows = {
      {Nim::DSM_NULL, "1000000000"},
      {Nim::DSM_DETACHED, "0100000001"},
      {Nim::DSM_ATTACHED, "0010000001"},
      {Nim::DSM_RUNNING, "0001100001"},
  };
  for (const auto& row : rows) {
    for (int state = 0; state < 10; ++state) {
      // The state number is the position in the row's string. In "0001100001" positions 3, 4 and 9
      // are set, so a running goal accepts synchronizing, running and busy. Busy is accepted for
      // three goals but not for null.
      EXPECT_EQ(agent_.IsAcceptable(static_cast<Nim::DSMState>(state), row.first), row.second[state] == '1')
          << TERVAK::GoalToText(row.first) << " / " << TERVAK::StateToText(static_cast<Nim::DSMState>(state));
    }
  }
}

TEST_F(GoalTablesTest, StatesMapToGoalsAndTexts) {
  // States 3 to 9 share one goal, so paused or invalid still maps to running. Numbers past the
  // table, just beyond it (10) or far out (12345), must give null and "unknown" instead of
  // indexing outside it.
  const std::vector<std::tuple<int, Nim::DSMGoalState, std::string>> cases = {
      {0, Nim::DSM_NULL, "null"},           {1, Nim::DSM_DETACHED, "detached"},
      {2, Nim::DSM_ATTACHED, "ready"},      {3, Nim::DSM_RUNNING, "synchronizing"},
      {4, Nim::DSM_RUNNING, "running"},     {5, Nim::DSM_RUNNING, "paused"},
      {6, Nim::DSM_RUNNING, "deviceError"}, {7, Nim::DSM_RUNNING, "routerError"},
      {8, Nim::DSM_RUNNING, "invalid"},     {9, Nim::DSM_RUNNING, "busy"},
      {10, Nim::DSM_NULL, "unknown"},       {12345, Nim::DSM_NULL, "unknown"},
  };
  for (const auto& c : cases) {
    auto state = static_cast<CORBA::ULong>(std::get<0>(c));
    EXPECT_EQ(TERVAK::StateToGoal(state), std::get<1>(c)) << std::get<0>(c);
    EXPECT_EQ(TERVAK::StateToText(state), std::get<2>(c));
  }
}

TEST_F(GoalTablesTest, GoalTextsReadOnlyInTheirExactSpelling) {
  for (auto goal : {Nim::DSM_NULL, Nim::DSM_DETACHED, Nim::DSM_ATTACHED, Nim::DSM_RUNNING}) {
    EXPECT_EQ(TextToGoal(TERVAK::GoalToText(goal)), goal);
  }
  // The comparison ignores neither case nor spaces, and text after the goal spoils it. Null is the
  // answer for a bad text as well as for the null goal's own text, so the result alone cannot tell
  // the two apart.
  for (const char* text : {"dsm_running", "DSM_RUNNING ", " DSM_RUNNING", "DSM_RUNNING|x", "", "running"}) {
    EXPECT_EQ(TextToGoal(text), Nim::DSM_NULL) << text;
  }
  EXPECT_EQ(TERVAK::GoalToText(4), "unknown");
}

TEST_F(GoalTablesTest, NullGoalRemovesAndNeverAdds) {
  // A null goal for a name not held must not leave an entry behind, or the check list would name a
  // DSM without a goal.
  agent_.SetDSMGoal("A", Nim::DSM_NULL);
  EXPECT_TRUE(agent_.Goals().empty());
  agent_.SetDSMGoal("A", Nim::DSM_RUNNING);
  agent_.SetDSMGoal("B", Nim::DSM_ATTACHED);
  agent_.SetDSMGoal("A", Nim::DSM_NULL);
  EXPECT_THAT(agent_.Goals(), ElementsAre(Pair("B", Nim::DSM_ATTACHED)));
  EXPECT_THAT(agent_.GetDSMCheckList(), ElementsAre("B"));
  EXPECT_EQ(agent_.GetDSMGoal("A"), Nim::DSM_NULL);
}

TEST_F(GoalTablesTest, CheckListIsInByteOrder) {
  // Byte values decide, not the alphabet: 'A' is 65, 'B' 66, '_' 95 and 'a' 97, so the underscore
  // falls between upper and lower case.
  for (const char* name : {"b", "B", "a", "_x", "A1"}) agent_.SetDSMGoal(name, Nim::DSM_RUNNING);
  EXPECT_THAT(agent_.GetDSMCheckList(), ElementsAre("A1", "B", "_x", "a", "b"));
}

// The list names the goals operators gave: a DSM it names takes that goal
// (null, a stop, removes it), one it does not name keeps its goal, in a
// recovery pass or not, however many scans follow.
TEST_F(GoalTablesTest, OnlyTheGoalsTheListNamesChange) {
  agent_.SetDSMGoal("Kept", Nim::DSM_RUNNING);
  agent_.SetDSMGoal("Lowered", Nim::DSM_RUNNING);
  agent_.SetDSMGoal("Stopped", Nim::DSM_ATTACHED);
  Nim::DSInfoSeq list = List({{"Lowered", Nim::detached}, {"New", Nim::ready}, {"Stopped", Nim::null}});
  // The later rounds apply the same list to its own result, so a repeat must neither bring
  // "Stopped" back nor drop "Kept".
  for (bool recovering : {true, false, false}) {
    SCOPED_TRACE(recovering);
    agent_.set_recovering(recovering);
    agent_.SetGoalsFromList(&list);
    EXPECT_THAT(agent_.Goals(), ElementsAre(Pair("Kept", Nim::DSM_RUNNING), Pair("Lowered", Nim::DSM_DETACHED),
                                            Pair("New", Nim::DSM_ATTACHED)));
  }
  // A null pointer means there is no list, which differs from a list naming nulls: the three goals
  // stay.
  agent_.SetGoalsFromList(nullptr);
  EXPECT_EQ(agent_.Goals().size(), 3u);
}

TEST_F(GoalTablesTest, DisabledAgentTakesNoGoals) {
  agent_.Disable();
  agent_.SetDSMGoal("A", Nim::DSM_DETACHED);
  agent_.SetSEGoalFromFile("SE1", "c", true);
  // Recovery is ended so that the refusal of the next call can only come from the agent being
  // disabled; in recovery the call would be ignored anyway.
  agent_.set_recovering(false);
  agent_.SetSEGoal("SE1", "c", true);
  EXPECT_TRUE(agent_.Goals().empty());
  EXPECT_EQ(agent_.seGoal(), SERecord{});
}

TEST_F(GoalTablesTest, SyncEngineGoalIgnoredDuringRecoveryExceptFromTheFile) {
  // Nothing has ended recovery yet, so this goal is dropped.
  agent_.SetSEGoal("SE1", "c1", true);
  EXPECT_EQ(agent_.seGoal(), SERecord{});
  agent_.SetSEGoalFromFile("SE2", "c2", true);
  EXPECT_EQ(agent_.seGoal(), (SERecord{"SE2", "c2", true}));
  agent_.set_recovering(false);
  agent_.SetSEGoal("SE1", "c1", false);
  EXPECT_EQ(agent_.seGoal(), (SERecord{"SE1", "c1", false}));
  // The actual engine is a record of its own, apart from the goal set just before.
  agent_.SetActualSE("SE3", "c3", true);
  EXPECT_EQ(agent_.seActual(), (SERecord{"SE3", "c3", true}));
}

TEST_F(GoalTablesTest, LogIsWrittenWithoutAnAdministrationService) {
  agent_.LogMessage(2, "TERVAK: a warning with no service bound");
  // The log must be flushed before the file is read, or the line may not be on disk yet.
  agent_.log().Flush();
  EXPECT_NE(nim::test::ReadFile(dir_.File("tervak.log")).find("TERVAK: a warning with no service bound"),
            std::string::npos);
}

}  // namespace
}  // namespace nim::tervak::test
