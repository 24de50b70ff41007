#include "service/detached_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process/child_descriptors.h"
#include "process/signals.h"

namespace nim::service {
namespace {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int* receive() { return &fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Descriptor read_end;
  Descriptor write_end;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    *read_end.receive() = fds[0];
    *write_end.receive() = fds[1];
    return true;
  }
};

// Everything the program's side of the fork needs, prepared before it:
// after a fork of a threaded caller only async-signal-safe calls are
// allowed.
struct ChildPlan {
  std::vector<char*> argv;
  const char* folder;
  int output;
  int go;      // read end: the caller's go-ahead
  int go_writer;  // the caller's end, closed here so that its death reads as end of file
  int pid_writer;
  int report;  // write end: the errno of a failed exec
  int max_fd;  // for marking descriptors close-on-exec without close_range
};

[[noreturn]] void RunProgram(const ChildPlan& plan) {
  ::close(plan.go_writer);
  ::close(plan.pid_writer);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Held until the caller has read this process's start time.
  char go = 0;
  ssize_t got;
  do {
    got = ::read(plan.go, &go, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(127);  // the caller gave up
  int code = 0;
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_in < 0 || ::dup2(null_in, 0) < 0 || ::dup2(plan.output, 1) < 0 || ::dup2(plan.output, 2) < 0) {
    code = errno;
  } else if (::chdir(plan.folder) != 0) {
    code = errno;
  } else {
    // No descriptor of the caller's (sockets, files, locks) reaches the program.
    process::MarkDescriptorsCloseOnExec(plan.max_fd);
    ::execv(plan.argv[0], plan.argv.data());
    code = errno;
  }
  ssize_t ignored = ::write(plan.report, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

// Reads a whole int, or nothing at end of file; -1 on failure.
ssize_t ReadInt(int fd, int* value) {
  ssize_t n;
  do {
    n = ::read(fd, value, sizeof *value);
  } while (n < 0 && errno == EINTR);
  return n;
}

DetachedStart Failure(const std::string& error) {
  DetachedStart result;
  result.error = error;
  return result;
}

std::string SystemError(const std::string& what, int code = errno) { return what + ": " + std::strerror(code); }

}  // namespace

DetachedStart StartDetached(const std::vector<std::string>& args, const std::string& folder,
                            const std::string& output_path, std::chrono::milliseconds bound) {
  if (args.empty() || args[0].empty() || args[0][0] != '/') return Failure("no program given by absolute path");
  Descriptor output(::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0640));
  if (output.get() < 0) return Failure(SystemError("cannot open " + output_path));
  Pipe pid_pipe, report, go;
  if (!pid_pipe.Open() || !report.Open() || !go.Open()) return Failure(SystemError("cannot make a pipe"));

  ChildPlan plan;
  for (const std::string& arg : args) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  plan.folder = folder.c_str();
  plan.output = output.get();
  plan.go = go.read_end.get();
  plan.go_writer = go.write_end.get();
  plan.pid_writer = pid_pipe.write_end.get();
  plan.report = report.write_end.get();
  plan.max_fd = process::DescriptorLimit();

  const pid_t middle = ::fork();
  if (middle < 0) return Failure(SystemError("cannot fork"));
  if (middle == 0) {
    // A session of its own, left at once: the program, its child, is not a
    // session leader and can never take a controlling terminal.
    ::setsid();
    const pid_t program = ::fork();
    if (program == 0) RunProgram(plan);
    const int value = program < 0 ? -errno : program;
    ssize_t ignored = ::write(pid_pipe.write_end.get(), &value, sizeof value);
    (void)ignored;
    ::_exit(0);
  }
  pid_pipe.write_end.Close();
  report.write_end.Close();
  go.read_end.Close();
  output.Close();

  int value = 0;
  const ssize_t n = ReadInt(pid_pipe.read_end.get(), &value);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof value)) return Failure("the starting process ended unexpectedly");
  if (value <= 0) return Failure(SystemError("cannot fork", -value));
  const int pid = value;

  // The program waits for the go-ahead, so this start time is its own.
  const process::ProcessIdentity held = process::IdentifyProcess(pid);
  bool sent = false;
  if (held.Known()) {
    process::BrokenPipeHold hold;
    ssize_t w;
    do {
      w = ::write(go.write_end.get(), "g", 1);
    } while (w < 0 && errno == EINTR);
    sent = w == 1;
  }
  go.write_end.Close();  // without the go-ahead the program ends unrun
  if (!sent) return Failure("the program's process ended before it ran");

  // End of file on the report pipe: the exec closed it. A number: the
  // exec failed with that errno.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{report.read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready > 0) break;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Failure(SystemError("cannot wait for the program"));
    // Not executed within the bound (a hanging folder): it is ended, still
    // under the identity read above.
    process::ProcessIdentity now = process::IdentifyProcess(pid);
    if (now.Known() && now.start == held.start) process::SignalIfSame(pid, now, true);
    return Failure("the program was not executed within " + std::to_string(bound.count()) + " ms");
  }
  int code = 0;
  const ssize_t got = ReadInt(report.read_end.get(), &code);
  if (got == static_cast<ssize_t>(sizeof code)) {
    return Failure(SystemError("cannot start " + args[0] + " in " + folder, code));
  }
  if (got != 0) return Failure("the program's start could not be followed");
  DetachedStart result;
  result.identity = process::IdentifyProcess(pid);
  if (!result.identity.Known() || result.identity.start != held.start) {
    return Failure("the program ended at once");
  }
  result.pid = pid;
  return result;
}

}  // namespace nim::service
