#include "support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "process/started_program.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The state letter of /proc/<pid>/stat, '?' when it cannot be read.
char StateOf(int pid) {
  const std::string stat = nim::test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(") ");
  return close == std::string::npos ? '?' : stat[close + 2];
}

// Ids wrap around within a minute on a busy machine: the id of a child
// that has ended, which is also its group's, stays its own until Stop()
// has ended what the child left in its group, so that the group's signal
// cannot reach another process's group.
TEST(ChildProcessTest, AnEndedChildHoldsItsIdUntilStopEndsItsGroup) {
  nim::test::TempDir dir("child-test");
  const std::string noted = dir.File("grandchild");
  nim::test::ChildProcess child({"sh", "-c", "sleep 600 & echo $! >" + noted + "; exit 3"});
  ASSERT_EQ(child.Wait(20s), 3) << child.Output();
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(StateOf(child.pid()), 'Z') << "the ended child's id was given up before Stop()";

  const int grandchild = std::stoi(nim::test::ReadFile(noted));
  const nim::process::ProcessIdentity left = nim::process::IdentifyProcess(grandchild);
  ASSERT_TRUE(left.Known());
  EXPECT_EQ(child.Stop(), 3);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (nim::process::IsSameProcess(grandchild, left) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(nim::process::IsSameProcess(grandchild, left)) << "what the child left in its group still runs";
}

}  // namespace
