/*
 * Runs a child process and polls for its end, with its output going to two files in a temporary
 * folder. Files rather than pipes mean that a child that prints a lot cannot stall on a full pipe
 * while the parent only waits. The files are read after the child has been reaped, when they are
 * complete.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace nim::test {

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& workingDir, std::chrono::milliseconds timeout) {
  if (argv.empty()) throw std::invalid_argument("RunProgram needs a program");
  TempDir capture("run");
  const std::string outPath = capture.File("out");
  const std::string errPath = capture.File("err");
  std::vector<std::string> args = argv;
  // Everything the child needs is made before the fork: a child of a
  // process with threads may not allocate.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const std::string& entry : env) {
    // The name keeps its "=", so that "PATH=/x" replaces "PATH=/bin" but leaves "PATHS=1" alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    for (auto it = environment.begin(); it != environment.end();) {
      it = it->compare(0, name.size(), name) == 0 ? environment.erase(it) : it + 1;
    }
    environment.push_back(entry);
  }
  std::vector<char*> ptrs;
  // The pointers lead into the strings of args and environment, so neither vector may change from
  // here on.
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    // _exit leaves out the exit handlers and stdio buffers inherited from the parent. 126 stands
    // for a failed set-up, 127 below for a program that could not be run.
    if (out < 0 || err < 0 || in < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    dup2(in, 0);
    if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) _exit(126);
    // A relative path with a slash is resolved after the chdir, so it counts from workingDir.
    execvpe(ptrs[0], ptrs.data(), envp.data());
    _exit(127);
  }
  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // The second wait blocks until the killed child is reaped and fills status: SIGKILL is 9, so
      // exitCode becomes 137.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  return run;
}

}  // namespace nim::test
