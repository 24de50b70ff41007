#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "files/file_system.h"
#include "process/instance_lock.h"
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

// A process is known by its program file as it started: replaced at the
// path (a build, an upgrade) it is still the same process, running the same
// program; an identity of another file, another start, or an ended process
// is gone; one that cannot be read is neither.
TEST(StartedProgramTest, AReplacedProgramFileLeavesTheProcessTheSame) {
  const nim::test::TempDir temp("replaced");
  const std::string program = temp.path() + "/sleeper";
  std::filesystem::copy_file("/bin/sleep", program);
  std::string error;
  const int pid = nim::process::StartProgram({program, "30"}, temp.path(), temp.path() + "/out", &error);
  ASSERT_GT(pid, 0) << error;
  const nim::process::ProcessIdentity identity = nim::process::IdentifyProcess(pid);
  ASSERT_TRUE(identity.Known());
  ASSERT_TRUE(identity.HasFile());
  EXPECT_EQ(identity.executable, program);

  std::filesystem::copy_file(program, program + ".new");
  std::filesystem::rename(program + ".new", program);
  const nim::process::ProcessIdentity now = nim::process::IdentifyProcess(pid);
  EXPECT_EQ(now.executable, program);  // without " (deleted)"
  EXPECT_EQ(now.inode, identity.inode);
  EXPECT_EQ(nim::process::CompareProcess(pid, identity), nim::process::Match::kSame);
  EXPECT_TRUE(nim::process::RunsProgram(identity, program));
  EXPECT_FALSE(nim::process::RunsProgram(identity, "/bin/sleep.other"));
  // As an earlier record kept it: by path, also once the file was replaced.
  nim::process::ProcessIdentity by_path = identity;
  by_path.device = by_path.inode = 0;
  EXPECT_EQ(nim::process::CompareProcess(pid, by_path), nim::process::Match::kSame);
  // ... and as one kept it once the file had been replaced.
  nim::process::ProcessIdentity marked = by_path;
  marked.executable += " (deleted)";
  EXPECT_EQ(nim::process::CompareProcess(pid, marked), nim::process::Match::kSame);
  EXPECT_TRUE(nim::process::RunsProgram(marked, program));

  struct Case {
    const char* what;
    nim::process::ProcessIdentity identity;
    nim::process::Match expected;
  };
  nim::process::ProcessIdentity other_file = identity, later = identity, other_path = by_path, unread = identity;
  other_file.inode += 1;
  later.start += 1;
  other_path.executable = "/bin/true";
  unread.executable.clear();
  unread.device = unread.inode = 0;
  const Case cases[] = {{"another file", other_file, nim::process::Match::kGone},
                        {"a later start", later, nim::process::Match::kGone},
                        {"another path", other_path, nim::process::Match::kGone},
                        {"no file known", unread, nim::process::Match::kUnknown},
                        {"no start known", nim::process::ProcessIdentity(), nim::process::Match::kUnknown}};
  for (const Case& c : cases) {
    EXPECT_EQ(nim::process::CompareProcess(pid, c.identity), c.expected) << c.what;
    EXPECT_FALSE(nim::process::IsSameProcess(pid, c.identity)) << c.what;
    EXPECT_FALSE(nim::process::SignalIfSame(pid, c.identity, true)) << c.what;
  }
  EXPECT_TRUE(nim::process::SignalIfSame(pid, identity, true));
  while (!nim::process::ReapIfEnded(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(nim::process::IsGone(pid, identity));
  EXPECT_TRUE(nim::process::IsGone(pid, nim::process::ProcessIdentity()));
}

// A program started through a wrapper script that execs the real program:
// the identity taken at the start is the shell's; the child is followed to
// what it runs now (signals reach it only then), the environment given at
// the start stays through the exec, and the program is known by its name
// from another folder too.
TEST(StartedProgramTest, AWrappedProgramIsFollowedThroughItsExec) {
  const nim::test::TempDir temp("wrapped");
  const std::string wrapper = temp.path() + "/sleeper";
  {
    std::ofstream script(wrapper);
    // The shell waits first, so that it is seen before the exec.
    script << "#!/bin/sh\nread line < " << temp.path() << "/go\nexec /bin/sleep 30\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  ASSERT_EQ(::mkfifo((temp.path() + "/go").c_str(), 0600), 0);
  std::string error;
  const int pid = nim::process::StartProgram({wrapper}, temp.path(), temp.path() + "/out", &error,
                                             {"NIMBREL_TEST_MARK=one two", "HOME=/replaced"});
  ASSERT_GT(pid, 0) << error;
  nim::process::ProcessIdentity started = nim::process::IdentifyProcess(pid);
  ASSERT_TRUE(started.Known());
  EXPECT_EQ(started.executable.find("sleep"), std::string::npos) << started.executable;
  std::string value;
  EXPECT_TRUE(nim::process::StartEnvironmentValue(pid, "NIMBREL_TEST_MARK", &value));
  EXPECT_EQ(value, "one two");
  EXPECT_TRUE(nim::process::StartEnvironmentValue(pid, "HOME", &value));
  EXPECT_EQ(value, "/replaced");
  EXPECT_FALSE(nim::process::StartEnvironmentValue(pid, "NIMBREL_TEST_MAR", &value));
  std::ofstream(temp.path() + "/go") << "go\n";

  nim::process::ProcessIdentity now;
  for (int i = 0; i < 500 && now.executable.find("sleep") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = nim::process::IdentifyProcess(pid);
  }
  ASSERT_NE(now.executable.find("sleep"), std::string::npos);
  EXPECT_EQ(now.start, started.start);
  EXPECT_TRUE(nim::process::StartEnvironmentValue(pid, "NIMBREL_TEST_MARK", &value));
  EXPECT_EQ(value, "one two");
  EXPECT_TRUE(nim::process::RunsProgramOfName(now, "/another/folder/sleep"));
  EXPECT_FALSE(nim::process::RunsProgramOfName(now, temp.path() + "/sleeper"));
  EXPECT_FALSE(nim::process::RunsProgramOfName(now, "/another/folder/"));

  // The shell's identity no longer matches: nothing is sent to it.
  EXPECT_FALSE(nim::process::SignalIfSame(pid, started, false));
  nim::process::ProcessIdentity later = started;
  later.start += 1;
  EXPECT_FALSE(nim::process::FollowExec(pid, &later));
  EXPECT_EQ(later.start, started.start + 1);
  ASSERT_TRUE(nim::process::FollowExec(pid, &started));
  EXPECT_EQ(started.inode, now.inode);
  EXPECT_TRUE(nim::process::SignalIfSame(pid, started, true));
  while (!nim::process::ReapIfEnded(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(nim::process::FollowExec(pid, &started));
}

// A started program holds none of the starter's descriptors, even those
// opened without close-on-exec.
TEST(StartedProgramTest, AStartedProgramInheritsNoDescriptors) {
  const nim::test::TempDir temp("descriptors");
  const int leaky = ::open((temp.path() + "/held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaky, 0);
  std::string error;
  const int pid = nim::process::StartProgram({"/bin/sleep", "30"}, temp.path(), temp.path() + "/out", &error);
  ASSERT_GT(pid, 0) << error;
  // Descriptors are closed by the exec: until the child runs the program it
  // still holds them.
  const auto runs_the_program = [&] {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    std::getline(cmdline, first, '\0');
    return first == "/bin/sleep";
  };
  for (int i = 0; i < 500 && !runs_the_program(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(runs_the_program());
  // Right after the exec the loader still opens the program's libraries, one
  // at a time: those come and go, an inherited descriptor stays.
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> open;
  for (int i = 0; i < 500 && open != standard; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    open.clear();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      open.insert(entry.path().filename().string());
    }
  }
  EXPECT_EQ(open, standard);
  ::close(leaky);
  ASSERT_TRUE(nim::process::SignalIfSame(pid, nim::process::IdentifyProcess(pid), true));
  while (!nim::process::ReapIfEnded(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// One holder at a time; the next one hears the holder's pid, and takes the
// lock once the holder lets go.
TEST(InstanceLockTest, OneHolderAtATime) {
  const nim::test::TempDir temp("lock");
  const std::string path = temp.path() + "/program.lock";
  std::string holder, error;
  auto first = std::make_unique<nim::process::InstanceLock>();
  ASSERT_EQ(first->Take(path, &holder, &error), nim::process::InstanceLock::Result::kTaken) << error;
  nim::process::InstanceLock second;
  EXPECT_EQ(second.Take(path, &holder, &error), nim::process::InstanceLock::Result::kHeldElsewhere);
  EXPECT_EQ(holder, std::to_string(::getpid()));
  EXPECT_FALSE(second.Held());
  first.reset();
  EXPECT_EQ(second.Take(path, &holder, &error), nim::process::InstanceLock::Result::kTaken) << error;
  EXPECT_EQ(nim::process::InstanceLock().Take(temp.path() + "/missing/x.lock", &holder, &error),
            nim::process::InstanceLock::Result::kFailed);
  EXPECT_NE(error.find("cannot open the lock file"), std::string::npos) << error;
}

}  // namespace
