/*
 * Spawns a program and polls for its end until the bound runs out, then kills it. Each way out
 * returns the same result object, filled in as far as the run got.
 */
#include "process/run_and_wait.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace nim::process {

RunResult RunAndWait(const std::vector<std::string>& args, std::chrono::milliseconds bound) {
  RunResult result;
  if (args.empty()) {
    result.error = "no program";
    return result;
  }
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn: no fork of a threaded process running code of ours.
  const int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    result.error = std::strerror(rc);
    return result;
  }
  result.started = true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // An exec that failed in the child shows as 127.
      return result;
    }
    if (done < 0 && errno != EINTR) {
      result.error = std::strerror(errno);
      return result;
    }
    // Comes after waitpid, so a program that ended during the last pause reports its exit code
    // even when the bound has passed.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait has no bound of its own; exitCode stays -1.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.timedOut = true;
      return result;
    }
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4 and so on up to 64 ms, since 32 is still below 50: a short run is
    // noticed quickly and a long one costs few wakeups.
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
}

}  // namespace nim::process
