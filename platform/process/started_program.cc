#include "process/started_program.h"

#include "process/child_descriptors.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nim::process {
namespace {

// The fields of /proc/<pid>/stat after the command name, which may itself
// hold blanks and parentheses. False with errno set when it cannot be read.
bool ReadStatFields(int pid, std::vector<std::string>* fields) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string line;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  const auto close = line.rfind(')');
  if (close == std::string::npos) {
    errno = EIO;
    return false;
  }
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  while (rest >> field) fields->push_back(field);
  return true;
}

}  // namespace

namespace {

constexpr const char kReplaced[] = " (deleted)";

enum class Stat { kRunning, kGone, kUnreadable };

// The process's start time; kGone when no such process runs (or only its
// zombie is left).
Stat ReadStart(int pid, unsigned long long* start) {
  std::vector<std::string> fields;
  errno = 0;
  if (!ReadStatFields(pid, &fields)) {
    // /proc/<pid> is gone: the process has ended.
    if (errno == ENOENT || errno == ESRCH) return Stat::kGone;
    return ::kill(pid, 0) != 0 && errno == ESRCH ? Stat::kGone : Stat::kUnreadable;
  }
  // After the name: state (index 0) ... starttime is field 22 of the line,
  // index 19 here.
  if (fields.size() < 20) return Stat::kUnreadable;
  if (fields[0] == "Z" || fields[0] == "X") return Stat::kGone;
  *start = std::strtoull(fields[19].c_str(), nullptr, 10);
  return *start != 0 ? Stat::kRunning : Stat::kUnreadable;
}

std::string WithoutReplacedMark(std::string path) {
  const size_t n = sizeof kReplaced - 1;
  if (path.size() > n && path.compare(path.size() - n, n, kReplaced) == 0) path.erase(path.size() - n);
  return path;
}

}  // namespace

ProcessIdentity IdentifyProcess(int pid) {
  ProcessIdentity id;
  if (pid <= 0) return id;
  unsigned long long start = 0;
  if (ReadStart(pid, &start) != Stat::kRunning) return id;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  char target[4096];
  const ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
  if (n > 0) id.executable = WithoutReplacedMark(std::string(target, static_cast<size_t>(n)));
  // stat follows the link to the file the process runs, even once that
  // file has been replaced or removed.
  struct stat file {};
  if (::stat(exe.c_str(), &file) == 0) {
    id.device = static_cast<unsigned long long>(file.st_dev);
    id.inode = static_cast<unsigned long long>(file.st_ino);
  }
  // The start last: read again, it tells that the link and the file were
  // those of the same process.
  unsigned long long again = 0;
  if (ReadStart(pid, &again) != Stat::kRunning || again != start) return ProcessIdentity();
  id.start = start;
  return id;
}

Match CompareProcess(int pid, const ProcessIdentity& identity) {
  if (pid <= 0) return Match::kGone;
  const ProcessIdentity now = identity.Known() ? IdentifyProcess(pid) : ProcessIdentity();
  if (!now.Known()) {
    // Gone, replaced while it was looked at, or not to be told apart.
    unsigned long long start = 0;
    const Stat stat = ReadStart(pid, &start);
    if (stat == Stat::kGone || (stat == Stat::kRunning && identity.Known() && start != identity.start)) {
      return Match::kGone;
    }
    return Match::kUnknown;
  }
  if (now.start != identity.start) return Match::kGone;  // the id was reused
  if (identity.HasFile()) {
    if (!now.HasFile()) return Match::kUnknown;
    return now.device == identity.device && now.inode == identity.inode ? Match::kSame : Match::kGone;
  }
  // An identity without the file (kept before the file was noted): its
  // path, which a replaced file keeps.
  if (identity.executable.empty() || now.executable.empty()) return Match::kUnknown;
  return WithoutReplacedMark(identity.executable) == now.executable ? Match::kSame : Match::kGone;
}

bool IsSameProcess(int pid, const ProcessIdentity& identity) {
  return CompareProcess(pid, identity) == Match::kSame;
}

bool IsGone(int pid, const ProcessIdentity& identity) { return CompareProcess(pid, identity) == Match::kGone; }

bool RunsProgram(const ProcessIdentity& identity, const std::string& path) {
  if (!identity.Known() || identity.executable.empty() || path.empty()) return false;
  // A path noted once the file had been replaced carries the mark.
  if (WithoutReplacedMark(identity.executable) == path) return true;
  // The path may name the file by another route (a link in the folder):
  // the file itself decides.
  struct stat file {};
  return identity.HasFile() && ::stat(path.c_str(), &file) == 0 &&
         static_cast<unsigned long long>(file.st_dev) == identity.device &&
         static_cast<unsigned long long>(file.st_ino) == identity.inode;
}

bool RunsProgramOfName(const ProcessIdentity& identity, const std::string& path) {
  if (RunsProgram(identity, path)) return true;
  if (!identity.Known() || identity.executable.empty()) return false;
  const std::string running = WithoutReplacedMark(identity.executable);
  const auto name_of = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
  return !name_of(path).empty() && name_of(running) == name_of(path);
}

bool FollowExec(int pid, ProcessIdentity* identity) {
  const ProcessIdentity now = IdentifyProcess(pid);
  if (!now.Known() || now.start != identity->start) return false;
  *identity = now;
  return true;
}

bool StartEnvironmentValue(int pid, const std::string& variable, std::string* value) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The environment block is bounded by the exec's own limit on arguments
  // and environment together.
  constexpr size_t kMostRead = 8u << 20;
  std::string block;
  char buffer[8192];
  bool ok = true;
  while (block.size() < kMostRead) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    block.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return false;
  const std::string prefix = variable + "=";
  for (size_t at = 0; at < block.size();) {
    size_t end = block.find('\0', at);
    if (end == std::string::npos) end = block.size();
    if (block.compare(at, prefix.size(), prefix) == 0 && end - at >= prefix.size()) {
      *value = block.substr(at + prefix.size(), end - at - prefix.size());
      return true;
    }
    at = end + 1;
  }
  return false;
}

int StartProgram(const std::vector<std::string>& args, const std::string& folder,
                 const std::string& output_path, std::string* error,
                 const std::vector<std::string>& environment) {
  if (args.empty() || args[0].empty() || args[0][0] != '/') {
    *error = "no program given by absolute path";
    return -1;
  }
  // Everything the child needs is prepared before the fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  const auto named = [](const char* entry, const std::string& other) {
    const auto equals = other.find('=');
    return equals != std::string::npos && std::strncmp(entry, other.c_str(), equals + 1) == 0;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::none_of(environment.begin(), environment.end(), [&](const std::string& v) { return named(*e, v); })) {
      envp.push_back(*e);
    }
  }
  for (const auto& v : environment) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) {
    *error = "cannot open " + output_path + ": " + std::strerror(errno);
    return -1;
  }
  const int highest = DescriptorLimit();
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
      MarkDescriptorsCloseOnExec(highest);
      ::execve(argv[0], argv.data(), envp.data());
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
