/*
 * Runs a program with a file as its standard input and hands its output back through a pipe. Start
 * forks and learns over a second pipe whether the exec worked; ReadFull then drains the output,
 * and Finish closes the read end and collects the exit status. A pid_ above 0 means a child is
 * still to be reaped, and an output_ of -1 means there is nothing to read from. Finish resets
 * both, so the destructor kills only a child that nobody has waited for.
 */
#include "process/input_filter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nim::process {

namespace {

void CloseIfOpen(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

InputFilter::~InputFilter() {
  if (pid_ > 0) {
    // Stopped early: the program must not be left writing into nothing.
    CloseIfOpen(&output_);
    ::kill(pid_, SIGKILL);
    Finish();
  }
  CloseIfOpen(&output_);
}

bool InputFilter::Start(const std::vector<std::string>& args, const std::string& input_path, std::string* error) {
  if (args.empty() || pid_ > 0) {
    *error = "no program";
    return false;
  }
  const int input = ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (input < 0) {
    *error = "cannot open " + input_path + ": " + std::strerror(errno);
    return false;
  }
  int output[2];
  int status[2];  // carries the exec's errno when it fails
  if (::pipe2(output, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    ::close(input);
    return false;
  }
  if (::pipe2(status, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    for (int fd : {input, output[0], output[1]}) ::close(fd);
    return false;
  }
  // Nothing may allocate between fork and exec: other threads may hold the
  // allocator's lock.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    for (int fd : {input, output[0], output[1], status[0], status[1]}) ::close(fd);
    return false;
  }
  if (pid == 0) {
    ::dup2(input, STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    // The program starts with the signals at their defaults, whatever this
    // process blocks or ignores.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvp(argv[0], argv.data());
    const int failure = errno;
    (void)!::write(status[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(input);
  ::close(output[1]);
  ::close(status[1]);
  int failure = 0;
  ssize_t got;
  // A successful exec closes the child's write end, so the read gives 0 bytes; a failed one gives
  // the whole errno value. This process must have closed its own copy of status[1] by now, or the
  // read would not end.
  do {
    got = ::read(status[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(status[0]);
  // Set before the failure check, because Finish reaps only the child that pid_ names.
  pid_ = pid;
  output_ = output[0];
  if (got == static_cast<ssize_t>(sizeof failure)) {
    *error = "cannot start " + args[0] + ": " + std::strerror(failure);
    CloseIfOpen(&output_);
    Finish();
    return false;
  }
  return true;
}

long InputFilter::ReadFull(void* buffer, std::size_t size) {
  if (output_ < 0) return -1;
  std::size_t have = 0;
  while (have < size) {
    // A pipe may give less than was asked: with a size of 10 and reads of 4, 4 and 2 bytes, have
    // goes 4, 8, 10.
    const ssize_t got = ::read(output_, static_cast<char*>(buffer) + have, size - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return static_cast<long>(have);
}

int InputFilter::Finish() {
  if (pid_ <= 0) return -1;
  // Closed before the wait: a program blocked on a full pipe that nobody reads would never end.
  CloseIfOpen(&output_);
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  pid_ = -1;
  if (done < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace nim::process
