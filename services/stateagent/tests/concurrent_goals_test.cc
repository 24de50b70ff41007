// Goals set through the agent's interface arrive on the ORB's threads while
// the scan validates, realises and persists on its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "agent_options.h"
#include "thread/worker_thread.h"

namespace nim::tervak::test {
namespace {

// Sets goals from several threads while the main thread validates and saves them, then checks that
// the last goal given to each DSM stands in memory and on disk. A thread's names carry its own
// number, so the order of its own calls fixes their end result. The engine goal is shared, and
// whichever thread wrote last wins. After the join, a second agent reads the saved file and must
// arrive at the same goals.
constexpr int kThreads = 4;
constexpr int kCallsPerThread = 250;
constexpr int kNamesPerThread = 10;
const Nim::DSMGoalState kGoals[] = {Nim::DSM_DETACHED, Nim::DSM_ATTACHED, Nim::DSM_RUNNING};

std::string NameOf(int thread, int i) { return "T" + std::to_string(thread) + "-" + std::to_string(i % kNamesPerThread); }
// The i / 10 term shifts the goals between rounds: T0-0 is detached at i=0, running at i=10 (11 %
// 3 = 2) and attached at i=20 (22 % 3 = 1). No goal here is null, so no name is removed.
Nim::DSMGoalState GoalOf(int thread, int i) { return kGoals[(i / kNamesPerThread + i + thread) % 3]; }

TEST(ConcurrentGoalsTest, GoalCallsDuringValidationLeaveConsistentGoals) {
  AgentWorld world;
  nim::test::TempDir dir;
  Console console;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kNamesPerThread; ++i) {
      std::string name = NameOf(t, i);
      world.config->DefineDSM(name);
      world.config->SetLines("cfg" + name, Nim::ds, {"[general]", "x=1"});
      world.Dsm(name).state = Nim::running;
    }
  }
  TERVAK agent(AgentWorld::Orb(), world.deviceRef(), world.configRef(), TestOptions(dir, &world.calls, &console));
  agent.set_recovering(false);
  ASSERT_FALSE(agent.ReadGoals());
  agent.TakeFoundDSMs(Nim::DSInfoSeq());  // no goals file, nothing found up: the goals start empty

  std::atomic<int> finished{0};
  nim::thread::WorkerGroup callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.Start([&agent, &finished, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        agent.SetDSMGoal(NameOf(t, i), GoalOf(t, i));
        agent.GetDSMGoal(NameOf(t, i + 1));
        if (i % 50 == 0) {
          agent.SetSEGoal("SE" + std::to_string(t), "cfg", true);
          agent.GetDSMCheckList();
        }
      }
      ++finished;
    });
  }
  int passes = 0;
  do {
    agent.validateDSMState(agent.GetDSMCheckList());
    EXPECT_TRUE(agent.PersistGoals());
    ++passes;
  } while (finished.load() < kThreads);
  callers.StopAndJoin();

  std::map<std::string, Nim::DSMGoalState> expected;
  for (int t = 0; t < kThreads; ++t) {
    // i runs from 240 to 249, which meets each of the thread's ten names once, at the last goal
    // given to it.
    for (int i = kCallsPerThread - kNamesPerThread; i < kCallsPerThread; ++i) expected[NameOf(t, i)] = GoalOf(t, i);
  }
  EXPECT_EQ(agent.Goals(), expected) << passes << " validation passes";
  EXPECT_THAT(agent.seGoal().name, ::testing::MatchesRegex("SE[0-3]"));

  // The goals file holds what the agent holds.
  world.config->DefineEngine(agent.seGoal().name, "cfg");
  ASSERT_TRUE(agent.PersistGoals());
  TERVAK reader(AgentWorld::Orb(), world.deviceRef(), world.configRef(), TestOptions(dir, &world.calls, &console));
  ASSERT_TRUE(reader.ReadGoals());
  EXPECT_EQ(reader.Goals(), expected);
  // The file keeps only the engine's name and flag; "cfg" comes back through the definition made
  // above.
  EXPECT_EQ(reader.seGoal(), agent.seGoal());
}

}  // namespace
}  // namespace nim::tervak::test
