/*
 * Starts a child with one pipe into its standard input and one out of its standard output, then
 * reads that output by line or by chunk. The constructor closes the child's ends in this process,
 * so the output ends once no writer is left. Both readers take bytes straight from output_ with no
 * buffer between them, so their calls can be mixed without losing any.
 */
#include "process/piped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace nim::process {

PipedChild::PipedChild(const std::string& program, const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw std::runtime_error("pipe");
  }
  // Nothing may allocate between fork and exec: other threads may hold the
  // allocator's lock.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    throw std::runtime_error("fork");
  }
  // A failed exec is not reported to the constructor's caller: the child exits with 127 and its
  // output just ends.
  if (pid_ == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  input_ = to_child[1];
  output_ = from_child[0];
}

// The input closes before the wait, because a child that reads until its input ends would
// otherwise not finish.
PipedChild::~PipedChild() {
  ::close(input_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ::close(output_);
}

bool PipedChild::ReadLine(std::string* line) {
  line->clear();
  char c;
  while (::read(output_, &c, 1) == 1) {
    if (c == '\n') return true;
    *line += c;
  }
  // Bytes that came after the last newline are still in the line.
  return false;
}

std::size_t PipedChild::ReadAvailable(char* buffer, std::size_t size, std::chrono::milliseconds timeout) {
  pollfd fd{output_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return 0;
  const ssize_t got = ::read(output_, buffer, size);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

}  // namespace nim::process
