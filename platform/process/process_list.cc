/*
 * Finds processes by the numeric names in /proc and narrows them to one executable, and waits for,
 * kills or probes a process by its id. The lists are snapshots: a process may end, or a new one
 * appear, before the caller acts on them.
 */
#include "process/process_list.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "process/started_program.h"

namespace nim::process {

std::vector<int> AllProcesses() {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // A name such as self gives 0, and 12ab leaves end at the a; both are skipped.
    if (pid <= 0 || *end != '\0') continue;
    pids.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::vector<int> ProcessesOf(const std::string& executable) {
  std::vector<int> pids;
  for (int pid : AllProcesses()) {
    // A process that ended since the listing gives an empty identity and drops out here.
    const ProcessIdentity id = IdentifyProcess(pid);
    if (id.Known() && id.executable == executable) pids.push_back(pid);
  }
  return pids;
}

bool WaitForExit(int pid, std::chrono::milliseconds bound, int* exit_code) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (r < 0 && errno != EINTR) {
      *exit_code = -1;  // not our child any more: nothing to wait for
      return true;
    }
    // Checked after waitpid, so a bound of zero still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void KillAndReap(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Signal 0 delivers nothing and only makes the system check existence and permission.
bool MaySignal(int pid) { return ::kill(pid, 0) == 0 || errno != EPERM; }

}  // namespace nim::process
