#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "files/file_system.h"
#include "process/program_folder.h"
#include "process/thread_id.h"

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

}  // namespace
