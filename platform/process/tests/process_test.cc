#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "files/file_system.h"
#include "process/program_folder.h"
#include "process/started_program.h"
#include "process/thread_id.h"
#include "support/temp_dir.h"

namespace {

TEST(ProcessTest, ProgramFolderHoldsTheRunningProgram) {
  const std::string folder = nim::process::ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(nim::files::IsRegularFile(folder + "/process_tests"));
}

TEST(ProcessTest, ThreadIdsAreTheSystemsAndDiffer) {
  // The main thread's id is the process id.
  EXPECT_EQ(nim::process::CurrentThreadId(), static_cast<unsigned long>(::getpid()));
  unsigned long other = 0;
  std::thread([&] { other = nim::process::CurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, nim::process::CurrentThreadId());
}

TEST(StartedProgramTest, StartsWithoutAShellAndSignalsOnlyTheSameProcess) {
  const nim::test::TempDir temp("started");
  const std::string& folder = temp.path();
  const std::string out = folder + "/out";
  std::string error;
  // Not a path: refused before anything starts.
  EXPECT_EQ(nim::process::StartProgram({"sleep", "5"}, folder, out, &error), -1);
  // An exec that fails is reported, not left to a child that exits.
  EXPECT_EQ(nim::process::StartProgram({folder + "/missing"}, folder, out, &error), -1);
  EXPECT_NE(error.find("cannot start"), std::string::npos) << error;
  EXPECT_EQ(nim::process::StartProgram({"/bin/sleep", "5"}, folder + "/missing", out, &error), -1);

  // Arguments reach the program as they are: no shell expands them.
  const int echo = nim::process::StartProgram({"/bin/echo", "$(id)", "a;b"}, folder, out, &error);
  ASSERT_GT(echo, 0) << error;
  while (!nim::process::ReapIfEnded(echo)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "$(id) a;b");

  const int pid = nim::process::StartProgram({"/bin/sleep", "30"}, folder, out, &error);
  ASSERT_GT(pid, 0) << error;
  const nim::process::ProcessIdentity identity = nim::process::IdentifyProcess(pid);
  ASSERT_TRUE(identity.Known());
  EXPECT_EQ(identity.executable.substr(identity.executable.rfind('/')), "/sleep");
  nim::process::ProcessIdentity other = identity;
  other.start += 1;  // a later process under the same id
  EXPECT_FALSE(nim::process::SignalIfSame(pid, other, true));
  EXPECT_FALSE(nim::process::ReapIfEnded(pid));
  EXPECT_TRUE(nim::process::SignalIfSame(pid, identity, false));
  while (!nim::process::ReapIfEnded(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(nim::process::IsSameProcess(pid, identity));
}

}  // namespace
