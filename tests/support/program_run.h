#pragma once
// Runs a command-line program to its end with its standard output and error
// kept apart, for tests of what a program prints where.

#include <chrono>
#include <string>
#include <vector>

namespace nim::test {

struct ProgramRun {
  int exitCode = -1;  // 128+signal when killed
  std::string out;
  std::string err;
};

// argv[0] is the program; env entries "NAME=value" are added to ours. A
// program still running after `timeout` is killed (its exit code then says
// so).
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                      const std::string& workingDir = {},
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(120000));

}  // namespace nim::test
