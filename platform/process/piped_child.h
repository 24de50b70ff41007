#pragma once
// A child process whose standard input and output are pipes to this
// process: the benchmarks run their peers in a process of their own.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace nim::process {

class PipedChild {
 public:
  // Starts `program` with `args` (args[0] is its name); throws
  // std::runtime_error when the pipes or the process cannot be made.
  PipedChild(const std::string& program, const std::vector<std::string>& args);
  // Closes the child's input, waits for it to end, closes its output.
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // One line of the child's output, without its end; false when the output
  // ended first.
  bool ReadLine(std::string* line);
  // What the child wrote, waiting up to `timeout` for it; 0 when nothing
  // came in time or the output ended.
  std::size_t ReadAvailable(char* buffer, std::size_t size, std::chrono::milliseconds timeout);
  // The child's process id, for a caller that must end it before the
  // destructor waits for it.
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

}  // namespace nim::process
