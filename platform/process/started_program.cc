#include "process/started_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nim::process {
namespace {

// The fields of /proc/<pid>/stat after the command name, which may itself
// hold blanks and parentheses.
bool ReadStatFields(int pid, std::vector<std::string>* fields) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  while (rest >> field) fields->push_back(field);
  return true;
}

}  // namespace

ProcessIdentity IdentifyProcess(int pid) {
  ProcessIdentity id;
  if (pid <= 0) return id;
  std::vector<std::string> fields;
  // After the name: state (index 0) ... starttime is field 22 of the line,
  // index 19 here.
  if (!ReadStatFields(pid, &fields) || fields.size() < 20 || fields[0] == "Z") return id;
  char target[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) id.executable.assign(target, static_cast<size_t>(n));
  id.start = std::strtoull(fields[19].c_str(), nullptr, 10);
  return id;
}

bool IsSameProcess(int pid, const ProcessIdentity& identity) {
  if (!identity.Known()) return false;
  const ProcessIdentity now = IdentifyProcess(pid);
  return now.Known() && now.start == identity.start && now.executable == identity.executable;
}

int StartProgram(const std::vector<std::string>& args, const std::string& folder,
                 const std::string& output_path, std::string* error) {
  if (args.empty() || args[0].empty() || args[0][0] != '/') {
    *error = "no program given by absolute path";
    return -1;
  }
  // Everything the child needs is prepared before the fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) {
    *error = "cannot open " + output_path + ": " + std::strerror(errno);
    return -1;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    ::close(out);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("cannot fork: ") + std::strerror(errno);
    ::close(out);
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  if (pid == 0) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    int code = 0;
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0 || ::dup2(null_in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
      code = errno;
    } else if (::chdir(folder.c_str()) != 0) {
      code = errno;
    } else {
      ::execv(argv[0], argv.data());
      code = errno;
    }
    // The exec failed: tell the parent why through the pipe.
    ssize_t ignored = ::write(report[1], &code, sizeof code);
    (void)ignored;
    ::_exit(127);
  }
  ::close(out);
  ::close(report[1]);
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof code)) {
    *error = "cannot start " + args[0] + " in " + folder + ": " + std::strerror(code);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return static_cast<int>(pid);
}

bool ReapIfEnded(int pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

bool SignalIfSame(int pid, const ProcessIdentity& identity, bool force) {
  if (pid <= 0 || !IsSameProcess(pid, identity)) return false;
  return ::kill(pid, force ? SIGKILL : SIGTERM) == 0;
}

}  // namespace nim::process
