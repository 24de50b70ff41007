#include <gtest/gtest.h>

#include "admin_setup.h"
#include "goals_file.h"
#include "support/temp_dir.h"

namespace nim::sim {
namespace {

// The goals the client writes are read back by the state agent's parser as
// the engine running and every DSM meant to run, in order.
TEST(GoalsTextTest, TheAgentReadsTheEngineAndEveryDsmRunning) {
  nim::test::TempDir dir("admin-client");
  const std::string path = dir.File("TERVAK.dat");
  std::string reason;
  ASSERT_TRUE(WriteGoals(path, GoalsText("SE1", {"WOLVIN_B", "WOLVIN_A"}), &reason)) << reason;
  const tervak::GoalsFileText goals = tervak::ParseGoalsText(nim::test::ReadFile(path));
  ASSERT_TRUE(goals.has_se);
  EXPECT_EQ(goals.se.name, "SE1");
  EXPECT_EQ(goals.se.value, "1");
  ASSERT_EQ(goals.dsm.size(), 2u);
  EXPECT_EQ(goals.dsm[0].name, "WOLVIN_B");
  EXPECT_EQ(goals.dsm[1].name, "WOLVIN_A");
  EXPECT_EQ(goals.dsm[1].value, "DSM_RUNNING");
  EXPECT_FALSE(WriteGoals(dir.File("no/such/folder/TERVAK.dat"), "x", &reason));
  EXPECT_NE(reason.find("cannot write"), std::string::npos) << reason;
}

// The live view prints only what the service's window of latest messages
// gained since the last look.
TEST(CommonRunTest, FindsWhereTheNewMessagesBegin) {
  using Lines = std::vector<std::string>;
  const struct {
    const char* name;
    Lines before;
    Lines now;
    size_t common;
  } cases[] = {
      {"nothing new", {"a", "b"}, {"a", "b"}, 2},
      {"appended", {"a", "b"}, {"a", "b", "c"}, 2},
      {"window slid", {"a", "b", "c"}, {"b", "c", "d", "e"}, 2},
      {"all new after a clear", {"a", "b"}, {"x"}, 0},
      {"first look", {}, {"a"}, 0},
      {"a repeated message is new", {"a", "b"}, {"a", "b", "b"}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(CommonRun(c.before, c.now), c.common) << c.name;
}

}  // namespace
}  // namespace nim::sim
