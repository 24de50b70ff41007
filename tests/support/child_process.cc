/*
 * Runs a program in a process group of its own, with its output in a temporary file, and waits for
 * it by polling. Running() notices the exit and keeps the status without reaping; Stop() ends the
 * group and then reaps the child. That order keeps the process id, which is also the group's id,
 * from being reused while signals are still sent to it. The free functions at the end signal and
 * inspect a process by its id alone.
 */
#include "support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/free_port.h"
#include "support/temp_dir.h"

namespace nim::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env,
                           std::string working_dir)
    : out_dir_("child"), out_path_(out_dir_.File("output")) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess needs a program");
  // Created before the fork, so Output() has a file to read even if the child has not run yet.
  const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("cannot create " + out_path_);
  close(out);
  for (const auto& a : argv) description_ += a + " ";
  // The pointers lead into argv's own strings, which must stay unchanged until execvp; the null
  // ends the list.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Set here and again in the parent, because either may run first: the group must exist before
    // the program starts and before the parent signals it.
    setpgid(0, 0);
    const int fd = open(out_path_.c_str(), O_WRONLY | O_TRUNC);
    if (fd >= 0) {
      dup2(fd, 1);
      // Both streams share one open file and so one offset; opened separately, they would
      // overwrite each other.
      dup2(fd, 2);
      close(fd);
    }
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // putenv keeps the pointer instead of copying. The strings last because this branch never
    // leaves the constructor.
    for (auto& e : env) putenv(e.data());
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
    execvp(args[0], args.data());
    std::fprintf(stderr, "exec %s failed\n", args[0]);
    // _exit skips the exit handlers and buffers inherited from the test process, which are the
    // parent's to run and flush.
    _exit(127);
  }
  setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() { Stop(); }

std::string ChildProcess::Output() const { return ReadFile(out_path_); }

bool ChildProcess::Running() {
  if (exited_) return false;
  // The child's exit is seen without reaping it (WNOWAIT): its zombie keeps
  // the id, which is also its group's, from another process until Stop()
  // has ended the group and reaps it. Ids wrap around within a minute on a
  // machine busy with tests.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // Reaped elsewhere: the id may already be another process's.
    exited_ = reaped_ = true;
    return false;
  }
  // With WNOHANG, a child still running leaves si_pid at the zero set above.
  if (info.si_pid != pid_) return true;
  exited_ = true;
  // Death by signal is reported as a shell does: SIGKILL, number 9, gives 137.
  status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return false;
}

void ChildProcess::WaitUntil(const std::function<bool()>& ready,
                             std::chrono::milliseconds timeout, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return;
    if (!Running()) {
      throw std::runtime_error(description_ + "exited (" + std::to_string(status_) +
                               ") before " + what + "; output:\n" + Output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check, for a condition met during the final sleep; with a zero timeout it is the only
  // one.
  if (ready()) return;
  throw std::runtime_error(description_ + "not ready (" + what + ") in time; output:\n" + Output());
}

void ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeout,
            "printing \"" + text + "\"");
}

void ChildProcess::WaitForPort(int port, std::chrono::milliseconds timeout) {
  // The child's own listener: another test's server on the same port does not count.
  WaitUntil([&] { return ProcessListensOn(pid_, port); }, timeout, "listening on port " + std::to_string(port));
}

// Reaches the child alone, not its group, and does nothing once it has exited. SIGSTOP returns
// only when the child's threads have stopped.
void ChildProcess::Signal(int sig) {
  if (!Running()) return;
  if (sig != SIGSTOP) {
    kill(pid_, sig);
    return;
  }
  if (!StopProcess(pid_)) throw std::runtime_error(description_ + "did not stop within 30 s of SIGSTOP");
}

// Returns -1 on timeout and leaves the child running. It does not reap, so Stop() is still needed
// afterwards.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (Running()) {
    // The negative id addresses the whole group, so helpers the child started are asked to end as
    // well.
    kill(-pid_, SIGTERM);
    if (Wait(grace) < 0) {
      kill(-pid_, SIGKILL);
      Wait(std::chrono::milliseconds(5000));
    }
  }
  // Whatever the child left in its group goes too, while the child's
  // zombie still holds the group's id.
  if (!reaped_) {
    kill(-pid_, SIGKILL);
    // Reaps only a child seen to have exited, since waitpid would otherwise block. A second Stop()
    // finds reaped_ set and just returns the status.
    if (exited_) {
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
  }
  return status_;
}

// kill() takes 0 as the caller's own group and -1 as every process it may signal, hence the check
// for a positive id.
bool SignalProcess(int pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

bool ProcessExists(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// True when the process has at least one live thread and each live thread read is in state T.
// Threads that end during the scan are passed over.
bool ProcessStopped(int pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool any = false;
  bool all = true;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The state follows the command name, which may hold blanks and ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    const char state = line[close + 2];
    if (state == 'Z' || state == 'X') continue;
    any = true;
    if (state != 'T') all = false;
  }
  closedir(dir);
  return any && all;
}

// SIGSTOP takes effect some time after kill() returns, so this polls for up to 30 s. On false the
// signal may have been sent all the same.
bool StopProcess(int pid) {
  if (!SignalProcess(pid, SIGSTOP)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ProcessStopped(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace nim::test
